// The profiled step, its trace summaries, the concrete-stack operations and
// the advance self-checks (which must stop on a wrong result, not pass it).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_concrete.h"
#include "glr/parser_profile.h"
#include "parser_test_support.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GotoEntry;
using namespace parser_test;

// Terminal 0. State 1 shifts to 2; state 3 replace-shifts to {4, 5};
// state 6 reduces A (0) popping 1, with gotos A -> 7 from 0 and 8 and
// A -> 9 (replacing) from 10; state 7 shifts to 11.
parse_table::GLRTable small_table() {
  TableSpec spec{.num_terminals = 1};
  spec.actions.resize(12);
  spec.gotos.resize(12);
  spec.actions[1] = {{0, Action::shift(2, false)}};
  spec.actions[3] = {{0, Action::replace_shifts({4, 5})}};
  spec.actions[6] = {{0, Action::reduce(0, 1)}};
  spec.gotos[0] = {{0, GotoEntry{7, false}}};
  spec.gotos[8] = {{0, GotoEntry{7, false}}};
  spec.gotos[10] = {{0, GotoEntry{9, true}}};
  spec.actions[7] = {{0, Action::shift(11, false)}};
  parse_table::GLRTable t = make_table(spec);
  t.nonterminal_display_names = {};
  return t;
}

TEST(ParserProfileTest, SingleTopShiftIsAPureShift) {
  const parse_table::GLRTable t = small_table();
  const ParseGss g = gss({{0, 1}});
  const auto [after, prof] = advance_stacks_profiled(t, g, 0);
  EXPECT_EQ(stacks_of(after), stacks_of(gss({{0, 1, 2}})));
  EXPECT_TRUE(prof.pure_shift);
  EXPECT_EQ(prof.det_ns, 0u);
  EXPECT_EQ(prof.nondet_ns, 0u);
  EXPECT_FALSE(prof.deterministic_entered);
  EXPECT_FALSE(prof.nondeterministic_entered);
  EXPECT_EQ(prof.n_nondet_waves, 0u);
  EXPECT_EQ(prof.n_det_action_lookups, 0u);
  EXPECT_EQ(prof.top_states, 1u);
  EXPECT_EQ(prof.gss_depth, 2u);
  EXPECT_EQ(prof.vstack_len, 2u);
}

TEST(ParserProfileTest, ProfiledStepReturnsWhatThePlainStepReturns) {
  const parse_table::GLRTable t = small_table();
  // A single-top ReplaceShifts goes to the general path when profiled; a
  // reduction chain; two tops; no action.
  for (const ParseGss& g : {gss({{0, 3}}), gss({{0, 6}}), gss({{0, 8, 6}, {0, 10, 6}}), gss({{0, 1}, {0, 6}}),
                            gss({{0, 2}})}) {
    const auto [after, prof] = advance_stacks_profiled_core(t, g, 0);
    EXPECT_EQ(stacks_of(after), stacks_of(advance_stacks_core(t, g, 0))) << text(stacks_of(g));
    EXPECT_GE(prof.total_ns, prof.fast_path_ns);
  }
  const auto [after, prof] = advance_stacks_profiled_core(t, gss({{0, 3}}), 0);
  EXPECT_FALSE(prof.pure_shift);
  EXPECT_EQ(stacks_of(after), stacks_of(gss({{0, 4}, {0, 5}})));
}

TEST(ParserProfileTest, ReduceSummaryListsEachSourceOnce) {
  parse_table::GLRTable t = small_table();
  // Popping 1 off these exposes 10, 8, 0 and 8 again, in no order.
  const ParseGss g = gss({{0, 10, 6}, {0, 8, 6}, {0, 6}, {0, 5, 8, 6}});
  const AdvanceTraceReduce r = trace_reduce_summary(t, g, 0, 1);
  EXPECT_EQ(r.goto_sources, (std::vector<std::uint32_t>{0, 8, 10}));
  EXPECT_EQ(r.goto_targets, (std::vector<AdvanceTraceGoto>{{0, 7, false}, {8, 7, false}, {10, 9, true}}));
  EXPECT_EQ(r.lhs_nt, 0u);
  EXPECT_EQ(r.pop_len, 1u);
  EXPECT_FALSE(r.lhs_name.has_value());
  t.nonterminal_display_names = {"sum"};
  EXPECT_EQ(trace_reduce_summary(t, g, 0, 1).lhs_name, "sum");
  EXPECT_FALSE(trace_reduce_summary(t, g, 1, 1).lhs_name.has_value());

  const AdvanceTraceStep step = trace_action_summary(t, 6, g, t.action[6].get(0));
  EXPECT_EQ(step.action_kind, "reduce");
  EXPECT_EQ(step.reduces.size(), 1u);
  EXPECT_EQ(trace_action_summary(t, 2, g, nullptr).action_kind, "none");
  const Action split = Action::split(GotoEntry{3, true}, {{0, 1}}, true);
  const AdvanceTraceStep s2 = trace_action_summary(t, 6, g, &split);
  EXPECT_EQ(s2.action_kind, "split-accept");
  EXPECT_EQ(s2.shift_target, 3u);
  EXPECT_EQ(s2.shift_replace, true);
}

TEST(ParserConcreteTest, StackEffectsAndAccumulatorMerges) {
  const std::vector<std::uint32_t> st{0, 4, 5};
  const std::uint32_t push[] = {9};
  EXPECT_EQ(apply_concrete_stack_effect(st, 3, push), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(apply_concrete_stack_effect(st, 4, push), std::nullopt);
  EXPECT_EQ(apply_concrete_stack_effect(st, 0, {}), st);

  ConcreteSeenMap seen;
  const TerminalsDisallowed x = acc_of({{1, 2}}), y = acc_of({{3, 4}});
  EXPECT_TRUE(merge_concrete_path_accumulator(seen, st, x));
  EXPECT_FALSE(merge_concrete_path_accumulator(seen, st, x));
  EXPECT_FALSE(merge_concrete_path_accumulator(seen, st, TerminalsDisallowed()));
  EXPECT_TRUE(merge_concrete_path_accumulator(seen, st, y));
  EXPECT_EQ(seen.at(st), merge(x, y));

  // (1) sorts before (1 2); equal stacks are one entry with merged sets.
  const auto norm = normalized_concrete_stacks(gss(StackSet{{{1, 2}, x}, {{1}, y}}));
  ASSERT_EQ(norm.size(), 2u);
  EXPECT_EQ(norm[0].first, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(norm[1].first, (std::vector<std::uint32_t>{1, 2}));
}

TEST(ParserConcreteTest, ReferenceReductionNeedsAStateBelowAndAGoto) {
  parse_table::GLRTable t = small_table();
  ConcreteSeenMap seen;
  ConcreteQueue queue;
  const TerminalsDisallowed x = acc_of({{1, 2}});
  const std::vector<std::uint32_t> whole{6};
  enqueue_concrete_reduction(t.goto_, whole, x, 0, 1, seen, queue);  // pops the whole path
  EXPECT_TRUE(queue.empty());
  const std::vector<std::uint32_t> no_goto{5, 6};
  enqueue_concrete_reduction(t.goto_, no_goto, x, 0, 1, seen, queue);
  EXPECT_TRUE(queue.empty());
  const std::vector<std::uint32_t> replacing{0, 10, 6};
  enqueue_concrete_reduction(t.goto_, replacing, x, 0, 1, seen, queue);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.front(), (std::vector<std::uint32_t>{0, 9}));
  // Reached again with nothing new: not queued again.
  enqueue_concrete_reduction(t.goto_, replacing, x, 0, 1, seen, queue);
  EXPECT_EQ(queue.size(), 1u);
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.what();
  }
  return "";
}

TEST(ParserSelfCheckTest, ChecksStopOnAWrongResultAndPassARightOne) {
  const parse_table::GLRTable t = small_table();
  const ParseGss one = gss({{0, 1}});
  const ParseGss two = gss(StackSet{{{0, 1}, acc_of({{1, 0}})}, {{0, 8, 6}, {}}});
  const ParseGss right_one = advance_stacks_core(t, one, 0);
  const ParseGss right_two = advance_stacks_core(t, two, 0);
  const ParseGss wrong = gss({{0, 1, 5}});

  EXPECT_EQ(failure_of([&] { assert_advance_matches_concrete_reference(t, one, 0, right_one); }), "");
  EXPECT_EQ(failure_of([&] { assert_advance_matches_concrete_reference(t, two, 0, right_two); }), "");
  EXPECT_EQ(failure_of([&] { assert_advance_distributes_over_concrete_paths(t, two, 0, right_two); }), "");

  const std::string m = failure_of([&] { assert_advance_matches_concrete_reference(t, one, 0, wrong); });
  EXPECT_EQ(m.rfind("parser fast-path advance mismatch for terminal 0: construction=", 0), 0u) << m;
  EXPECT_NE(m.find("before=[[0 1] TerminalsDisallowed(Empty)]"), std::string::npos) << m;
  EXPECT_NE(m.find("\n  left: [[0 1 5] TerminalsDisallowed(Empty)]"), std::string::npos) << m;
  EXPECT_NE(m.find("\n right: [[0 1 2] TerminalsDisallowed(Empty)]"), std::string::npos) << m;
  // An accumulator that differs is a mismatch too.
  const ParseGss other_acc = gss(StackSet{{{0, 1, 2}, acc_of({{4, 4}})}});
  EXPECT_NE(failure_of([&] { assert_advance_matches_concrete_reference(t, one, 0, other_acc); }), "");

  // Distributivity compares only graphs of two stacks or more.
  EXPECT_EQ(failure_of([&] { assert_advance_distributes_over_concrete_paths(t, one, 0, wrong); }), "");
  const std::string d = failure_of([&] { assert_advance_distributes_over_concrete_paths(t, two, 0, wrong); });
  EXPECT_EQ(d.rfind("parser advance is not distributive over GSS path union for terminal 0: construction=", 0), 0u)
      << d;
  // Both through the switch byte, reference first.
  EXPECT_EQ(failure_of([&] { run_advance_self_checks(t, two, 0, wrong, 3); }).rfind("parser fast-path", 0), 0u);
  EXPECT_EQ(failure_of([&] { run_advance_self_checks(t, two, 0, wrong, 1); }).rfind("parser advance is not", 0), 0u);
}

TEST(ParserSelfCheckTest, TooManyStacksStop) {
  const parse_table::GLRTable t = small_table();
  // 13 levels of two choices: 8192 stacks.
  ParseGss g = gss({{0}});
  for (int level = 0; level < 13; ++level) {
    ParseGss next;
    for (std::uint32_t s : {2u, 5u}) merge_into(next, push(g, s));
    g = next;
  }
  EXPECT_EQ(failure_of([&] { assert_advance_matches_concrete_reference(t, g, 0, g); }),
            "stack enumeration exceeded explicit limit");
}

}  // namespace
}  // namespace kestrum::glr
