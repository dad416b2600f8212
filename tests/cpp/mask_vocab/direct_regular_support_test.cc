// Direct-regular terminal support: every query against a brute-force
// epsilon closure over random automata, the tree shape per terminal count,
// the inline lists, hash-consing, cycles and out-of-range inputs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/invariant.h"
#include "mask_vocab/direct_regular_support.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {
namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using Words = std::vector<std::uint64_t>;

// Terminals readable from `s` or any state its epsilon moves reach (below
// `n`), by plain graph search.
std::set<std::uint32_t> closure_terminals(const DirectRegularAutomaton& a, std::uint32_t s, std::size_t n) {
  std::set<std::uint32_t> out;
  std::set<std::uint32_t> seen{s};
  std::vector<std::uint32_t> work{s};
  while (!work.empty()) {
    const std::uint32_t u = work.back();
    work.pop_back();
    for (const auto& [t, targets] : a.states[u].transitions)
      if (t < n) out.insert(t);
    for (std::uint32_t e : a.states[u].epsilons)
      if (seen.insert(e).second) work.push_back(e);
  }
  return out;
}

Words words_of(const std::set<std::uint32_t>& ts, std::size_t n) {
  Words w((n + 63) / 64, 0);
  for (std::uint32_t t : ts) w[t / 64] |= std::uint64_t{1} << (t % 64);
  return w;
}

// Epsilon moves only to higher states: no cycle.
DirectRegularAutomaton random_acyclic(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals) {
  DirectRegularAutomaton a;
  a.states.resize(states);
  std::uniform_int_distribution<std::uint32_t> term(0, terminals - 1);
  std::uniform_int_distribution<std::uint32_t> state(0, states - 1);
  for (std::uint32_t s = 0; s < states; ++s) {
    const std::uint32_t k = rng() % 4;
    for (std::uint32_t i = 0; i < k; ++i) a.states[s].transitions[term(rng)].push_back(state(rng));
    if (s + 1 < states && rng() % 3 == 0) a.states[s].epsilons.push_back(s + 1 + rng() % (states - s - 1));
    if (s + 2 < states && rng() % 5 == 0) a.states[s].epsilons.push_back(s + 2);
  }
  a.start_states = {0, states / 2, 0};
  return a;
}

TEST(DirectRegularSupport, EveryQueryMatchesTheEpsilonClosureOverRandomAutomata) {
  std::mt19937 rng(23);
  // One word, two words, a partial third, wide: levels 0, 1, 2 and 4.
  for (std::uint32_t n : {1u, 64u, 65u, 130u, 300u, 1000u}) {
    for (int round = 0; round < 6; ++round) {
      const std::uint32_t states = 2 + rng() % 40;
      const DirectRegularAutomaton a = random_acyclic(rng, states, n + 3);  // some terminals >= n
      const DirectRegularTerminalSupport sup = DirectRegularTerminalSupport::build(a, n);
      ASSERT_EQ(sup.roots.size(), states);
      ASSERT_EQ(sup.nodes.size(), sup.node_counts.size());
      ASSERT_EQ(sup.nodes.size(), sup.node_small_support.size());
      for (std::uint32_t s = 0; s < states; ++s) {
        const std::set<std::uint32_t> want = closure_terminals(a, s, n);
        Words got((n + 63) / 64, 0);
        sup.or_state_into(s, got);
        EXPECT_EQ(got, words_of(want, n)) << "n=" << n << " state " << s;
        // The tree walk, bypassing the start states' dense rows.
        Words tree((n + 63) / 64, 0);
        sup.or_node(sup.roots[s], sup.levels, 0, tree);
        EXPECT_EQ(tree, got);
        EXPECT_EQ(sup.support_count(s), want.size());
        for (std::uint32_t t = 0; t < n + 3; ++t) EXPECT_EQ(sup.contains(s, t), want.count(t) == 1);
        const DirectRegularSmallSupport& small = sup.node_small_support[sup.roots[s]];
        if (want.size() <= 4 && n <= 65536) {
          ASSERT_TRUE(small.listed());
          EXPECT_EQ(std::vector<std::uint32_t>(small.terminals.begin(), small.terminals.begin() + small.len),
                    std::vector<std::uint32_t>(want.begin(), want.end()));
        } else {
          EXPECT_FALSE(small.listed());
        }
      }
      EXPECT_EQ(sup.dense_state_rows.size(), 2u);  // start state 0 listed twice
    }
  }
}

TEST(DirectRegularSupport, LevelsAndEmptyNodesFollowTheTerminalCount) {
  struct Case {
    std::size_t n;
    std::uint8_t levels;
  };
  for (const Case& c : {Case{1, 0}, Case{64, 0}, Case{65, 1}, Case{128, 1}, Case{129, 2}, Case{256, 2}, Case{257, 3}}) {
    DirectRegularAutomaton a;
    a.states.resize(1);
    const DirectRegularTerminalSupport sup = DirectRegularTerminalSupport::build(a, c.n);
    EXPECT_EQ(sup.levels, c.levels) << c.n;
    ASSERT_EQ(sup.zero.size(), std::size_t{c.levels} + 1);
    for (std::uint32_t l = 0; l <= c.levels; ++l) EXPECT_EQ(sup.zero[l], l);
    EXPECT_EQ(sup.roots[0], sup.zero[c.levels]);
    EXPECT_EQ(sup.support_count(0), 0);
  }
}

TEST(DirectRegularSupport, EpsilonChainsShareRootsAndCyclesGiveTheEmptySupport) {
  // s0 ->e s1 ->e s2; s3 reads what s0 does.
  DirectRegularAutomaton a;
  a.states.resize(4);
  a.states[0].transitions[1] = {0};
  a.states[0].epsilons = {1};
  a.states[1].transitions[70] = {0};
  a.states[1].epsilons = {2};
  a.states[2].transitions[5] = {0};
  a.states[3].transitions[1] = {0};
  a.states[3].transitions[5] = {0};
  a.states[3].transitions[70] = {0};
  a.states[3].transitions[200] = {0};  // beyond the terminal count
  const DirectRegularTerminalSupport sup = DirectRegularTerminalSupport::build(a, 100);
  EXPECT_EQ(sup.roots[0], sup.roots[3]);
  EXPECT_EQ(sup.support_count(0), 3);
  EXPECT_TRUE(sup.contains(0, 70));
  EXPECT_FALSE(sup.contains(2, 70));

  for (auto cyclic : {std::vector<std::pair<int, int>>{{2, 2}}, std::vector<std::pair<int, int>>{{2, 0}}}) {
    DirectRegularAutomaton b = a;
    for (auto [from, to] : cyclic) b.states[from].epsilons.push_back(to);
    const DirectRegularTerminalSupport empty = DirectRegularTerminalSupport::build(b, 100);
    EXPECT_TRUE(empty.is_empty());
    Words w(2, 0);
    empty.or_state_into(0, w);
    EXPECT_EQ(w, Words(2, 0));
    EXPECT_FALSE(empty.contains(0, 1));
  }
  EXPECT_TRUE(DirectRegularTerminalSupport::build(a, 0).is_empty());
  EXPECT_TRUE(DirectRegularTerminalSupport::build(DirectRegularAutomaton{}, 10).is_empty());

  DirectRegularAutomaton bad = a;
  bad.states[3].epsilons = {4};
  EXPECT_THROW(DirectRegularTerminalSupport::build(bad, 100), InternalInvariantViolation);
}

TEST(DirectRegularSupport, InlineListsEndAtFourTerminalsAndLevelEleven) {
  DirectRegularTerminalSupportBuilder b(12);
  b.zero.push_back(b.intern_leaf(0));
  for (std::uint8_t l = 1; l <= 12; ++l) b.zero.push_back(b.intern_branch(l, b.zero[l - 1], b.zero[l - 1]));
  EXPECT_EQ(b.node_small_support[b.zero[10]].len, 0);
  EXPECT_FALSE(b.node_small_support[b.zero[11]].listed());  // even when empty
  EXPECT_FALSE(b.node_small_support[b.zero[12]].listed());

  const std::uint32_t four = b.intern_leaf(0b1111);
  const std::uint32_t five = b.intern_leaf(0b11111);
  EXPECT_EQ(b.node_small_support[four].len, 4);
  EXPECT_FALSE(b.node_small_support[five].listed());
  EXPECT_EQ(b.intern_leaf(0b1111), four);  // hash-consed

  // Halves {1} and {2} at level 1: {1, 66}.
  const std::uint32_t pair = b.intern_branch(1, b.intern_leaf(0b10), b.intern_leaf(0b100));
  const DirectRegularSmallSupport& s = b.node_small_support[pair];
  ASSERT_EQ(s.len, 2);
  EXPECT_EQ(s.terminals[0], 1);
  EXPECT_EQ(s.terminals[1], 66);
  // Three and two listed terminals do not fit in four.
  const std::uint32_t too_many = b.intern_branch(1, b.intern_leaf(0b111), b.intern_leaf(0b11));
  EXPECT_FALSE(b.node_small_support[too_many].listed());
  EXPECT_EQ(b.node_counts[too_many], 5);

  // Unions: identical and empty operands short-cut, results are interned.
  EXPECT_EQ(b.union_nodes(1, pair, pair), pair);
  EXPECT_EQ(b.union_nodes(1, b.zero[1], pair), pair);
  const std::uint32_t u = b.union_nodes(1, pair, too_many);
  EXPECT_EQ(b.union_nodes(1, too_many, pair), u);
  EXPECT_EQ(b.node_counts[u], 6);  // {0, 1, 2, 64, 65, 66}
}

TEST(DirectRegularSupport, CountsSaturateAndShortWordSpansAreRespected) {
  constexpr std::uint32_t n = 70000;
  DirectRegularAutomaton a;
  a.states.resize(2);
  for (std::uint32_t t = 0; t < n; ++t) a.states[0].transitions[t] = {1};
  a.states[1].transitions[3] = {0};
  a.states[1].transitions[n - 1] = {0};
  a.start_states = {1};
  const DirectRegularTerminalSupport sup = DirectRegularTerminalSupport::build(a, n);
  EXPECT_EQ(sup.support_count(0), 65535);
  EXPECT_EQ(sup.support_count(1), 2);
  // A root above level 10 is never listed, even with two terminals.
  EXPECT_FALSE(sup.node_small_support[sup.roots[1]].listed());

  // Spans shorter than the support: only the words that exist, through
  // the dense start row and through the tree.
  for (std::uint32_t state : {0u, 1u}) {
    Words w(1, 0);
    sup.or_state_into(state, w);
    EXPECT_EQ(w[0], state == 0 ? ~std::uint64_t{0} : std::uint64_t{1} << 3);
  }
  Words none(4, 7);
  sup.or_state_into(2, none);  // no such state
  EXPECT_EQ(none, Words(4, 7));
}

TEST(DirectRegularSupport, VocabularyHoldsTheEmptySupportUntilOneIsInstalled) {
  DynamicMaskVocab v;
  ASSERT_NE(v.direct_regular_terminal_support, nullptr);
  EXPECT_TRUE(v.direct_regular_terminal_support->is_empty());
  DirectRegularAutomaton a;
  a.states.resize(1);
  a.states[0].transitions[2] = {0};
  v.set_direct_regular_terminal_support(DirectRegularTerminalSupport::build(a, 8));
  const DynamicMaskVocab copy = v;
  EXPECT_EQ(copy.direct_regular_terminal_support, v.direct_regular_terminal_support);  // shared
  EXPECT_TRUE(copy.direct_regular_terminal_support->contains(0, 2));
}

}  // namespace
}  // namespace kestrum::mask_vocab
