#include "grammar/expr_nfa.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "finite_automata/minimize.h"

namespace kestrum::grammar {
namespace {

using G = GrammarExpr;

TEST(ExprNfa, FreshBuilderBuildsTheEmptyLanguage) {
  ExprNFA n = ExprNfaBuilder().build();
  ASSERT_EQ(n.nfa.states.size(), 1u);
  EXPECT_EQ(n.nfa.start_states, std::vector<uint32_t>{0});
  EXPECT_FALSE(n.nfa.states[0].is_accepting);
  EXPECT_TRUE(n.symbols.empty());
  EXPECT_FALSE(n.state_names || n.minimized_dfa || n.determinized || n.direct ||
               n.direct_regular);
  const fa::DFA d = n.determinize_and_minimize();
  for (const auto& s : d.states) EXPECT_FALSE(s.is_accepting);
}

TEST(ExprNfa, InterningFollowsFirstAppearance) {
  ExprNfaBuilder b;
  EXPECT_EQ(b.add_state(), 1u);
  EXPECT_EQ(b.add_symbol(G::ref("A")), 0);
  EXPECT_EQ(b.add_symbol(G::ref("B")), 1);
  EXPECT_EQ(b.add_symbol(G::ref("A")), 0);  // separately built, equal
  EXPECT_EQ(b.add_symbol(G::ref("C")), 2);
  EXPECT_EQ(b.symbols().size(), 3u);
  EXPECT_EQ(b.add_transition(0, G::ref("B"), 1), 1);
  auto [nfa, symbols] = std::move(b).into_nfa_and_symbols();
  EXPECT_EQ(symbols, (std::vector<G>{G::ref("A"), G::ref("B"), G::ref("C")}));
  EXPECT_EQ(nfa.states[0].transitions.at(1), std::vector<uint32_t>{1});
}

TEST(ExprNfa, RepeatedEdgesAreKeptAndChangeEquality) {
  ExprNfaBuilder once;
  once.add_state();
  once.add_transition(0, G::literal("x"), 1);
  ExprNfaBuilder twice = once;
  twice.add_transition(0, G::literal("x"), 1);
  const ExprNFA a = std::move(once).build();
  const ExprNFA b = std::move(twice).build();
  EXPECT_EQ(b.nfa.states[0].transitions.at(0), (std::vector<uint32_t>{1, 1}));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.determinize_and_minimize(), b.determinize_and_minimize());
}

TEST(ExprNfa, NamesAndLabelsAreTheCallersBusiness) {
  ExprNFA n = ExprNfaBuilder().build().with_state_names({"a"}).with_state_names({"b", "c"});
  EXPECT_EQ(*n.state_names, (std::vector<std::string>{"b", "c"}));
  ExprNfaBuilder b;
  b.add_labeled_transition(0, 12, 0);  // never interned: accepted
  EXPECT_EQ(std::move(b).build().nfa.states[0].transitions.count(12), 1u);
  ExprNfaBuilder c;
  EXPECT_THROW(c.add_transition(5, G::eps(), 0), InternalInvariantViolation);
}

TEST(ExprNfa, SubsetStatesAreNumberedBreadthFirst) {
  fa::NFA n;
  for (int i = 0; i < 3; ++i) n.add_state();
  n.add_transition(0, 10, 1);
  n.add_transition(0, 20, 2);
  n.add_transition(1, 30, 3);
  n.states[3].is_accepting = true;
  const fa::DFA d = determinize_general_nfa(n);
  ASSERT_EQ(d.states.size(), 4u);
  EXPECT_EQ(d.step(0, 10), 1u);
  EXPECT_EQ(d.step(0, 20), 2u);
  EXPECT_EQ(d.step(1, 30), 3u);
  n.add_epsilon(3, 3);
  EXPECT_EQ(determinize_general_nfa(n), d);

  // Two start states reaching acceptance by epsilon: accepting start.
  fa::NFA two;
  two.add_state();
  two.add_state();
  two.start_states = {0, 1};
  two.add_epsilon(1, 2);
  two.states[2].is_accepting = true;
  EXPECT_TRUE(determinize_general_nfa(two).states[0].is_accepting);

  // Targets that are no states contribute nothing; a negative label sorts
  // first.
  fa::NFA odd;
  odd.add_transition(0, 4, 77);
  odd.add_transition(0, -1, 0);
  odd.add_transition(0, 4096, 0);
  odd.states[0].is_accepting = true;
  const fa::DFA od = determinize_general_nfa(odd);
  EXPECT_EQ(od.states[0].transitions.count(4), 0u);
  EXPECT_EQ(od.states[0].transitions.begin()->first, -1);

  fa::NFA empty;
  empty.states.clear();
  empty.start_states.clear();
  EXPECT_EQ(determinize_general_nfa(empty), fa::DFA());
}

// Brute-force acceptance of a label word by an NFA.
bool nfa_accepts(const fa::NFA& n, const std::vector<int32_t>& w) {
  auto close = [&](std::set<uint32_t> s) {
    std::vector<uint32_t> work(s.begin(), s.end());
    while (!work.empty()) {
      const uint32_t q = work.back();
      work.pop_back();
      for (uint32_t t : n.states[q].epsilons)
        if (s.insert(t).second) work.push_back(t);
    }
    return s;
  };
  std::set<uint32_t> cur = close({n.start_states.begin(), n.start_states.end()});
  for (int32_t l : w) {
    std::set<uint32_t> next;
    for (uint32_t q : cur)
      if (auto it = n.states[q].transitions.find(l); it != n.states[q].transitions.end())
        next.insert(it->second.begin(), it->second.end());
    cur = close(next);
  }
  for (uint32_t q : cur)
    if (n.states[q].is_accepting) return true;
  return false;
}

bool dfa_accepts(const fa::DFA& d, const std::vector<int32_t>& w) {
  if (d.states.empty()) return false;
  uint32_t q = d.start_state;
  for (int32_t l : w) {
    auto t = d.step(q, l);
    if (!t) return false;
    q = *t;
  }
  return d.states[q].is_accepting;
}

std::vector<std::vector<int32_t>> all_words(int max_len) {
  std::vector<std::vector<int32_t>> out = {{}};
  for (size_t i = 0; i < out.size(); ++i)
    if (static_cast<int>(out[i].size()) < max_len)
      for (int32_t l : {0, 1, 2}) {
        auto w = out[i];
        w.push_back(l);
        out.push_back(w);
      }
  return out;
}

fa::NFA random_nfa(std::mt19937& rng, bool acyclic) {
  fa::NFA n;
  const uint32_t states = 1 + rng() % 6;
  for (uint32_t i = 1; i < states; ++i) n.add_state();
  const int edges = static_cast<int>(rng() % 12);
  for (int k = 0; k < edges; ++k) {
    uint32_t a = rng() % states, b = rng() % states;
    if (acyclic && a >= b) {
      if (a == b) continue;
      std::swap(a, b);
    }
    if (rng() % 4 == 0) {
      n.add_epsilon(a, b);
    } else {
      n.add_transition(a, static_cast<int32_t>(rng() % 3), b);
    }
  }
  for (uint32_t i = 0; i < states; ++i) n.states[i].is_accepting = rng() % 3 == 0;
  if (rng() % 3 == 0) n.start_states.push_back(rng() % states);
  return n;
}

// Determinization and minimization keep the language; the result is
// minimal (minimizing it again does not shrink it); rebuilding from it and
// taking the shortcut gives the same language.
TEST(ExprNfa, DeterminizeAndMinimizeMatchesBruteForce) {
  std::mt19937 rng(3);
  const auto words = all_words(6);
  for (int iter = 0; iter < 600; ++iter) {
    ExprNFA e;
    e.nfa = random_nfa(rng, iter % 2 == 0);
    e.symbols = {G::ref("a"), G::ref("b"), G::ref("c")};
    const fa::DFA d = e.determinize_and_minimize();
    for (const auto& w : words)
      ASSERT_EQ(dfa_accepts(d, w), nfa_accepts(e.nfa, w)) << "iteration " << iter;
    EXPECT_EQ(fa::minimize_cyclic(d).states.size(), fa::minimize_cyclic(fa::minimize_cyclic(d)).states.size());
    ExprNFA rebuilt = ExprNFA(e).into_determinized_and_minimized();
    EXPECT_TRUE(rebuilt.determinized);
    EXPECT_EQ(rebuilt.symbols, e.symbols);
    const fa::DFA again = rebuilt.determinize_and_minimize();
    for (const auto& w : words) {
      ASSERT_EQ(nfa_accepts(rebuilt.nfa, w), nfa_accepts(e.nfa, w));
      ASSERT_EQ(dfa_accepts(again, w), nfa_accepts(e.nfa, w));
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar

namespace kestrum::grammar {
namespace {

fa::NFA nfa_of(size_t states, std::vector<std::tuple<uint32_t, int32_t, uint32_t>> edges,
               std::vector<uint32_t> accepting, std::vector<uint32_t> starts = {0}) {
  fa::NFA n = fa::NFA::empty();
  for (size_t i = 0; i < states; ++i) n.add_state();
  for (auto [from, label, to] : edges) n.add_transition(from, label, to);
  for (uint32_t a : accepting) n.states[a].is_accepting = true;
  n.start_states = std::move(starts);
  return n;
}

TEST(DeterminizeNfa, ShortcutAndSubsetConstructionNumberAlike) {
  // 0 -a-> 1, 0 -b-> 2, 1 -c-> 3 (a < b < c), listed out of order.
  fa::NFA n = nfa_of(4, {{1, 3, 3}, {0, 2, 2}, {0, 1, 1}}, {3});
  const fa::DFA fast = determinize_nfa(n);
  EXPECT_EQ(fast, determinize_general_nfa(n));
  EXPECT_EQ(fast.states.size(), 4u);
  EXPECT_EQ(fast.step(0, 1), std::optional<uint32_t>(1));
  EXPECT_EQ(fast.step(0, 2), std::optional<uint32_t>(2));
  EXPECT_EQ(fast.step(1, 3), std::optional<uint32_t>(3));
  // An epsilon loop sends it through the general path: same numbering.
  n.add_epsilon(3, 3);
  EXPECT_EQ(determinize_nfa(n), fast);
}

TEST(DeterminizeNfa, EdgeCases) {
  // Two start states reaching an accepting state by epsilon: accepting start.
  fa::NFA two = nfa_of(3, {}, {2}, {0, 1});
  two.add_epsilon(0, 2);
  two.add_epsilon(1, 2);
  EXPECT_TRUE(determinize_nfa(two).states[0].is_accepting);
  // Targets that are no states add no transition.
  fa::NFA dangling = nfa_of(1, {{0, 4, 9}}, {0});
  EXPECT_TRUE(determinize_nfa(dangling).states[0].transitions.empty());
  // No states: one non-accepting state.
  const fa::DFA none = determinize_nfa(fa::NFA::empty());
  ASSERT_EQ(none.states.size(), 1u);
  EXPECT_FALSE(none.states[0].is_accepting);
}

// Random automata: the flat per-label gathering (small labels) and the
// ordered-map gathering (labels past 4095, negative labels) give the same
// automaton up to the label renaming, and the shortcut agrees with the
// subset construction on deterministic inputs.
TEST(DeterminizeNfa, DenseAndSparseGatheringAgree) {
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    const uint32_t states = 1 + pick(6);
    std::vector<std::tuple<uint32_t, int32_t, uint32_t>> edges;
    for (uint32_t e = pick(12); e > 0; --e) edges.emplace_back(pick(states), int32_t(pick(4)), pick(states));
    fa::NFA small = nfa_of(states, edges, {pick(states)});
    if (pick(2)) small.add_epsilon(pick(states), pick(states));
    // Order-preserving relabelling: 0..3 -> -7, 4095, 4096, 9000.
    const int32_t map[] = {-7, 4095, 4096, 9000};
    fa::NFA big = small;
    for (uint32_t i = 0; i < states; ++i) {
      big.states[i].transitions.clear();
      for (const auto& [l, targets] : small.states[i].transitions) big.states[i].transitions[map[l]] = targets;
    }
    fa::DFA a = determinize_nfa(small);
    fa::DFA b = determinize_nfa(big);
    for (auto& s : a.states) {
      absl::btree_map<int32_t, uint32_t> renamed;
      for (const auto& [l, t] : s.transitions) renamed[map[l]] = t;
      s.transitions = std::move(renamed);
    }
    ASSERT_EQ(a, b) << "round " << round;
    ASSERT_EQ(determinize_general_nfa(small), determinize_nfa(small)) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrum::grammar
