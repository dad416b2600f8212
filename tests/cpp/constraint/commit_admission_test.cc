// End-state admission and its caches, match selection, and the general
// path's bookkeeping (match advance caches, queueing, merging, finalising).
#include "constraint/commit_admission.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/commit_advance.h"
#include "constraint/commit_matches.h"
#include "constraint/commit_scan.h"
#include "constraint_fixture.h"
#include "glr/leveled_gss.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using glr::TerminalsDisallowed;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t state_after(const Constraint& c, const std::string& s) {
  const auto r = execute_tokenizer_from_state_small(c, bytes_of(s), 0);
  EXPECT_EQ(r.end_states.size(), 1u) << s;
  return r.end_states.empty() ? 0 : r.end_states[0];
}

std::uint32_t terminal_named(const Constraint& c, const std::string& name) {
  for (std::uint32_t t = 0; t < c.terminal_display_names.size(); ++t)
    if (c.terminal_display_names[t] == name) return t;
  ADD_FAILURE() << "no terminal " << name;
  return 0;
}

// start: A BB CC; ignore /x+y/.
const char* kGrammar = R"(
start: A BB CC
A: "a"
BB: "bb"
CC: "cc"
%ignore /x+y/
)";

TEST(CommitAdmission, EndStatesLiveWhenTheirTokenCanLeadSomewhere) {
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const glr::ParseGss g0 = c.initial_state_map()[0].second;
  const std::uint32_t in_ignore = state_after(c, "x");
  const std::uint32_t in_bb = state_after(c, "b");
  // The start state is a boundary: kept even over stacks that are gone.
  EXPECT_TRUE(end_state_may_advance(c, glr::ParseGss(), 0));
  // Only the ignore terminal ahead: kept whatever the parser admits.
  EXPECT_TRUE(end_state_may_advance(c, g0, in_ignore));
  // BB ahead, but the parser wants "a" first.
  EXPECT_FALSE(end_state_may_advance(c, g0, in_bb));
  const glr::ParseGss after_a = advance_parser_stacks(c, g0, terminal_named(c, "A"));
  EXPECT_TRUE(end_state_may_advance(c, after_a, in_bb));

  // The batch needs two non-boundary end states.
  const std::uint32_t one[] = {in_bb, 0};
  EXPECT_FALSE(batched_end_state_admitted_terminals(c, g0, one).has_value());
  const std::uint32_t two[] = {in_bb, in_ignore};
  auto batch = batched_end_state_admitted_terminals(c, after_a, two);
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(end_state_may_advance_with_batch(c, after_a, in_bb, batch));
  EXPECT_TRUE(end_state_may_advance_with_batch(c, g0, in_ignore, batch));
  auto batch0 = batched_end_state_admitted_terminals(c, g0, two);
  EXPECT_FALSE(end_state_may_advance_with_batch(c, g0, in_bb, batch0));
}

TEST(CommitAdmission, CachesAskOnlyWhatIsNotDecidedAndEvictTheOldest) {
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const glr::ParseGss g0 = c.initial_state_map()[0].second;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(0);
  const std::uint32_t in_bb = state_after(c, "b");
  const std::uint32_t in_cc = state_after(c, "c");
  const std::uint32_t in_ignore = state_after(c, "x");
  const std::uint32_t ends[] = {in_bb, in_ignore};
  auto [hit, i] = cached_batched_end_state_admission(c, g0, ends, buffers);
  ASSERT_TRUE(hit);
  const BitSet decided = buffers.admission_cache[i].decided;
  EXPECT_FALSE(end_state_may_advance_from_cache_entry(c, in_bb, buffers.admission_cache[i]));
  EXPECT_TRUE(end_state_may_advance_from_cache_entry(c, in_ignore, buffers.admission_cache[i]));
  // A second batch over the same stacks only adds the new terminal.
  const std::uint32_t more[] = {in_cc, in_bb};
  auto [hit2, j] = cached_batched_end_state_admission(c, g0, more, buffers);
  ASSERT_TRUE(hit2);
  EXPECT_EQ(i, j);
  EXPECT_EQ(buffers.admission_cache.size(), 1u);
  EXPECT_GT(buffers.admission_cache[j].decided.count_ones(), decided.count_ones());
  // Single-state answers: decided part first, memo otherwise.
  EXPECT_FALSE(cached_single_end_state_may_advance(c, g0, in_cc, buffers));
  EXPECT_TRUE(cached_single_end_state_may_advance(c, g0, 0, buffers));

  // A ninth stack set evicts the oldest entry.
  std::vector<glr::ParseGss> sets;
  for (std::uint32_t k = 0; k < 9; ++k)
    sets.push_back(glr::from_single_stack<TerminalsDisallowed>({0, k + 1}, TerminalsDisallowed()));
  CommitBuffers fresh = CommitBuffers::with_flat_frontier_preallocation(0);
  for (const auto& g : sets) admission_cache_entry_index(fresh.admission_cache, g, 4);
  ASSERT_EQ(fresh.admission_cache.size(), 8u);
  EXPECT_TRUE(fresh.admission_cache[0].stacks.root.same_node(sets[1].root));
  EXPECT_EQ(admission_cache_entry_index(fresh.admission_cache, sets[8], 4), 7u);
}

TEST(CommitMatches, SelectionKeepsIgnoredAndActionableMatchesOnce) {
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const glr::ParseGss g0 = c.initial_state_map()[0].second;
  const std::uint32_t a = terminal_named(c, "A"), bb = terminal_named(c, "BB");
  const std::uint32_t ig = *c.ignore_terminal;
  const std::vector<tokenizer::TokenizerMatch> ms = {
      {bb, 2, 1}, {a, 1, 1}, {ig, 3, 1}, {a, 1, 2}, {a, 2, 1}};
  // Without a summary every match counts; repeats of (width, terminal) go.
  NormalizedMatches all = collect_unique_actionable_matches(c, std::nullopt, ig, ms, nullptr);
  EXPECT_EQ(all, (NormalizedMatches{{2, bb, false}, {1, a, false}, {3, ig, true}, {2, a, false}}));
  // With the start stacks only "a" acts; the ignore terminal always passes.
  const std::optional<ActionableTerminals> at = ActionableTerminals::from_gss(c, g0);
  ASSERT_TRUE(std::holds_alternative<ActionableTerminals::SingleTop>(at->variant()));
  NormalizedMatches some = collect_unique_actionable_matches(c, at, ig, ms, nullptr);
  EXPECT_EQ(some, (NormalizedMatches{{1, a, false}, {3, ig, true}, {2, a, false}}));
  auto reusable = collect_unique_actionable_reusable_matches(c, at, ig, ms);
  EXPECT_EQ(reusable.size(), 4u);  // no repeat removal here
  // Past 16 matches repeats go through the hash set.
  std::vector<tokenizer::TokenizerMatch> many;
  for (int r = 0; r < 2; ++r)
    for (std::size_t w = 1; w <= 10; ++w) many.push_back({a, w, 0});
  absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>> dedup;
  dedup.insert({99, 99});
  EXPECT_EQ(collect_unique_actionable_matches(c, std::nullopt, ig, many, &dedup).size(), 10u);
  EXPECT_EQ(dedup.size(), 10u);
  // Stacks with several tops give a top list; none give no restriction.
  EXPECT_TRUE(std::holds_alternative<ActionableTerminals::NoRestriction>(
      ActionableTerminals::from_gss(c, glr::ParseGss()).variant()));
}

TEST(CommitAdvance, MergingFinalisingAndQueueing) {
  const glr::ParseGss x = glr::from_single_stack<TerminalsDisallowed>({0, 1}, TerminalsDisallowed());
  const glr::ParseGss y = glr::from_single_stack<TerminalsDisallowed>({0, 2}, TerminalsDisallowed());
  PendingMap m;
  merge_parser_state(m, 5, x);
  merge_parser_state(m, 5, glr::ParseGss());  // an empty side changes nothing
  EXPECT_TRUE(m.at(5).root.same_node(x.root));
  merge_parser_state(m, 6, glr::ParseGss());
  merge_parser_state(m, 6, y);  // replaces the empty entry
  EXPECT_TRUE(m.at(6).root.same_node(y.root));
  merge_parser_state(m, 5, y);
  EXPECT_EQ(glr::to_stacks(m.at(5), 8)->size(), 2u);
  merge_parser_state(m, 7, glr::ParseGss());
  ParserStateMap out = finalize_pending_state(m);
  EXPECT_TRUE(m.empty());
  ASSERT_EQ(out.size(), 2u);  // the empty entry is dropped
  EXPECT_EQ(out[0].first, 5u);
  EXPECT_EQ(out[1].first, 6u);
  PendingMap only_empty;
  merge_parser_state(only_empty, 3, glr::ParseGss());
  EXPECT_TRUE(finalize_pending_state(only_empty).empty());

  auto fx = build_fixture(kGrammar, {});
  std::vector<PendingMap> queue(3);
  PendingMap output;
  ASSERT_TRUE(queue_parser_reset_state(*fx.constraint, queue, output, 2, 3, x));
  ASSERT_TRUE(queue_parser_ignored_reset_state(*fx.constraint, queue, output, 3, 3, y));
  EXPECT_EQ(queue[2].count(0), 1u);
  EXPECT_EQ(output.count(0), 1u);
}

TEST(CommitAdvance, MatchAdvanceReusesEarlierAdvances) {
  auto fx = build_fixture(kGrammar, {});
  const Constraint& c = *fx.constraint;
  const glr::ParseGss g0 = c.initial_state_map()[0].second;
  const std::uint32_t a = terminal_named(c, "A"), bb = terminal_named(c, "BB");
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(0);
  const auto scan = execute_tokenizer_from_state_small(c, bytes_of("a"), 0);
  auto first = advance_terminal_match(c, g0, a, scan, buffers);
  ASSERT_TRUE(first.has_value());
  buffers.stacks_by_state.clear();  // a second source entry with the same stacks
  auto second = advance_terminal_match(c, g0, a, scan, buffers);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(buffers.stack_pair_cache.size(), 1u);
  EXPECT_TRUE(first->root.same_node(second->root) || *first == *second);
  // A match the stacks cannot take adds nothing.
  EXPECT_FALSE(advance_terminal_match(c, g0, bb, scan, buffers).has_value());
  EXPECT_FALSE(advance_parser_stacks_if_possible(c, g0, bb).has_value());
  EXPECT_TRUE(advance_parser_stacks_table_exact(c, g0, a).has_value());
}

}  // namespace
}  // namespace kestrum::constraint
