#include "lexer_compiler/single_group_future.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"

namespace kestrum::lexer_compiler {
namespace {

// A random single-group DFA over bytes 'a'..'c' with exact futures.
lexer::DFA random_dfa(std::mt19937& rng, size_t n, int edge_percent, bool acyclic) {
  lexer::DFA d(n);
  d.ensure_group_capacity(1);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b = 'a'; b <= 'c'; ++b) {
      if (static_cast<int>(rng() % 100) >= edge_percent) continue;
      const uint32_t lo = acyclic ? s + 1 : 0;
      if (lo >= n) continue;
      d.add_transition(s, b, lo + rng() % (n - lo));
    }
    if (rng() % 3 == 0) {
      BitSet f(1);
      f.set(0);
      d.overwrite_state_metadata(s, f, BitSet(1));
    }
  }
  lexer::recompute_possible_futures(d);
  return d;
}

// Longest accepted continuation from s by brute force over all strings up to
// n bytes (a longer one would repeat a state: then the table is absent).
std::optional<uint32_t> brute_longest(const lexer::DFA& d, uint32_t s, size_t max_len,
                                      bool& unbounded) {
  std::optional<uint32_t> best;
  std::vector<std::pair<uint32_t, size_t>> stack{{s, 0}};
  while (!stack.empty()) {
    const auto [q, len] = stack.back();
    stack.pop_back();
    if (d.states()[q].finalizers.contains(0)) best = std::max<uint32_t>(best.value_or(0), len);
    for (const auto& e : d.states()[q].transitions) {
      if (len + 1 > max_len) {
        // Any longer accepted path means unbounded when it is live.
        if (single_group_dfa_state_is_live(d, e.value)) unbounded = true;
        continue;
      }
      stack.push_back({e.value, len + 1});
    }
  }
  return best;
}

TEST(SingleGroupMaxRemaining, MatchesBruteForceOnRandomDfas) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300; ++iter) {
    const size_t n = 1 + rng() % 7;
    const lexer::DFA d = random_dfa(rng, n, 60, /*acyclic=*/iter % 2 == 0);
    const auto table = single_group_dfa_max_remaining(d);
    bool unbounded = false;
    std::vector<std::optional<uint32_t>> want(n);
    for (uint32_t s = 0; s < n; ++s)
      if (single_group_dfa_state_is_live(d, s)) want[s] = brute_longest(d, s, n, unbounded);
    if (unbounded) {
      EXPECT_FALSE(table.has_value()) << iter;
    } else {
      ASSERT_TRUE(table.has_value()) << iter;
      EXPECT_EQ(*table, want) << iter;
    }
  }
}

TEST(SingleGroupMaxRemaining, EdgeCases) {
  EXPECT_EQ(single_group_dfa_max_remaining(lexer::DFA()),
            std::make_optional(std::vector<std::optional<uint32_t>>{}));
  BitSet yes(1);
  yes.set(0);
  // start -a-> s1 -b-> s2, s1 and s2 accepting, s2 -x-> dead 3.
  lexer::DFA chain(4);
  chain.ensure_group_capacity(1);
  chain.add_transition(0, 'a', 1);
  chain.add_transition(1, 'b', 2);
  chain.add_transition(2, 'x', 3);
  chain.overwrite_state_metadata(1, yes, BitSet(1));
  chain.overwrite_state_metadata(2, yes, BitSet(1));
  lexer::recompute_possible_futures(chain);
  EXPECT_EQ(single_group_dfa_max_remaining(chain),
            std::make_optional(std::vector<std::optional<uint32_t>>{2, 1, 0, std::nullopt}));
  // An accepting self-loop: unbounded.
  lexer::DFA loop(1);
  loop.ensure_group_capacity(1);
  loop.add_transition(0, 'a', 0);
  loop.overwrite_state_metadata(0, yes, BitSet(1));
  EXPECT_FALSE(single_group_dfa_max_remaining(loop).has_value());
  // Live through its future set alone: inconsistent metadata.
  lexer::DFA liar(1);
  liar.ensure_group_capacity(1);
  liar.overwrite_state_metadata(0, BitSet(1), yes);
  EXPECT_FALSE(single_group_dfa_max_remaining(liar).has_value());
  // A live chain as long as the DFA does not overflow the stack.
  const size_t n = 200000;
  lexer::DFA longc(n);
  longc.ensure_group_capacity(1);
  for (uint32_t s = 0; s + 1 < n; ++s) longc.add_transition(s, 'a', s + 1);
  longc.overwrite_state_metadata(n - 1, yes, BitSet(1));
  lexer::recompute_possible_futures(longc);
  const auto t = single_group_dfa_max_remaining(longc);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)[0], std::optional<uint32_t>(n - 1));
}

// Class rows of a DFA over bytes: one row per state, class id = byte.
std::vector<std::vector<std::pair<uint8_t, uint32_t>>> byte_rows(const lexer::DFA& d) {
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows(d.num_states());
  for (size_t s = 0; s < d.num_states(); ++s)
    for (const auto& e : d.states()[s].transitions) rows[s].emplace_back(e.byte, e.value);
  return rows;
}

TEST(SingleGroupFutures, ClassGraphVariantsMatchTheRecomputation) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; ++iter) {
    const lexer::DFA want = random_dfa(rng, 1 + rng() % 9, 50, false);
    lexer::DFA by_rows = want;
    for (auto& st : by_rows.states_mut()) st.possible_future_group_ids = BitSet(1);
    lexer::DFA by_csr = by_rows;
    set_single_group_futures_from_class_graph(by_rows, byte_rows(want));
    std::vector<uint32_t> offsets{0}, targets;
    for (const auto& row : byte_rows(want)) {
      // Repeated targets in one range count once.
      for (const auto& [k, t] : row) targets.insert(targets.end(), {t, t});
      offsets.push_back(static_cast<uint32_t>(targets.size()));
    }
    set_single_group_futures_from_class_graph_csr(by_csr, offsets, targets, iter % 3);
    for (size_t s = 0; s < want.num_states(); ++s) {
      EXPECT_EQ(by_rows.states()[s].possible_future_group_ids, want.states()[s].possible_future_group_ids) << iter;
      EXPECT_EQ(by_csr.states()[s].possible_future_group_ids, want.states()[s].possible_future_group_ids) << iter;
    }
  }
}

TEST(SingleGroupFutures, AcceptingStateWithoutLiveSuccessorHasNoFuture) {
  const std::vector<bool> accepting{false, true, false};
  // 0 -> 1 (accepting) -> 2 (dead end).
  const std::vector<uint32_t> offsets{0, 1, 2, 2};
  const std::vector<uint32_t> targets{1, 2};
  EXPECT_EQ(compute_single_group_futures_from_class_graph_csr(accepting, offsets, targets, 1),
            (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(compute_single_group_futures_from_class_graph_csr({}, std::vector<uint32_t>{0}, {}, 0).empty());
}

TEST(SingleGroupFutures, MalformedGraphsAreInvariantFailures) {
  const std::vector<bool> two{false, true};
  EXPECT_THROW(compute_single_group_futures_from_class_graph_csr(two, std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{1}, 0),
               InternalInvariantViolation);  // offsets too short
  EXPECT_THROW(compute_single_group_futures_from_class_graph_csr(two, std::vector<uint32_t>{0, 1, 0}, std::vector<uint32_t>{1}, 0),
               InternalInvariantViolation);  // decreasing
  EXPECT_THROW(compute_single_group_futures_from_class_graph_csr(two, std::vector<uint32_t>{0, 1, 1}, std::vector<uint32_t>{2}, 0),
               InternalInvariantViolation);  // target out of range
  lexer::DFA d(1);
  const std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows{{{0, 5}}};
  EXPECT_THROW(set_single_group_futures_from_class_graph(d, rows), InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
