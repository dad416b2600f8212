#include "finite_automata/minimize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "base/invariant.h"
#include "finite_automata/determinize.h"
#include "fa_test_util.h"

namespace kestrum::fa {
namespace {

using testing::all_words;
using testing::dfa_accepts;
using testing::Word;

// Every word accepted from `state` (the automaton must be acyclic).
std::set<Word> residual_language(const DFA& dfa, uint32_t state) {
  std::set<Word> out;
  std::vector<std::pair<uint32_t, Word>> work{{state, {}}};
  while (!work.empty()) {
    auto [s, w] = std::move(work.back());
    work.pop_back();
    if (dfa.states[s].is_accepting) out.insert(w);
    for (const auto& [label, t] : dfa.states[s].transitions) {
      if (t >= dfa.states.size()) continue;
      Word next = w;
      next.push_back(label);
      work.emplace_back(t, std::move(next));
    }
  }
  return out;
}

// Myhill-Nerode count for a finite language: distinct non-empty residuals
// of the reachable states; the empty language needs one state.
size_t minimal_acyclic_size(const DFA& dfa) {
  std::set<std::set<Word>> distinct;
  for (size_t s : reverse_topological_order(dfa)) {
    auto r = residual_language(dfa, static_cast<uint32_t>(s));
    if (!r.empty()) distinct.insert(std::move(r));
  }
  return distinct.empty() ? 1 : distinct.size();
}

// Number of classes of the reachable part under the partial-automaton
// equivalence (a missing transition differs from one into a dead state),
// by pairwise table filling: an algorithm independent of the signatures.
size_t reference_cyclic_size(const DFA& dfa) {
  const size_t n = dfa.states.size();
  std::vector<uint32_t> reach;
  std::vector<bool> seen(n, false);
  std::vector<uint32_t> stack{dfa.start_state};
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n || seen[s]) continue;
    seen[s] = true;
    reach.push_back(s);
    for (const auto& [l, t] : dfa.states[s].transitions) stack.push_back(t);
  }
  auto target = [&](uint32_t s, int32_t l) -> int64_t {
    const auto t = dfa.step(s, l);
    return t && *t < n ? static_cast<int64_t>(*t) : -1;
  };
  std::map<std::pair<uint32_t, uint32_t>, bool> distinct;
  auto key = [](uint32_t a, uint32_t b) { return std::make_pair(std::min(a, b), std::max(a, b)); };
  for (uint32_t a : reach)
    for (uint32_t b : reach) distinct[key(a, b)] = dfa.states[a].is_accepting != dfa.states[b].is_accepting;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [pq, d] : distinct) {
      if (d) continue;
      std::set<int32_t> labels;
      for (uint32_t s : {pq.first, pq.second})
        for (const auto& [l, t] : dfa.states[s].transitions) labels.insert(l);
      for (int32_t l : labels) {
        const int64_t x = target(pq.first, l), y = target(pq.second, l);
        if ((x < 0) != (y < 0) ||
            (x >= 0 && distinct.at(key(static_cast<uint32_t>(x), static_cast<uint32_t>(y))))) {
          d = true;
          changed = true;
          break;
        }
      }
    }
  }
  // Count classes: a state starts a class unless it matches an earlier one.
  size_t classes = 0;
  for (size_t i = 0; i < reach.size(); ++i) {
    bool fresh = true;
    for (size_t j = 0; j < i && fresh; ++j)
      if (!distinct.at(key(reach[i], reach[j]))) fresh = false;
    classes += fresh;
  }
  return classes;
}

DFA chain_abc() {
  // 0 -a-> 1 -b-> 2, 2 accepting, start 0.
  DFA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  d.states[2].is_accepting = true;
  return d;
}

TEST(FaMinimizeTest, ChainOrdersAndClasses) {
  const DFA d = chain_abc();
  EXPECT_EQ(reverse_topological_order(d), (std::vector<size_t>{2, 1, 0}));

  const AcyclicDfaReindex r = reindex_minimized_acyclic_order(d);
  EXPECT_EQ(r.new_index, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(r.new_start, 2u);
  const DFA re = reindex_minimized_acyclic_dfa(d);
  ASSERT_EQ(re.states.size(), 3u);
  EXPECT_EQ(re.start_state, 2u);
  EXPECT_EQ(re.step(2, 'a'), std::optional<uint32_t>(1));
  EXPECT_EQ(re.step(1, 'b'), std::optional<uint32_t>(0));
  EXPECT_TRUE(re.states[0].is_accepting);

  // Classes 1, 2, 3 for old 2, 1, 0: the same numbering as the reindex.
  EXPECT_EQ(minimize_acyclic(d), re);
}

TEST(FaMinimizeTest, AcyclicNothingAcceptedGivesNewDfa) {
  DFA d;
  d.add_state();
  d.add_transition(0, 1, 1);
  EXPECT_EQ(minimize_acyclic(d), DFA());
  EXPECT_EQ(minimize_acyclic(DFA::empty()), DFA::empty());
}

TEST(FaMinimizeTest, AcyclicMergesEqualStatesAndDropsUnreachable) {
  // 0 -x-> 1, 0 -y-> 2, 1 and 2 both accept and go to accepting 3 on z;
  // 4 is unreachable.
  DFA d;
  for (int i = 0; i < 4; ++i) d.add_state();
  d.add_transition(0, 'x', 1);
  d.add_transition(0, 'y', 2);
  d.add_transition(1, 'z', 3);
  d.add_transition(2, 'z', 3);
  d.add_transition(0, 'w', 77);  // outside the range: dropped
  d.states[1].is_accepting = d.states[2].is_accepting = d.states[3].is_accepting = true;
  d.states[4].is_accepting = true;
  const DFA m = minimize_acyclic(d);
  EXPECT_EQ(m.states.size(), 3u);
  EXPECT_EQ(m.start_state, 2u);
  EXPECT_EQ(m.step(m.start_state, 'x'), m.step(m.start_state, 'y'));
  EXPECT_EQ(m.step(m.start_state, 'w'), std::nullopt);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(d).states.size(), 4u);
  EXPECT_EQ(minimize_cyclic(d).states.size(), 3u);
}

TEST(FaMinimizeTest, StartOutOfRangeIsAnInvariantFailureExceptCyclic) {
  DFA d;
  d.start_state = 3;
  EXPECT_THROW(reverse_topological_order(d), InternalInvariantViolation);
  EXPECT_THROW(minimize_acyclic(d), InternalInvariantViolation);
  EXPECT_THROW(reindex_minimized_acyclic_order(d), InternalInvariantViolation);
  EXPECT_THROW(reindex_minimized_acyclic_dfa(d), InternalInvariantViolation);
  EXPECT_EQ(minimize_cyclic(d), DFA());
}

TEST(FaMinimizeTest, AcyclicMinimalAndEquivalentOnRandomInputs) {
  std::mt19937 rng(777);
  const std::vector<int32_t> alphabet{-5, 1, 2};
  for (int iter = 0; iter < 300; ++iter) {
    const uint32_t n = 1 + iter % 8;
    const DFA det = determinize(testing::random_acyclic_nfa(rng, n, alphabet));
    const DFA m = minimize_acyclic(det);
    ASSERT_EQ(m.states.size(), minimal_acyclic_size(det)) << "iter " << iter;
    for (const auto& w : all_words(alphabet, n))
      ASSERT_EQ(dfa_accepts(m, w), dfa_accepts(det, w)) << "iter " << iter;
    // Minimal automata are fixed points, up to renumbering.
    ASSERT_EQ(minimize_acyclic(m), reindex_minimized_acyclic_dfa(m));
    const DFA re = reindex_minimized_acyclic_dfa(det);
    for (const auto& w : all_words(alphabet, n))
      ASSERT_EQ(dfa_accepts(re, w), dfa_accepts(det, w));
  }
}

TEST(FaMinimizeTest, CyclicTwoStateLoopBecomesSelfLoop) {
  DFA d;
  d.add_state();
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'a', 0);
  d.states[0].is_accepting = d.states[1].is_accepting = true;
  const DFA m = minimize_cyclic(d);
  ASSERT_EQ(m.states.size(), 1u);
  EXPECT_TRUE(m.states[0].is_accepting);
  EXPECT_EQ(m.step(0, 'a'), std::optional<uint32_t>(0));
}

TEST(FaMinimizeTest, CyclicKeepsTrapStates) {
  // 0 -a-> 1 (accepting), 0 -b-> 2 (trap with a self-loop).
  DFA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'b', 2);
  d.add_transition(2, 'b', 2);
  d.states[1].is_accepting = true;
  const DFA m = minimize_cyclic(d);
  EXPECT_EQ(m.states.size(), 3u);
  const auto trap = m.step(0, 'b');
  ASSERT_TRUE(trap.has_value());
  EXPECT_EQ(m.step(*trap, 'b'), trap);
  EXPECT_FALSE(m.states[*trap].is_accepting);
}

TEST(FaMinimizeTest, CyclicKnownLanguages) {
  // Count of a's mod 3 == 0 over {a, b}, built with 6 states (mod 6).
  DFA mod6;
  for (int i = 1; i < 6; ++i) mod6.add_state();
  for (uint32_t i = 0; i < 6; ++i) {
    mod6.add_transition(i, 'a', (i + 1) % 6);
    mod6.add_transition(i, 'b', i);
    mod6.states[i].is_accepting = i % 3 == 0;
  }
  mod6.start_state = 4;
  const DFA m = minimize_cyclic(mod6);
  EXPECT_EQ(m.states.size(), 3u);
  EXPECT_EQ(m.start_state, 0u);
  for (const auto& w : all_words({'a', 'b'}, 7)) ASSERT_EQ(dfa_accepts(m, w), dfa_accepts(mod6, w));
  // Start block first, then blocks by lowest member: old 4 (block {1,4})
  // is state 0; block {0,3} is met at old 0, block {2,5} at old 2.
  EXPECT_FALSE(m.states[0].is_accepting);
  EXPECT_TRUE(m.states[1].is_accepting);
}

TEST(FaMinimizeTest, CyclicMinimalAndEquivalentOnRandomInputs) {
  std::mt19937 rng(4242);
  const std::vector<int32_t> alphabet{-1, 0, 3};
  for (int iter = 0; iter < 300; ++iter) {
    const uint32_t n = 1 + iter % 10;
    const DFA d = testing::random_dfa(rng, n, alphabet, /*with_invalid_targets=*/true);
    const DFA m = minimize_cyclic(d);
    ASSERT_EQ(m.start_state, 0u);
    ASSERT_EQ(m.states.size(), reference_cyclic_size(d)) << "iter " << iter;
    for (const auto& w : all_words(alphabet, 6))
      ASSERT_EQ(dfa_accepts(m, w), dfa_accepts(d, w)) << "iter " << iter;
    ASSERT_EQ(minimize_cyclic(m), m);  // canonical form is a fixed point
    ASSERT_EQ(minimize_cyclic_reference(d), m);
  }
}

TEST(FaMinimizeTest, CyclicAgreesWithRoundByRoundReference) {
  std::mt19937 rng(31337);
  for (int iter = 0; iter < 200; ++iter) {
    const uint32_t n = 20 + iter % 60;
    const std::vector<int32_t> alphabet{-9, 0, 4, 1 << 30};
    // Sparse and dense edge sets; few labels make many states equivalent.
    const DFA d = testing::random_dfa(rng, n, alphabet, iter % 3 == 0, iter % 2 ? 35 : 90);
    ASSERT_EQ(minimize_cyclic(d), minimize_cyclic_reference(d)) << "iter " << iter;
  }
  // Uniform flags: a single initial block.
  DFA all_accepting = testing::random_dfa(rng, 30, {1, 2}, false);
  for (auto& s : all_accepting.states) s.is_accepting = true;
  EXPECT_EQ(minimize_cyclic(all_accepting), minimize_cyclic_reference(all_accepting));
}

TEST(FaMinimizeTest, CyclicLongCycleStaysFast) {
  // A 200,000-state cycle with one accepting state: every state is its own
  // class. Round-by-round refinement would need ~n rounds here.
  const uint32_t n = 200000;
  DFA d = DFA::empty();
  d.states.resize(n);
  for (uint32_t i = 0; i < n; ++i) d.add_transition(i, 7, (i + 1) % n);
  d.states[n / 2].is_accepting = true;
  const DFA m = minimize_cyclic(d);
  ASSERT_EQ(m.states.size(), n);
  EXPECT_EQ(m.step(0, 7), std::optional<uint32_t>(1));
  EXPECT_TRUE(m.states[n / 2].is_accepting);
  // A 2,000-state cycle whose accepting states lie 1,000 apart has period
  // 1,000: the two copies of each state merge.
  DFA doubled = DFA::empty();
  doubled.states.resize(2 * 1000);
  for (uint32_t i = 0; i < 2000; ++i) doubled.add_transition(i, 7, (i + 1) % 2000);
  doubled.states[10].is_accepting = doubled.states[1010].is_accepting = true;
  EXPECT_EQ(minimize_cyclic(doubled).states.size(), 1000u);
}

TEST(FaMinimizeTest, ProfileLineOnlyFromThresholdUp) {
  auto chain = [](uint32_t n) {
    DFA d = DFA::empty();
    d.states.resize(n);
    for (uint32_t i = 0; i + 1 < n; ++i) d.add_transition(i, 1, i + 1);
    d.states[n - 1].is_accepting = true;
    return d;
  };
  setenv("KESTRUM_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  const DFA small = minimize_acyclic(chain(1023));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  const DFA big = minimize_acyclic(chain(1024));
  const std::string loud = ::testing::internal::GetCapturedStderr();
  unsetenv("KESTRUM_PROFILE_COMPILE");
  EXPECT_EQ(small.states.size(), 1023u);
  EXPECT_EQ(big.states.size(), 1024u);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(loud.rfind("[kestrum/profile][minimize_acyclic] states=1024 transitions=1023 classes=1024 topo_ms=", 0), 0u)
      << loud;
  EXPECT_EQ(std::count(loud.begin(), loud.end(), '\n'), 1);
}

TEST(FaMinimizeTest, DeepChainsDoNotRecurse) {
  DFA d = DFA::empty();
  const uint32_t n = 300000;
  d.states.resize(n);
  for (uint32_t i = 0; i + 1 < n; ++i) d.add_transition(i, 0, i + 1);
  d.states[n - 1].is_accepting = true;
  EXPECT_EQ(minimize_acyclic(d).states.size(), n);
  EXPECT_EQ(reverse_topological_order(d).size(), n);
}

}  // namespace
}  // namespace kestrum::fa
