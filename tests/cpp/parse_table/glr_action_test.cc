#include "parse_table/glr_action.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace kestrum::parse_table {
namespace {

std::vector<std::uint8_t> bytes_of(const Action& a) {
  ByteWriter w;
  a.write_record(w);
  return w.take();
}

Result<Action> read_action(std::span<const std::uint8_t> bytes) {
  RecordDecoder in(bytes);
  Action a;
  if (!Action::read_record(in, a)) return Error::serialization(in.error());
  return a;
}

// One action of every kind, with lists of more than one element.
std::vector<Action> sample_actions() {
  return {
      Action::shift(7, false),
      Action::shift(5, true),
      Action::stack_shifts({{1, {4, 9}}, {0, {}}}),
      Action::guarded_stack_shifts(
          {{{{0, {3, 5}}, {2, {1}}}, 1, {8}}, {{}, 0, {2, 3}}}),
      Action::reduce(12, 3),
      Action::split(GotoEntry{7, false}, {{12, 3}, {14, 1}}, true),
      Action::split(std::nullopt, {}, true),
      Action::accept(),
      Action::replace_shifts(std::vector<std::uint32_t>{4, 6, 9}),
      Action::skip(),
  };
}

TEST(ActionRecordTest, HandCheckedBytes) {
  EXPECT_EQ(bytes_of(Action::shift(5, true)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 5, 0, 0, 0, 1}));
  EXPECT_EQ(bytes_of(Action::accept()), (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(bytes_of(Action::split(std::nullopt, {}, true)),
            (std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(bytes_of(Action::reduce(12, 3)),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(ActionRecordTest, SizesFollowTheStatedFormula) {
  // Independent size formulas per kind.
  auto expected = [](const Action& a) -> std::size_t {
    switch (a.kind()) {
      case Action::Kind::Shift: return 9;
      case Action::Kind::Reduce: return 12;
      case Action::Kind::Accept:
      case Action::Kind::Skip: return 4;
      case Action::Kind::Split: {
        const auto& s = *a.get_if<Action::Split>();
        return 14 + (s.shift ? 5 : 0) + 8 * s.reduces.size();
      }
      case Action::Kind::ReplaceShifts:
        return 12 + 4 * a.get_if<Action::ReplaceShifts>()->targets->size();
      case Action::Kind::StackShifts: {
        std::size_t n = 12;
        for (const auto& s : a.get_if<Action::StackShifts>()->shifts) n += 12 + 4 * s.pushes.size();
        return n;
      }
      case Action::Kind::GuardedStackShifts: {
        std::size_t n = 12;
        for (const auto& g : a.get_if<Action::GuardedStackShifts>()->shifts) {
          n += 20 + 4 * g.pushes.size();
          for (const auto& guard : g.guards) n += 12 + 4 * guard.states.size();
        }
        return n;
      }
    }
    return 0;
  };
  for (const auto& a : sample_actions()) {
    SCOPED_TRACE(a.debug_string());
    EXPECT_EQ(a.record_size(), expected(a));
    EXPECT_EQ(bytes_of(a).size(), expected(a));
  }
}

TEST(ActionRecordTest, RoundTripAndEveryTruncationFails) {
  for (const auto& a : sample_actions()) {
    SCOPED_TRACE(a.debug_string());
    const auto bytes = bytes_of(a);
    auto back = read_action(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, a);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = read_action(std::span(bytes).first(n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().message(), "io error: unexpected end of file");
    }
  }
}

TEST(ActionRecordTest, ReaderErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {{8, 0, 0, 0}, "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {{0, 0, 0, 0, 5, 0, 0, 0, 2}, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {{4, 0, 0, 0, 2}, "tag for enum is not valid, found 2"},
      {{4, 0, 0, 0, 1, 7, 0, 0, 0, 3}, "invalid u8 while decoding bool, expected 0 or 1, found 3"},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
       "invalid u8 while decoding bool, expected 0 or 1, found 9"},
      // A count of 2^60 targets in a short record fails without reserving.
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4}, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto r = read_action(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ActionTest, ReplaceShiftsEqualityAndSharing) {
  const Action a = Action::replace_shifts(std::vector<std::uint32_t>{1, 2});
  const Action b = Action::replace_shifts(std::vector<std::uint32_t>{1, 2});
  const Action c = Action::replace_shifts(std::vector<std::uint32_t>{1, 2, 3});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const Action copy = a;  // NOLINT: the copy must share the list
  EXPECT_EQ(copy.get_if<Action::ReplaceShifts>()->targets.get(),
            a.get_if<Action::ReplaceShifts>()->targets.get());
  EXPECT_EQ(a.fast_hash(), b.fast_hash());
  // A list read back from the record is a list of its own.
  auto back = read_action(bytes_of(a));
  ASSERT_TRUE(back.ok());
  EXPECT_NE(back->get_if<Action::ReplaceShifts>()->targets.get(),
            a.get_if<Action::ReplaceShifts>()->targets.get());
}

TEST(ActionTest, EmptySplitIsNotAccept) {
  const Action split = Action::split(std::nullopt, {}, true);
  EXPECT_NE(split, Action::accept());
  EXPECT_NE(split.fast_hash(), Action::accept().fast_hash());
}

// The hasher's words written out by hand: h = (rotl(h, 5) ^ w) * K.
TEST(ActionTest, HashMatchesTheWordSequence) {
  constexpr std::uint64_t K = 0x517cc1b727220a95ull;
  auto mix = [](std::uint64_t h, std::uint64_t w) { return (std::rotl(h, 5) ^ w) * K; };
  EXPECT_EQ(Action::accept().fast_hash(), mix(0, 5));
  EXPECT_EQ(Action::shift(7, true).fast_hash(), mix(mix(mix(0, 0), 7), 1));
  // ReplaceShifts [1, 2, 3]: index, length, then an 8-byte chunk (1, 2)
  // and a 4-byte chunk (3).
  EXPECT_EQ(Action::replace_shifts(std::vector<std::uint32_t>{1, 2, 3}).fast_hash(),
            mix(mix(mix(mix(0, 6), 3), 1 | (std::uint64_t{2} << 32)), 3));
  FastHasher h;
  const std::uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  h.write_bytes(bytes);
  EXPECT_EQ(h.finish(), mix(mix(mix(0, 0x04030201), 0x0605), 7));
}

TEST(ActionTest, DebugText) {
  const struct {
    Action action;
    const char* text;
  } cases[] = {
      {Action::shift(7, false), "Shift(7, false)"},
      {Action::stack_shifts({{1, {4, 9}}}), "StackShifts([StackShift { pop: 1, pushes: [4, 9] }])"},
      {Action::guarded_stack_shifts({{{{0, {3, 5}}}, 1, {8}}}),
       "GuardedStackShifts([GuardedStackShift { guards: [StackShiftGuard { pop: 0, states: [3, "
       "5] }], pop: 1, pushes: [8] }])"},
      {Action::reduce(12, 3), "Reduce(12, 3)"},
      {Action::split(GotoEntry{7, false}, {{12, 3}, {14, 1}}, true),
       "Split { shift: Some((7, false)), reduces: [(12, 3), (14, 1)], accept: true }"},
      {Action::split(std::nullopt, {}, false), "Split { shift: None, reduces: [], accept: false }"},
      {Action::accept(), "Accept"},
      {Action::skip(), "Skip"},
      {Action::replace_shifts(std::vector<std::uint32_t>{4, 6, 9}), "ReplaceShifts([4, 6, 9])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action.debug_string(), c.text);
}

TEST(StackShiftOrderTest, CanonicalOrder) {
  const StackShift a{0, {9}}, b{1, {2}}, c{1, {2, 0}}, d{1, {3}};
  EXPECT_LT(compare_stack_shifts(a, b), 0);
  EXPECT_LT(compare_stack_shifts(b, c), 0);
  EXPECT_LT(compare_stack_shifts(c, d), 0);
  EXPECT_EQ(compare_stack_shifts(c, c), 0);
  EXPECT_GT(compare_stack_shifts(d, a), 0);
  std::vector<StackShift> v{d, c, b, a, c, b};
  canonicalize_stack_shifts(v, /*dedup=*/false);
  EXPECT_EQ(v, (std::vector<StackShift>{a, b, b, c, c, d}));
  canonicalize_stack_shifts(v, /*dedup=*/true);
  EXPECT_EQ(v, (std::vector<StackShift>{a, b, c, d}));
}

}  // namespace
}  // namespace kestrum::parse_table
