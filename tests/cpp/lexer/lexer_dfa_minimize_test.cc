#include "lexer/lexer_dfa_minimize.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepts;
using testing::Groups;
using testing::naive_minimal_size;

// A DFA over `n` states with one-group finalizers per state (group index
// given, -1 for none) and the given transitions.
DFA make_dfa(size_t n, size_t groups, const std::vector<int>& accepts,
             const std::vector<std::tuple<uint32_t, char, uint32_t>>& edges) {
  DFA dfa(n);
  dfa.ensure_group_capacity(groups);
  for (size_t s = 0; s < accepts.size(); ++s) {
    if (accepts[s] < 0) continue;
    BitSet f(groups);
    f.set(static_cast<uint64_t>(accepts[s]));
    dfa.overwrite_state_metadata(static_cast<uint32_t>(s), std::move(f), BitSet(groups));
  }
  for (auto [from, byte, to] : edges) dfa.add_transition(from, static_cast<uint8_t>(byte), to);
  return dfa;
}

// Acceptance from a given start state (the DFA re-rooted there).
Groups accepts_from(const DFA& dfa, uint32_t start, std::string_view input) {
  std::optional<uint32_t> cur = start;
  for (char c : input) {
    cur = dfa.step(*cur, static_cast<uint8_t>(c));
    if (!cur) return {};
  }
  Groups g;
  for (uint64_t x : dfa.states()[*cur].finalizers.iter_ones()) g.insert(static_cast<uint32_t>(x));
  return g;
}

// Random DFAs: the result accepts the same strings, has the naive minimal
// size, and the state mapping sends every reachable state to an equivalent
// one (and unreachable states to the dead marker).
TEST(LexerDfaMinimize, RandomDfasAgainstNaiveRefinement) {
  const auto strings = all_strings("abc", 5);
  const auto short_strings = all_strings("abc", 3);
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t n = 1 + seed % 17;
    const uint32_t groups = seed % 4;
    const double edge = 0.3 + 0.2 * (seed % 4);
    const DFA dfa = testing::random_dfa(rng, n, groups, "abc", edge, 0.4);
    SCOPED_TRACE("seed=" + std::to_string(seed));
    auto [min, mapping] = minimize_with_state_mapping(dfa);
    ASSERT_EQ(min.num_states(), naive_minimal_size(dfa));
    ASSERT_EQ(mapping.size(), dfa.num_states());
    for (const std::string& s : strings) {
      ASSERT_EQ(dfa_accepts(min, s), dfa_accepts(dfa, s)) << s;
    }
    std::vector<bool> reach(n, false);
    std::vector<uint32_t> stack{0};
    reach[0] = true;
    while (!stack.empty()) {
      const uint32_t q = stack.back();
      stack.pop_back();
      for (const auto& e : dfa.states()[q].transitions) {
        if (!reach[e.value]) {
          reach[e.value] = true;
          stack.push_back(e.value);
        }
      }
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (!reach[s]) {
        EXPECT_EQ(mapping[s], kDeadState);
        continue;
      }
      ASSERT_NE(mapping[s], kDeadState);
      ASSERT_LT(mapping[s], min.num_states());
      for (const std::string& w : short_strings) {
        ASSERT_EQ(accepts_from(min, mapping[s], w), accepts_from(dfa, s, w));
      }
    }
    EXPECT_EQ(mapping[0], 0u);
    EXPECT_EQ(dfa.minimize(), min);
  }
}

// Larger automata, cyclic and acyclic (the acyclic ones go through the
// topology pre-refinement's shortcuts), sizes against naive refinement.
TEST(LexerDfaMinimize, LargerCyclicAndAcyclicSizes) {
  struct Config {
    uint32_t n, groups;
    double edge;
    bool acyclic;
  };
  const Config configs[] = {{200, 1, 0.5, false}, {300, 3, 0.3, false}, {200, 2, 0.6, true},
                            {400, 1, 0.4, true},  {150, 0, 0.7, true},  {250, 5, 0.8, false}};
  for (const Config& cfg : configs) {
    for (uint32_t seed = 0; seed < 10; ++seed) {
      std::mt19937 rng(seed * 31 + cfg.n);
      DFA dfa(cfg.n);
      dfa.ensure_group_capacity(cfg.groups);
      std::uniform_real_distribution<double> p(0, 1);
      for (uint32_t s = 0; s < cfg.n; ++s) {
        for (char c : std::string("abcd")) {
          if (p(rng) >= cfg.edge) continue;
          uint32_t t;
          if (cfg.acyclic) {
            if (s + 1 >= cfg.n) continue;
            // Mostly short jumps so that many states share suffixes.
            t = s + 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(4, cfg.n - s - 1));
          } else {
            t = static_cast<uint32_t>(rng() % cfg.n);
          }
          dfa.add_transition(s, static_cast<uint8_t>(c), t);
        }
        if (cfg.groups > 0 && p(rng) < 0.3) {
          BitSet f(cfg.groups);
          f.set(rng() % cfg.groups);
          dfa.overwrite_state_metadata(s, f, BitSet(cfg.groups));
        }
      }
      const DFA min = dfa.minimize();
      ASSERT_EQ(min.num_states(), naive_minimal_size(dfa)) << cfg.n << " " << seed;
      EXPECT_EQ(naive_minimal_size(min), min.num_states());
      EXPECT_EQ(minimize_owned_reachable(min).num_states(), min.num_states());
    }
  }
}

// The unminimized owned form minimizes unreachable states too.
TEST(LexerDfaMinimize, OwnedReachableKeepsUnreachableStates) {
  for (uint32_t seed = 0; seed < 100; ++seed) {
    std::mt19937 rng(seed + 1000);
    const DFA dfa = testing::random_dfa(rng, 1 + seed % 12, seed % 3, "ab", 0.5, 0.4);
    const DFA owned = minimize_owned_reachable(dfa);
    // Every state of the input is its own root: minimal over all states.
    DFA rooted(dfa.num_states() + 1);
    rooted.ensure_group_capacity(dfa.num_groups());
    for (uint32_t s = 0; s < dfa.num_states(); ++s) {
      rooted.states_mut()[s + 1] = dfa.states()[s];
      rooted.states_mut()[s + 1].transitions.map_values([](uint8_t, uint32_t& t) { ++t; });
      rooted.add_transition(0, static_cast<uint8_t>(s), s + 1);
    }
    // The extra root is distinct from all others (its byte labels are used
    // by no other state), so the minimal size grows by exactly one.
    EXPECT_EQ(owned.num_states() + 1, naive_minimal_size(rooted)) << seed;
    for (const std::string& s : all_strings("ab", 5)) {
      EXPECT_EQ(dfa_accepts(owned, s), dfa_accepts(dfa, s));
    }
  }
}

// Cycles without self-loops whose states all get different topology
// signatures can still hold equivalent states: 0 -a-> 1 -b-> 2 -a-> 3 -b-> 2
// has 0 = 2 and 1 = 3.
TEST(LexerDfaMinimize, DistinctSignaturesOnCycleStillMerge) {
  const DFA dfa = make_dfa(4, 1, {-1, 0, -1, 0},
                           {{0, 'a', 1}, {1, 'b', 2}, {2, 'a', 3}, {3, 'b', 2}});
  EXPECT_FALSE(dfa.derived_stats().has_self_loop);
  const auto fin = partition_by_finalizers(dfa);
  EXPECT_EQ(topology_prerefine_partition(dfa, fin.block_of).kind,
            PrerefineOutcome::Kind::SelfLoop);
  EXPECT_EQ(dfa.minimize().num_states(), 2u);
  EXPECT_EQ(minimize_owned_reachable(dfa).num_states(), 2u);
}

TEST(LexerDfaMinimize, StartBlockMovesToFront) {
  // Three finalizer sets; 0 -a-> 1, 0 -b-> 2: post-order 1, 2, 0 gives
  // blocks [1], [2], [0] and the start block swaps to the front.
  const DFA dfa = make_dfa(3, 3, {0, 1, 2}, {{0, 'a', 1}, {0, 'b', 2}});
  auto [min, mapping] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(mapping, (StateMapping{0, 2, 1}));
  EXPECT_EQ(min.step(0, 'a'), 2u);
  EXPECT_EQ(min.step(0, 'b'), 1u);
  // A chain keeps its numbering.
  const DFA chain = make_dfa(3, 3, {0, 1, 2}, {{0, 'a', 1}, {1, 'b', 2}});
  EXPECT_EQ(minimize_with_state_mapping(chain).second, (StateMapping{0, 1, 2}));
}

TEST(LexerDfaMinimize, NeverMergesDistinguishedStates) {
  // Missing transition vs. transition into a non-accepting sink.
  const DFA dead = make_dfa(4, 1, {-1, 0, 0, -1}, {{0, 'a', 1}, {0, 'b', 2}, {2, 'x', 3}});
  EXPECT_EQ(dead.minimize().num_states(), 4u);
  // Equal members, different domains.
  DFA lens(3);
  lens.add_transition(0, 'a', 1);
  lens.add_transition(0, 'b', 2);
  BitSet f1(1), f2(2);
  f1.set(0);
  f2.set(0);
  lens.overwrite_state_metadata(1, f1, BitSet(1));
  lens.overwrite_state_metadata(2, f2, BitSet(2));
  EXPECT_EQ(lens.minimize().num_states(), 3u);
  // Same finalizers, same shape: merged.
  const DFA same = make_dfa(3, 1, {-1, 0, 0}, {{0, 'a', 1}, {0, 'b', 2}});
  EXPECT_EQ(same.minimize().num_states(), 2u);
}

TEST(LexerDfaMinimize, SmallAndEpsilonInputs) {
  const DFA empty;
  auto [e, em] = minimize_with_state_mapping(empty);
  EXPECT_EQ(e.num_states(), 0u);
  EXPECT_TRUE(em.empty());

  DFA one = make_dfa(1, 1, {0}, {{0, 'a', 0}});
  auto [o, om] = minimize_with_state_mapping(one);
  EXPECT_EQ(om, StateMapping{0});
  EXPECT_TRUE(o.states()[0].possible_future_group_ids.contains(0));

  // Epsilon edges: unchanged copy, identity mapping, futures untouched.
  DFA eps = make_dfa(3, 1, {-1, 0, 0}, {{0, 'a', 1}, {0, 'b', 2}});
  eps.add_epsilon_transition(0, 1);
  BitSet marker(1);
  marker.set(0);
  eps.set_possible_future_group_ids(2, marker);
  auto [m, mm] = minimize_with_state_mapping(eps);
  EXPECT_EQ(m, eps);
  EXPECT_EQ(mm, (StateMapping{0, 1, 2}));
  EXPECT_EQ(eps.minimize(), eps);
  // The owned form only recomputes futures.
  const DFA owned = minimize_owned_reachable(eps);
  EXPECT_EQ(owned.num_states(), 3u);
  EXPECT_FALSE(owned.states()[2].possible_future_group_ids.contains(0));
}

TEST(LexerDfaMinimize, UnreachableStatesAreDropped) {
  const DFA dfa = make_dfa(4, 1, {-1, 0, 0, 0}, {{0, 'a', 1}, {2, 'a', 3}});
  auto [min, mapping] = minimize_with_state_mapping(dfa);
  EXPECT_EQ(min.num_states(), 2u);
  EXPECT_EQ(mapping, (StateMapping{0, 1, kDeadState, kDeadState}));
}

TEST(LexerDfaMinimize, HopcroftWideAndPackedIndexesAgree) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    std::mt19937 rng(seed + 77);
    const DFA dfa = testing::random_dfa(rng, 2 + seed % 20, 2, "abcd", 0.6, 0.5);
    const Partition p = partition_by_finalizers(dfa);
    const auto packed = InverseTransitions::build_with_width(dfa, false);
    const auto wide = InverseTransitions::build_with_width(dfa, true);
    EXPECT_FALSE(packed.wide());
    EXPECT_TRUE(wide.wide());
    EXPECT_EQ(hopcroft_refine_partition_impl_for_state_count(dfa.num_states(), p.block_of,
                                                             p.blocks, packed),
              hopcroft_refine_partition_impl_for_state_count(dfa.num_states(), p.block_of,
                                                             p.blocks, wide));
  }
}

TEST(LexerDfaMinimize, InverseIndexOrder) {
  const DFA dfa = make_dfa(3, 0, {}, {{2, 'b', 0}, {1, 'z', 0}, {1, 'a', 0}, {0, 'c', 2}});
  const auto inv = InverseTransitions::build(dfa);
  std::vector<std::pair<uint8_t, uint32_t>> into0;
  inv.for_each_into(0, [&](uint8_t c, uint32_t p) { into0.emplace_back(c, p); });
  EXPECT_EQ(into0, (std::vector<std::pair<uint8_t, uint32_t>>{{'a', 1}, {'z', 1}, {'b', 2}}));
  EXPECT_EQ(inv.offsets()[3], 4u);
}

TEST(LexerDfaMinimize, HopcroftEdgeCases) {
  const DFA dfa = make_dfa(4, 1, {-1, -1, 0, 0}, {{0, 'a', 2}, {1, 'a', 3}});
  const auto inv = InverseTransitions::build(dfa);
  // No blocks: unchanged.
  EXPECT_TRUE(hopcroft_refine_partition_impl_for_state_count(4, {0, 0, 0, 0}, {}, inv).empty());
  // All singletons: unchanged, in order.
  const Blocks singles{{2}, {0}, {3}, {1}};
  EXPECT_EQ(hopcroft_refine_partition_impl_for_state_count(4, {1, 3, 0, 2}, singles, inv),
            singles);
  // A tie moves the marked part: splitter {2} marks 0 of block {0, 1}.
  const Blocks tie = hopcroft_refine_partition_impl_for_state_count(
      4, {0, 0, 1, 2}, Blocks{{0, 1}, {2}, {3}}, inv);
  EXPECT_EQ(tie, (Blocks{{1}, {2}, {3}, {0}}));
  // A block list that disagrees with block_of is an invariant failure.
  EXPECT_THROW(hopcroft_refine_partition_impl_for_state_count(4, {0, 0, 0, 0},
                                                              Blocks{{0, 1}, {2, 3}}, inv),
               InternalInvariantViolation);
}

TEST(LexerDfaMinimize, PartitionHelpers) {
  Blocks blocks{{5, 2}, {}, {0, 7}};
  canonicalize_partition_blocks(blocks);
  EXPECT_EQ(blocks, (Blocks{{0, 7}, {2, 5}, {}}));
  EXPECT_EQ(compose_mappings(StateMapping{1, kDeadState, 0}, StateMapping{4, 6}),
            (StateMapping{6, kDeadState, 4}));
  EXPECT_THROW(compose_mappings(StateMapping{2}, StateMapping{4, 6}),
               InternalInvariantViolation);
  // Blocks [A, B, C] with state 0 in C: C, B, A.
  const DFA dfa = make_dfa(3, 1, {0, 0, 0}, {});
  auto [out, map] = rebuild_from_blocks_with_mapping(dfa, Blocks{{1}, {2}, {0}});
  EXPECT_EQ(map, (StateMapping{0, 2, 1}));
  auto [owned, omap] = rebuild_owned_from_blocks_with_mapping_impl(dfa, Blocks{{1}, {}, {2}, {0}},
                                                                   std::nullopt);
  EXPECT_EQ(omap, (StateMapping{0, 2, 1}));
  EXPECT_EQ(owned, out);
}

TEST(LexerDfaMinimize, OwnedRebuildWithLiveness) {
  const DFA dfa = make_dfa(3, 1, {-1, -1, 0}, {{0, 'a', 1}, {1, 'a', 2}});
  const bool live[3] = {true, false, true};
  auto [out, map] = rebuild_owned_from_blocks_with_mapping_impl(
      dfa, Blocks{{0}, {1}, {2}}, std::span<const bool>(live, 3));
  EXPECT_FALSE(out.states()[0].possible_future_group_ids.contains(0));  // 1 not live
  EXPECT_TRUE(out.states()[1].possible_future_group_ids.contains(0));
  EXPECT_EQ(out.states()[1].possible_future_group_ids.len(), 1u);
}

TEST(LexerDfaMinimize, ClearFuturesKeepsDomain) {
  DFA dfa = make_dfa(2, 70, {}, {});
  BitSet fut(70);
  fut.set(3);
  fut.set(69);
  dfa.set_possible_future_group_ids(1, fut);
  (void)dfa.derived_stats();
  clear_possible_futures_for_minimization(dfa);
  EXPECT_TRUE(dfa.states()[1].possible_future_group_ids.is_zero());
  EXPECT_EQ(dfa.states()[1].possible_future_group_ids.len(), 70u);
  EXPECT_TRUE(dfa.derived_stats_cached());
}

}  // namespace
}  // namespace kestrum::lexer
