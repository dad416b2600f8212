#include "glr/stack_vec.h"

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"

namespace kestrum::glr {
namespace {

using States = std::vector<std::uint32_t>;

States contents(const DynStackVec& v) { return v.to_vec(); }

TEST(StackVecEnv, VariantRuleIsByteExact) {
  struct Case {
    std::optional<std::string> raw;
    Variant want;
  };
  const Case cases[] = {
      {"arc", Variant::Shared},      {"arc_array", Variant::Shared}, {std::nullopt, Variant::Plain},
      {"", Variant::Plain},          {"ARC", Variant::Plain},        {"Arc_Array", Variant::Plain},
      {" arc", Variant::Plain},      {"arc ", Variant::Plain},       {"arcx", Variant::Plain},
      {"arc_arrays", Variant::Plain}, {"vec", Variant::Plain},       {"ar\xff", Variant::Plain},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(variant_from_env_value(raw), c.want) << (c.raw ? "\"" + *c.raw + "\"" : "unset");
  }
}

TEST(StackVecEnv, PushModeRuleIsByteExact) {
  struct Case {
    std::optional<std::string> raw;
    PushMode want;
  };
  const Case cases[] = {
      {"harder", PushMode::Harder}, {"eager", PushMode::Harder}, {std::nullopt, PushMode::Split},
      {"", PushMode::Split},        {"Harder", PushMode::Split}, {"EAGER", PushMode::Split},
      {" harder", PushMode::Split}, {"eager\n", PushMode::Split}, {"split", PushMode::Split},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(push_mode_from_env_value(raw), c.want) << (c.raw ? "\"" + *c.raw + "\"" : "unset");
  }
}

TEST(StackVecEnv, ProcessWideChoiceFollowsTheEnvironmentAndStays) {
  // The environment is not changed by these tests, so the once-read value
  // must match the rule applied to it now.
  const char* raw = std::getenv("STACKVEC");
  const Variant want = variant_from_env_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  EXPECT_EQ(selected_variant(), want);
  EXPECT_EQ(DynStackVec::unit(5).variant(), want);
  EXPECT_EQ(DynStackVec::from_vec({1, 2}).variant(), want);
  EXPECT_EQ(DynStackVec().variant(), want);
}

// --- ArcArrayVec sharing ------------------------------------------------------

TEST(ArcArrayVec, PushOnASharedArrayFailsAndHarderPushCopies) {
  ArcArrayVec a(States{1, 2, 3});
  ArcArrayVec b = a;  // shares the array
  EXPECT_FALSE(a.try_push(4));
  EXPECT_EQ(a.len(), 3u);
  EXPECT_EQ(a.backing(), b.backing());
  EXPECT_EQ(a.backing()->size(), 3u) << "a refused push must not touch the array";

  EXPECT_TRUE(a.try_harder_push(4));
  EXPECT_EQ(States(a.as_span().begin(), a.as_span().end()), (States{1, 2, 3, 4}));
  EXPECT_NE(a.backing(), b.backing());
  EXPECT_EQ(States(b.as_span().begin(), b.as_span().end()), (States{1, 2, 3}));
  EXPECT_EQ(b.backing()->size(), 3u);
}

TEST(ArcArrayVec, SoleHolderCutsStaleElementsBeforePushing) {
  std::optional<ArcArrayVec> x(ArcArrayVec(States{1, 2, 3, 4, 5}));
  ArcArrayVec a = x->take(2);
  EXPECT_EQ(a.backing(), x->backing()) << "take shares the array";
  EXPECT_FALSE(a.try_push(9)) << "the five-state view still reads the array";
  x.reset();
  const auto* array = a.backing().get();
  EXPECT_TRUE(a.try_push(9));
  EXPECT_EQ(a.backing().get(), array) << "sole holder pushes in place";
  EXPECT_EQ(*a.backing(), (States{1, 2, 9}));
  EXPECT_EQ(a.len(), 3u);
}

TEST(ArcArrayVec, PopShortensTheViewOnly) {
  ArcArrayVec a(States{1, 2, 3});
  ArcArrayVec b = a;
  EXPECT_EQ(a.pop(), 3u);
  EXPECT_EQ(a.len(), 2u);
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(b.last(), 3u);
  // b still shares: a may not write over b's third element.
  EXPECT_FALSE(a.try_push(7));
  EXPECT_TRUE(a.try_harder_push(7));
  EXPECT_EQ(b.last(), 3u);
  EXPECT_EQ(a.last(), 7u);
}

TEST(ArcArrayVec, AppendSharesWhenOneSideIsEmpty) {
  ArcArrayVec a(States{1, 2});
  ArcArrayVec empty;
  ArcArrayVec empty_view = a.take(0);
  EXPECT_EQ(a.append(empty).backing(), a.backing());
  EXPECT_EQ(empty.append(a).backing(), a.backing());
  EXPECT_EQ(a.append(empty_view).backing(), a.backing());
  ArcArrayVec both = a.append(ArcArrayVec(States{3}));
  EXPECT_NE(both.backing(), a.backing());
  EXPECT_EQ(*both.backing(), (States{1, 2, 3}));
}

TEST(ArcArrayVec, Equality) {
  ArcArrayVec a(States{1, 2, 3});
  EXPECT_TRUE(a == a.take(3)) << "same array, same len";
  EXPECT_FALSE(a == a.take(2)) << "same array, different len";
  EXPECT_TRUE(a == ArcArrayVec(States{1, 2, 3})) << "different arrays, same states";
  EXPECT_FALSE(a == ArcArrayVec(States{1, 2, 4}));
  EXPECT_TRUE(a.take(0) == ArcArrayVec());
}

TEST(ArcArrayVec, ViewPastItsArrayIsAnInvariantFailure) {
  auto backing = std::make_shared<ArcArrayVec::Backing>(States{1, 2, 3});
  ArcArrayVec bad(backing, 5);
  EXPECT_THROW(bad.as_span(), InternalInvariantViolation);
  EXPECT_THROW(bad.last(), InternalInvariantViolation);
  EXPECT_THROW(bad.append(ArcArrayVec(States{1})), InternalInvariantViolation);
}

// --- Both variants ------------------------------------------------------------

TEST(DynStackVec, UnitAndFromVecOfEachVariant) {
  for (Variant v : {Variant::Shared, Variant::Plain}) {
    DynStackVec u = DynStackVec::unit_of(v, 5);
    EXPECT_EQ(u.variant(), v);
    EXPECT_EQ(contents(u), (States{5}));
    EXPECT_EQ(u.last(), 5u);
    DynStackVec f = DynStackVec::from_vec_of(v, {4, 8, 15});
    EXPECT_EQ(f.variant(), v);
    EXPECT_EQ(contents(f), (States{4, 8, 15}));
  }
}

TEST(DynStackVec, EqualityAcrossVariants) {
  DynStackVec s = DynStackVec::from_vec_of(Variant::Shared, {1, 2});
  DynStackVec p = DynStackVec::from_vec_of(Variant::Plain, {1, 2});
  EXPECT_FALSE(s == p);
  EXPECT_TRUE(p == DynStackVec::from_vec_of(Variant::Plain, {1, 2}));
  EXPECT_FALSE(p == DynStackVec::from_vec_of(Variant::Plain, {2, 1}));
  EXPECT_TRUE(s == DynStackVec::from_vec_of(Variant::Shared, {1, 2}));
}

TEST(DynStackVec, AppendOfMixedVariantsFails) {
  DynStackVec s = DynStackVec::unit_of(Variant::Shared, 1);
  DynStackVec p = DynStackVec::unit_of(Variant::Plain, 2);
  try {
    (void)s.try_append(p);
    FAIL() << "expected an invariant failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "DynStackVec: variant mismatch in try_append");
  }
  EXPECT_THROW((void)p.try_append(s), InternalInvariantViolation);
}

class DynStackVecModel : public ::testing::TestWithParam<Variant> {};

// Random push / harder push / pop / take / append / copy against a plain
// vector model; copies taken along the way must never change afterwards.
TEST_P(DynStackVecModel, AgreesWithAPlainVector) {
  const Variant variant = GetParam();
  std::mt19937 rng(1234);
  DynStackVec v = DynStackVec::from_vec_of(variant, {});
  States model;
  std::vector<std::pair<DynStackVec, States>> snapshots;
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t x = rng() % 1000;
    switch (rng() % 7) {
      case 0:
      case 1:
        if (v.try_push(x)) model.push_back(x);
        break;
      case 2:
        ASSERT_TRUE(v.try_harder_push(x));
        model.push_back(x);
        break;
      case 3: {
        auto top = v.pop();
        if (model.empty()) {
          EXPECT_FALSE(top);
        } else {
          EXPECT_EQ(top, model.back());
          model.pop_back();
        }
        break;
      }
      case 4: {
        std::size_t k = rng() % (model.size() + 3);
        v = v.take(k);
        model.resize(std::min(k, model.size()));
        break;
      }
      case 5: {
        States extra(rng() % 3, x);
        v = v.try_append(DynStackVec::from_vec_of(variant, extra));
        model.insert(model.end(), extra.begin(), extra.end());
        break;
      }
      case 6:
        if (snapshots.size() < 40) snapshots.emplace_back(v, model);
        break;
    }
    ASSERT_EQ(contents(v), model) << "step " << step;
    ASSERT_EQ(v.len(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(v.last(), model.back());
    }
  }
  for (const auto& [copy, want] : snapshots) EXPECT_EQ(contents(copy), want);
  if (variant == Variant::Plain) {
    // A plain vector never refuses a push.
    DynStackVec a = DynStackVec::from_vec_of(variant, {1});
    DynStackVec b = a;
    EXPECT_TRUE(a.try_push(2));
    EXPECT_EQ(contents(b), (States{1}));
  }
}

TEST_P(DynStackVecModel, TakeBeyondLengthAndTakeZero) {
  DynStackVec v = DynStackVec::from_vec_of(GetParam(), {1, 2, 3});
  EXPECT_EQ(contents(v.take(3)), (States{1, 2, 3}));
  EXPECT_EQ(contents(v.take(10)), (States{1, 2, 3}));
  EXPECT_TRUE(v.take(0).empty());
  EXPECT_EQ(v.take(0).variant(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BothVariants, DynStackVecModel, ::testing::Values(Variant::Shared, Variant::Plain),
                         [](const auto& info) { return info.param == Variant::Shared ? "Shared" : "Plain"; });

}  // namespace
}  // namespace kestrum::glr
