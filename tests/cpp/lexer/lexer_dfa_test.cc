#include "lexer/lexer_dfa.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "oneapi/tbb/global_control.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

std::vector<uint32_t> vec(const StateList& s) { return {s.begin(), s.end()}; }

std::vector<std::pair<uint8_t, uint32_t>> pairs(const DfaTransitions& t) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  for (const auto& e : t) out.emplace_back(e.byte, e.value);
  return out;
}

TEST(LexerDfa, EmptyAutomaton) {
  const DFA dfa(0);
  EXPECT_FALSE(dfa.min_match_byte_len().has_value());
  EXPECT_FALSE(dfa.step(0, 'a').has_value());
  EXPECT_EQ(dfa.transition_count(), 0u);
  EXPECT_FALSE(dfa.has_epsilon_transitions());
  EXPECT_EQ(dfa.structural_hash(), 0u);
  EXPECT_EQ(dfa.debug_string(), "DFA { .. }");
}

TEST(LexerDfa, EditingRules) {
  DFA dfa(2);
  // Bytes 9, 3, 200, 3: ascending, the last target for 3 wins.
  dfa.add_transition(0, 9, 1);
  dfa.add_transition(0, 3, 1);
  dfa.add_transition(0, 200, 0);
  dfa.add_transition(0, 3, 0);
  EXPECT_EQ(pairs(dfa.transitions(0)),
            (std::vector<std::pair<uint8_t, uint32_t>>{{3, 0}, {9, 1}, {200, 0}}));
  dfa.add_transition(7, 1, 1);  // unknown state: ignored
  // Epsilon edges keep insertion order without repeats.
  dfa.add_epsilon_transition(1, 0);
  dfa.add_epsilon_transition(1, 1);
  dfa.add_epsilon_transition(1, 0);
  EXPECT_EQ(dfa.states()[1].epsilon_targets, (std::vector<uint32_t>{0, 1}));
  // Group capacity widens sets; later smaller capacity changes nothing.
  dfa.ensure_group_capacity(5);
  EXPECT_EQ(dfa.states()[0].finalizers.len(), 5u);
  const uint32_t s = dfa.add_state();
  EXPECT_EQ(s, 2u);
  EXPECT_EQ(dfa.states()[2].finalizers.len(), 5u);
  EXPECT_EQ(dfa.states()[2].possible_future_group_ids.len(), 5u);
  dfa.ensure_group_capacity(3);
  EXPECT_EQ(dfa.num_groups(), 5u);
  EXPECT_EQ(dfa.states()[0].finalizers.len(), 5u);
  // A state whose finalizers are already wide keeps a narrow future set.
  BitSet wide(6), narrow(2);
  wide.set(5);
  dfa.overwrite_state_metadata(1, wide, narrow);
  dfa.ensure_group_capacity(6);
  EXPECT_EQ(dfa.states()[1].possible_future_group_ids.len(), 2u);
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids.len(), 6u);
  // clear_finalizers_for_state returns the old set, keeps the futures.
  BitSet fut(6);
  fut.set(1);
  dfa.set_possible_future_group_ids(1, fut);
  const BitSet old = dfa.clear_finalizers_for_state(1);
  EXPECT_TRUE(old.contains(5));
  EXPECT_TRUE(dfa.states()[1].finalizers.is_zero());
  EXPECT_EQ(dfa.states()[1].finalizers.len(), 6u);
  EXPECT_EQ(dfa.states()[1].possible_future_group_ids, fut);
  EXPECT_EQ(dfa.clear_finalizers_for_state(99).len(), 0u);
  // clone_state copies everything; unknown state fails.
  const uint32_t c = dfa.clone_state(0);
  EXPECT_EQ(dfa.states()[c], dfa.states()[0]);
  EXPECT_THROW(dfa.clone_state(100), InternalInvariantViolation);
}

TEST(LexerDfa, CacheInvalidation) {
  DFA dfa(2);
  dfa.ensure_group_capacity(1);
  dfa.add_transition(0, 'a', 1);
  BitSet f(1);
  f.set(0);
  dfa.overwrite_state_metadata(1, f, BitSet(1));
  const uint64_t h = dfa.structural_hash();
  EXPECT_EQ(dfa.transition_count(), 1u);
  EXPECT_EQ(dfa.min_match_byte_len(), 1u);
  // Group byte set: only the hash is recomputed.
  dfa.set_group_u8set(0, U8Set::from_byte('a'));
  EXPECT_FALSE(dfa.structural_hash_cached());
  EXPECT_TRUE(dfa.derived_stats_cached());
  EXPECT_TRUE(dfa.min_match_byte_len_cached());
  EXPECT_NE(dfa.structural_hash(), h);
  // A transition: all three.
  dfa.add_transition(1, 'b', 1);
  EXPECT_FALSE(dfa.structural_hash_cached());
  EXPECT_FALSE(dfa.derived_stats_cached());
  EXPECT_FALSE(dfa.min_match_byte_len_cached());
  EXPECT_EQ(dfa.transition_count(), 2u);
  EXPECT_TRUE(dfa.derived_stats().has_self_loop);
  // Metadata: match length and hash, not the stats.
  (void)dfa.structural_hash();
  (void)dfa.min_match_byte_len();
  dfa.overwrite_state_metadata(0, f, BitSet(1));
  EXPECT_TRUE(dfa.derived_stats_cached());
  EXPECT_FALSE(dfa.min_match_byte_len_cached());
  EXPECT_FALSE(dfa.structural_hash_cached());
  EXPECT_EQ(dfa.min_match_byte_len(), 0u);
  // A copy keeps what its source knew.
  (void)dfa.structural_hash();
  const DFA copy = dfa;
  EXPECT_TRUE(copy.structural_hash_cached());
  EXPECT_TRUE(copy.derived_stats_cached());
  EXPECT_EQ(copy.structural_hash(), dfa.structural_hash());
}

TEST(LexerDfa, EqualityAndHash) {
  std::mt19937 rng(3);
  const DFA a = testing::random_dfa(rng, 6, 2, "ab", 0.5, 0.5);
  DFA b = a;
  b.clear_all_caches();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.structural_hash(), b.structural_hash());
  EXPECT_EQ(absl::HashOf(a), absl::HashOf(b));
  // Groups byte sets count.
  b.set_group_u8set(1, U8Set::from_byte(9));
  EXPECT_NE(a, b);
  EXPECT_NE(a.structural_hash(), b.structural_hash());
  // The bit length of a finalizer set counts.
  DFA c = a;
  BitSet f(3);
  for (uint64_t g : a.states()[0].finalizers.iter_ones()) f.set(g);
  c.overwrite_state_metadata(0, f, a.states()[0].possible_future_group_ids);
  EXPECT_NE(a, c);
  // Epsilon targets are hashed by value, pairs per word: [1, 2] vs [2, 1].
  DFA e1(3), e2(3);
  e1.add_epsilon_transition(0, 1);
  e1.add_epsilon_transition(0, 2);
  e2.add_epsilon_transition(0, 2);
  e2.add_epsilon_transition(0, 1);
  EXPECT_NE(e1.structural_hash(), e2.structural_hash());
}

TEST(LexerDfa, MinMatchLength) {
  DFA dfa(4);
  dfa.ensure_group_capacity(1);
  BitSet f(1);
  f.set(0);
  // 0 -eps-> 1 -a-> 2 (accepts); 0 -a-> 3 -a-> 2.
  dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(1, 'a', 2);
  dfa.add_transition(0, 'a', 3);
  dfa.add_transition(3, 'a', 2);
  EXPECT_FALSE(dfa.min_match_byte_len().has_value());
  dfa.overwrite_state_metadata(2, f, BitSet(1));
  EXPECT_EQ(dfa.min_match_byte_len(), 1u);
  // Acceptance through epsilon edges only: 0.
  DFA eps(3);
  eps.ensure_group_capacity(1);
  eps.add_epsilon_transition(0, 1);
  eps.add_epsilon_transition(1, 2);
  eps.overwrite_state_metadata(2, f, BitSet(1));
  EXPECT_EQ(eps.min_match_byte_len(), 0u);
  // A broken target is an invariant failure.
  DFA bad(1);
  bad.ensure_group_capacity(1);
  bad.add_transition(0, 'a', 5);
  EXPECT_THROW((void)bad.min_match_byte_len(), InternalInvariantViolation);
}

TEST(LexerDfa, ClosureAndStepAll) {
  DFA dfa(5);
  dfa.add_epsilon_transition(0, 2);
  dfa.add_epsilon_transition(2, 3);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(3, 'a', 4);
  dfa.add_epsilon_transition(4, 0);
  const uint32_t ids[] = {0};
  EXPECT_EQ(vec(dfa.epsilon_closure(ids)), (std::vector<uint32_t>{0, 2, 3}));
  const uint32_t many[] = {3, 9, 1, 1};
  EXPECT_EQ(vec(dfa.epsilon_closure(many)), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(vec(dfa.step_all(ids, 'a')), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(dfa.step_all({}, 'a').empty());
  const uint32_t two[] = {1, 77};
  EXPECT_TRUE(dfa.step_all(two, 'a').empty());
  const uint32_t lone[] = {1};
  EXPECT_TRUE(dfa.step_all(lone, 'a').empty());
  const uint32_t unknown[] = {77};
  EXPECT_THROW((void)dfa.step_all(unknown, 'a'), InternalInvariantViolation);
  DFA broken(1);
  broken.add_epsilon_transition(0, 9);
  EXPECT_THROW((void)broken.epsilon_closure(ids), InternalInvariantViolation);
}

TEST(LexerDfa, CompactSingleGroupConstructor) {
  const U8Set g = U8Set::from_byte('x');
  const uint32_t offs[] = {0, 2, 2};
  const uint8_t bytes[] = {'a', 'b'};
  const uint16_t targets[] = {1, 0};
  const uint64_t acc[] = {0b10}, fut[] = {0b01};
  auto ok = DFA::new_from_compact_single_group(2, offs, bytes, targets, acc, fut, g);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->step(0, 'a'), 1u);
  EXPECT_EQ(ok->step(0, 'b'), 0u);
  EXPECT_TRUE(ok->states()[1].finalizers.contains(0));
  EXPECT_TRUE(ok->states()[0].possible_future_group_ids.contains(0));
  EXPECT_EQ(ok->group_id_to_u8set(), std::vector<U8Set>{g});

  const uint8_t unsorted[] = {'b', 'a'};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, offs, unsorted, targets, acc, fut, g));
  const uint16_t out_of_range[] = {2, 0};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, offs, bytes, out_of_range, acc, fut, g));
  EXPECT_FALSE(DFA::new_from_compact_single_group(65536, offs, bytes, targets, acc, fut, g));
  const uint32_t bad_first[] = {1, 2, 2};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, bad_first, bytes, targets, acc, fut, g));
  const uint32_t decreasing[] = {0, 2, 1};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, decreasing, bytes, targets, acc, fut, g));
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, {}, bytes, targets, acc, fut, g));
  const uint64_t two_words[] = {0, 0};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, offs, bytes, targets, two_words, fut, g));
}

TEST(LexerDfa, SparseMetadataConstructor) {
  std::vector<U8Set> groups(3);
  groups[1] = U8Set::from_byte('q');
  const uint32_t eo[] = {0, 2, 2, 3};
  const uint32_t et[] = {2, 2, 9};
  const uint32_t fo[] = {0, 1, 3, 3, 99};
  const uint32_t fi[] = {3, 1, 1};
  const uint32_t uo[] = {0, 0, 0, 1};
  const uint32_t ui[] = {2};
  const DFA dfa = DFA::new_from_sparse_metadata(groups, eo, et, fo, fi, uo, ui);
  ASSERT_EQ(dfa.num_states(), 3u);
  EXPECT_EQ(dfa.states()[0].epsilon_targets, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(dfa.states()[2].epsilon_targets, (std::vector<uint32_t>{9}));
  EXPECT_TRUE(dfa.states()[0].finalizers.is_zero());  // 3 is not a group
  EXPECT_EQ(dfa.states()[0].finalizers.len(), 3u);
  EXPECT_TRUE(dfa.states()[1].finalizers.contains(1));
  EXPECT_EQ(dfa.states()[1].finalizers.count_ones(), 1u);
  EXPECT_TRUE(dfa.states()[2].possible_future_group_ids.contains(2));
  EXPECT_EQ(dfa.group_id_to_u8set(), groups);

  EXPECT_EQ(DFA::new_from_sparse_metadata(groups, {}, {}, {}, {}, {}, {}).num_states(), 0u);
  const uint32_t one[] = {0};
  EXPECT_EQ(DFA::new_from_sparse_metadata(groups, one, {}, {}, {}, {}, {}).num_states(), 0u);
  const uint32_t short_fo[] = {0, 1};
  EXPECT_THROW(DFA::new_from_sparse_metadata(groups, eo, et, short_fo, fi, uo, ui),
               InternalInvariantViolation);
  const uint32_t past_end[] = {0, 1, 3, 4};
  EXPECT_THROW(DFA::new_from_sparse_metadata(groups, eo, et, past_end, fi, uo, ui),
               InternalInvariantViolation);
}

// Serial and parallel construction give the same automaton.
TEST(LexerDfa, LargeMetadataConstructorsAgreeAcrossPaths) {
  const size_t n = 16384;
  std::vector<uint32_t> eo(n + 1), et, fo(n + 1), fi, uo(n + 1), ui;
  for (size_t i = 0; i < n; ++i) {
    if (i % 7 == 0) et.push_back(static_cast<uint32_t>((i * 31) % n));
    if (i % 3 == 0) fi.push_back(static_cast<uint32_t>(i % 5));
    if (i % 2 == 0) ui.push_back(static_cast<uint32_t>(i % 4));
    eo[i + 1] = static_cast<uint32_t>(et.size());
    fo[i + 1] = static_cast<uint32_t>(fi.size());
    uo[i + 1] = static_cast<uint32_t>(ui.size());
  }
  std::vector<U8Set> groups(5);
  const DFA parallel = DFA::new_from_sparse_metadata(groups, eo, et, fo, fi, uo, ui);
  DFA serial;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    serial = DFA::new_from_sparse_metadata(groups, eo, et, fo, fi, uo, ui);
  }
  EXPECT_EQ(parallel, serial);
  const DFA smaller = DFA::new_from_sparse_metadata(
      groups, std::span(eo).first(n), et, fo, fi, uo, ui);  // 16383 states
  EXPECT_EQ(smaller.num_states(), n - 1);
  for (size_t i = 0; i + 1 < n; ++i) ASSERT_EQ(smaller.states()[i], parallel.states()[i]);

  std::vector<bool> acc(n), fut(n);
  for (size_t i = 0; i < n; ++i) {
    acc[i] = i % 3 == 0;
    fut[i] = i % 5 != 0;
  }
  const DFA single = DFA::new_with_single_group_metadata(acc, fut, U8Set::from_byte('z'));
  ASSERT_EQ(single.num_states(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(single.states()[i].finalizers.contains(0), acc[i]);
    ASSERT_EQ(single.states()[i].possible_future_group_ids.contains(0), fut[i]);
    ASSERT_EQ(single.states()[i].finalizers.len(), 1u);
  }
  EXPECT_THROW(DFA::new_with_single_group_metadata({true}, {}, U8Set()), InternalInvariantViolation);
  const DFA none = DFA::new_with_single_group_metadata({}, {}, U8Set::from_byte(1));
  EXPECT_EQ(none.num_states(), 0u);
  EXPECT_EQ(none.num_groups(), 1u);
}

// Concurrent first reads fill each cache once and agree.
TEST(LexerDfa, ConcurrentCacheFill) {
  std::mt19937 rng(11);
  const DFA dfa = testing::random_dfa(rng, 200, 3, "abc", 0.6, 0.2);
  const uint64_t want = dfa.compute_structural_hash();
  const auto want_len = dfa.compute_min_match_byte_len();
  std::vector<std::thread> threads;
  std::vector<uint64_t> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      got[t] = dfa.structural_hash();
      EXPECT_EQ(dfa.min_match_byte_len(), want_len);
      (void)dfa.transition_count();
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace kestrum::lexer
