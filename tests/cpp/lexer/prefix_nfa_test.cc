// Prefix-shared NFA builder.
#include "lexer/prefix_nfa.h"

#include <gtest/gtest.h>

#include <vector>

#include "lexer/regex_parse.h"
#include "expr_test_matcher.h"
#include "lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

using testing::bytes;

using Atom = DeterministicPrefixAtom;

TEST(PrefixNfaTest, CollectStopsAtTheFirstNonLiteralPart) {
  const Expr xy = Expr::choice({Expr::u8seq("x"), Expr::u8seq("y")});
  const Expr e = Expr::seq({Expr::u8seq("ab"), Expr::u8class(bytes("0123456789")), xy,
                            Expr::u8seq("c")});
  std::vector<Atom> atoms;
  const Expr rest = deterministic_prefix::collect(e, atoms);
  EXPECT_EQ(atoms, (std::vector<Atom>{Atom::byte('a'), Atom::byte('b'),
                                      Atom::cls(bytes("0123456789"))}));
  EXPECT_EQ(rest, Expr::seq({xy, Expr::u8seq("c")}));

  atoms.clear();
  EXPECT_EQ(deterministic_prefix::collect(xy, atoms), xy);
  EXPECT_TRUE(atoms.empty());

  // Shared wrappers are read through; a fully literal sequence leaves Epsilon.
  atoms.clear();
  const Expr lit = Expr::shared(Expr::seq({Expr::u8seq("q"), Expr::shared(Expr::u8seq("r"))}));
  EXPECT_EQ(deterministic_prefix::collect(lit, atoms), Expr::epsilon());
  EXPECT_EQ(atoms, (std::vector<Atom>{Atom::byte('q'), Atom::byte('r')}));
}

TEST(PrefixNfaTest, AtomsOfDifferentKindsNeverMatch) {
  EXPECT_NE(Atom::byte('a'), Atom::cls(bytes("a")));
  EXPECT_EQ(Atom::cls(bytes("ab")), Atom::cls(bytes("ba")));
}

TEST(PrefixNfaTest, SharedPrefixesShareTrieStates) {
  NFA nfa;
  nfa.add_state();
  std::vector<std::pair<uint32_t, Expr>> list;
  list.emplace_back(0, Expr::u8seq("abc"));
  list.emplace_back(1, Expr::u8seq("abd"));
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
  NFA nfa;
  nfa.add_state();
  const Expr x = parse_regex("(x|y)*", false);
  std::vector<std::pair<uint32_t, Expr>> list;
  list.emplace_back(0, Expr::seq({Expr::u8seq("ab"), x}));
  list.emplace_back(1, Expr::epsilon());
  list.emplace_back(2, Expr::u8seq("a"));
  append_prefix_shared_expressions(nfa, std::move(list));
  EXPECT_EQ(nfa.states[0].finalizers, absl::btree_set<uint32_t>{1});
  EXPECT_EQ(nfa.states[1].finalizers, absl::btree_set<uint32_t>{2});
  // The rest's end state is created after the trie and accepts group 0.
  const uint32_t end = 3;
  EXPECT_EQ(nfa.states[end].finalizers, absl::btree_set<uint32_t>{0});
  for (const char* s : {"ab", "abx", "abyxy", "a", "", "abz"}) {
    testing::Groups want;
    if (testing::full_match(Expr::seq({Expr::u8seq("ab"), x}), s)) want.insert(0);
    if (std::string_view(s).empty()) want.insert(1);
    if (std::string_view(s) == "a") want.insert(2);
    EXPECT_EQ(testing::nfa_accepts(nfa, s), want) << s;
  }
}

TEST(PrefixNfaTest, SeqFromParts) {
  EXPECT_EQ(seq_from_parts({}), Expr::epsilon());
  std::vector<Expr> one;
  one.push_back(Expr::u8seq("a"));
  EXPECT_EQ(seq_from_parts(std::move(one)), Expr::u8seq("a"));
  std::vector<Expr> two;
  two.push_back(Expr::epsilon());
  two.push_back(Expr::u8seq("a"));
  EXPECT_EQ(seq_from_parts(std::move(two)), Expr::seq({Expr::epsilon(), Expr::u8seq("a")}));
}

}  // namespace
}  // namespace kestrum::lexer
