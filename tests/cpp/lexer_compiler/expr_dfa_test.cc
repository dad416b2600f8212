// Single-expression DFA compilation and the NFA fragment builders.
#include "lexer_compiler/expr_dfa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/bounded_repeat.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::Groups;
using lexer::testing::re;
using test_support::ScopedEnv;

void expect_language(const lexer::Expr& e, const lexer::DFA& dfa, size_t max_len = 6) {
  for (const std::string& s : all_strings("abc", max_len)) {
    const Groups want = full_match(e, s) ? Groups{0} : Groups{};
    ASSERT_EQ(dfa_accepts(dfa, s), want) << "input \"" << s << "\"";
  }
}

// Both entry points against the reference matcher, over expressions that
// reach every fragment rule (the direct construction takes some of them
// in compile_single_expr_dfa, the NFA all of them in compile_expr_to_dfa).
TEST(ExprDfaTest, BothEntryPointsMatchTheReference) {
  const lexer::DFA embedded = compile_expr_to_dfa(re("(ab)+c?"));
  const std::vector<lexer::Expr> cases = {
      re("abc"),
      re("[ab]c|a"),
      re("(a|b)*c"),
      re("(ab|a)*"),
      re("a{2,}b"),
      re("(a|bc){0,}"),
      re("(a*b*)*c"),
      re("(a|b){3,5}"),
      re("(ab|a){2,4}c"),
      re("(ab){0,33}"),
      re("(a|ab){32,40}"),
      lexer::Expr::repeat(re("a"), 4, 2),
      lexer::Expr::choice({}),
      lexer::Expr::seq(
          {re("a"), lexer::Expr::shared(re("b|cc")), lexer::Expr::epsilon(), re("c*")}),
      lexer::Expr::seq({lexer::Expr::dfa(std::make_shared<const lexer::DFA>(embedded)), re("a")}),
      lexer::Expr::repeat(lexer::Expr::dfa(std::make_shared<const lexer::DFA>(embedded)), 0, 2),
  };
  for (const lexer::Expr& e : cases) {
    SCOPED_TRACE(e.debug_string());
    const lexer::DFA single = compile_single_expr_dfa(e);
    EXPECT_GE(single.num_groups(), 1u);
    expect_language(e, single);
    expect_language(e, compile_expr_to_dfa(e));
  }
}

TEST(ExprDfaTest, EmptyStringFormsAcceptAtTheStartWithoutTransitions) {
  for (const lexer::Expr& e :
       {lexer::Expr::u8seq(""), lexer::Expr::seq({}), lexer::Expr::epsilon()}) {
    for (const lexer::DFA& d : {compile_single_expr_dfa(e), compile_expr_to_dfa(e)}) {
      ASSERT_GE(d.num_states(), 1u);
      EXPECT_TRUE(d.states()[0].finalizers.get(0));
      EXPECT_EQ(d.transition_count(), 0u);
    }
  }
}

TEST(ExprDfaTest, EmptyLanguagesAcceptNothing) {
  for (const lexer::Expr& e : {lexer::Expr::repeat(re("a"), 3, 2), lexer::Expr::choice({})}) {
    const lexer::DFA d = compile_expr_to_dfa(e);
    EXPECT_EQ(d.num_groups(), 1u);
    for (const lexer::DFAState& s : d.states()) EXPECT_TRUE(s.finalizers.is_zero());
  }
}

TEST(ExprDfaTest, FragmentShapes) {
  {
    // A k-byte string adds k - 1 intermediate states and k edges.
    lexer::NFA nfa;
    nfa.add_state();
    nfa.add_state();
    append_compiled_expr(lexer::Expr::u8seq("abcd"), nfa, 0, 1);
    ASSERT_EQ(nfa.states.size(), 5u);
    size_t edges = 0;
    for (const lexer::NFAState& s : nfa.states) edges += s.transitions.size();
    EXPECT_EQ(edges, 4u);
    EXPECT_EQ(nfa.states[4].transitions.at(0).second, 1u);  // last byte ends in `to`
  }
  {
    // An embedded DFA: one state per DFA state, single-byte edges, epsilon
    // into the image of the start and out of every accepting state.
    lexer::DFA d(3);
    d.ensure_group_capacity(1);
    d.add_transition(0, 'a', 1);
    d.add_transition(0, 'b', 1);
    d.add_transition(1, 'c', 2);
    BitSet f(1);
    f.set(0);
    d.overwrite_state_metadata(1, f, BitSet(1));
    d.overwrite_state_metadata(2, f, BitSet(1));
    lexer::NFA nfa;
    nfa.add_state();
    nfa.add_state();
    append_dfa_expr(d, nfa, 0, 1);
    ASSERT_EQ(nfa.states.size(), 5u);
    EXPECT_EQ(nfa.states[0].epsilon_targets, std::vector<uint32_t>{2});
    EXPECT_EQ(nfa.states[2].transitions.size(), 2u);
    EXPECT_TRUE(nfa.states[2].epsilon_targets.empty());
    EXPECT_EQ(nfa.states[3].epsilon_targets, std::vector<uint32_t>{1});
    EXPECT_EQ(nfa.states[4].epsilon_targets, std::vector<uint32_t>{1});
    EXPECT_THROW(append_dfa_expr(lexer::DFA(), nfa, 0, 1), InternalInvariantViolation);
  }
}

TEST(ExprDfaTest, EmbeddedDfaKeepsItsEpsilonPaths) {
  // 0 -eps-> 1 -'a'-> 2 (accepting), 0 -'b'-> 2: "a" is accepted only
  // through the epsilon edge.
  lexer::DFA d(3);
  d.ensure_group_capacity(1);
  d.add_epsilon_transition(0, 1);
  d.add_transition(1, 'a', 2);
  d.add_transition(0, 'b', 2);
  BitSet f(1);
  f.set(0);
  d.overwrite_state_metadata(2, f, BitSet(1));
  const lexer::Expr e =
      lexer::Expr::seq({re("x"), lexer::Expr::dfa(std::make_shared<const lexer::DFA>(d))});
  const lexer::DFA out = compile_expr_to_dfa(e);
  for (const std::string& w : all_strings("abx", 3))
    EXPECT_EQ(dfa_accepts(out, w).contains(0), w == "xa" || w == "xb") << w;
}

TEST(ExprDfaTest, GroupOperationsNeverReachTheFragmentBuilder) {
  const lexer::Expr excl = lexer::Expr::seq({re("a"), lexer::Expr::exclude(re("[ab]+"), re("b"))});
  const lexer::Expr inter =
      lexer::Expr::choice({re("a"), lexer::Expr::intersect(re("a+"), re("aa"))});
  try {
    (void)compile_expr_to_dfa(excl);
    FAIL() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_NE(v.message.find("nested Expr::Exclude must be lowered before NFA compilation"),
              std::string::npos);
  }
  try {
    (void)compile_single_expr_dfa(inter);
    FAIL() << "no failure";
  } catch (const InternalInvariantViolation& v) {
    EXPECT_NE(v.message.find("nested Expr::Intersect must be lowered"), std::string::npos);
  }
}

TEST(ExprDfaTest, HugeRepeatsStopAtAResourceLimit) {
  // Layered DFA path (maximum >= 32, prefix-free body) and NFA chain path.
  EXPECT_THROW((void)compile_expr_to_dfa(lexer::Expr::repeat(re("ab"), 0, 100000000)),
               CompilationResourceLimit);
  EXPECT_THROW((void)compile_expr_to_dfa(lexer::Expr::repeat(re("a|ab"), 5000000, std::nullopt)),
               CompilationResourceLimit);
}

// Short patterns whose automata are huge stop with a resource limit rather
// than exhausting memory: the subset construction of `.*a.{22}` (millions
// of subsets, in byte and UTF-8 mode) and a repeat with only a large
// minimum, which the bounded repeats' limit now covers too.
TEST(ExprDfaTest, ShortPatternsWithHugeAutomataStopAtAResourceLimit) {
  struct Case {
    const char* pattern;
    bool utf8;
    const char* error_start;
  };
  const Case cases[] = {
      {".*a.{22}", false, "lexer determinization exceeded its limit of "},
      {".*a.{22}", true, "lexer determinization exceeded its limit of "},
      {"a{999999,}", false, "repeat with minimum 999999 needs more than 1048576 states"},
      {"(ab){600000,}", true, "repeat with minimum 600000 needs more than 1048576 states"},
      // Too many layers for the layered DFA, so the copy-by-copy route,
      // which now stops before building anything (found by fuzzing).
      {"[a-z]{1024,6525601510785024}", false,
       "repeat with maximum 6525601510785024 needs more than 1048576 NFA states"},
  };
  // A lower state limit than the default keeps the test quick; the
  // construction stops the same way at any limit.
  ScopedEnv limit("KESTRUM_LEXER_MAX_DFA_STATES", "50000");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.utf8 ? " (UTF-8)" : " (bytes)"));
    try {
      (void)compile_expr_to_dfa(lexer::parse_regex(c.pattern, c.utf8));
      ADD_FAILURE() << "compiled";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message.rfind(c.error_start, 0), 0u) << e.message;
    }
  }
  // A body that matches the empty string needs no copies for its minimum:
  // (|a){524326,} is a*, compiled without a chain of half a million copies
  // (found by fuzzing: the chain's epsilon closures grew quadratically).
  for (const char* p : {"(|a){524326,}", "(a?){40,50}"}) {
    SCOPED_TRACE(p);
    const lexer::DFA d = compile_expr_to_dfa(lexer::parse_regex(p, false));
    for (size_t n : {0, 1, 7}) EXPECT_EQ(dfa_accepts(d, std::string(n, 'a')), Groups{0}) << n;
    EXPECT_EQ(dfa_accepts(d, "b"), Groups{});
  }
  EXPECT_EQ(dfa_accepts(compile_expr_to_dfa(lexer::parse_regex("(a?){5,2}", false)), ""), Groups{});
  // Below the limit a minimum-only repeat still compiles exactly.
  const lexer::Expr forty = lexer::parse_regex("a{40,}", false);
  const lexer::DFA dfa = compile_expr_to_dfa(forty);
  for (size_t n : {0, 39, 40, 41, 90}) {
    EXPECT_EQ(dfa_accepts(dfa, std::string(n, 'a')), n >= 40 ? Groups{0} : Groups{}) << n;
  }
}

TEST(ExprDfaTest, TimingPrintsExactlyOnePathLine) {
  ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING", "");
  for (const lexer::Expr& e : {re("abc"), re("(a|b)*c")}) {
    ::testing::internal::CaptureStderr();
    (void)compile_single_expr_dfa(e);
    const std::string out = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    const std::string line = "[kestrum/profile][tokenizer] single_expr_path path=";
    for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
  }
}

}  // namespace
}  // namespace kestrum::lexer_compiler
