#include "lexer/lexer_dfa_compose.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/invariant.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer {
namespace {

BitSet set_of(size_t len, std::initializer_list<uint64_t> xs) {
  BitSet b(len);
  for (uint64_t x : xs) b.set(x);
  return b;
}

std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

DFA component(size_t n, size_t groups) {
  DFA c(n);
  c.ensure_group_capacity(groups);
  for (uint32_t s = 0; s + 1 < n; ++s) c.add_transition(s, 'a', s + 1);
  if (n > 0) c.add_epsilon_transition(0, static_cast<uint32_t>(n - 1));
  return c;
}

TEST(LexerDfaCompose, AppendRebasesTargets) {
  DFA target = component(5, 1);
  const DFA comp = component(3, 1);
  const size_t ids[] = {0};
  (void)target.structural_hash();
  EXPECT_EQ(target.append_rebased_component_ref(comp, ids), 5u);
  EXPECT_FALSE(target.structural_hash_cached());
  EXPECT_EQ(target.num_states(), 8u);
  EXPECT_EQ(target.step(6, 'a'), 7u);
  EXPECT_EQ(target.states()[5].epsilon_targets, std::vector<uint32_t>{7});
  // The owning form gives the same automaton.
  DFA other = component(5, 1);
  EXPECT_EQ(other.append_rebased_component(comp, ids), 5u);
  EXPECT_EQ(other, target);
  // Empty receiver: offset 0, targets unchanged.
  DFA empty;
  empty.ensure_group_capacity(1);
  EXPECT_EQ(empty.append_rebased_component_ref(comp, ids), 0u);
  EXPECT_EQ(empty.step(0, 'a'), 1u);
  // A component without states still writes its byte sets.
  DFA none;
  none.ensure_group_capacity(1);
  none.set_group_u8set(0, U8Set::from_byte('z'));
  EXPECT_EQ(target.append_rebased_component_ref(none, ids), 8u);
  EXPECT_EQ(target.group_id_to_u8set()[0], U8Set::from_byte('z'));
}

TEST(LexerDfaCompose, GroupMaps) {
  // Two-group component into a two-group receiver.
  DFA comp(1);
  comp.ensure_group_capacity(2);
  comp.overwrite_state_metadata(0, set_of(2, {0}), set_of(2, {1}));
  comp.set_group_u8set(0, U8Set::from_byte('0'));
  comp.set_group_u8set(1, U8Set::from_byte('1'));
  DFA recv(0);
  recv.ensure_group_capacity(2);
  const size_t swap[] = {1, 0};
  recv.append_rebased_component_ref(comp, swap);
  EXPECT_EQ(recv.states()[0].finalizers, set_of(2, {1}));
  EXPECT_EQ(recv.states()[0].possible_future_group_ids, set_of(2, {0}));
  EXPECT_EQ(recv.group_id_to_u8set()[1], U8Set::from_byte('0'));
  // Identity map keeps sets as they are, whatever their domain.
  DFA odd(1);
  odd.ensure_group_capacity(2);
  odd.overwrite_state_metadata(0, set_of(7, {0}), set_of(1, {}));
  const size_t identity[] = {0, 1};
  recv.append_rebased_component_ref(odd, identity);
  EXPECT_EQ(recv.states()[1].finalizers.len(), 7u);
  // [2, 0] into G = 3: groups {0, 1} become {2, 0}.
  DFA wide(0);
  wide.ensure_group_capacity(3);
  comp.overwrite_state_metadata(0, set_of(2, {0, 1}), set_of(2, {}));
  const size_t map20[] = {2, 0};
  wide.append_rebased_component_ref(comp, map20);
  EXPECT_EQ(wide.states()[0].finalizers, set_of(3, {0, 2}));
  // Two groups onto one id: one member, the later byte set.
  const size_t same[] = {1, 1};
  wide.append_rebased_component_ref(comp, same);
  EXPECT_EQ(wide.states()[1].finalizers, set_of(3, {1}));
  EXPECT_EQ(wide.group_id_to_u8set()[1], U8Set::from_byte('1'));
}

TEST(LexerDfaCompose, AppendFailures) {
  const DFA one_group = component(2, 1);
  DFA recv(0);
  recv.ensure_group_capacity(3);
  const size_t too_many[] = {0, 1};
  EXPECT_NE(invariant_message([&] { recv.append_rebased_component_ref(one_group, too_many); })
                .find("one global group ID is required per component group"),
            std::string::npos);
  const size_t g4[] = {4};
  EXPECT_EQ(invariant_message([&] { recv.append_rebased_component_ref(one_group, g4); }),
            "global lexer group ID is out of range");
  // Targets past u32 after the shift.
  DFA big(1);
  big.ensure_group_capacity(1);
  big.add_transition(0, 'a', kDeadState);
  DFA recv2(3);
  recv2.ensure_group_capacity(1);
  const size_t g0[] = {0};
  EXPECT_EQ(invariant_message([&] { recv2.append_rebased_component_ref(big, g0); }),
            "lexer DFA transition target overflow");
  DFA eps(1);
  eps.ensure_group_capacity(1);
  eps.add_epsilon_transition(0, kDeadState);
  EXPECT_EQ(invariant_message([&] { recv2.append_rebased_component(eps, g0); }),
            "lexer DFA epsilon target overflow");
  // With offset 0 the maximum target stays.
  DFA recv3(0);
  recv3.ensure_group_capacity(1);
  recv3.append_rebased_component_ref(big, g0);
  EXPECT_EQ(recv3.step(0, 'a'), kDeadState);
}

TEST(LexerDfaCompose, SingleGroupBatch) {
  DFA a = component(3, 1), b = component(5, 1);
  a.overwrite_state_metadata(2, set_of(1, {0}), BitSet(0));
  DFA recv(10);
  recv.ensure_group_capacity(4);
  const std::pair<const DFA*, size_t> entries[] = {{&a, 2}, {&b, 3}};
  auto bases = recv.append_rebased_single_group_component_refs_batch(entries);
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(*bases, (std::vector<uint32_t>{10, 13}));
  EXPECT_EQ(recv.num_states(), 18u);
  EXPECT_EQ(recv.states()[12].finalizers, set_of(4, {2}));
  EXPECT_EQ(recv.states()[12].possible_future_group_ids, set_of(4, {}));
  EXPECT_EQ(recv.step(14, 'a'), 15u);
  // Refusals append nothing.
  const DFA two = component(2, 2);
  const std::pair<const DFA*, size_t> bad_groups[] = {{&a, 0}, {&two, 1}};
  EXPECT_FALSE(recv.append_rebased_single_group_component_refs_batch(bad_groups));
  const std::pair<const DFA*, size_t> bad_id[] = {{&a, 4}};
  EXPECT_FALSE(recv.append_rebased_single_group_component_refs_batch(bad_id));
  EXPECT_EQ(recv.num_states(), 18u);
  // Empty batch: nothing touched, caches included.
  (void)recv.structural_hash();
  EXPECT_TRUE(recv.append_rebased_single_group_component_refs_batch({})->empty());
  EXPECT_TRUE(recv.structural_hash_cached());
}

// Serial (switch set) and parallel rebasing give equal automata.
TEST(LexerDfaCompose, LargeComponentPathsAgree) {
  std::mt19937 rng(1);
  const DFA comp = testing::random_dfa(rng, 4096, 3, "abc", 0.5, 0.3);
  const size_t map[] = {2, 0, 1};
  DFA parallel(7);
  parallel.ensure_group_capacity(3);
  DFA serial = parallel;
  DFA owned = parallel;
  parallel.append_rebased_component_ref(comp, map);
  ::setenv("KESTRUM_SERIAL_APPEND_REBASE", "", 1);
  serial.append_rebased_component_ref(comp, map);
  ::unsetenv("KESTRUM_SERIAL_APPEND_REBASE");
  owned.append_rebased_component(comp, map);
  EXPECT_EQ(parallel, serial);
  EXPECT_EQ(parallel, owned);
}

TEST(LexerDfaCompose, GroupProjection) {
  DFA dfa(2);
  dfa.ensure_group_capacity(5);
  dfa.overwrite_state_metadata(0, set_of(5, {1, 4}), set_of(5, {3}));
  dfa.add_transition(0, 'x', 1);
  dfa.add_epsilon_transition(1, 0);
  dfa.set_group_u8set(1, U8Set::from_byte('1'));
  const DFA p = dfa.project_groups(4);
  EXPECT_EQ(p.num_groups(), 4u);
  EXPECT_EQ(p.states()[0].finalizers, set_of(4, {1}));
  EXPECT_EQ(p.states()[0].possible_future_group_ids, set_of(4, {3}));
  EXPECT_EQ(p.step(0, 'x'), 1u);
  EXPECT_EQ(p.states()[1].epsilon_targets, std::vector<uint32_t>{0});
  DFA q = dfa;
  q.project_groups_in_place(4);
  EXPECT_EQ(q, p);
  EXPECT_EQ(invariant_message([&] { q.project_groups_in_place(5); }),
            "assertion failed: num_groups <= self.num_groups()");
  DFA narrow = dfa;
  narrow.overwrite_state_metadata(1, BitSet(3), BitSet(3));
  EXPECT_EQ(invariant_message([&] { narrow.project_groups_in_place(4); }),
            "BitSet::truncate cannot grow the domain");
  EXPECT_EQ(project_bitset(set_of(130, {3, 64, 129}), 65), set_of(65, {3, 64}));
  EXPECT_EQ(resized_bitset(set_of(3, {2}), 70), set_of(70, {2}));
}

TEST(LexerDfaCompose, ExclusionsAndIntersections) {
  DFA dfa(3);
  dfa.ensure_group_capacity(4);
  dfa.overwrite_state_metadata(0, set_of(4, {0}), BitSet(4));        // A only
  dfa.overwrite_state_metadata(1, set_of(4, {0, 1}), BitSet(4));     // A and B
  dfa.overwrite_state_metadata(2, set_of(4, {0, 1, 2}), BitSet(4));  // A, B, C
  (void)dfa.structural_hash();
  // Nothing to remove: false, caches kept.
  EXPECT_FALSE(dfa.apply_group_exclusions({{3, {0}}}));
  EXPECT_TRUE(dfa.structural_hash_cached());
  DFA ex = dfa;
  // A excluded by B, B excluded by C: no cascade within a state.
  EXPECT_TRUE(ex.apply_group_exclusions({{0, {1}}, {1, {2}}}));
  EXPECT_EQ(ex.states()[0].finalizers, set_of(4, {0}));
  EXPECT_EQ(ex.states()[1].finalizers, set_of(4, {1}));
  EXPECT_EQ(ex.states()[2].finalizers, set_of(4, {2}));
  EXPECT_FALSE(ex.structural_hash_cached());
  DFA in = dfa;
  EXPECT_TRUE(in.apply_group_intersections({{0, {1}}, {3, {}}}));
  EXPECT_TRUE(in.states()[0].finalizers.is_zero());
  EXPECT_EQ(in.states()[1].finalizers, set_of(4, {0, 1}));
  EXPECT_FALSE(in.apply_group_intersections({{0, {}}}));
}

}  // namespace
}  // namespace kestrum::lexer
