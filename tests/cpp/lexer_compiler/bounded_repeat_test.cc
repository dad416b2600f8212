// Bounded repeat compilation: memoised NFA fragments, the layered DFA built
// from a base DFA (checked against the expanded expression), and the
// repeat-base cache.
#include "lexer_compiler/bounded_repeat.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_dfa.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::all_strings;
using lexer::testing::dfa_accepts;
using lexer::testing::full_match;
using lexer::testing::Groups;
using lexer::testing::re;

// B{m,M} written out: m copies of B, then M - m optional copies.
lexer::Expr expanded(const lexer::Expr& body, size_t m, size_t M) {
  std::vector<lexer::Expr> items;
  for (size_t i = 0; i < m; ++i) items.push_back(body);
  for (size_t i = m; i < M; ++i)
    items.push_back(lexer::Expr::choice({body, lexer::Expr::epsilon()}));
  return lexer::Expr::seq(std::move(items));
}

TEST(BoundedRepeatTest, LayeredDfaMatchesTheExpandedExpression) {
  struct Case {
    const char* body;
    size_t min, max;
  };
  const Case cases[] = {{"ab", 0, 3}, {"ab|c", 2, 4}, {"a[bc]*d|c", 1, 3}, {"a", 3, 3},
                        {"ba|c", 0, 0}, {"(ab|ac)b", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + "{" + std::to_string(c.min) + "," +
                 std::to_string(c.max) + "}");
    const lexer::Expr body = re(c.body);
    const auto base = compile_direct_bounded_repeat_base_dfa_unconditionally(body);
    ASSERT_TRUE(base);
    const auto layered = build_bounded_repeat_dfa_from_base(*base, c.min, c.max);
    ASSERT_TRUE(layered);
    EXPECT_EQ(layered->num_states(), (c.max + 1) * base->num_states());
    const lexer::Expr reference = expanded(body, c.min, c.max);
    for (const std::string& s : all_strings("abcd", 7)) {
      const Groups want = full_match(reference, s) ? Groups{0} : Groups{};
      ASSERT_EQ(dfa_accepts(*layered, s), want) << "input \"" << s << "\"";
    }
  }
}

TEST(BoundedRepeatTest, LayeredDfaAcceptingStates) {
  const auto base = compile_direct_bounded_repeat_base_dfa_unconditionally(re("ab"));
  ASSERT_TRUE(base);
  const size_t n = base->num_states();
  const auto zero_min = build_bounded_repeat_dfa_from_base(*base, 0, 2);
  EXPECT_TRUE(zero_min->states()[0].finalizers.get(0));
  const auto exact = build_bounded_repeat_dfa_from_base(*base, 3, 3);
  for (size_t s = 0; s < exact->num_states(); ++s)
    EXPECT_EQ(exact->states()[s].finalizers.get(0), s == 3 * n) << s;
}

TEST(BoundedRepeatTest, LayeredDfaDeclines) {
  const auto base = compile_direct_bounded_repeat_base_dfa_unconditionally(re("ab"));
  ASSERT_TRUE(base);
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(*base, 3, 2));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(*base, 0, std::numeric_limits<size_t>::max()));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(*base, 0, size_t{0xFFFFFFFFu}));
  // In the u32 range but beyond the memory budget: a resource limit.
  EXPECT_THROW((void)build_bounded_repeat_dfa_from_base(*base, 0, 10000000),
               CompilationResourceLimit);
}

TEST(BoundedRepeatTest, BaseDfaNeedsANonNullablePrefixFreeBody) {
  EXPECT_TRUE(compile_direct_bounded_repeat_base_dfa_unconditionally(re("ab|ac")));
  EXPECT_FALSE(compile_direct_bounded_repeat_base_dfa_unconditionally(re("a|ab")));
  EXPECT_FALSE(compile_direct_bounded_repeat_base_dfa_unconditionally(re("a?")));
  EXPECT_FALSE(compile_direct_bounded_repeat_base_dfa_unconditionally(re("a+")));
}

// Fragment shapes of the binary decomposition.
class RepeatCompilerTest : public ::testing::Test {
 protected:
  RepeatCompilerTest() {
    nfa.add_state();
    cont = nfa.add_state();
  }
  lexer::NFA nfa;
  uint32_t cont = 0;
  const lexer::Expr body = lexer::Expr::u8seq("x");
};

TEST_F(RepeatCompilerTest, ZeroCopiesAddNothing) {
  RepeatCompiler rc(body, nfa, kMaxLexerNfaStates);
  EXPECT_EQ(rc.compile_upto(0, cont), cont);
  EXPECT_EQ(rc.compile_exact(0, cont), cont);
  EXPECT_EQ(nfa.states.size(), 2u);
}

TEST_F(RepeatCompilerTest, UptoOneIsAChoiceOfSkipAndOneCopy) {
  RepeatCompiler rc(body, nfa, kMaxLexerNfaStates);
  const uint32_t e = rc.compile_upto(1, cont);
  ASSERT_EQ(nfa.states[e].epsilon_targets.size(), 2u);
  EXPECT_EQ(nfa.states[e].epsilon_targets[0], cont);
  const uint32_t copy = nfa.states[e].epsilon_targets[1];
  EXPECT_EQ(nfa.states[copy].transitions.at(0).second, cont);
  EXPECT_EQ(nfa.states.size(), 4u);
}

TEST_F(RepeatCompilerTest, ExactFiveIsFourCopiesInFrontOfOne) {
  RepeatCompiler rc(body, nfa, kMaxLexerNfaStates);
  uint32_t s = rc.compile_exact(5, cont);
  // Each single-byte copy is one fresh state, so the memoised 4-copy block
  // costs four states and the whole path reads five bytes into `cont`.
  EXPECT_EQ(nfa.states.size(), 2u + 5u);
  const uint32_t one_copy = rc.compile_power(1, cont);  // memoised, adds nothing
  EXPECT_EQ(nfa.states.size(), 7u);
  for (int i = 0; i < 4; ++i) s = nfa.states[s].transitions.at(0).second;
  EXPECT_EQ(s, one_copy);
  EXPECT_EQ(nfa.states[s].transitions.at(0).second, cont);
}

TEST_F(RepeatCompilerTest, UptoReusesFragmentsAndKeepsTheLanguage) {
  // 0..7 copies: 7 body copies plus 3 choice states.
  RepeatCompiler rc(body, nfa, kMaxLexerNfaStates);
  const uint32_t e = rc.compile_upto(7, cont);
  EXPECT_EQ(nfa.states.size(), 2u + 7u + 3u);
  nfa.states[0].epsilon_targets.push_back(e);
  nfa.states[cont].finalizers.insert(0);
  for (size_t k = 0; k < 10; ++k)
    EXPECT_EQ(lexer::testing::nfa_accepts(nfa, std::string(k, 'x')).count(0), k <= 7 ? 1u : 0u)
        << k;
}

TEST(RepeatBaseCacheTest, OnlyBodiesUsedTwiceAreCached) {
  const lexer::Expr ab = re("ab");
  const std::vector<lexer::Expr> exprs = {
      lexer::Expr::repeat(ab, 1, 40),
      lexer::Expr::seq({re("x"), lexer::Expr::repeat(lexer::Expr::shared(ab), 0, 3)}),
      lexer::Expr::repeat(re("c"), 2, 5),  // used once
      lexer::Expr::repeat(re("a|ab"), 0, 2),
      lexer::Expr::repeat(re("a|ab"), 1, 2),  // twice, not prefix-free
      lexer::Expr::repeat(re("d"), 0, std::nullopt),
      lexer::Expr::repeat(re("d"), 1, std::nullopt),  // unbounded
  };
  RepeatBodyUseCounts counts;
  for (const lexer::Expr& e : exprs) count_bounded_repeat_base_uses(e, counts);
  EXPECT_EQ(counts[ab], 2u);
  EXPECT_EQ(counts.count(re("d")), 0u);
  for (bool sequential : {true, false}) {
    const RepeatBaseCache cache = build_repeat_base_dfa_cache(exprs, sequential);
    ASSERT_EQ(cache.size(), 1u);
    ASSERT_TRUE(cache.contains(ab));
    const auto hit =
        cached_direct_bounded_repeat_base_dfa_unconditionally(lexer::Expr::shared(ab), &cache);
    EXPECT_EQ(hit.get(), cache.at(ab).get());
  }
}

}  // namespace
}  // namespace kestrum::lexer_compiler
