// Expression and DFA inspection helpers.
#include "lexer_compiler/expr_inspect.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::bytes;
using lexer::testing::re;

lexer::Expr cls(std::string_view members) { return lexer::Expr::u8class(bytes(members)); }
lexer::Expr star(lexer::Expr e) { return lexer::Expr::repeat(std::move(e), 0, std::nullopt); }
lexer::Expr plus(lexer::Expr e) { return lexer::Expr::repeat(std::move(e), 1, std::nullopt); }

// A DFA from (source, byte, target) triples and the accepting states; group
// capacity 1.
lexer::DFA make_dfa(size_t n, std::vector<std::tuple<uint32_t, char, uint32_t>> edges,
                    std::vector<uint32_t> accepting) {
  lexer::DFA d(n);
  d.ensure_group_capacity(1);
  for (auto [s, b, t] : edges) d.add_transition(s, static_cast<uint8_t>(b), t);
  for (uint32_t s : accepting) {
    BitSet f(1);
    f.set(0);
    d.overwrite_state_metadata(s, f, BitSet(1));
  }
  return d;
}

TEST(ExprInspectTest, ExpressionQuestionsByVariant) {
  struct Case {
    const char* name;
    lexer::Expr expr;
    U8Set alphabet;
    bool accepts_empty;
    bool epsilon_only;
    size_t size;
  };
  const auto shared_eps = lexer::Expr::shared(lexer::Expr::epsilon());
  const Case cases[] = {
      {"epsilon", lexer::Expr::epsilon(), U8Set(), true, true, 1},
      {"empty_string", lexer::Expr::u8seq(""), U8Set(), true, true, 1},
      {"empty_choice", lexer::Expr::choice({}), U8Set(), false, false, 1},
      {"empty_seq", lexer::Expr::seq({}), U8Set(), true, true, 1},
      {"seq_of_epsilons_through_shared", lexer::Expr::seq({shared_eps, lexer::Expr::u8seq("")}),
       U8Set(), true, true, 4},
      {"choice_of_epsilons", lexer::Expr::choice({lexer::Expr::epsilon(), lexer::Expr::epsilon()}),
       U8Set(), true, false, 3},
      {"repeat_ab_2_5", lexer::Expr::repeat(lexer::Expr::u8seq("ab"), 2, 5), bytes("ab"), false,
       false, 2},
      {"repeat_min1_nullable_body", plus(star(lexer::Expr::u8seq("a"))), bytes("a"), false, false,
       3},
      {"repeat_min0", lexer::Expr::repeat(lexer::Expr::u8seq("q"), 0, 3), bytes("q"), true, false,
       2},
      {"seq_u8seq_repeat_class", lexer::Expr::seq({lexer::Expr::u8seq("x"), star(cls("yz"))}),
       bytes("xyz"), false, false, 4},
      {"intersect", lexer::Expr::intersect(star(cls("abc")), plus(cls("bcd"))), bytes("bc"), false,
       false, 5},
      {"exclude", lexer::Expr::exclude(star(cls("ab")), lexer::Expr::u8seq("c")), bytes("ab"), true,
       false, 4},
      {"exclude_both_nullable",
       lexer::Expr::exclude(star(lexer::Expr::u8seq("a")), star(lexer::Expr::u8seq("b"))),
       bytes("a"), false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expr_u8set(c.expr), c.alphabet);
    EXPECT_EQ(expr_accepts_empty(c.expr), c.accepts_empty);
    EXPECT_EQ(expr_is_epsilon_only(c.expr), c.epsilon_only);
    EXPECT_EQ(expr_structural_size(c.expr), c.size);
  }
}

TEST(ExprInspectTest, EmbeddedDfaAlphabetIsEveryTransitionByte) {
  const lexer::DFA d = make_dfa(3, {{0, 'a', 1}, {1, 'z', 2}, {2, 'q', 2}}, {2});
  const lexer::Expr e = lexer::Expr::dfa(std::make_shared<const lexer::DFA>(d));
  EXPECT_EQ(expr_u8set(e), bytes("azq"));
  EXPECT_FALSE(expr_accepts_empty(e));
}

TEST(ExprInspectTest, ProfileSummaryIsCutTo80Bytes) {
  for (size_t len : {10u, 60u, 100u}) {
    const lexer::Expr e = lexer::Expr::u8seq(std::string(len, 'a'));
    const std::string full = e.debug_string();
    const std::string s = expr_profile_summary(e);
    if (full.size() <= 80) {
      EXPECT_EQ(s, full);
    } else {
      EXPECT_EQ(s.size(), 80u);
      EXPECT_EQ(s.substr(77), "...");
      EXPECT_EQ(s.substr(0, 77), full.substr(0, 77));
    }
  }
}

TEST(ExprInspectTest, ProductiveStatesAndPrefixFreedom) {
  // a | ab: not prefix-free.  ab | ac: prefix-free.  "" | a: nullable.
  // A dead branch (state 3) is unproductive.
  const lexer::DFA a_ab = make_dfa(3, {{0, 'a', 1}, {1, 'b', 2}}, {1, 2});
  const lexer::DFA ab_ac = make_dfa(4, {{0, 'a', 1}, {1, 'b', 2}, {1, 'c', 2}, {0, 'x', 3}}, {2});
  const lexer::DFA nullable = make_dfa(2, {{0, 'a', 1}}, {0, 1});
  EXPECT_FALSE(dfa_is_nonnullable_and_prefix_free(a_ab));
  EXPECT_TRUE(dfa_is_nonnullable_and_prefix_free(ab_ac));
  EXPECT_FALSE(dfa_is_nonnullable_and_prefix_free(nullable));
  EXPECT_EQ(productive_dfa_states(ab_ac), (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(productive_dfa_states(lexer::DFA()).empty());
  // An accepting state whose only move leads to a dead end stays prefix-free.
  const lexer::DFA dead_tail = make_dfa(3, {{0, 'a', 1}, {1, 'b', 2}}, {1});
  EXPECT_TRUE(dfa_is_nonnullable_and_prefix_free(dead_tail));
}

TEST(ExprInspectTest, ExplicitDeadSinkNeedsAll256SelfLoops) {
  lexer::DFA d = make_dfa(3, {{0, 'a', 1}}, {1});
  for (int b = 0; b < 255; ++b) d.add_transition(2, static_cast<uint8_t>(b), 2);
  EXPECT_EQ(explicit_dead_sink_state(d), std::nullopt);  // 255 loops only
  d.add_transition(2, 255, 2);
  EXPECT_EQ(explicit_dead_sink_state(d), 2u);
  // An accepting full self-loop is no dead sink.
  for (int b = 0; b < 256; ++b) d.add_transition(1, static_cast<uint8_t>(b), 1);
  EXPECT_EQ(explicit_dead_sink_state(d), 2u);
}

TEST(ExprInspectTest, MarkStateAcceptingGrowsGroupsAndChecksRange) {
  lexer::DFA d(2);
  mark_state_accepting(d, 1);
  EXPECT_EQ(d.num_groups(), 1u);
  EXPECT_TRUE(d.states()[1].finalizers.get(0));
  EXPECT_TRUE(d.states()[1].possible_future_group_ids.get(0));
  EXPECT_TRUE(d.states()[0].finalizers.is_zero());
  EXPECT_THROW(mark_state_accepting(d, 2), InternalInvariantViolation);
}

TEST(ExprInspectTest, RefinePartitionsKeepsBlockOrder) {
  const std::vector<U8Set> p{bytes("abc"), bytes("xyz")};
  EXPECT_EQ(refine_u8_partitions(p, bytes("by")),
            (std::vector<U8Set>{bytes("b"), bytes("ac"), bytes("y"), bytes("xz")}));
  EXPECT_EQ(refine_u8_partitions(p, bytes("abc")), p);
}

// Brute-force definition: bytes share a class exactly when every state of
// every DFA sends them to the same target (or neither has a transition).
void expect_coarsest_classes(const std::vector<const lexer::DFA*>& dfas) {
  const DfaByteClasses c = compute_dfa_byte_equivalence_classes(dfas);
  const auto same = [&](int x, int y) {
    for (const lexer::DFA* d : dfas)
      for (uint32_t s = 0; s < d->num_states(); ++s)
        if (d->step(s, x) != d->step(s, y)) return false;
    return true;
  };
  size_t listed = 0;
  for (size_t k = 0; k < c.classes.size(); ++k) {
    listed += c.classes[k].size();
    for (uint8_t b : c.classes[k]) EXPECT_EQ(c.byte_to_class[b], k);
    EXPECT_TRUE(std::is_sorted(c.classes[k].begin(), c.classes[k].end()));
  }
  EXPECT_EQ(listed, 256u);
  for (int x = 0; x < 256; ++x)
    for (int y = x + 1; y < 256; ++y)
      ASSERT_EQ(c.byte_to_class[x] == c.byte_to_class[y], same(x, y)) << x << " " << y;
}

TEST(ExprInspectTest, ByteClassesAreTheCoarsestConsistentPartition) {
  const lexer::DFA none(1);
  const DfaByteClasses c =
      compute_dfa_byte_equivalence_classes(std::vector<const lexer::DFA*>{&none});
  EXPECT_EQ(c.classes.size(), 1u);

  const lexer::DFA ab = make_dfa(2, {{0, 'a', 1}, {0, 'b', 1}}, {1});
  EXPECT_EQ(
      compute_dfa_byte_equivalence_classes(std::vector<const lexer::DFA*>{&ab}).classes.size(), 2u);

  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const lexer::DFA x = lexer::testing::random_dfa(rng, 5, 1, "abcdxyz\x01\xff", 0.6, 0.3);
    const lexer::DFA y = lexer::testing::random_dfa(rng, 4, 1, "abxq", 0.6, 0.3);
    expect_coarsest_classes({&x, &y});
  }
}

TEST(ExprInspectTest, DepthBoundIsCheckedWithoutRecursion) {
  lexer::Expr deep = lexer::Expr::u8seq("a");
  for (int i = 0; i < 100000; ++i) {
    std::vector<lexer::Expr> items;
    items.push_back(std::move(deep));
    deep = lexer::Expr::seq(std::move(items));
  }
  EXPECT_EQ(expr_depth_capped(deep, 50), 51u);
  EXPECT_THROW(check_compile_expr_depth(deep), InternalInvariantViolation);
  EXPECT_NO_THROW(check_compile_expr_depth(re("(a|b(c|d)*)+")));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
