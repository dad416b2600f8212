// Prefix-shared NFA builder.
#include "lexer_compiler/prefix_nfa.h"

#include <gtest/gtest.h>

#include <vector>

#include "lexer/regex_parse.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::testing::bytes;

using Atom = DeterministicPrefixAtom;

TEST(PrefixNfaTest, CollectStopsAtTheFirstNonLiteralPart) {
  const lexer::Expr xy = lexer::Expr::choice({lexer::Expr::u8seq("x"), lexer::Expr::u8seq("y")});
  const lexer::Expr e =
      lexer::Expr::seq({lexer::Expr::u8seq("ab"), lexer::Expr::u8class(bytes("0123456789")), xy,
                        lexer::Expr::u8seq("c")});
  std::vector<Atom> atoms;
  const lexer::Expr rest = deterministic_prefix::collect(e, atoms);
  EXPECT_EQ(atoms, (std::vector<Atom>{Atom::byte('a'), Atom::byte('b'),
                                      Atom::cls(bytes("0123456789"))}));
  EXPECT_EQ(rest, lexer::Expr::seq({xy, lexer::Expr::u8seq("c")}));

  atoms.clear();
  EXPECT_EQ(deterministic_prefix::collect(xy, atoms), xy);
  EXPECT_TRUE(atoms.empty());

  // Shared wrappers are read through; a fully literal sequence leaves Epsilon.
  atoms.clear();
  const lexer::Expr lit = lexer::Expr::shared(
      lexer::Expr::seq({lexer::Expr::u8seq("q"), lexer::Expr::shared(lexer::Expr::u8seq("r"))}));
  EXPECT_EQ(deterministic_prefix::collect(lit, atoms), lexer::Expr::epsilon());
  EXPECT_EQ(atoms, (std::vector<Atom>{Atom::byte('q'), Atom::byte('r')}));
}

TEST(PrefixNfaTest, AtomsOfDifferentKindsNeverMatch) {
  EXPECT_NE(Atom::byte('a'), Atom::cls(bytes("a")));
  EXPECT_EQ(Atom::cls(bytes("ab")), Atom::cls(bytes("ba")));
}

TEST(PrefixNfaTest, SharedPrefixesShareTrieStates) {
  lexer::NFA nfa;
  nfa.add_state();
  std::vector<std::pair<uint32_t, lexer::Expr>> list;
  list.emplace_back(0, lexer::Expr::u8seq("abc"));
  list.emplace_back(1, lexer::Expr::u8seq("abd"));
  append_prefix_shared_expressions(nfa, std::move(list));
  // 0 -a-> 1 -b-> 2, 2 -c-> 3 accepting 0, 2 -d-> 4 accepting 1.
  ASSERT_EQ(nfa.states.size(), 5u);
  const auto edge = [&](uint32_t s, size_t i) { return nfa.states[s].transitions.at(i); };
  EXPECT_EQ(edge(0, 0), std::make_pair(U8Set::from_byte('a'), 1u));
  EXPECT_EQ(edge(1, 0), std::make_pair(U8Set::from_byte('b'), 2u));
  EXPECT_EQ(edge(2, 0), std::make_pair(U8Set::from_byte('c'), 3u));
  EXPECT_EQ(edge(2, 1), std::make_pair(U8Set::from_byte('d'), 4u));
  EXPECT_EQ(nfa.states[3].finalizers, absl::btree_set<uint32_t>{0});
  EXPECT_EQ(nfa.states[4].finalizers, absl::btree_set<uint32_t>{1});
}

TEST(PrefixNfaTest, NonLiteralRestStartsAtTheTrieNode) {
  lexer::NFA nfa;
  nfa.add_state();
  const lexer::Expr x = lexer::parse_regex("(x|y)*", false);
  std::vector<std::pair<uint32_t, lexer::Expr>> list;
  list.emplace_back(0, lexer::Expr::seq({lexer::Expr::u8seq("ab"), x}));
  list.emplace_back(1, lexer::Expr::epsilon());
  list.emplace_back(2, lexer::Expr::u8seq("a"));
  append_prefix_shared_expressions(nfa, std::move(list));
  EXPECT_EQ(nfa.states[0].finalizers, absl::btree_set<uint32_t>{1});
  EXPECT_EQ(nfa.states[1].finalizers, absl::btree_set<uint32_t>{2});
  // The rest's end state is created after the trie and accepts group 0.
  const uint32_t end = 3;
  EXPECT_EQ(nfa.states[end].finalizers, absl::btree_set<uint32_t>{0});
  for (const char* s : {"ab", "abx", "abyxy", "a", "", "abz"}) {
    lexer::testing::Groups want;
    if (lexer::testing::full_match(lexer::Expr::seq({lexer::Expr::u8seq("ab"), x}), s))
      want.insert(0);
    if (std::string_view(s).empty()) want.insert(1);
    if (std::string_view(s) == "a") want.insert(2);
    EXPECT_EQ(lexer::testing::nfa_accepts(nfa, s), want) << s;
  }
}

TEST(PrefixNfaTest, SeqFromParts) {
  EXPECT_EQ(seq_from_parts({}), lexer::Expr::epsilon());
  std::vector<lexer::Expr> one;
  one.push_back(lexer::Expr::u8seq("a"));
  EXPECT_EQ(seq_from_parts(std::move(one)), lexer::Expr::u8seq("a"));
  std::vector<lexer::Expr> two;
  two.push_back(lexer::Expr::epsilon());
  two.push_back(lexer::Expr::u8seq("a"));
  EXPECT_EQ(seq_from_parts(std::move(two)),
            lexer::Expr::seq({lexer::Expr::epsilon(), lexer::Expr::u8seq("a")}));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
