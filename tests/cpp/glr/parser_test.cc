// The parser step and its parts on hand-written tables and random stack
// sets: stack-set union, the stack-effect actions (against a per-stack
// reference), the step's dispatch and control closure, the nondeterministic
// advance's action handling and bounds, and the admission queries' policy
// cases. The grammar-level oracle is in parser_oracle_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "glr/parser_nondet.h"
#include "glr/parser_stack_shift.h"
#include "glr/parser_union.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/glr_table_record.h"
#include "parse_table/lalr_build.h"
#include "parser_test_support.h"
#include "support/lr_test_support.h"

namespace kestrum::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;

using namespace parser_test;

// ---- Per-stack reference ------------------------------------------------------

void add(StackSet& out, Stack st, const TerminalsDisallowed& acc) {
  auto [it, fresh] = out.emplace(std::move(st), acc);
  if (!fresh) it->second = merge(it->second, acc);
}

// `st` popped by n under the graph's pop rule: n or more states lose n; a
// stack one state short becomes the empty stack; shorter ones are gone.
std::optional<Stack> pop_rule(const Stack& st, std::size_t n) {
  if (st.size() >= n) return Stack(st.begin(), st.end() - static_cast<std::ptrdiff_t>(n));
  if (st.size() + 1 == n) return Stack{};
  return std::nullopt;
}

StackSet ref_stack_shifts(const StackSet& in, const std::vector<parse_table::StackShift>& shifts) {
  StackSet out;
  for (const auto& [st, acc] : in)
    for (const parse_table::StackShift& sh : shifts)
      if (auto p = pop_rule(st, sh.pop)) {
        p->insert(p->end(), sh.pushes.begin(), sh.pushes.end());
        add(out, *p, acc);
      }
  return out;
}

// Guards must come in non-decreasing depth, lie within the stack and accept;
// the pop must reach at least the deepest guard.
StackSet ref_guarded(const StackSet& in, const std::vector<parse_table::GuardedStackShift>& shifts) {
  StackSet out;
  for (const auto& [st, acc] : in) {
    for (const parse_table::GuardedStackShift& a : shifts) {
      std::uint32_t e = 0;
      bool ok = true;
      for (const parse_table::StackShiftGuard& u : a.guards) {
        if (u.pop < e || u.pop >= st.size() ||
            !std::binary_search(u.states.begin(), u.states.end(), st[st.size() - 1 - u.pop])) {
          ok = false;
          break;
        }
        e = u.pop;
      }
      if (!ok || a.pop < e) continue;
      if (auto p = pop_rule(st, a.pop)) {
        p->insert(p->end(), a.pushes.begin(), a.pushes.end());
        add(out, *p, acc);
      }
    }
  }
  return out;
}

// Random stack sets over states 0..7, every stack on the bottom state 0.
struct RandomStacks {
  std::mt19937 rng{12345};
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

  StackSet stacks(std::size_t count, std::size_t min_len, std::size_t max_len) {
    const TerminalsDisallowed accs[] = {TerminalsDisallowed(), acc_of({{1, 1}}), acc_of({{2, 3}, {4, 0}})};
    StackSet out;
    while (out.size() < count) {
      Stack st{0};
      const std::size_t len = min_len + below(static_cast<std::uint32_t>(max_len - min_len + 1));
      while (st.size() < len) st.push_back(1 + below(7));
      add(out, st, accs[below(3)]);
    }
    return out;
  }
  std::vector<std::uint32_t> states(std::size_t max_n) {
    std::vector<std::uint32_t> v(below(static_cast<std::uint32_t>(max_n + 1)));
    for (auto& s : v) s = below(8);
    return v;
  }
};

// ---- Stack-set union and pushes ------------------------------------------------------

TEST(ParserUnionTest, MergeIntoTakesTheOtherGraphWhenOneSideIsEmpty) {
  const ParseGss a = gss({{0, 1}});
  ParseGss acc;
  merge_into(acc, a);
  EXPECT_TRUE(acc.root.same_node(a.root));
  merge_into(acc, ParseGss());
  EXPECT_TRUE(acc.root.same_node(a.root));
}

TEST(ParserUnionTest, MergeIntoUnitesEqualStacksWithMergedAccumulators) {
  const TerminalsDisallowed x = acc_of({{1, 2}}), y = acc_of({{3, 4}});
  ParseGss acc = gss(StackSet{{{0, 1}, x}, {{0, 2}, x}});
  merge_into(acc, gss(StackSet{{{0, 1}, y}}));
  EXPECT_EQ(stacks_of(acc), (StackSet{{{0, 1}, merge(x, y)}, {{0, 2}, x}}));
}

TEST(ParserUnionTest, PushStatesLeavesTheLastOnTop) {
  const ParseGss g = gss({{0}, {0, 5}});
  const std::uint32_t seq[] = {3, 4};
  EXPECT_EQ(stacks_of(push_states(g, seq)), stacks_of(gss({{0, 3, 4}, {0, 5, 3, 4}})));
  EXPECT_TRUE(push_states(g, {}).root.same_node(g.root));
}

// ---- Stack effects ----------------------------------------------------------------------

TEST(ParserStackShiftTest, StackShiftsMatchThePerStackReference) {
  RandomStacks r;
  for (int round = 0; round < 300; ++round) {
    const StackSet in = r.stacks(1 + r.below(6), 1, 5);
    std::vector<parse_table::StackShift> shifts(1 + r.below(4));
    for (parse_table::StackShift& sh : shifts) {
      sh.pop = r.below(7);  // sometimes deeper than every stack
      sh.pushes = r.states(3);
    }
    EXPECT_EQ(stacks_of(apply_stack_shifts(gss(in), shifts)), ref_stack_shifts(in, shifts))
        << "round " << round << " input " << text(in);
  }
}

TEST(ParserStackShiftTest, PushSequencesFactorTheCommonTop) {
  const ParseGss g = gss({{0, 7}});
  using Seqs = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    Seqs seqs;
    std::vector<Stack> want;
  };
  const Case cases[] = {
      {{{1, 5, 9}, {2, 9}}, {{0, 7, 1, 5, 9}, {0, 7, 2, 9}}},
      {{{9}, {4, 9}}, {{0, 7, 9}, {0, 7, 4, 9}}},
      {{{}, {4, 9}}, {{0, 7}, {0, 7, 4, 9}}},
      {{{3}, {3}}, {{0, 7, 3}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const std::uint32_t>> spans(c.seqs.begin(), c.seqs.end());
    EXPECT_EQ(stacks_of(apply_push_sequences(g, spans)), stacks_of(gss(c.want)));
  }
  // [[1, 5, 9], [2, 9]]: the shared 9 is one top node over both branches.
  const std::vector<std::uint32_t> a{1, 5, 9}, b{2, 9};
  const std::span<const std::uint32_t> spans[] = {a, b};
  const ParseGss out = apply_push_sequences(g, spans);
  EXPECT_EQ(out.root.children_keys().size(), 1u);
}

TEST(ParserStackShiftTest, ReplaceShiftsReplaceTheTop) {
  const StackSet in{{{0, 1, 2}, acc_of({{1, 1}})}, {{0, 3}, TerminalsDisallowed()}};
  auto ref = [&](std::vector<std::uint32_t> targets) {
    std::vector<parse_table::StackShift> shifts;
    for (std::uint32_t t : targets) shifts.push_back(parse_table::StackShift{1, {t}});
    return ref_stack_shifts(in, shifts);
  };
  EXPECT_TRUE(is_empty(apply_replace_shifts(gss(in), {})));
  for (std::vector<std::uint32_t> targets : {std::vector<std::uint32_t>{3, 3}, {3}, {5, 3}, {3, 5}})
    EXPECT_EQ(stacks_of(apply_replace_shifts(gss(in), targets)), ref(targets));
  EXPECT_EQ(stacks_of(apply_replace_shifts(gss(in), std::vector<std::uint32_t>{3, 3})),
            stacks_of(apply_replace_shifts(gss(in), std::vector<std::uint32_t>{3})));
}

// Random guarded lists over small and large stack sets (more than 16 stacks
// or a stack over 64 states take the level-by-level route), with and without
// the cell index.
TEST(ParserStackShiftTest, GuardedStackShiftsMatchThePerStackReference) {
  RandomStacks r;
  for (int round = 0; round < 400; ++round) {
    const bool large = round % 3 == 0;
    const StackSet in = large ? r.stacks(17 + r.below(8), 4, 6) : r.stacks(1 + r.below(6), 4, 6);
    std::vector<parse_table::GuardedStackShift> shifts(1 + r.below(4));
    for (parse_table::GuardedStackShift& a : shifts) {
      a.guards.resize(r.below(3));
      for (parse_table::StackShiftGuard& u : a.guards) {
        u.pop = r.below(3);
        std::set<std::uint32_t> s;
        for (std::uint32_t i = r.below(5); i > 0; --i) s.insert(r.below(8));
        u.states.assign(s.begin(), s.end());
      }
      // Mostly in depth order; sometimes not, which contributes nothing.
      if (r.below(4) != 0)
        std::stable_sort(a.guards.begin(), a.guards.end(),
                         [](const auto& x, const auto& y) { return x.pop < y.pop; });
      a.pop = r.below(4);  // every stack holds at least 4 states
      a.pushes = r.states(2);
    }
    const StackSet want = ref_guarded(in, shifts);
    const parse_table::GuardedShiftCellIndex index = guarded_shift_cell_index(shifts);
    std::string shifts_text;
    for (const parse_table::GuardedStackShift& a : shifts) shifts_text += a.debug_string() + " ";
    EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(gss(in), shifts, nullptr)), want)
        << "round " << round << " input " << text(in) << " shifts " << shifts_text;
    EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(gss(in), shifts, &index)), want) << "round " << round;
    EXPECT_EQ(stack_may_apply_guarded_shifts(gss(in), shifts), !want.empty()) << "round " << round;
  }
}

TEST(ParserStackShiftTest, GuardedShiftsOnDeepStacksTakeTheGeneralRoute) {
  // A stack of 100 states is beyond the bounded per-path route.
  Stack deep{0};
  for (std::uint32_t i = 1; i < 100; ++i) deep.push_back(1 + i % 5);
  const StackSet in{{deep, acc_of({{1, 1}})}, {{0, 3, 4}, TerminalsDisallowed()}};
  const std::vector<parse_table::GuardedStackShift> shifts = {
      {{{0, {deep.back()}}, {1, {deep[deep.size() - 2]}}}, 2, {6}},  // deep stack only
      {{{0, {4}}}, 1, {7, 2}},                                          // short stack only
      {{}, 0, {1}},                                                     // unguarded: both
      {{{1, {3}}, {0, {4}}}, 1, {5}},                                   // out of order: none
  };
  EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(gss(in), shifts, nullptr)), ref_guarded(in, shifts));
  EXPECT_FALSE(stack_may_apply_guarded_shifts(ParseGss(), shifts));
}

// ---- Step, dispatch and control closure ---------------------------------------------------------

// Terminal ids: 0 = a, 1 = b, 2 = control c.
constexpr std::uint32_t kA = 0, kB = 1, kC = 2;

TEST(ParserStepTest, SingleTopShiftPushesOrReplaces) {
  for (bool replace : {false, true}) {
    const parse_table::GLRTable t = make_table({.num_terminals = 2,
                                   .actions = {{}, {{kA, parse_table::Action::shift(4, replace)}}, {}, {}, {}}});
    const StackSet in{{{0, 2, 1}, acc_of({{2, 0}})}, {{0, 1}, TerminalsDisallowed()}};
    const std::vector<parse_table::StackShift> effect{{replace ? 1u : 0u, {4}}};
    EXPECT_EQ(stacks_of(advance_stacks(t, gss(in), kA)), ref_stack_shifts(in, effect));
    EXPECT_TRUE(is_empty(advance_stacks(t, gss(in), kB)));
  }
}

TEST(ParserStepTest, EmptyGraphStaysEmpty) {
  const parse_table::GLRTable t = make_table({.num_terminals = 3,
                                 .actions = {{{kC, parse_table::Action::shift(0, false)}}},
                                 .controls = {kC}});
  const ParseGss empty;
  EXPECT_TRUE(control_closure(t, empty).root.same_node(empty.root));
  EXPECT_TRUE(is_empty(advance_stacks(t, empty, kA)));
}

TEST(ParserStepTest, ControlClosureAddsWhatControlsReachAndStops) {
  // 0 -c-> push 1; 1 -c-> replaced by 1 (nothing new); 1 -a-> push 2;
  // 2 -c-> replaced by 3.
  const parse_table::GLRTable t = make_table({.num_terminals = 3,
                                 .actions = {{{kC, parse_table::Action::shift(1, false)}},
                                             {{kC, parse_table::Action::shift(1, true)}, {kA, parse_table::Action::shift(2, false)}},
                                             {{kC, parse_table::Action::shift(3, true)}},
                                             {}},
                                 .controls = {kC}});
  const ParseGss start = gss({{0}});
  const ParseGss closed = close_control_stacks(t, start);
  EXPECT_EQ(stacks_of(closed), stacks_of(gss({{0}, {0, 1}})));
  // Closed before and after the step; the control-closed form agrees.
  EXPECT_EQ(stacks_of(advance_stacks(t, start, kA)), stacks_of(gss({{0, 1, 2}, {0, 1, 3}})));
  EXPECT_EQ(stacks_of(advance_control_closed_stacks(t, closed, kA)),
            stacks_of(gss({{0, 1, 2}, {0, 1, 3}})));
  // A table without controls: the closure is the input itself.
  const parse_table::GLRTable plain = make_table({.num_terminals = 2, .actions = {{}}});
  EXPECT_TRUE(control_closure(plain, start).root.same_node(start.root));
}

TEST(ParserStepTest, ControlClosureThatNeverConvergesFails) {
  // Every round pushes one more 0.
  const parse_table::GLRTable t = make_table({.num_terminals = 6,
                                 .actions = {{{5, parse_table::Action::shift(0, false)}}},
                                 .controls = {5}});
  try {
    (void)close_control_stacks(t, gss({{0}}));
    FAIL() << "closure returned";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, "linker control closure did not converge: states=1 controls={5}");
  }
}

// Several tops take the general route; each action kind on its own top.
TEST(ParserNondetTest, EachActionKindOnItsOwnTop) {
  // States: 1 Shift(8, replace) in a forwarded cell; 2 Split{shift (8,
  // replace) forwarded, reduce N0/1}; 3 Skip; 4 Accept; 5 no action;
  // 6 ReplaceShifts [9, 8]; 7 StackShifts {pop 1, [8, 9]}. Goto of 0 on N0
  // is 8.
  std::vector<std::vector<std::pair<std::uint32_t, parse_table::Action>>> rows(10);
  rows[1] = {{kA, parse_table::Action::shift(8, true)}};
  rows[2] = {{kA, parse_table::Action::split(parse_table::GotoEntry{8, true}, {parse_table::Reduction{0, 1}}, false)}};
  rows[3] = {{kA, parse_table::Action::skip()}};
  rows[4] = {{kA, parse_table::Action::accept()}};
  rows[6] = {{kA, parse_table::Action::replace_shifts(std::vector<std::uint32_t>{9, 8})}};
  rows[7] = {{kA, parse_table::Action::stack_shifts({parse_table::StackShift{1, {8, 9}}})}};
  std::vector<std::vector<std::pair<std::uint32_t, parse_table::GotoEntry>>> gotos(10);
  gotos[0] = {{0, parse_table::GotoEntry{8, false}}};
  // 8 shifts a (the reduce branch of state 2 goes on in the next wave).
  rows[8] = {{kA, parse_table::Action::shift(9, false)}};
  parse_table::GLRTable t = make_table({.num_terminals = 2, .actions = rows, .gotos = gotos});
  t.forwarded_shifts = {{1, kA}, {2, kA}};
  const TerminalsDisallowed x = acc_of({{7, 7}});
  const StackSet in{{{0, 1}, x}, {{0, 2}, x}, {{0, 3}, x}, {{0, 4}, x},
                    {{0, 5}, x}, {{0, 6}, x}, {{0, 7}, x}};
  const StackSet want{
      {{0, 8}, x},        // 1: a plain Shift replaces even in a forwarded cell
      {{0, 2, 8}, x},     // 2: a forwarded Split shift pushes
      {{0, 8, 9}, x},     // 2: reduce N0 to [0, 8], then a shifted
      {{0, 3}, x},        // 3: Skip keeps the stack
      {{0, 9}, x},        // 6
      {{0, 8, 9}, x},     // 7 (also 2)
  };
  EXPECT_EQ(stacks_of(advance_stacks(t, gss(in), kA)), want);
  EXPECT_EQ(stacks_of(advance_nondeterministically(t, gss(in), kA)), want);
}

TEST(ParserNondetTest, ReductionsThatMeetMergeTheirAccumulators) {
  // [0, 1] and [0, 2] both reduce N0 (length 1) to [0, 3]; 3 shifts a to 4.
  const parse_table::GLRTable t = make_table({.num_terminals = 1,
                                 .actions = {{},
                                             {{kA, parse_table::Action::reduce(0, 1)}},
                                             {{kA, parse_table::Action::reduce(0, 1)}},
                                             {{kA, parse_table::Action::shift(4, false)}},
                                             {}},
                                 .gotos = {{{0, parse_table::GotoEntry{3, false}}}}});
  const TerminalsDisallowed x = acc_of({{1, 5}}), y = acc_of({{2, 6}});
  EXPECT_EQ(stacks_of(advance_stacks(t, gss(StackSet{{{0, 1}, x}, {{0, 2}, y}}), kA)),
            (StackSet{{{0, 3, 4}, merge(x, y)}}));
}

// A unit cycle in the reductions (A -> B -> A) repeats a frontier: the advance
// stops there instead of looping.
TEST(ParserNondetTest, CyclingReductionsEndAtTheRepeatedFrontier) {
  // 1 reduces N0 to goto 2; 2 reduces N1 to goto 1 (from state 0); 2 also
  // shifts b. On a: 1 and 2 only reduce, so nothing survives.
  const parse_table::GLRTable t = make_table({.num_terminals = 2,
                                 .actions = {{},
                                             {{kA, parse_table::Action::reduce(0, 1)}, {kB, parse_table::Action::reduce(0, 1)}},
                                             {{kA, parse_table::Action::reduce(1, 1)},
                                              {kB, parse_table::Action::split(parse_table::GotoEntry{3, false}, {parse_table::Reduction{1, 1}}, false)}},
                                             {}},
                                 .gotos = {{{0, parse_table::GotoEntry{2, false}}, {1, parse_table::GotoEntry{1, false}}}}});
  EXPECT_TRUE(is_empty(advance_stacks(t, gss({{0, 1}}), kA)));
  EXPECT_EQ(stacks_of(advance_stacks(t, gss({{0, 1}}), kB)), stacks_of(gss({{0, 2, 3}})));
}

// Reductions that grow the stacks on every round never run dry: the step
// and the exact admission stop at their bounds with an error instead of
// hanging. First a grammar (empty rules under left recursion), then a table
// whose only action on a is an empty reduction going back to its own state.
TEST(ParserNondetTest, UnboundedReductionGrowthFailsInsteadOfHanging) {
  const auto tg = parse_table::lr_test::make_grammar("abc", {"Z=S", "S=ASb", "S=c", "A=a", "A="});
  const parse_table::GLRTable lalr = parse_table::build_lalr_table_impl(tg.g, true);
  const parse_table::GLRTable grow = make_table({.num_terminals = 1,
                                    .actions = {{}, {{kA, parse_table::Action::reduce(0, 0)}}},
                                    .gotos = {{}, {{0, parse_table::GotoEntry{1, false}}}}});
  auto expect_failure = [](auto&& op, const std::string& prefix) {
    try {
      (void)op();
      ADD_FAILURE() << "returned; expected " << prefix;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
    }
  };
  const std::string advance_msg = "nondeterministic advance did not converge: waves=";
  const std::string admit_msg = "exact admission simulation did not converge: frontiers=";
  expect_failure([&] { return advance_stacks(lalr, gss({{0}}), tg.t('c')); }, advance_msg);
  expect_failure([&] { return advance_stacks(grow, gss({{0, 1}}), kA); }, advance_msg);
  expect_failure([&] { return stack_may_advance_on(grow, gss({{0, 1}}), kA); }, admit_msg);
  expect_failure([&] { return stack_admissible_terminals(grow, gss({{0, 1}}), BitSet::all(2)); },
                 admit_msg);
}

// The same two tables are refused when they are loaded: a loaded table
// either lets every step finish or does not load.
TEST(ParserNondetTest, TablesWhoseStepsCannotFinishDoNotLoad) {
  const auto tg = parse_table::lr_test::make_grammar("abc", {"Z=S", "S=ASb", "S=c", "A=a", "A="});
  const parse_table::GLRTable lalr = parse_table::build_lalr_table_impl(tg.g, true);
  const parse_table::GLRTable grow = make_table({.num_terminals = 1,
                                    .actions = {{}, {{kA, parse_table::Action::reduce(0, 0)}}},
                                    .gotos = {{}, {{0, parse_table::GotoEntry{1, false}}}}});
  for (const parse_table::GLRTable* t : {&lalr, &grow}) {
    const auto err = parse_table::loaded_table_error(*t);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("grow the stack without end"), std::string::npos) << *err;
    EXPECT_FALSE(parse_table::GLRTable::from_record_bytes(t->to_record_bytes()).ok());
    EXPECT_FALSE(parse_table::from_compact_bytes_deferred(parse_table::to_compact_bytes(*t)).ok());
  }
  // Without the empty rule under the recursion the table loads and parses.
  const auto ok = parse_table::lr_test::make_grammar("abc", {"Z=S", "S=ASb", "S=c", "A=a"});
  const parse_table::GLRTable fine = parse_table::build_lalr_table_impl(ok.g, true);
  EXPECT_FALSE(parse_table::loaded_table_error(fine).has_value());
  ParseGss g = gss({{0}});
  for (char c : std::string("aacbb")) g = advance_stacks(fine, g, ok.t(c));
  EXPECT_TRUE(stacks_finished(fine, g));
}

// A long right-recursive parse: 100,000 shifts, then one step whose
// reduction chain unwinds the whole stack before shifting c at the bottom.
TEST(ParserNondetTest, DeepStacksAdvanceAndUnwind) {
  const auto tg = parse_table::lr_test::make_grammar("abc", {"Z=T", "T=Sc", "S=aS", "S=b"});
  const parse_table::GLRTable t = parse_table::build_lalr_table_impl(tg.g, true);
  ParseGss g = gss({{0}});
  for (int i = 0; i < 100000; ++i) g = advance_stacks_owned(t, std::move(g), tg.t('a'));
  EXPECT_EQ(g.root.depth(), 100001u);
  g = advance_stacks(t, g, tg.t('b'));
  EXPECT_FALSE(stack_may_advance_on(t, g, tg.t('a')));
  g = advance_stacks(t, g, tg.t('c'));
  EXPECT_LE(g.root.depth(), 3u);
  EXPECT_TRUE(stacks_finished(t, g));
}

// ---- Admission policy cases -----------------------------------------------------------------

// State 1 reduces N0 (length 1) on a and on end of input; the goto leads to
// 2, which shifts b only. So a is present in row 1 but not admissible.
TableSpec reduce_to_nowhere(parse_table::AdmissionPolicy policy, bool advance_rows) {
  return {.num_terminals = 2,
          .actions = {{},
                      {{kA, parse_table::Action::reduce(0, 1)}, {kB, parse_table::Action::reduce(0, 1)}},
                      {{kB, parse_table::Action::shift(3, false)}},
                      {}},
          .gotos = {{{0, parse_table::GotoEntry{2, false}}}},
          .policy = policy,
          .advance_rows = advance_rows};
}

TEST(ParserAdmissibleTest, ExactSimulationFollowsReductions) {
  for (bool adv : {true, false}) {
    const parse_table::GLRTable exact = make_table(reduce_to_nowhere(parse_table::AdmissionPolicy::ExactSimulation, adv));
    const parse_table::GLRTable rows = make_table(reduce_to_nowhere(parse_table::AdmissionPolicy::RowPresenceExact, adv));
    const ParseGss g = gss({{0, 1}});
    const BitSet all = BitSet::all(3);
    EXPECT_FALSE(stack_may_advance_on(exact, g, kA));
    EXPECT_TRUE(stack_may_advance_on(exact, g, kB));
    EXPECT_TRUE(stack_may_advance_on(rows, g, kA));  // row presence over-approximates
    EXPECT_EQ(stack_admissible_terminals(exact, g, all), BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{kB}));
    EXPECT_EQ(stack_admissible_terminals(rows, g, all),
              BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{kA, kB}));
    BitSet only_a(3);
    only_a.set(kA);
    EXPECT_FALSE(stack_may_advance_on_any(exact, g, only_a));
    EXPECT_TRUE(stack_may_advance_on_any(rows, g, only_a));
    // Empty candidates and empty graphs admit nothing.
    EXPECT_TRUE(stack_admissible_terminals(exact, g, BitSet(3)).is_empty());
    EXPECT_TRUE(stack_admissible_terminals(rows, g, BitSet(3)).is_empty());
    EXPECT_FALSE(stack_may_advance_on_any(exact, g, BitSet(3)));
    for (const parse_table::GLRTable* t : {&exact, &rows}) {
      EXPECT_TRUE(stack_admissible_terminals(*t, ParseGss(), all).is_empty());
      EXPECT_FALSE(stack_may_advance_on(*t, ParseGss(), kB));
      EXPECT_FALSE(stack_may_advance_on_any(*t, ParseGss(), all));
      EXPECT_FALSE(stacks_finished(*t, ParseGss()));
      EXPECT_FALSE(exact_admission_may_advance_on_mode(*t, ParseGss(), parse_table::kEofTerminal, true));
    }
  }
}

TEST(ParserAdmissibleTest, RowPresenceReadsAdvanceSetsOrRows) {
  // Row 1 acts on end of input only; row 2 (beyond the advance sets below)
  // on a.
  TableSpec spec{.num_terminals = 2,
                 .actions = {{{kA, parse_table::Action::shift(1, false)}},
                             {{parse_table::kEofTerminal, parse_table::Action::accept()}},
                             {{kA, parse_table::Action::shift(1, false)}}},
                 .policy = parse_table::AdmissionPolicy::RowPresenceExact,
                 .advance_rows = false};
  const parse_table::GLRTable rows_only = make_table(spec);
  const BitSet all = BitSet::all(4);  // one position past end of input
  // Without advance sets the end-of-input bit is looked up under the eof key;
  // bits above it are never set; other ids past the terminals are refused.
  EXPECT_EQ(stack_admissible_terminals(rows_only, gss({{0, 1}}), all),
            BitSet::from_sparse_u32(4, std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(stack_may_advance_on(rows_only, gss({{0, 1}}), parse_table::kEofTerminal));
  EXPECT_FALSE(stack_may_advance_on(rows_only, gss({{0, 1}}), 7));
  EXPECT_TRUE(stack_may_advance_on(rows_only, gss({{0, 2}}), kA));
  // With advance sets for states 0 and 1 only, the action row of a top at
  // or beyond them is not read.
  spec.advance_rows = true;
  parse_table::GLRTable adv = make_table(spec);
  adv.advance.resize(2);
  adv.num_states = 2;
  EXPECT_TRUE(stack_may_advance_on(adv, gss({{0, 1}}), parse_table::kEofTerminal));
  EXPECT_FALSE(stack_may_advance_on(adv, gss({{0, 1}}), 7));
  EXPECT_FALSE(stack_may_advance_on(adv, gss({{0, 2}}), kA));
  EXPECT_TRUE(stack_admissible_terminals(adv, gss({{0, 2}}), all).is_empty());
}

TEST(ParserAdmissibleTest, AcceptanceNeedsAnAcceptAtEndOfInput) {
  // 1: Split{reduces N0/1, accept} on eof; 2: Shift on eof; 3: Reduce N1/1 on
  // eof whose goto 4 accepts. 5: StackShifts that pop below every stack.
  std::vector<std::vector<std::pair<std::uint32_t, parse_table::Action>>> rows(6);
  rows[1] = {{parse_table::kEofTerminal, parse_table::Action::split(std::nullopt, {parse_table::Reduction{0, 1}}, true)},
             {kA, parse_table::Action::split(std::nullopt, {parse_table::Reduction{0, 1}}, true)}};
  rows[2] = {{parse_table::kEofTerminal, parse_table::Action::shift(0, false)}};
  rows[3] = {{parse_table::kEofTerminal, parse_table::Action::reduce(1, 1)}};
  rows[4] = {{parse_table::kEofTerminal, parse_table::Action::accept()}, {kA, parse_table::Action::accept()}};
  rows[5] = {{kA, parse_table::Action::stack_shifts({parse_table::StackShift{9, {1}}})}};
  const parse_table::GLRTable t = make_table({.num_terminals = 2,
                                 .actions = rows,
                                 .gotos = {{{1, parse_table::GotoEntry{4, false}}}}});
  struct Case {
    Stack stack;
    bool finished;
    bool eof;
    bool a;
  };
  const Case cases[] = {
      {{0, 1}, true, true, false},   // accept flag admits eof; the reduce finds nothing
      {{0, 2}, false, true, false},  // a Shift on eof consumes but does not accept
      {{0, 3}, true, true, false},   // reduction chain ends in Accept
      {{0, 4}, true, true, false},   // Accept admits end of input only
      {{0, 5}, false, false, false}, // stack effect leaves no stack
  };
  for (const Case& c : cases) {
    const ParseGss g = gss({c.stack});
    EXPECT_EQ(stacks_finished(t, g), c.finished) << c.stack.back();
    EXPECT_EQ(stack_may_advance_on(t, g, parse_table::kEofTerminal), c.eof) << c.stack.back();
    EXPECT_EQ(stack_may_advance_on(t, g, kA), c.a) << c.stack.back();
    BitSet want(3);
    if (c.a) want.set(kA);
    if (c.eof) want.set(2);
    EXPECT_EQ(stack_admissible_terminals(t, g, BitSet::all(3)), want) << c.stack.back();
  }
}

TEST(ParserAdmissibleTest, NullableStartMarkerFinishesTheInitialGraph) {
  parse_table::GLRTable t = make_table({.num_terminals = 1, .actions = {{}, {}}});
  t.rules.push_back(Rule{0, {}});
  t.nonterminal_display_names = {"start"};
  EXPECT_FALSE(stacks_finished(t, gss({{0}})));
  t.set_embedded_start_nullable(true);
  EXPECT_TRUE(stacks_finished(t, gss({{0}})));
  EXPECT_FALSE(stacks_finished(t, gss({{1}})));     // another top: simulated
  EXPECT_FALSE(stacks_finished(t, gss({{1, 0}})));  // depth 2: simulated
}

TEST(ParserAdmissibleTest, RowPresenceSelfCheckStopsOnAMismatch) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const parse_table::GLRTable rows = make_table(reduce_to_nowhere(parse_table::AdmissionPolicy::RowPresenceExact, true));
  EXPECT_DEATH(
      {
        setenv("KESTRUM_ASSERT_ROW_PRESENCE_EXACT", " Yes ", 1);
        try {
          (void)stack_admissible_terminals(rows, gss({{0, 1}}), BitSet::all(3));
        } catch (const InternalFailure&) {
          std::abort();  // the message is already on standard error
        }
      },
      "RowPresenceExact admissible-set mismatch");
  EXPECT_DEATH(
      {
        setenv("KESTRUM_ASSERT_ROW_PRESENCE_EXACT", "1", 1);
        try {
          (void)stack_may_advance_on(rows, gss({{0, 1}}), kA);
        } catch (const InternalFailure&) {
          std::abort();
        }
      },
      "RowPresenceExact mismatch for terminal 0: construction=");
}

}  // namespace
}  // namespace kestrum::glr
