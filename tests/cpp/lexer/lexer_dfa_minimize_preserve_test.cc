#include "lexer/lexer_dfa_minimize_preserve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "support/scoped_env.h"

namespace kestrum::lexer {
namespace {

using Rows = std::vector<std::vector<std::pair<uint8_t, uint32_t>>>;

// Sets an environment variable for one scope.
using ::kestrum::test_support::ScopedEnv;

struct DfaShape {
  size_t groups;
  std::vector<std::vector<uint32_t>> finalizers;       // per state
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> edges;  // per state
};

DFA build(const DfaShape& shape) {
  DFA dfa(shape.finalizers.size());
  dfa.ensure_group_capacity(shape.groups);
  for (uint32_t s = 0; s < shape.finalizers.size(); ++s) {
    BitSet f(shape.groups);
    for (uint32_t g : shape.finalizers[s]) f.set(g);
    dfa.overwrite_state_metadata(s, f, BitSet(shape.groups));
    if (s < shape.edges.size())
      for (auto [b, t] : shape.edges[s]) dfa.add_transition(s, b, t);
  }
  return dfa;
}

// Random DFA over bytes a..c. Acyclic ones only have edges that go up a
// random ranking of the states, so ids are not in topological order.
DFA random_dfa(std::mt19937& rng, uint32_t n, size_t groups, bool acyclic) {
  std::vector<uint32_t> rank_of(n);
  for (uint32_t i = 0; i < n; ++i) rank_of[i] = i;
  std::shuffle(rank_of.begin(), rank_of.end(), rng);
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  DfaShape shape{groups, std::vector<std::vector<uint32_t>>(n),
            std::vector<std::vector<std::pair<uint8_t, uint32_t>>>(n)};
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t g = 0; g < groups; ++g)
      if (pct(rng) < 30) shape.finalizers[s].push_back(g);
    for (uint8_t b : {'a', 'b', 'c'}) {
      if (pct(rng) >= 55) continue;
      const uint32_t t = pick(rng);
      if (acyclic && rank_of[t] <= rank_of[s]) continue;
      shape.edges[s].emplace_back(b, t);
    }
  }
  return build(shape);
}

// Naive fixed-point refinement: class = (previous class, per byte the class
// of the target or "none"), repeated until the class count stops growing.
// `initial` gives the starting class of each state.
std::vector<uint32_t> naive_partition(const Rows& rows, std::vector<uint32_t> cls) {
  const size_t n = rows.size();
  for (size_t count = 0;;) {
    std::map<std::vector<int64_t>, uint32_t> ids;
    std::vector<uint32_t> next(n);
    for (size_t s = 0; s < n; ++s) {
      std::vector<int64_t> key(257, -1);
      key[256] = cls[s];
      for (auto [b, t] : rows[s]) key[b] = cls[t];
      next[s] = ids.try_emplace(key, static_cast<uint32_t>(ids.size())).first->second;
    }
    cls = std::move(next);
    if (ids.size() == count) return cls;
    count = ids.size();
  }
}

Rows rows_of(const DFA& dfa) {
  Rows rows(dfa.num_states());
  for (size_t s = 0; s < rows.size(); ++s)
    for (const auto& e : dfa.states()[s].transitions.entries()) rows[s].emplace_back(e.byte, e.value);
  return rows;
}

// Reference classes of a lexer DFA: finalizer sets compared as whole values.
std::vector<uint32_t> reference_classes(const DFA& dfa) {
  std::vector<uint32_t> init(dfa.num_states());
  std::vector<BitSet> seen;
  for (size_t s = 0; s < init.size(); ++s) {
    const BitSet& f = dfa.states()[s].finalizers;
    const auto it = std::find(seen.begin(), seen.end(), f);
    init[s] = static_cast<uint32_t>(it - seen.begin());
    if (it == seen.end()) seen.push_back(f);
  }
  return naive_partition(rows_of(dfa), std::move(init));
}

// Groups accepted after at least one byte from each state, by search.
std::vector<std::vector<uint32_t>> reference_futures(const DFA& dfa) {
  const size_t n = dfa.num_states();
  std::vector<std::vector<uint32_t>> out(n);
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<bool> seen(n, false);
    std::vector<uint32_t> work;
    for (const auto& e : dfa.states()[s].transitions.entries())
      if (!seen[e.value]) seen[e.value] = true, work.push_back(e.value);
    std::vector<bool> groups(dfa.num_groups(), false);
    while (!work.empty()) {
      const uint32_t t = work.back();
      work.pop_back();
      for (uint64_t g : dfa.states()[t].finalizers.iter_ones()) groups[g] = true;
      for (const auto& e : dfa.states()[t].transitions.entries())
        if (!seen[e.value]) seen[e.value] = true, work.push_back(e.value);
    }
    for (uint32_t g = 0; g < groups.size(); ++g)
      if (groups[g]) out[s].push_back(g);
  }
  return out;
}

// Everything the result must satisfy, against the input it came from.
void check_preserving_minimization(const DFA& input, const DFA& out, const StateMapping& map) {
  const size_t n = input.num_states();
  ASSERT_EQ(map.size(), n);
  const std::vector<uint32_t> ref = reference_classes(input);
  const uint32_t classes = n == 0 ? 0 : *std::max_element(ref.begin(), ref.end()) + 1;
  ASSERT_EQ(out.num_states(), classes);
  std::vector<uint32_t> lowest(out.num_states(), kDeadState);
  for (uint32_t s = 0; s < n; ++s) {
    ASSERT_LT(map[s], out.num_states());
    if (lowest[map[s]] == kDeadState) lowest[map[s]] = s;
    for (uint32_t t = 0; t < s; ++t) ASSERT_EQ(ref[s] == ref[t], map[s] == map[t]) << s << " " << t;
    // The mapping is a homomorphism: same acceptance, same moves.
    const DFAState& a = input.states()[s];
    const DFAState& b = out.states()[map[s]];
    ASSERT_EQ(a.finalizers.is_empty(), b.finalizers.is_empty());
    if (input.num_groups() != 1) {
      ASSERT_EQ(a.finalizers, b.finalizers);
    }
    ASSERT_EQ(a.transitions.size(), b.transitions.size());
    for (const auto& e : a.transitions.entries()) {
      const auto t = out.step(map[s], e.byte);
      ASSERT_TRUE(t.has_value());
      ASSERT_EQ(*t, map[e.value]);
    }
  }
  // Canonical order: result states follow the lowest input state of each
  // block, so state 0 stays 0.
  ASSERT_TRUE(std::is_sorted(lowest.begin(), lowest.end()));
  if (n > 0) {
    ASSERT_EQ(map[0], 0u);
  }
  const auto futures = reference_futures(out);
  for (uint32_t s = 0; s < out.num_states(); ++s) {
    const BitSet& f = out.states()[s].possible_future_group_ids;
    std::vector<uint32_t> got;
    for (uint64_t g : f.iter_ones()) got.push_back(static_cast<uint32_t>(g));
    ASSERT_EQ(got, futures[s]) << "state " << s;
    if (out.num_groups() == 1) {
      ASSERT_EQ(f.len(), 1u);
    }
  }
  ASSERT_FALSE(out.derived_stats_cached());
  ASSERT_FALSE(out.structural_hash_cached());
  ASSERT_FALSE(out.min_match_byte_len_cached());
}

TEST(LexerMinimizePreserveTest, RandomDfasAgainstNaiveRefinement) {
  std::mt19937 rng(99);
  struct Case {
    size_t groups;
    bool acyclic;
  };
  for (const Case c : {Case{1, true}, Case{1, false}, Case{3, true}, Case{3, false}}) {
    for (int iter = 0; iter < 150; ++iter) {
      const uint32_t n = 1 + iter % 14;
      const DFA input = random_dfa(rng, n, c.groups, c.acyclic);
      auto [out, map] = minimize_with_state_mapping_preserve_unreachable(input);
      SCOPED_TRACE("groups " + std::to_string(c.groups) + " acyclic " +
                   std::to_string(c.acyclic) + " iter " + std::to_string(iter));
      check_preserving_minimization(input, out, map);
    }
  }
}

TEST(LexerMinimizePreserveTest, FastPathAgreesWithGeneralPath) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 200; ++iter) {
    const DFA input = random_dfa(rng, 2 + iter % 16, 1, /*acyclic=*/true);
    const auto fast = minimize_with_state_mapping_preserve_unreachable(input);
    ScopedEnv off("KESTRUM_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE");
    const auto general = minimize_with_state_mapping_preserve_unreachable(input);
    ASSERT_EQ(fast.second, general.second) << iter;
    ASSERT_EQ(fast.first, general.first) << iter;
  }
}

TEST(LexerMinimizePreserveTest, UnreachableStatesSurviveAndMerge) {
  // 0 -a-> 1 (accepting); 2 -a-> 3 (accepting) copies it but is unreachable;
  // 4 is unreachable and distinct (it accepts, with no moves... like 1 and
  // 3), 5 is unreachable and accepts nothing.
  const DFA input = build({1, {{}, {0}, {}, {0}, {0}, {}}, {{{'a', 1}}, {}, {{'a', 3}}, {}, {}, {}}});
  for (bool fast : {true, false}) {
    std::optional<ScopedEnv> off;
    if (!fast) off.emplace("KESTRUM_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE");
    auto [out, map] = minimize_with_state_mapping_preserve_unreachable(input);
    EXPECT_EQ(map, (StateMapping{0, 1, 0, 1, 1, 2}));
    ASSERT_EQ(out.num_states(), 3u);
    EXPECT_EQ(out.step(0, 'a'), std::optional<uint32_t>(1));
    EXPECT_TRUE(out.states()[0].possible_future_group_ids.get(0));
    EXPECT_FALSE(out.states()[1].possible_future_group_ids.get(0));
    EXPECT_FALSE(out.states()[2].possible_future_group_ids.get(0));
  }
}

TEST(LexerMinimizePreserveTest, EpsilonInputComesBackUnchangedAndSilent) {
  DFA input = build({2, {{}, {1}, {0}}, {{{'x', 1}}, {}, {{'y', 1}}}});
  input.add_epsilon_transition(0, 2);
  BitSet odd(2);
  odd.set(1);
  input.set_possible_future_group_ids(2, odd);  // deliberately stale
  ScopedEnv profile("KESTRUM_PROFILE_TOKENIZER_TIMING");
  ::testing::internal::CaptureStderr();
  auto [out, map] = minimize_with_state_mapping_preserve_unreachable(input);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out, input);
  EXPECT_EQ(map, (StateMapping{0, 1, 2}));
}

TEST(LexerMinimizePreserveTest, TinyInputs) {
  auto [empty, empty_map] = minimize_with_state_mapping_preserve_unreachable(DFA());
  EXPECT_EQ(empty.num_states(), 0u);
  EXPECT_TRUE(empty_map.empty());

  // One state with a self-loop: futures recomputed, mapping [0].
  DFA one = build({1, {{0}}, {{{'z', 0}}}});
  auto [out, map] = minimize_with_state_mapping_preserve_unreachable(one);
  EXPECT_EQ(map, (StateMapping{0}));
  ASSERT_EQ(out.num_states(), 1u);
  EXPECT_TRUE(out.states()[0].possible_future_group_ids.get(0));
  EXPECT_FALSE(out.derived_stats_cached());
}

TEST(LexerMinimizePreserveTest, ProfileLinesNameThePathTaken) {
  ScopedEnv profile("KESTRUM_PROFILE_TOKENIZER_TIMING");
  struct Case {
    const char* name;
    DFA input;
    const char* prefix;
  };
  const Case cases[] = {
      // Acyclic, one group: fast path.
      {"acyclic", build({1, {{}, {0}}, {{{'a', 1}}, {}}}),
       "[kestrum/profile][lexer_minimize_preserve_acyclic] states=2 partition_ms="},
      // A two-state cycle (no self-loop) abandons the fast path.
      {"cycle", build({1, {{}, {0}}, {{{'a', 1}}, {{'b', 0}}}}),
       "[kestrum/profile][lexer_minimize_preserve] states=2 partition_ms="},
      // Two groups: general path straight away.
      {"groups", build({2, {{0}, {1}}, {{{'a', 1}}, {}}}),
       "[kestrum/profile][lexer_minimize_preserve] states=2 partition_ms="},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto [out, map] = minimize_with_state_mapping_preserve_unreachable(c.input);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
    check_preserving_minimization(c.input, out, map);
  }
  // The general line carries every phase.
  ::testing::internal::CaptureStderr();
  (void)minimize_with_state_mapping_preserve_unreachable(cases[1].input);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* key : {" hopcroft_ms=", " canonicalize_ms=", " future_ms=", " rebuild_ms=", " total_ms="})
    EXPECT_NE(err.find(key), std::string::npos) << key;
}

TEST(LexerMinimizePreserveTest, FlatRebuildChecksIndices) {
  const DFA input = build({1, {{}, {0}}, {{{'a', 1}}, {}}});
  AcyclicSingleGroupPartition p{{0, 1}, {0, 5}, {true, true}};
  EXPECT_THROW(rebuild_owned_from_flat_acyclic_partition(input, p), InternalInvariantViolation);
  p = {{0}, {0}, {true}};
  EXPECT_THROW(rebuild_owned_from_flat_acyclic_partition(input, p), InternalInvariantViolation);
  p = {{0, 1}, {0, 1}, {true, true}};
  auto [out, map] = rebuild_owned_from_flat_acyclic_partition(input, p);
  EXPECT_EQ(map, (StateMapping{0, 1}));
  EXPECT_EQ(out.step(0, 'a'), std::optional<uint32_t>(1));
}

TEST(LexerMinimizePreserveTest, CanonicalizeOrdersMembersAndBlocks) {
  Block big;
  for (uint32_t i = 0; i < 30; ++i) big.push_back(100 - i);
  Blocks blocks{{5, 3}, {}, big, {2, 0, 1}, {4}};
  canonicalize_partition_blocks(blocks);
  Block big_sorted(big.rbegin(), big.rend());
  EXPECT_EQ(blocks, (Blocks{{0, 1, 2}, {3, 5}, {4}, big_sorted, {}}));
}

TEST(LexerObservationPartitionTest, MatchesNaiveRefinement) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 400; ++iter) {
    const uint32_t n = 1 + iter % 20;
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    std::uniform_int_distribution<int> pct(0, 99);
    Rows rows(n);
    std::vector<uint8_t> codes(n);
    for (uint32_t s = 0; s < n; ++s) {
      codes[s] = static_cast<uint8_t>(pct(rng) % 3 == 0 ? 200 : pct(rng) % 2);
      for (uint8_t b : {0, 7, 255})
        if (pct(rng) < 60) rows[s].emplace_back(b, pick(rng));
      if (pct(rng) < 20) std::reverse(rows[s].begin(), rows[s].end());  // unsorted rows
    }
    const std::vector<uint32_t> got = hopcroft_projected_observation_partition(rows, codes);
    const std::vector<uint32_t> ref =
        naive_partition(rows, std::vector<uint32_t>(codes.begin(), codes.end()));
    ASSERT_EQ(got.size(), n);
    const uint32_t k = *std::max_element(got.begin(), got.end());
    std::vector<bool> used(k + 1, false);
    for (uint32_t s = 0; s < n; ++s) {
      ASSERT_GE(got[s], 1u);
      used[got[s]] = true;
      for (uint32_t t = 0; t < s; ++t) ASSERT_EQ(got[s] == got[t], ref[s] == ref[t]) << iter;
    }
    ASSERT_EQ(std::count(used.begin() + 1, used.end(), true), k);  // 1..k all used
  }
}

TEST(LexerObservationPartitionTest, SmallCasesAndBadInput) {
  EXPECT_TRUE(hopcroft_projected_observation_partition({}, {}).empty());

  // 0 and 1 share a code but move on byte 5 into differently observed
  // states 2 and 3; 2 and 3 have no moves.
  const Rows rows{{{5, 2}}, {{5, 3}}, {}, {}};
  const std::vector<uint8_t> codes{0, 0, 1, 2};
  const auto got = hopcroft_projected_observation_partition(rows, codes);
  EXPECT_NE(got[0], got[1]);
  const std::vector<uint8_t> same{0, 0, 1, 1};
  const auto merged = hopcroft_projected_observation_partition(rows, same);
  EXPECT_EQ(merged, (std::vector<uint32_t>{1, 1, 2, 2}));

  const std::vector<uint8_t> too_many{0, 0, 1, 1, 1};
  EXPECT_THROW(hopcroft_projected_observation_partition(rows, too_many),
               InternalInvariantViolation);
  const Rows bad_target{{{1, 4}}, {}, {}, {}};
  EXPECT_THROW(hopcroft_projected_observation_partition(bad_target, same),
               InternalInvariantViolation);
  const Rows repeated{{{1, 1}, {1, 2}}, {}, {}, {}};
  EXPECT_THROW(hopcroft_projected_observation_partition(repeated, same),
               InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::lexer
