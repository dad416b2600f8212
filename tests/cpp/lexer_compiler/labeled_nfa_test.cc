// Expression-labelled NFA compilation: both routes against a brute-force
// recognizer and against each other, malformed automata, budgets and the
// route choice.
#include "lexer_compiler/labeled_nfa.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lexer_compiler/expr_graph_direct.h"
#include "lexer_compiler/regex_build.h"
#include "support/expr_test_matcher.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer_compiler {
namespace {

using lexer::Expr;
using lexer::testing::both;
using lexer::testing::minus;
using lexer::testing::re;

// ---- References.

// Brute force: some path from a start state to an accepting state spells
// `s`, each labelled edge reading a whole match of its symbol.
bool brute_accepts(const fa::NFA& nfa, const std::vector<Expr>& symbols, std::string_view s) {
  std::set<std::pair<uint32_t, size_t>> seen;
  std::vector<std::pair<uint32_t, size_t>> work;
  for (uint32_t q : nfa.start_states) work.push_back({q, 0});
  while (!work.empty()) {
    const auto cur = work.back();
    work.pop_back();
    if (!seen.insert(cur).second) continue;
    const auto [q, i] = cur;
    const fa::NFAState& st = nfa.states[q];
    if (st.is_accepting && i == s.size()) return true;
    for (uint32_t t : st.epsilons) work.push_back({t, i});
    for (const auto& [label, targets] : st.transitions)
      for (size_t j : lexer::testing::match_ends(symbols[static_cast<size_t>(label)], s, i))
        for (uint32_t t : targets) work.push_back({t, j});
  }
  return false;
}

bool accepts(const lexer::DFA& dfa, std::string_view s) {
  return dfa.num_states() != 0 && lexer::testing::dfa_accepts(dfa, s).contains(0);
}

// Whether two DFAs (epsilon edges allowed) accept the same strings, by a
// walk over pairs of state sets on all 256 bytes.
bool same_language(const lexer::DFA& a, const lexer::DFA& b) {
  using Set = std::vector<uint32_t>;
  auto start = [](const lexer::DFA& d) -> Set {
    if (d.num_states() == 0) return {};
    const uint32_t zero = 0;
    const auto c = d.epsilon_closure({&zero, 1});
    return Set(c.begin(), c.end());
  };
  auto accepting = [](const lexer::DFA& d, const Set& s) {
    for (uint32_t q : s)
      if (!d.states()[q].finalizers.is_zero()) return true;
    return false;
  };
  auto step = [](const lexer::DFA& d, const Set& s, uint8_t byte) -> Set {
    if (s.empty()) return {};
    const auto n = d.step_all({s.data(), s.size()}, byte);
    return Set(n.begin(), n.end());
  };
  std::set<std::pair<Set, Set>> seen;
  std::vector<std::pair<Set, Set>> work{{start(a), start(b)}};
  while (!work.empty()) {
    auto cur = work.back();
    work.pop_back();
    if (!seen.insert(cur).second) continue;
    if (accepting(a, cur.first) != accepting(b, cur.second)) return false;
    if (cur.first.empty() && cur.second.empty()) continue;
    for (int byte = 0; byte < 256; ++byte)
      work.push_back({step(a, cur.first, static_cast<uint8_t>(byte)),
                      step(b, cur.second, static_cast<uint8_t>(byte))});
  }
  return true;
}

lexer::DFA direct_or_fail(const fa::NFA& nfa, const std::vector<Expr>& symbols) {
  auto r = try_compile_expression_labeled_nfa_direct(nfa, symbols);
  EXPECT_TRUE(r.has_value()) << "direct route declined";
  if (!r) return lexer::DFA();
  EXPECT_TRUE(r->ok()) << r->error();
  return r->ok() ? std::move(*r).value() : lexer::DFA();
}

lexer::DFA byte_or_fail(const fa::NFA& nfa, const std::vector<Expr>& symbols) {
  auto r = compile_expression_labeled_nfa_via_byte_nfa(nfa, symbols);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : lexer::DFA();
}

// Builder for small automata: edges as (from, label, to), epsilons as
// (from, to).
struct Shape {
  uint32_t states = 1;
  std::vector<uint32_t> starts = {0};
  std::vector<uint32_t> accepting;
  std::vector<std::tuple<uint32_t, int32_t, uint32_t>> edges;
  std::vector<std::pair<uint32_t, uint32_t>> epsilons;

  fa::NFA build() const {
    fa::NFA n = fa::NFA::empty();
    for (uint32_t i = 0; i < states; ++i) n.add_state();
    n.start_states = starts;
    for (uint32_t s : accepting) n.states[s].is_accepting = true;
    for (const auto& [f, l, t] : edges) n.add_transition(f, l, t);
    for (const auto& [f, t] : epsilons) n.add_epsilon(f, t);
    return n;
  }
};

// ---- Both routes against the brute force and against each other.

struct AgreeCase {
  const char* name;
  Shape shape;
  std::vector<Expr> symbols;
};

std::vector<AgreeCase> agree_cases() {
  std::vector<AgreeCase> cases;
  // One edge.
  cases.push_back({"single_edge", {2, {0}, {1}, {{0, 0, 1}}, {}}, {re("ab|b")}});
  // A loop through a nullable symbol and an epsilon back edge.
  cases.push_back({"nullable_loop",
                   {3, {0}, {2}, {{0, 0, 1}, {1, 1, 2}, {2, 0, 1}}, {{2, 0}}},
                   {re("a*"), re("b")}});
  // Two start states: the union of both starting points.
  cases.push_back(
      {"two_starts", {4, {0, 2}, {1, 3}, {{0, 0, 1}, {2, 1, 3}}, {}}, {re("aa"), re("b+")}});
  // One state, one symbol, two targets; and a second edge to the same
  // targets with another symbol.
  cases.push_back({"shared_targets",
                   {3, {0}, {2}, {{0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {1, 1, 2}}, {}},
                   {re("a"), re("ba?")}});
  // Symbols with a top-level exclusion and intersection, and one with an
  // exclusion nested inside a repeat.
  cases.push_back({"group_ops",
                   {3, {0}, {2}, {{0, 0, 1}, {1, 1, 2}, {0, 2, 2}}, {}},
                   {minus(re("[ab]{1,3}"), re("ab")), both(re("a*b*"), re("[ab][ab]")),
                    Expr::repeat(minus(re("[ab]{2}"), re("aa")), 1, 2)}});
  // A symbol whose language is empty; the other path still works.
  cases.push_back({"empty_symbol",
                   {3, {0}, {2}, {{0, 0, 1}, {1, 1, 2}, {0, 1, 2}}, {}},
                   {Expr::u8class(U8Set()), re("ab")}});
  // Only symbols that match the empty string alone.
  cases.push_back({"epsilon_symbols",
                   {3, {0}, {2}, {{0, 0, 1}, {1, 1, 2}}, {}},
                   {Expr::epsilon(), Expr::u8seq(std::string_view(""))}});
  // Accepting start state and nothing else.
  cases.push_back({"accepting_start", {1, {0}, {0}, {}, {}}, {re("a")}});
  // No accepting state: the empty language.
  cases.push_back({"no_accepting", {2, {0}, {}, {{0, 0, 1}}, {}}, {re("a")}});
  // A self loop on a symbol that can continue after accepting.
  cases.push_back({"prefix_symbol_loop",
                   {2, {0}, {1}, {{0, 0, 0}, {0, 1, 1}}, {}},
                   {re("ab?"), both(re("b+"), minus(re("b*"), re("bb")))}});
  return cases;
}

TEST(LabeledNfa, RoutesMatchBruteForceAndEachOther) {
  const auto words = lexer::testing::all_strings("abc", 6);
  for (const AgreeCase& c : agree_cases()) {
    SCOPED_TRACE(c.name);
    const fa::NFA nfa = c.shape.build();
    const lexer::DFA byte = byte_or_fail(nfa, c.symbols);
    const lexer::DFA direct = direct_or_fail(nfa, c.symbols);
    EXPECT_TRUE(same_language(byte, direct));
    for (const std::string& w : words) {
      const bool expected = brute_accepts(nfa, c.symbols, w);
      ASSERT_EQ(accepts(byte, w), expected) << "byte route, word '" << w << "'";
      ASSERT_EQ(accepts(direct, w), expected) << "direct route, word '" << w << "'";
    }
  }
}

// Random automata over a pool of symbols, with group operations among
// them; both routes must accept what the brute force accepts.
TEST(LabeledNfa, RandomAutomataRoutesAgree) {
  const std::vector<Expr> pool = {
      re("a"),
      re("ab"),
      re("b*"),
      Expr::epsilon(),
      re("a|bb"),
      re("c{1,2}"),
      minus(re("[abc]{1,2}"), re("a")),
      both(re("[ab]+"), re("a?b?")),
      Expr::repeat(both(re("[ab]{2}"), re("a.")), 0, 2),
  };
  const auto words = lexer::testing::all_strings("abc", 5);
  std::mt19937 rng(17);
  for (int iter = 0; iter < 120; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    Shape shape;
    shape.states = 1 + rng() % 5;
    const int edges = static_cast<int>(rng() % 8);
    for (int k = 0; k < edges; ++k) {
      if (rng() % 5 == 0) {
        shape.epsilons.push_back({rng() % shape.states, rng() % shape.states});
      } else {
        shape.edges.push_back({rng() % shape.states, static_cast<int32_t>(rng() % pool.size()),
                               rng() % shape.states});
      }
    }
    for (uint32_t i = 0; i < shape.states; ++i)
      if (rng() % 3 == 0) shape.accepting.push_back(i);
    if (rng() % 4 == 0) shape.starts.push_back(rng() % shape.states);
    const fa::NFA nfa = shape.build();
    const lexer::DFA byte = byte_or_fail(nfa, pool);
    const lexer::DFA direct = direct_or_fail(nfa, pool);
    ASSERT_TRUE(same_language(byte, direct));
    for (const std::string& w : words)
      ASSERT_EQ(accepts(byte, w), brute_accepts(nfa, pool, w)) << "word '" << w << "'";
  }
}

// A large chain: the entry takes the direct route and agrees with the
// byte-NFA route.
TEST(LabeledNfa, LargeAutomatonThroughTheEntry) {
  // 160 states; state i reads symbol i % 3 to i + 1 and, every fifth state,
  // may skip ahead by epsilon.
  Shape shape;
  shape.states = 160;
  for (uint32_t i = 0; i + 1 < shape.states; ++i) {
    shape.edges.push_back({i, static_cast<int32_t>(i % 3), i + 1});
    if (i % 5 == 0 && i + 3 < shape.states) shape.epsilons.push_back({i, i + 3});
  }
  shape.accepting = {159, 80};
  const std::vector<Expr> symbols = {re("a"), re("b?"), minus(re("[ab]c?"), re("b"))};
  const fa::NFA nfa = shape.build();
  auto entry = compile_expression_labeled_nfa(nfa, symbols);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_TRUE(same_language(*entry, byte_or_fail(nfa, symbols)));
}

// ---- Direct-route specifics.

TEST(LabeledNfaDirect, OnlyEmptyStringSymbolsGiveOneState) {
  const std::vector<Expr> symbols = {Expr::epsilon()};
  for (bool reaches_accepting : {true, false}) {
    Shape shape{3, {0}, {}, {{0, 0, 1}, {1, 0, 2}}, {}};
    if (reaches_accepting) shape.accepting = {2};
    const lexer::DFA dfa = direct_or_fail(shape.build(), symbols);
    ASSERT_EQ(dfa.num_states(), 1u);
    EXPECT_EQ(accepts(dfa, ""), reaches_accepting);
    EXPECT_EQ(dfa.transition_count(), 0u);
  }
}

TEST(LabeledNfaDirect, SameSymbolEdgesToDifferentTargetsShareOneGroup) {
  // Edge 0: state 0 --s0--> {1}; edge 1: state 2 --s0--> {3}. Both sit in
  // symbol 0's start state: one grouped configuration with both edges.
  std::vector<DirectExpressionGraphEdge> edges = {{{1}, 0, 0}, {{3}, 0, 2}};
  const std::vector<uint32_t> config_edge = {0, 0, 1, 1};
  const std::vector<uint32_t> config_state = {0, 1, 0, 1};
  DirectEdgeSetInterner interner;
  const std::vector<uint32_t> configs = {0, 2};
  const auto grouped = group_direct_configs(configs, config_edge, config_state, edges, interner);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].symbol, 0u);
  EXPECT_EQ(grouped[0].symbol_state, 0u);
  const auto set = interner.edges(grouped[0].edge_set);
  EXPECT_EQ(std::vector<uint32_t>(set.begin(), set.end()), (std::vector<uint32_t>{0, 1}));
}

TEST(LabeledNfaDirect, FragmentsCanonicalizeThroughCachedUnions) {
  DirectEdgeSetInterner interner;
  const uint32_t a = interner.intern(std::vector<uint32_t>{1, 4});
  const uint32_t b = interner.intern(std::vector<uint32_t>{2});
  EXPECT_EQ(interner.intern(std::vector<uint32_t>{1, 4}), a);
  std::vector<uint32_t> scratch;
  std::vector<DirectGroupedConfig> out;
  // Unordered, repeated fragments of two (symbol, state) pairs.
  std::vector<DirectGroupedConfig> fragments = {{0, 3, b}, {0, 1, a}, {0, 3, a}, {0, 3, b}};
  canonicalize_direct_group_fragments(fragments, interner, scratch, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (DirectGroupedConfig{0, 1, a}));
  EXPECT_EQ(out[1].symbol_state, 3u);
  const uint32_t a_or_b = out[1].edge_set;
  const auto merged = interner.edges(a_or_b);
  EXPECT_EQ(std::vector<uint32_t>(merged.begin(), merged.end()), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(interner.union_cache_misses(), 1u);
  // The same union again is a cache hit with the same id; a union equal to
  // an interned set keeps that set's id.
  fragments = {{5, 0, a}, {5, 0, b}};
  canonicalize_direct_group_fragments(fragments, interner, scratch, out);
  EXPECT_EQ(out[0].edge_set, a_or_b);
  EXPECT_EQ(interner.union_cache_hits(), 1u);
  const uint32_t c = interner.intern(std::vector<uint32_t>{4});
  fragments = {{0, 0, c}, {0, 0, a}};
  canonicalize_direct_group_fragments(fragments, interner, scratch, out);
  EXPECT_EQ(out[0].edge_set, a);
}

TEST(LabeledNfaDirect, DeclinesOnSymbolDfaWithEpsilonEdges) {
  // A hand-built DFA with an epsilon edge: 0 -eps-> 1 -'a'-> 2 (accepting).
  lexer::DFA d(3);
  d.ensure_group_capacity(1);
  d.add_epsilon_transition(0, 1);
  d.add_transition(1, 'a', 2);
  BitSet fin(1);
  fin.set(0);
  d.overwrite_state_metadata(2, fin, BitSet(1));
  const std::vector<Expr> symbols = {Expr::dfa(std::make_shared<const lexer::DFA>(d))};
  const fa::NFA nfa = Shape{2, {0}, {1}, {{0, 0, 1}}, {}}.build();
  const auto compiled = try_compile_terminal_expr_dfa(symbols[0]);
  ASSERT_TRUE(compiled.ok());
  ASSERT_TRUE(compiled->has_epsilon_transitions());
  EXPECT_FALSE(try_compile_expression_labeled_nfa_direct(nfa, symbols).has_value());
  // Whatever the route, the entry compiles the language.
  auto r = compile_expression_labeled_nfa(nfa, symbols);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(accepts(*r, "a"));
  EXPECT_FALSE(accepts(*r, ""));
  EXPECT_FALSE(accepts(*r, "aa"));
}

TEST(LabeledNfaDirect, ByteClassesStopAtTheFullAlphabet) {
  // Symbol 0 tells every byte apart (each byte must be doubled), symbol 1
  // refines nothing further.
  std::vector<Expr> doubled;
  for (int b = 0; b < 256; ++b) {
    const char s[2] = {static_cast<char>(b), static_cast<char>(b)};
    doubled.push_back(Expr::u8seq(std::string_view(s, 2)));
  }
  const std::vector<Expr> symbols = {Expr::choice(std::move(doubled)), re("[x-z]")};
  const fa::NFA nfa = Shape{3, {0}, {2}, {{0, 0, 1}, {1, 1, 2}}, {}}.build();
  test_support::ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING", "1");
  ::testing::internal::CaptureStderr();
  const lexer::DFA direct = direct_or_fail(nfa, symbols);
  const std::string profile = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(profile.find(" classes=256 "), std::string::npos) << profile;
  EXPECT_TRUE(same_language(direct, byte_or_fail(nfa, symbols)));
  EXPECT_TRUE(accepts(direct, std::string("\xff\xffy", 3)));
  EXPECT_TRUE(accepts(direct, std::string("\0\0x", 3)));
  EXPECT_FALSE(accepts(direct, std::string("\x01\x02x", 3)));
}

// ---- Malformed automata.

TEST(LabeledNfa, MalformedAutomataFailWithTheirTextOnBothRoutes) {
  const std::vector<Expr> one = {Expr::u8seq(std::string_view("a"))};
  struct Case {
    fa::NFA nfa;
    std::string message;
  };
  std::vector<Case> cases;
  {
    fa::NFA n;
    n.start_states = {3};
    cases.push_back({n, "NFA start state 3 is out of range"});
  }
  {
    fa::NFA n;
    n.add_transition(0, 0, 5);
    cases.push_back({n, "NFA target state 5 is out of range"});
  }
  {
    fa::NFA n;
    n.add_epsilon(0, 9);
    cases.push_back({n, "NFA epsilon target 9 is out of range"});
  }
  {
    fa::NFA n;
    n.add_state();
    n.add_epsilon(0, 2);  // equal to the state count
    cases.push_back({n, "NFA epsilon target 2 is out of range"});
  }
  {
    fa::NFA n;
    n.add_transition(0, -2, 0);
    cases.push_back({n, "NFA has invalid negative symbol label -2"});
  }
  {
    fa::NFA n;
    n.add_transition(0, -1, 0);
    cases.push_back({n, "NFA has invalid negative symbol label -1"});
  }
  {
    fa::NFA n;
    n.add_transition(0, 1, 0);
    cases.push_back({n, "NFA symbol label 1 is out of range for 1 symbols"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto entry = compile_expression_labeled_nfa(c.nfa, one);
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error(), Error::grammar_parse(c.message));
    auto byte = compile_expression_labeled_nfa_via_byte_nfa(c.nfa, one);
    ASSERT_FALSE(byte.ok());
    EXPECT_EQ(byte.error(), Error::grammar_parse(c.message));
    auto direct = try_compile_expression_labeled_nfa_direct(c.nfa, one);
    ASSERT_TRUE(direct.has_value());
    ASSERT_FALSE(direct->ok());
    EXPECT_EQ(direct->error(), Error::grammar_parse(c.message));
  }
  fa::NFA no_start;
  no_start.start_states.clear();
  auto r = compile_expression_labeled_nfa(no_start, one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::grammar_parse("expression-labelled NFA has no start state"));
}

// ---- Budgets.

TEST(LabeledNfa, RefusesWhatItCannotBuild) {
  const fa::NFA n = Shape{2, {0}, {1}, {{0, 0, 1}}, {}}.build();
  // A huge bounded repetition fails at once instead of exhausting memory.
  const std::vector<Expr> huge = {
      Expr::repeat(Expr::u8seq(std::string_view("ab")), 0, uint64_t{1} << 40)};
  auto r = compile_expression_labeled_nfa(n, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::grammar_parse("automaton body is too large to compile into a byte "
                                            "automaton (more than 4194304 states)"));
  // Repeats that multiply past the budget only together fail as well.
  const std::vector<Expr> nested = {
      Expr::repeat(Expr::repeat(Expr::u8seq(std::string_view("ab")), 3000, 3000), 3000, 3000)};
  r = compile_expression_labeled_nfa(n, nested);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
  EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error();
  // A bounded repetition that fits compiles exactly.
  const std::vector<Expr> fits = {Expr::repeat(Expr::u8seq(std::string_view("a")), 2, 3)};
  auto ok = compile_expression_labeled_nfa(n, fits);
  ASSERT_TRUE(ok.ok()) << ok.error();
  for (const char* w : {"", "a", "aa", "aaa", "aaaa"})
    EXPECT_EQ(accepts(*ok, w), std::string_view(w).size() >= 2 && std::string_view(w).size() <= 3)
        << w;
  // An intersection inside a symbol compiles (once) instead of failing.
  const std::vector<Expr> product = {
      Expr::intersect(Expr::u8seq(std::string_view("a")), Expr::u8seq(std::string_view("a")))};
  auto inter = compile_expression_labeled_nfa(n, product);
  ASSERT_TRUE(inter.ok()) << inter.error();
  EXPECT_TRUE(accepts(*inter, "a"));
  EXPECT_FALSE(accepts(*inter, "aa"));
}

// ---- Route choice.

// Which route the entry took, told by the direct route's profile line.
bool took_direct_route(const fa::NFA& nfa, const std::vector<Expr>& symbols) {
  test_support::ScopedEnv timing("KESTRUM_PROFILE_TOKENIZER_TIMING", "1");
  ::testing::internal::CaptureStderr();
  auto r = compile_expression_labeled_nfa(nfa, symbols);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok()) << r.error();
  return err.find("grouped_expression_graph_total") != std::string::npos;
}

TEST(LabeledNfa, DirectRouteOnlyFromTheSizeThresholds) {
  // A chain of `states` states; `labels` of its states carry one labelled
  // edge each (distinct labels are not needed: one entry per state).
  auto chain = [](uint32_t states, uint32_t labelled) {
    Shape s;
    s.states = states;
    for (uint32_t i = 0; i + 1 < states; ++i) {
      if (i < labelled) {
        s.edges.push_back({i, static_cast<int32_t>(i % 2), i + 1});
      } else {
        s.epsilons.push_back({i, i + 1});
      }
    }
    s.accepting = {states - 1};
    return s.build();
  };
  const std::vector<Expr> symbols = {re("a"), re("b?")};
  EXPECT_FALSE(took_direct_route(chain(127, 126), symbols));
  EXPECT_FALSE(took_direct_route(chain(200, 63), symbols));
  EXPECT_TRUE(took_direct_route(chain(128, 64), symbols));
  EXPECT_TRUE(took_direct_route(chain(128, 127), symbols));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
