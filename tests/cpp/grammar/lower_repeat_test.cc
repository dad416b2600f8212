// Counted repetitions: exact rule lists of the tree shapes, memo reuse, the
// settings, and a brute-force check that every tree derives exactly the
// counts it stands for.
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "grammar/lower_repeat.h"
#include "grammar/lower_symbols.h"
#include "support/scoped_env.h"

namespace kestrum::grammar {
namespace {

using ::kestrum::test_support::ScopedEnv;

const Symbol kX = Symbol::terminal(0);

std::string render(const std::vector<Rule>& rules, uint32_t base) {
  std::vector<std::string> out;
  for (const Rule& r : rules) {
    std::vector<std::string> rhs;
    for (Symbol s : r.rhs)
      rhs.push_back(s.is_terminal() ? "X" : absl::StrCat(s.id - base));
    out.push_back(absl::StrCat(r.lhs - base, "->", absl::StrJoin(rhs, " ")));
  }
  return absl::StrJoin(out, "; ");
}

// Numbers of X each nonterminal derives (counts up to `cap`).
std::map<uint32_t, std::set<uint64_t>> derived_counts(const std::vector<Rule>& rules,
                                                      uint64_t cap) {
  std::map<uint32_t, std::set<uint64_t>> c;
  for (;;) {
    auto next = c;
    for (const Rule& r : rules) {
      std::set<uint64_t> acc{0};
      for (Symbol s : r.rhs) {
        std::set<uint64_t> n;
        const std::set<uint64_t> one{1};
        const std::set<uint64_t>& part = s.is_terminal() ? one : c[s.id];
        for (uint64_t a : acc)
          for (uint64_t b : part)
            if (a + b <= cap) n.insert(a + b);
        acc = std::move(n);
      }
      next[r.lhs].insert(acc.begin(), acc.end());
    }
    if (next == c) return c;
    c = std::move(next);
  }
}

std::set<uint64_t> span(uint64_t lo, uint64_t hi) {
  std::set<uint64_t> s;
  for (uint64_t k = lo; k <= hi; ++k) s.insert(k);
  return s;
}

TEST(LowerRepeat, BalancedRangeMatchesTheWorkedExample) {
  for (RepeatTreeShape shape : {RepeatTreeShape::Balanced, RepeatTreeShape::LeftBalanced}) {
    Lowerer l;
    l.next_nonterminal_id = 10;
    uint32_t n = l.repeat_range_nonterminal(kX, 2, 5, shape);
    l.push_rule(99, {Symbol::nonterminal(n)});
    EXPECT_EQ(render(l.rules, 10),
              "2->; 3->X; 1->2; 1->3; 4->3 3; 0->1; 0->4 1; 5->4 0; 89->5");
    // A second request reuses max(X,3) and exact(X,2) but not the range node.
    uint32_t again = l.repeat_range_nonterminal(kX, 2, 5, shape);
    EXPECT_EQ(again, 16u);
    EXPECT_EQ(l.rules.size(), 10u);
  }
}

TEST(LowerRepeat, CountdownChainHasOneXRulePerNode) {
  Lowerer l;
  uint32_t n = l.repeat_range_nonterminal(kX, 2, 5, RepeatTreeShape::Countdown);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(render(l.rules, 0),
            "2->; 3->; 4->; 5->; 4->X 5; 3->X 4; 2->X 3; 1->X 2; 0->X 1");
  EXPECT_EQ(derived_counts(l.rules, 10)[n], span(2, 5));
}

TEST(LowerRepeat, RightAndLeftBuckets) {
  {
    ScopedEnv f("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET", "3");
    Lowerer l;
    uint32_t n = l.repeat_range_nonterminal(kX, 1, 8, RepeatTreeShape::Right);
    std::vector<std::string> top;
    for (const Rule& r : l.rules)
      if (r.lhs == n) top.push_back(render({r}, 0));
    // Three flat alternatives (1, 2, 3 copies) and one for X{4,8}.
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(derived_counts(l.rules, 12)[n], span(1, 8));
  }
  {
    ScopedEnv b("KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET", "3");
    Lowerer l;
    uint32_t n = l.repeat_range_nonterminal(kX, 1, 8, RepeatTreeShape::Left);
    std::vector<const Rule*> top;
    for (const Rule& r : l.rules)
      if (r.lhs == n) top.push_back(&r);
    ASSERT_EQ(top.size(), 4u);
    auto counts = derived_counts(l.rules, 12);
    EXPECT_EQ(counts[top[0]->rhs[0].id], span(1, 5));
    EXPECT_EQ(counts[top[1]->rhs[0].id], span(6, 6));
    EXPECT_EQ(counts[top[3]->rhs[0].id], span(8, 8));
    EXPECT_EQ(counts[n], span(1, 8));
  }
  {
    // A count equal to the bucket uses the chain (two rules per node), one
    // above it the flat list.
    ScopedEnv f("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET", "3");
    Lowerer chain;
    uint32_t n = chain.repeat_range_nonterminal(kX, 1, 3, RepeatTreeShape::Right);
    size_t top = 0;
    for (const Rule& r : chain.rules) top += r.lhs == n;
    EXPECT_EQ(top, 2u);
    Lowerer flat;
    uint32_t m = flat.repeat_range_nonterminal(kX, 1, 4, RepeatTreeShape::Right);
    top = 0;
    for (const Rule& r : flat.rules) top += r.lhs == m;
    EXPECT_EQ(top, 4u);
  }
}

TEST(LowerRepeat, EveryShapeDerivesExactlyItsCounts) {
  const RepeatTreeShape shapes[] = {RepeatTreeShape::Balanced, RepeatTreeShape::Left,
                                    RepeatTreeShape::Right, RepeatTreeShape::Countdown,
                                    RepeatTreeShape::LeftBalanced};
  for (const char* bucket : {"128", "2", "0"}) {
    ScopedEnv f("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET", bucket);
    ScopedEnv b("KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET", bucket);
    for (RepeatTreeShape shape : shapes) {
      // One Lowerer for all requests, so memo hits across requests and
      // shapes are exercised too.
      Lowerer l;
      std::vector<std::pair<uint32_t, std::set<uint64_t>>> expect;
      for (uint64_t lo = 0; lo <= 6; ++lo) {
        expect.push_back({l.repeat_exact_nonterminal(kX, lo, shape), span(lo, lo)});
        expect.push_back({l.repeat_max_nonterminal(kX, lo), span(0, lo)});
        for (uint64_t hi = lo; hi <= 9; ++hi)
          expect.push_back({l.repeat_range_nonterminal(kX, lo, hi, shape), span(lo, hi)});
      }
      auto counts = derived_counts(l.rules, 12);
      for (const auto& [nt, want] : expect) {
        SCOPED_TRACE(absl::StrCat("bucket ", bucket, " shape ", static_cast<int>(shape)));
        EXPECT_EQ(counts[nt], want);
      }
    }
  }
}

TEST(LowerRepeat, LongChainsRunWithoutNativeRecursion) {
  // 200000 nested calls would overflow a recursive builder.
  Lowerer l;
  uint32_t n = l.repeat_exact_nonterminal(kX, 200000, RepeatTreeShape::Left);
  EXPECT_EQ(l.rules.size(), 200000u);
  EXPECT_EQ(l.rules.back().lhs, n);
  Lowerer c;
  c.repeat_range_nonterminal(kX, 0, 100000, RepeatTreeShape::Countdown);
  EXPECT_GT(c.rules.size(), 100000u);
}

TEST(LowerRepeat, EmitRepeatRange) {
  Lowerer l;
  NamedRule r{"x", GrammarExpr::literal("x"), false, false};
  // X{3}: exact only; X{0,}: fresh star; X{2,}: exact then star.
  ASSERT_TRUE(l.emit_repeat_range(100, r.expr, 3, 3).ok());
  ASSERT_TRUE(l.emit_repeat_range(101, r.expr, 0, std::nullopt).ok());
  ASSERT_TRUE(l.emit_repeat_range(102, r.expr, 0, std::nullopt).ok());
  ASSERT_TRUE(l.emit_repeat_range(103, r.expr, 2, std::nullopt).ok());
  ASSERT_TRUE(l.emit_repeat_range(104, r.expr, 5, 4).ok());
  auto counts = derived_counts(l.rules, 8);
  EXPECT_EQ(counts[100], span(3, 3));
  EXPECT_EQ(counts[101], span(0, 8));
  EXPECT_EQ(counts[103], span(2, 8));
  EXPECT_FALSE(counts.contains(104));  // maximum below minimum: nothing
  std::set<uint32_t> star_lhs;
  for (const Rule& rule : l.rules)
    if (rule.lhs == 101 || rule.lhs == 102) star_lhs.insert(rule.rhs[0].id);
  EXPECT_EQ(star_lhs.size(), 2u);  // a new star nonterminal each time
}

TEST(LowerRepeat, Settings) {
  struct Case {
    const char* value;
    RepeatTreeShape shape;
  };
  const Case cases[] = {
      {nullptr, RepeatTreeShape::Balanced},      {"balanced", RepeatTreeShape::Balanced},
      {"Balanced", RepeatTreeShape::Right},      {"left", RepeatTreeShape::Left},
      {"countdown", RepeatTreeShape::Countdown}, {"deterministic", RepeatTreeShape::Countdown},
      {"left_balanced", RepeatTreeShape::LeftBalanced},
      {"leftbalanced", RepeatTreeShape::LeftBalanced},
      {"", RepeatTreeShape::Right},              {" left", RepeatTreeShape::Right},
      {"\xff", RepeatTreeShape::Balanced},
  };
  for (const Case& c : cases) {
    ScopedEnv e("KESTRUM_REPEAT_TREE_SHAPE", c.value);
    EXPECT_EQ(repeat_shape(), c.shape) << (c.value ? c.value : "(unset)");
  }
  const std::pair<const char*, uint64_t> buckets[] = {
      {nullptr, 128}, {" 64", 128}, {"-1", 128}, {"+64", 64}, {"", 128},
      {"0", 0},       {"99999999999999999999", 128}, {"+", 128}};
  for (const auto& [value, want] : buckets) {
    ScopedEnv e("KESTRUM_LEFT_REPEAT_RANGE_BACK_BUCKET", value);
    ScopedEnv f("KESTRUM_RIGHT_REPEAT_RANGE_FRONT_BUCKET", value);
    EXPECT_EQ(left_repeat_range_back_bucket(), want) << (value ? value : "(unset)");
    EXPECT_EQ(right_repeat_range_front_bucket(), want);
  }
  const std::pair<const char*, SeparatedSequenceShape> seps[] = {
      {nullptr, SeparatedSequenceShape::Left},
      {" Left_Balanced ", SeparatedSequenceShape::LeftBalanced},
      {"left-balanced", SeparatedSequenceShape::LeftBalanced},
      {"LEFT", SeparatedSequenceShape::Left},
      {"FACTORED", SeparatedSequenceShape::Right},
      {"right", SeparatedSequenceShape::Right},
      {"balanced", SeparatedSequenceShape::Balanced},
      {"whatever", SeparatedSequenceShape::Left},
  };
  for (const auto& [value, want] : seps) {
    ScopedEnv e("KESTRUM_ORDERED_OBJECT_SHAPE", value);
    EXPECT_EQ(comma_sep_shape(), want) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace kestrum::grammar
