// Stack-effect frames and the effects of reduce cells. The worked cases
// pin the frame operations; the differential test replaces every reduce
// cell of real tables by its inlined action and checks, on every stack a
// parse of random words builds, that the action gives exactly the stacks
// the reduce chain and its final shift give.
#include "table_optimize/stack_effect.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

using O = StackInlineOutcome;

std::vector<StateList> identity_seeds(std::uint32_t n) {
  std::vector<StateList> seeds;
  for (std::uint32_t s = 0; s < n; ++s) seeds.push_back({s});
  return seeds;
}

UnitInlineBudget budget() {
  ScopedEnv visits("KESTRUM_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", std::nullopt);
  ScopedEnv ms("KESTRUM_UNIT_REDUCTION_INLINE_MAX_MS", std::nullopt);
  return UnitInlineBudget::from_env();
}

TEST(StackEffectFrameTest, ComposingGuardedShifts) {
  const StackEffectFrame f{2, {7, 9}, {}};
  ComposeResult r = compose_guarded_shift_with_frame(f, GuardedStackShift{{{0, {9}}}, 1, {4}});
  ASSERT_EQ(r.outcome, ComposeOutcome::Composed);
  EXPECT_EQ(r.frame, (StackEffectFrame{2, {7, 4}, {}}));
  EXPECT_EQ(compose_guarded_shift_with_frame(f, GuardedStackShift{{{3, {5, 6}}}, 1, {4}}).outcome,
            ComposeOutcome::Unsupported);
  r = compose_guarded_shift_with_frame(StackEffectFrame{}, GuardedStackShift{{{1, {5}}}, 2, {8}});
  ASSERT_EQ(r.outcome, ComposeOutcome::Composed);
  EXPECT_EQ(r.frame, (StackEffectFrame{2, {8}, {{1, {5}}}}));
  // A failing guard wins over a later guard deeper than the pop.
  EXPECT_EQ(compose_guarded_shift_with_frame(f, GuardedStackShift{{{0, {}}, {5, {1}}}, 1, {4}}).outcome,
            ComposeOutcome::NotApplicable);
  EXPECT_EQ(compose_guarded_shift_with_frame(f, GuardedStackShift{{{0, {8}}, {5, {1}}}, 1, {4}}).outcome,
            ComposeOutcome::NotApplicable);

  StackEffectFrame g{1, {}, {{1, {3, 5, 7}}}};
  EXPECT_TRUE(add_guard_to_frame(g, 1, std::vector<std::uint32_t>{9, 5}));
  EXPECT_EQ(g.guards, (std::vector<StackShiftGuard>{{1, {5}}}));
  EXPECT_FALSE(add_guard_to_frame(g, 1, std::vector<std::uint32_t>{9}));
  StackEffectFrame h{3, {}, {{2, {1}}}};
  EXPECT_TRUE(add_guard_to_frame(h, 0, std::vector<std::uint32_t>{4, 4}));
  EXPECT_EQ(h.guards, (std::vector<StackShiftGuard>{{0, {4}}, {2, {1}}}));
  EXPECT_FALSE(add_guard_to_frame(h, 1, std::vector<std::uint32_t>{}));
}

TEST(StackEffectFrameTest, ReducingKnownAndEntryStates) {
  // Gotos on nonterminal 0: 4 -> (10, false); 2, 5 -> (11, false); 12 on a
  // replace from state 1.
  std::vector<Gotos> gotos(13);
  gotos[4] = {{0, GotoEntry{10, false}}};
  gotos[2] = {{0, GotoEntry{11, false}}};
  gotos[5] = {{0, GotoEntry{11, false}}};
  gotos[1] = {{0, GotoEntry{12, true}}};
  std::vector<Row> rows(13);
  GLRTable t = table_of(1, rows, gotos);
  StatesAtDepthMemo memo;
  UnitInlineBudget b = budget();
  StatePredecessors preds(13);
  ReduceResult r = apply_reduce_to_frame({0, {4, 6, 8}, {}}, t.goto_, 0, 2, 6, preds, memo, b);
  ASSERT_EQ(r.outcome, ReduceOutcome::Frames);
  EXPECT_EQ(r.frames, (std::vector<StackEffectFrame>{{0, {4, 10}, {}}}));
  EXPECT_FALSE(r.origin_dependent);
  // Depth 3 below origin 6 holds 2, 5 or 9 (9 has no goto): one guarded frame.
  preds[6] = {7};
  preds[7] = {8};
  preds[8] = {2, 5, 9};
  r = apply_reduce_to_frame({1, {6}, {}}, t.goto_, 0, 3, 6, preds, memo, b);
  ASSERT_EQ(r.outcome, ReduceOutcome::Frames);
  EXPECT_EQ(r.frames, (std::vector<StackEffectFrame>{{3, {11}, {{3, {2, 5}}}}}));
  EXPECT_TRUE(r.origin_dependent);
  // Without the state that has no goto, no guard is needed.
  preds[8] = {2, 5};
  memo.clear();
  r = apply_reduce_to_frame({1, {6}, {}}, t.goto_, 0, 3, 6, preds, memo, b);
  EXPECT_EQ(r.frames, (std::vector<StackEffectFrame>{{3, {11}, {}}}));
  // A replacing goto onto the exposed entry state grows the pop.
  preds[3] = {0};
  preds[0] = {1};
  r = apply_reduce_to_frame({2, {}, {}}, t.goto_, 0, 0, 3, preds, memo, b);
  EXPECT_EQ(r.frames, (std::vector<StackEffectFrame>{{3, {12}, {}}}));
  // No goto anywhere: dead; nothing at the depth: undetermined.
  preds[8] = {9};
  memo.clear();
  EXPECT_EQ(apply_reduce_to_frame({1, {6}, {}}, t.goto_, 0, 3, 6, preds, memo, b).outcome, ReduceOutcome::Dead);
  EXPECT_EQ(apply_reduce_to_frame({0, {}, {}}, t.goto_, 0, 5, 6, preds, memo, b).outcome, ReduceOutcome::Undetermined);
}

TEST(StackEffectFrameTest, NormalFormsAndActions) {
  std::vector<StackShift> s{{1, {4}}, {0, {5, 6}}, {0, {5}}, {1, {4}}};
  normalize_stack_shifts(s);
  EXPECT_EQ(s, (std::vector<StackShift>{{0, {5}}, {0, {5, 6}}, {1, {4}}}));
  EXPECT_EQ(stack_shift_action({{1, {4}}, {1, {4}}}), Action::shift(4, true));
  EXPECT_EQ(stack_shift_action({{0, {7}}}), Action::shift(7, false));
  EXPECT_EQ(stack_shift_action({{0, {5, 6}}}), Action::stack_shifts({{0, {5, 6}}}));
  EXPECT_EQ(stack_shift_action({{2, {7}}}), Action::stack_shifts({{2, {7}}}));
  EXPECT_FALSE(stack_shift_action({}));
  std::vector<GuardedStackShift> g{{{{1, {3, 2, 3}}, {0, {1}}, {0, {4}}}, 1, {5}}, {{{0, {1}}}, 2, {}}};
  normalize_guarded_effects(g);
  EXPECT_EQ(g, (std::vector<GuardedStackShift>{{{{0, {1}}, {0, {4}}, {1, {2, 3}}}, 1, {5}}}));
  const std::vector<StackShift> m{{0, {7}}, {0, {4}}, {1, {4}}};
  const std::uint32_t map[] = {0, 1, 2, 3, 4, 5, 6, 4};
  const auto view = normalized_remapped_stack_shifts(m, map);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]->pop, 0u);
  EXPECT_EQ(view[1], &m[2]);
}

TEST(StackEffectTest, WorkedExample) {
  // 5 reduces A (nonterminal 0) by one state on x (terminal 0); 2 or 3 lie
  // below it; 2 -> 7 and 3 -> 8 on A; 7 and 8 shift x to 9.
  std::vector<Row> rows(10);
  std::vector<Gotos> gotos(10);
  rows[0] = {{1, Action::shift(2, false)}, {2, Action::shift(3, false)}};
  rows[2] = {{1, Action::shift(5, false)}};
  rows[3] = {{1, Action::shift(5, false)}};
  rows[5] = {{0, Action::reduce(0, 1)}};
  rows[7] = {{0, Action::shift(9, false)}};
  rows[8] = {{0, Action::shift(9, false)}};
  gotos[2] = {{0, GotoEntry{7, false}}};
  gotos[3] = {{0, GotoEntry{8, false}}};
  GLRTable t = table_of(3, rows, gotos);
  const StatePredecessors preds = build_runtime_state_predecessors(t, 10, identity_seeds(10));
  StatesAtDepthMemo memo;
  StackEffectDependencies deps;
  UnitInlineBudget b = budget();
  StackInlineAttempt a = try_inline_action_to_stack_shifts_detailed(t, preds, 5, 0, *t.action[5].get(0), memo, deps, b);
  ASSERT_EQ(a.outcome, O::Inlined);
  EXPECT_EQ(*a.action, Action::guarded_stack_shifts({{{{1, {2}}}, 1, {7, 9}}, {{{1, {3}}}, 1, {8, 9}}}));
  EXPECT_EQ(deps, (StackEffectDependencies{{{5, 0}, {7, 0}}, {{5, 0}, {8, 0}}}));
  {
    ScopedEnv limit("KESTRUM_MAX_GUARDED_STACK_EFFECTS", "1");
    EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(t, preds, 5, 0, *t.action[5].get(0), memo, deps, b).outcome,
              O::Rejected);
  }
  {
    ScopedEnv limit("KESTRUM_MAX_GUARDED_STACK_EFFECTS", " 1");
    EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(t, preds, 5, 0, *t.action[5].get(0), memo, deps, b).outcome,
              O::Inlined);
  }
  GLRTable core = t;
  core.construction = GlrTableConstruction::ExperimentalCoreMerged;
  EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(core, preds, 5, 0, *t.action[5].get(0), memo, deps, b).outcome,
            O::Rejected);
  // Both gotos to 7: one unguarded effect.
  GLRTable same = t;
  same.goto_[3] = GotoRow::from_pairs({{0, GotoEntry{7, false}}});
  a = try_inline_action_to_stack_shifts_detailed(same, preds, 5, 0, *t.action[5].get(0), memo, deps, b);
  ASSERT_EQ(a.outcome, O::Inlined);
  EXPECT_EQ(*a.action, Action::stack_shifts({{1, {7, 9}}}));
  // The final shift replaces the goto target: every effect pushes one state.
  GLRTable unit = t;
  unit.action[7] = ActionRow::from_pairs({{0, Action::shift(9, true)}});
  unit.action[8] = ActionRow::from_pairs({{0, Action::shift(9, true)}});
  EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(unit, preds, 5, 0, *t.action[5].get(0), memo, deps, b).outcome,
            O::OriginDependentUnitReduce);
  // ... unless the cell is forwarded, which pushes.
  unit.forwarded_shifts = {{7, 0}, {8, 0}};
  EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(unit, preds, 5, 0, *t.action[5].get(0), memo, deps, b).outcome,
            O::Inlined);
}

TEST(StackEffectTest, OutcomesOfOddCells) {
  std::vector<Row> rows(6);
  std::vector<Gotos> gotos(6);
  rows[0] = {{1, Action::shift(1, false)}};
  rows[1] = {{0, Action::reduce(0, 1)}, {2, Action::split(std::nullopt, {{0, 1}}, true)}};
  rows[2] = {{0, Action::accept()}};
  gotos[0] = {{0, GotoEntry{2, false}}};
  GLRTable t = table_of(3, rows, gotos);
  const StatePredecessors preds = build_runtime_state_predecessors(t, 6, identity_seeds(6));
  StatesAtDepthMemo memo;
  StackEffectDependencies deps;
  UnitInlineBudget b = budget();
  auto attempt = [&](const GLRTable& table, std::uint32_t s, std::uint32_t term) {
    return try_inline_action_to_stack_shifts_detailed(table, preds, s, term, *table.action[s].get(term), memo, deps, b)
        .outcome;
  };
  EXPECT_EQ(attempt(t, 1, 0), O::Unresolved);     // the chain reaches Accept
  EXPECT_EQ(attempt(t, 1, 2), O::NotCandidate);   // a split that accepts
  EXPECT_EQ(attempt(t, 0, 1), O::NotCandidate);   // a shift
  GLRTable dead = t;
  dead.action[2] = ActionRow{};
  EXPECT_EQ(attempt(dead, 1, 0), O::NoEffects);
  // A unit cycle: 3 reduces to itself with the same frame.
  GLRTable cycle = table_of(1, {{{0, Action::shift(1, true)}}, {{0, Action::reduce(0, 1)}}},
                            {{{0, GotoEntry{1, false}}}, {}});
  const StatePredecessors cp = build_runtime_state_predecessors(cycle, 2, identity_seeds(2));
  StatesAtDepthMemo cm;
  EXPECT_EQ(try_inline_action_to_stack_shifts_detailed(cycle, cp, 1, 0, *cycle.action[1].get(0), cm, deps, b).outcome,
            O::Unresolved);
  // ReplaceShifts on the initial frame.
  StackEffectVisited visited;
  auto r = stack_effects_for_action(t, preds, 0, 0, 0, Action::replace_shifts({4, 6}), {}, memo, visited, deps, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effects, (std::vector<GuardedStackShift>{{{}, 1, {4}}, {{}, 1, {6}}}));
  // An exhausted budget answers nothing.
  b.record(UnitInlineAbort::Cells);
  EXPECT_FALSE(stack_effects_for_action(t, preds, 0, 0, 0, Action::skip(), {}, memo, visited, deps, b));
}

TEST(StackEffectTest, PredecessorCanonicalization) {
  // 3's gotos are contained in 4's: the alternative through 3 becomes the
  // one through 4; the top position never changes.
  std::vector<Gotos> gotos(6);
  gotos[3] = {{0, GotoEntry{5, false}}};
  gotos[4] = {{0, GotoEntry{5, false}}, {1, GotoEntry{2, false}}};
  GLRTable t = table_of(1, std::vector<Row>(6), gotos);
  std::vector<StackShift> s{{1, {4, 5}}, {1, {3, 5}}, {1, {5, 3}}, {1, {5, 4}}};
  canonicalize_stack_shift_predecessors_by_goto_superset(t, s);
  EXPECT_EQ(s, (std::vector<StackShift>{{1, {4, 5}}, {1, {4, 5}}, {1, {5, 3}}, {1, {5, 4}}}));
  t.action[0] = ActionRow::from_pairs({{0, Action::stack_shifts({{1, {4, 5}}, {1, {3, 5}}})}});
  t.advance = action_presence_rows(t.action, 1);
  canonicalize_stack_shift_predecessors_except(t, BitSet(1));
  EXPECT_EQ(*t.action[0].get(0), Action::stack_shifts({{1, {4, 5}}}));
  ScopedEnv off("KESTRUM_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", "1");
  t.action[0] = ActionRow::from_pairs({{0, Action::stack_shifts({{1, {4, 5}}, {1, {3, 5}}})}});
  canonicalize_stack_shift_predecessors_except(t, BitSet(1));
  EXPECT_EQ(t.action[0].get(0)->get_if<Action::StackShifts>()->shifts.size(), 2u);
}

// ---- Differential: inlined cells against the reduce chains they replace --------

using Stack = std::vector<std::uint32_t>;

// The stacks after reading `term` from `stack`, by running the table's
// actions one step at a time (every alternative). False when a reduce
// chain ran past the bound (empty rules under left recursion never end).
bool reference_step(const GLRTable& t, const Stack& stack, std::uint32_t term, std::set<Stack>& out, int depth = 0) {
  if (depth > 64) return false;
  const Action* a = t.action[stack.back()].get(term);
  if (a == nullptr) return true;
  bool complete = true;
  auto shift = [&](std::uint32_t target, bool replace) {
    Stack s = stack;
    if (replace && !t.forwarded_shifts.contains({stack.back(), term}) && !s.empty())
      s.back() = target;
    else
      s.push_back(target);
    out.insert(s);
  };
  auto reduce = [&](const Reduction& r) {
    if (r.pop >= stack.size()) return;
    Stack s(stack.begin(), stack.end() - r.pop);
    const GotoEntry* g = t.goto_[s.back()].get(r.nonterminal);
    if (g == nullptr) return;
    if (g->replace)
      s.back() = g->target;
    else
      s.push_back(g->target);
    complete = reference_step(t, s, term, out, depth + 1) && complete;
  };
  if (const auto* sh = a->get_if<Action::Shift>()) shift(sh->target, sh->replace);
  if (const auto* r = a->get_if<Action::Reduce>()) reduce(Reduction{r->nonterminal, r->pop});
  if (const auto* sp = a->get_if<Action::Split>()) {
    if (sp->shift) shift(sp->shift->target, sp->shift->replace);
    for (const Reduction& r : sp->reduces) reduce(r);
  }
  return complete;
}

// The stacks an inlined action gives.
std::set<Stack> apply_inlined(const Action& a, const Stack& stack) {
  std::set<Stack> out;
  auto apply = [&](const std::vector<StackShiftGuard>& guards, std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
    for (const StackShiftGuard& g : guards) {
      if (g.pop >= stack.size()) return;
      if (!std::binary_search(g.states.begin(), g.states.end(), stack[stack.size() - 1 - g.pop])) return;
    }
    if (pop > stack.size()) return;
    Stack s(stack.begin(), stack.end() - pop);
    s.insert(s.end(), pushes.begin(), pushes.end());
    out.insert(s);
  };
  if (const auto* sh = a.get_if<Action::Shift>()) apply({}, sh->replace ? 1 : 0, {sh->target});
  if (const auto* ss = a.get_if<Action::StackShifts>())
    for (const StackShift& s : ss->shifts) apply({}, s.pop, s.pushes);
  if (const auto* gs = a.get_if<Action::GuardedStackShifts>())
    for (const GuardedStackShift& s : gs->shifts) apply(s.guards, s.pop, s.pushes);
  return out;
}

TEST(StackEffectTest, InlinedCellsDoWhatTheirReduceChainsDo) {
  ScopedEnv canon("KESTRUM_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", "1");
  std::mt19937 rng(21);
  std::uint64_t inlined = 0, compared = 0;
  for (const auto& c : lr_test::language_cases()) {
    const auto tg = make_grammar(c.terminals, c.rules);
    Lr1Automaton a = build_lr1_item_sets(tg.g);
    for (const GLRTable& t : {build_lalr_table_impl(tg.g, true), build_lr1_table(tg.g, a.item_sets, a.transitions)}) {
      const StatePredecessors preds = build_runtime_state_predecessors(t, t.num_states, identity_seeds(t.num_states));
      UnitInlineBudget b = budget();
      // Every candidate cell's attempt, once.
      std::map<std::pair<std::uint32_t, std::uint32_t>, StackInlineAttempt> attempts;
      for (std::uint32_t s = 0; s < t.num_states; ++s) {
        StatesAtDepthMemo memo;
        StackEffectDependencies deps;
        t.action[s].for_each([&](std::uint32_t term, const Action& act) {
          attempts[{s, term}] = try_inline_action_to_stack_shifts_detailed(t, preds, s, term, act, memo, deps, b);
        });
      }
      // Random parses: at every stack met, each inlined cell of its top
      // must give what the reference step gives.
      const std::uint32_t n = t.num_terminals;
      for (int walk = 0; walk < 30; ++walk) {
        std::set<Stack> stacks{{0}};
        for (int step = 0; step < 8 && !stacks.empty(); ++step) {
          for (const Stack& st : stacks) {
            for (std::uint32_t term = 0; term < n; ++term) {
              auto it = attempts.find({st.back(), term});
              if (it == attempts.end() || it->second.outcome != O::Inlined) continue;
              ++inlined;
              std::set<Stack> want;
              if (!reference_step(t, st, term, want)) continue;
              EXPECT_EQ(apply_inlined(*it->second.action, st), want) << c.name << " state " << st.back() << " t " << term;
              ++compared;
            }
          }
          std::set<Stack> next;
          const std::uint32_t term = rng() % n;
          for (const Stack& st : stacks) reference_step(t, st, term, next);
          if (next.size() > 64) next.erase(std::next(next.begin(), 64), next.end());
          stacks = std::move(next);
        }
      }
    }
  }
  EXPECT_GT(compared, 100u);
  EXPECT_GT(inlined, 0u);
}

}  // namespace
}  // namespace kestrum::table_optimize
