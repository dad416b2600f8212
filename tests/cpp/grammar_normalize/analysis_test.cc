#include "grammar_normalize/analysis.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrum::grammar_normalize {
namespace {

using grammar::Terminal;

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

std::set<std::uint64_t> bits(const BitSet& b) {
  std::set<std::uint64_t> s;
  for (std::uint64_t i : b) s.insert(i);
  return s;
}

GrammarDef def_with(std::vector<Rule> rules, std::uint32_t start, std::uint32_t num_terminals) {
  GrammarDef d;
  d.rules = std::move(rules);
  d.start = start;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    std::string name = "t";
    name += std::to_string(t);
    d.terminals.push_back(Terminal::literal(t, std::move(name)));
  }
  return d;
}

// Textbook grammars with hand-derived nullable, FIRST and FOLLOW sets. The
// end-of-input bit is the terminal count; `aug` is the augmented start.
TEST(AnalyzedGrammar, TextbookSets) {
  struct Case {
    const char* name;
    GrammarDef def;
    std::set<std::uint32_t> nullable;
    std::vector<std::set<std::uint64_t>> first;   // per nonterminal, augmented last
    std::vector<std::set<std::uint64_t>> follow;
  };
  // Expression grammar: E0 -> T2 E'1; E'1 -> + T2 E'1 | eps; T2 -> F4 T'3;
  // T'3 -> * F4 T'3 | eps; F4 -> ( E0 ) | id.  + 0, * 1, ( 2, ) 3, id 4, $ 5.
  const std::vector<Rule> expr = {
      {0, {N(2), N(1)}}, {1, {T(0), N(2), N(1)}}, {1, {}},
      {2, {N(4), N(3)}}, {3, {T(1), N(4), N(3)}}, {3, {}},
      {4, {T(2), N(0), T(3)}}, {4, {T(4)}}};
  // S0 -> A1 B2 c; A1 -> a | eps; B2 -> b | eps.  a 0, b 1, c 2, $ 3.
  const std::vector<Rule> abc = {{0, {N(1), N(2), T(2)}}, {1, {T(0)}}, {1, {}},
                                 {2, {T(1)}}, {2, {}}};
  // Nullable start through a chain: S0 -> A1 A1; A1 -> B2; B2 -> eps | b A1.
  // b 0, $ 1. FOLLOW(A) gets FIRST(A) from S -> A A and $ from the end.
  const std::vector<Rule> chain = {{0, {N(1), N(1)}}, {1, {N(2)}}, {2, {}},
                                   {2, {T(0), N(1)}}};
  // Left recursion: L0 -> L0 , x | x.  x 0, ',' 1, $ 2.
  const std::vector<Rule> list = {{0, {N(0), T(1), T(0)}}, {0, {T(0)}}};
  const std::vector<Case> cases = {
      {"expression", def_with(expr, 0, 5), {1, 3},
       {{2, 4}, {0}, {2, 4}, {1}, {2, 4}, {2, 4}},
       {{3, 5}, {3, 5}, {0, 3, 5}, {0, 3, 5}, {0, 1, 3, 5}, {5}}},
      {"optional prefix", def_with(abc, 0, 3), {1, 2},
       {{0, 1, 2}, {0}, {1}, {0, 1, 2}},
       {{3}, {1, 2}, {2}, {3}}},
      {"nullable start", def_with(chain, 0, 1), {0, 1, 2, 3},
       {{0}, {0}, {0}, {0}},
       {{1}, {0, 1}, {0, 1}, {1}}},
      {"left recursion", def_with(list, 0, 2), {},
       {{0}, {0}},
       {{1, 2}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(c.def);
    ASSERT_EQ(g.num_nonterminals, c.first.size());
    EXPECT_EQ(g.nullable, c.nullable);
    for (std::uint32_t n = 0; n < g.num_nonterminals; ++n) {
      EXPECT_EQ(bits(g.first[n]), c.first[n]) << "FIRST(" << n << ")";
      EXPECT_EQ(bits(g.follow[n]), c.follow[n]) << "FOLLOW(" << n << ")";
    }
  }
}

TEST(AnalyzedGrammar, DefinitionShape) {
  GrammarDef d = def_with({{0, {T(0), N(1)}}, {1, {T(1)}}, {0, {}}}, 0, 3);
  d.terminals[2] = Terminal::special_token(2, 99);
  d.nonterminal_names[1] = "item";
  d.terminal_names[0] = "LPAR";
  d.residual_isolation_classes[1] = 4;
  d.requires_global_terminal_observation = true;
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(d);
  ASSERT_EQ(g.rules.size(), 4u);
  EXPECT_EQ(g.rules[0], (Rule{2, {N(0)}}));
  EXPECT_EQ(g.rules[3], d.rules[2]);
  EXPECT_EQ(g.num_nonterminals, 3u);
  EXPECT_EQ(g.augmented_start(), 2u);
  EXPECT_EQ(g.nonterminal_display_names,
            (std::vector<std::string>{"N0", "item", "<augmented-start>"}));
  EXPECT_EQ(g.terminal_display_names, (std::vector<std::string>{"LPAR", "t1", "@token(99)"}));
  EXPECT_EQ(bits(g.special_token_terminals), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(g.rules_by_lhs,
            (std::vector<std::vector<std::uint32_t>>{{1, 3}, {2}, {0}}));
  EXPECT_EQ(g.residual_isolation_classes, d.residual_isolation_classes);
  EXPECT_TRUE(g.requires_global_terminal_observation);
  EXPECT_FALSE(g.direct_regular_automaton.has_value());
}

TEST(AnalyzedGrammar, DefinitionEdgeCases) {
  {  // No rules: just the augmented rule 0 -> start.
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(def_with({}, 0, 1));
    EXPECT_EQ(g.rules, (std::vector<Rule>{{0, {N(0)}}}));
    EXPECT_EQ(g.num_nonterminals, 1u);
    EXPECT_EQ(g.nonterminal_display_names, (std::vector<std::string>{"<augmented-start>"}));
    EXPECT_EQ(bits(g.follow[0]), (std::set<std::uint64_t>{1}));
  }
  {  // Start equal to the count: A -> A.
    const AnalyzedGrammar g =
        AnalyzedGrammar::from_grammar_def(def_with({{0, {T(0)}}}, 1, 1));
    EXPECT_EQ(g.rules[0], (Rule{1, {N(1)}}));
  }
  {  // Start below the count without rules still gets end of input;
     // a start past the count is out of range and adds nothing.
    const AnalyzedGrammar g =
        AnalyzedGrammar::from_grammar_def(def_with({{0, {T(0)}}, {2, {T(0)}}}, 1, 1));
    EXPECT_EQ(bits(g.follow[1]), (std::set<std::uint64_t>{1}));
    const AnalyzedGrammar h =
        AnalyzedGrammar::from_grammar_def(def_with({{0, {T(0)}}}, 9, 1));
    EXPECT_EQ(h.num_nonterminals, 2u);
    EXPECT_TRUE(bits(h.first[1]).empty());
    EXPECT_TRUE(bits(h.follow[0]).empty());
  }
  {  // Direct-regular automaton: no rules or analyses, pass-through filled.
    GrammarDef d = def_with({{0, {T(0)}}}, 0, 2);
    d.terminals[1] = Terminal::special_token(1, 5);
    d.residual_isolation_classes[0] = 1;
    d.direct_regular_automaton = grammar::DirectRegularAutomaton{};
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(d);
    EXPECT_EQ(g.num_nonterminals, 0u);
    EXPECT_TRUE(g.rules.empty());
    EXPECT_TRUE(g.first.empty() && g.follow.empty() && g.rules_by_lhs.empty());
    EXPECT_EQ(g.terminal_display_names.size(), 2u);
    EXPECT_EQ(bits(g.special_token_terminals), (std::set<std::uint64_t>{1}));
    EXPECT_EQ(g.residual_isolation_classes.size(), 1u);
    EXPECT_TRUE(g.direct_regular_automaton.has_value());
  }
}

// Composed lists: no augmentation, out-of-range ids ignored, end of input
// from Terminal(0xFFFFFFFF), terminal ids past the domain set nothing.
TEST(AnalyzedGrammar, ComposedRules) {
  const std::vector<Rule> rules = {
      {0, {N(1), T(kEndOfInputTerminal)}},  // FOLLOW(1) gets end of input
      {1, {T(2), N(5)}},                    // terminal id 2 == num_terminals: nothing
      {1, {N(7)}},                          // out of range: not nullable, nothing
      {1, {T(0)}},
      {9, {}},                              // lhs out of range: ignored
      {2, {N(1), N(1)}}};
  AnalyzedGrammar g = AnalyzedGrammar::from_composed_rules(
      rules, 2, {"a", "b"}, {"S", "X", "Y"}, 2);
  EXPECT_EQ(g.num_nonterminals, 3u);
  EXPECT_TRUE(g.nullable.empty());
  EXPECT_EQ(bits(g.first[0]), (std::set<std::uint64_t>{0}));
  EXPECT_EQ(bits(g.first[1]), (std::set<std::uint64_t>{0}));
  EXPECT_EQ(bits(g.follow[1]), (std::set<std::uint64_t>{0, 2}));
  EXPECT_EQ(bits(g.follow[2]), (std::set<std::uint64_t>{2}));
  EXPECT_TRUE(g.requires_global_terminal_observation);
  EXPECT_EQ(g.special_token_terminals.len(), 2u);
  EXPECT_EQ(g.rules_by_lhs[1], (std::vector<std::uint32_t>{1, 2, 3}));
  // Start out of range: nobody gets end of input.
  AnalyzedGrammar h = AnalyzedGrammar::from_composed_rules(
      {{0, {N(1)}}, {1, {T(0)}}}, 1, {"a"}, {"S", "X"}, 4);
  EXPECT_TRUE(bits(h.follow[0]).empty());
  EXPECT_TRUE(bits(h.follow[1]).empty());
}

TEST(AnalyzedGrammar, NullableCountsEveryOccurrence) {
  // 0 -> 1 1 needs both occurrences; duplicates change nothing.
  const std::vector<Rule> rules = {{0, {N(1), N(1)}}, {1, {}}, {1, {}}, {2, {N(1), T(0)}},
                                   {3, {N(4)}}, {4, {N(3)}}};
  EXPECT_EQ(compute_nullable(rules, 5), (std::set<std::uint32_t>{0, 1}));
  EXPECT_TRUE(compute_nullable({{{0, {N(1)}}, {1, {T(0)}}}}, 2).empty());
  // An empty rule of an out-of-range lhs does not count.
  EXPECT_TRUE(compute_nullable({{{3, {}}, {0, {N(3)}}}}, 2).empty());
}

TEST(AnalyzedGrammar, Reachability) {
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(
      def_with({{0, {N(1), T(0)}}, {1, {N(6)}}, {2, {N(3)}}, {3, {T(0)}}}, 0, 1));
  // 7 is the augmented start; 6 has no rules but is reached.
  EXPECT_EQ(g.reachable_nonterminals(), (std::set<std::uint32_t>{0, 1, 6, 7}));
}

// Reference: naive sweeps to a fixed point over the textbook definitions.
struct NaiveSets {
  std::set<std::uint32_t> nullable;
  std::vector<std::set<std::uint64_t>> first, follow;
};
NaiveSets naive_sets(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t nt,
                     std::uint32_t start) {
  NaiveSets s;
  s.first.resize(n);
  s.follow.resize(n);
  auto tbit = [&](std::uint32_t t) -> std::optional<std::uint64_t> {
    if (t == kEndOfInputTerminal) return nt;
    if (t < nt) return t;
    return std::nullopt;
  };
  // FIRST of a symbol string; returns whether the whole string is nullable.
  auto first_of = [&](auto b, auto e, std::set<std::uint64_t>& out) {
    for (auto it = b; it != e; ++it) {
      if (it->is_terminal()) {
        if (auto x = tbit(it->id)) out.insert(*x);
        return false;
      }
      if (it->id >= n) return false;
      out.insert(s.first[it->id].begin(), s.first[it->id].end());
      if (!s.nullable.contains(it->id)) return false;
    }
    return true;
  };
  if (start < n) s.follow[start].insert(nt);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      if (r.lhs >= n) continue;
      std::set<std::uint64_t> f;
      const bool null = first_of(r.rhs.begin(), r.rhs.end(), f);
      for (auto x : f) changed |= s.first[r.lhs].insert(x).second;
      if (null) changed |= s.nullable.insert(r.lhs).second;
      for (std::size_t i = 0; i < r.rhs.size(); ++i) {
        const Symbol& b = r.rhs[i];
        if (!b.is_nonterminal() || b.id >= n) continue;
        std::set<std::uint64_t> fo;
        const bool rest_null = first_of(r.rhs.begin() + i + 1, r.rhs.end(), fo);
        if (rest_null) fo.insert(s.follow[r.lhs].begin(), s.follow[r.lhs].end());
        for (auto x : fo) changed |= s.follow[b.id].insert(x).second;
      }
    }
  }
  return s;
}

// The worklist analyses agree with the naive sweeps on random grammars,
// including out-of-range ids, end-of-input terminals and terminal ids past
// the domain.
TEST(AnalyzedGrammar, WorklistMatchesNaiveSweepsOnRandomGrammars) {
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 400; ++iter) {
    const std::uint32_t n = 1 + rng() % 7;
    const std::uint32_t nt = rng() % 4;
    std::vector<Rule> rules;
    const int count = 1 + rng() % 12;
    for (int i = 0; i < count; ++i) {
      Rule r{static_cast<std::uint32_t>(rng() % (n + 1)), {}};
      const int len = rng() % 5;
      for (int j = 0; j < len; ++j) {
        const unsigned k = rng() % 10;
        if (k < 6) r.rhs.push_back(N(rng() % (n + 1)));
        else if (k < 9) r.rhs.push_back(T(rng() % (nt + 1)));
        else r.rhs.push_back(T(kEndOfInputTerminal));
      }
      rules.push_back(std::move(r));
    }
    const std::uint32_t start = rng() % (n + 1);
    const NaiveSets want = naive_sets(rules, n, nt, start);
    std::vector<std::string> tnames(nt, "t"), ntnames(n, "n");
    const AnalyzedGrammar g =
        AnalyzedGrammar::from_composed_rules(rules, nt, tnames, ntnames, start);
    ASSERT_EQ(g.nullable, want.nullable) << "iteration " << iter;
    for (std::uint32_t a = 0; a < n; ++a) {
      ASSERT_EQ(bits(g.first[a]), want.first[a]) << "iteration " << iter << " FIRST " << a;
      ASSERT_EQ(bits(g.follow[a]), want.follow[a]) << "iteration " << iter << " FOLLOW " << a;
    }
  }
}

TEST(FlattenRhsSymbols, ExpandsMemoizesAndCaps) {
  // 1 -> 2 x, 2 -> y: [1 z] flattens to [y x z].
  std::map<std::uint32_t, std::vector<Symbol>> single = {{1, {N(2), T(0)}}, {2, {T(1)}},
                                                         {5, {T(3)}}};
  std::set<std::uint32_t> expandable = {1, 2, 3};
  ExpansionMemo memo;
  const std::vector<Symbol> rhs = {N(1), T(2), N(3), N(5)};
  EXPECT_EQ(flatten_rhs_symbols(rhs, single, expandable, memo),
            (std::vector<Symbol>{T(1), T(0), T(2), N(3), N(5)}));
  ASSERT_TRUE(memo.contains(1) && memo.contains(2));
  EXPECT_EQ(*memo[1], (std::vector<Symbol>{T(1), T(0)}));

  // A body of 4097 symbols is too long: remembered and never expanded.
  std::map<std::uint32_t, std::vector<Symbol>> big = {
      {0, std::vector<Symbol>(kMaxFlattenedSymbols + 1, T(0))}, {1, {N(2), N(2)}},
      {2, std::vector<Symbol>(3000, T(1))}};
  std::set<std::uint32_t> exp2 = {0, 1, 2};
  ExpansionMemo memo2;
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(0), T(5)}, big, exp2, memo2),
            (std::vector<Symbol>{N(0), T(5)}));
  ASSERT_TRUE(memo2.contains(0));
  EXPECT_FALSE(memo2[0].has_value());

  // 1 -> 3 2 with fresh bodies of 2000 and 3000 symbols: both are appended
  // uncapped while 1's body is expanded, which makes 1 too long.
  std::map<std::uint32_t, std::vector<Symbol>> nested = {
      {1, {N(3), N(2)}}, {2, std::vector<Symbol>(3000, T(1))},
      {3, std::vector<Symbol>(2000, T(2))}};
  std::set<std::uint32_t> exp3 = {1, 2, 3};
  ExpansionMemo memo3;
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(1)}, nested, exp3, memo3),
            (std::vector<Symbol>{N(1)}));
  EXPECT_FALSE(memo3[1].has_value());
  EXPECT_EQ(memo3[2]->size(), 3000u);
  // A memoized expansion that no longer fits stays unexpanded.
  std::vector<Symbol> want(3000, T(1));
  want.push_back(N(2));
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(2), N(2)}, nested, exp3, memo3), want);
  // Past the cap overall (fresh expansions are appended uncapped): the
  // right-hand side comes back unchanged.
  ExpansionMemo memo4;
  const std::vector<Symbol> pair = {N(3), N(2)};
  EXPECT_EQ(flatten_rhs_symbols(pair, nested, exp3, memo4), pair);
}

TEST(FlattenRhsSymbols, LongChainDoesNotRecurse) {
  // 0 -> 1, 1 -> 2, ..., k-1 -> x: one terminal after 200000 levels.
  constexpr std::uint32_t k = 200000;
  std::map<std::uint32_t, std::vector<Symbol>> single;
  std::set<std::uint32_t> expandable;
  for (std::uint32_t i = 0; i < k; ++i) {
    single[i] = i + 1 < k ? std::vector<Symbol>{N(i + 1)} : std::vector<Symbol>{T(7)};
    expandable.insert(i);
  }
  ExpansionMemo memo;
  EXPECT_EQ(flatten_rhs_symbols(std::vector<Symbol>{N(0)}, single, expandable, memo),
            (std::vector<Symbol>{T(7)}));
}

TEST(FlattenRhsSymbols, CycleIsAnInternalInvariantFailure) {
  std::map<std::uint32_t, std::vector<Symbol>> single = {{0, {N(1)}}, {1, {N(0)}}};
  std::set<std::uint32_t> expandable = {0, 1};
  ExpansionMemo memo;
  EXPECT_THROW(flatten_rhs_symbols(std::vector<Symbol>{N(0)}, single, expandable, memo),
               InternalInvariantViolation);
}

TEST(AnalyzedGrammar, HugeNonterminalIdIsRefused) {
  GrammarDef d = def_with({{0, {N(0xFFFFFFF0u)}}}, 0, 1);
  auto r = catch_internal_invariant([&] { return AnalyzedGrammar::from_grammar_def(d); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Compilation);
}

}  // namespace
}  // namespace kestrum::grammar_normalize
