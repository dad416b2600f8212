// The parser's single-explicit-top-path routes (virtual stacks) against the
// general routes over popn / push / isolate / merge: stack shifts, replace
// shifts, guarded stack shifts (with and without the cell index, the
// predecessor remap, the admission question), reduction branches and the
// nondeterministic advance of a guarded top. Every comparison reads both
// results as stack -> accumulator maps. The general routes build runs of the
// process-wide stack-vector variant; the other variant is checked where the
// explicit path answers alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/parser_nondet.h"
#include "glr/parser_stack_shift.h"
#include "gss_random_support.h"
#include "gss_test_support.h"
#include "parse_table/glr_table.h"

namespace kestrum::glr {
namespace {

using gss_random::acc_n;
using gss_random::ref_of;
using gss_random::TD;
using gss_test::bottom;
using gss_test::lower_children;
using gss_test::Stack;
namespace internal = parser_stack_shift_internal;

constexpr Variant kVariants[] = {Variant::Shared, Variant::Plain};

const char* name_of(Variant v) { return v == Variant::Shared ? "Shared" : "Plain"; }

Lower seg(Variant v, Stack states, Lower rest) {
  return new_segment(DynStackVec::from_vec_of(v, std::move(states)), std::move(rest));
}

ParseGss over(const Lower& top, const TD& acc) { return ParseGss(new_interface<TD>(top, acc)); }

// Random graphs of the shape virtual stacks take: an Interface over a run
// (sometimes two chained runs) over a remainder that is the bottom (one
// whole stack) or branches, with or without the empty stack, over states
// 1..5.
struct PathGen {
  std::mt19937 rng;
  Variant v;
  PathGen(unsigned seed, Variant variant) : rng(seed), v(variant) {}

  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }
  Stack states(std::size_t min_n, std::size_t max_n) {
    Stack s(min_n + below(static_cast<std::uint32_t>(max_n - min_n + 1)));
    for (auto& x : s) x = 1 + below(5);
    return s;
  }
  Lower rest(int level) {
    const std::uint32_t kind = level >= 2 ? 0 : below(3);
    if (kind == 0) return bottom();
    if (kind == 1) return seg(v, states(1, 3), rest(level + 1));
    std::vector<std::pair<std::uint32_t, Lower>> children;
    for (std::uint32_t s = 1; s <= 5; ++s)
      if (below(2) == 0) children.emplace_back(s, rest(level + 1));
    if (children.empty()) return bottom();
    const bool holds_empty = below(2) == 0;
    // new_lower would turn a lone child into a run of the process-wide
    // variant; build that run in this generator's variant.
    if (children.size() == 1 && !holds_empty) return seg(v, {children[0].first}, children[0].second);
    return new_lower(lower_children(std::move(children)), holds_empty);
  }
  ParseGss graph(bool whole) {
    Lower r = whole ? bottom() : rest(0);
    if (!whole && below(3) == 0) r = seg(v, states(1, 3), r);
    return over(seg(v, states(1, 4), r), acc_n(static_cast<int>(below(3))));
  }
  // The same stacks twice: in this generator's variant, and in the
  // process-wide one that the graph operations build (they cannot extend a
  // run of the other variant, so the general routes read the second).
  std::pair<ParseGss, ParseGss> twin(bool whole) {
    const std::mt19937 saved = rng;
    ParseGss mine = graph(whole);
    rng = saved;
    const Variant keep = v;
    v = selected_variant();
    ParseGss process = graph(whole);
    v = keep;
    return {std::move(mine), std::move(process)};
  }
};

// Whether `apply_stack_shifts` answers on the explicit path: one pop within
// it, every entry pushing.
bool on_path(std::span<const parse_table::StackShift> shifts, std::size_t f) {
  return !shifts.empty() &&
         std::all_of(shifts.begin(), shifts.end(), [&](const parse_table::StackShift& sh) {
           return sh.pop == shifts[0].pop && sh.pop <= f && !sh.pushes.empty();
         });
}

std::size_t min_stack_len(const ParseGss& g) {
  std::size_t m = SIZE_MAX;
  for (const auto& [s, a] : ref_of(g)) m = std::min(m, s.size());
  return m;
}

// ---- StackShifts and ReplaceShifts ---------------------------------------------------------

// Lists of one shared pop (single states with repeats and decreases, or
// longer sequences), of mixed pops and with pop-only entries; pops reach
// past the bottom.
TEST(VStackStackShiftsTest, RandomListsMatchThePopGroupRoute) {
  for (Variant v : kVariants) {
    PathGen gen(7, v);
    for (int round = 0; round < 600; ++round) {
      const auto [gv, g] = gen.twin(round % 2 == 0);
      const std::size_t f = try_virtual_stack(g)->chain_len();
      std::vector<parse_table::StackShift> shifts(1 + gen.below(4));
      const std::uint32_t pop = gen.below(static_cast<std::uint32_t>(f + 3));
      const std::uint32_t kind = gen.below(4);
      for (parse_table::StackShift& sh : shifts) {
        sh.pop = kind == 2 ? gen.below(static_cast<std::uint32_t>(f + 3)) : pop;
        sh.pushes = kind == 0 ? gen.states(1, 1) : gen.states(kind == 3 ? 0 : 1, 3);
      }
      const auto want = ref_of(internal::stack_shifts_by_pop_groups(g, shifts));
      ASSERT_EQ(ref_of(apply_stack_shifts(g, shifts)), want) << name_of(v) << " round " << round;
      if (on_path(shifts, f)) {
        ASSERT_EQ(ref_of(apply_stack_shifts(gv, shifts)), want) << name_of(v) << " round " << round;
      }

      const Stack targets = gen.states(1, 4);
      const auto want_replaced = ref_of(internal::replace_shifts_on_graph(g, targets));
      ASSERT_EQ(ref_of(apply_replace_shifts(g, targets)), want_replaced) << name_of(v) << " round " << round;
      ASSERT_EQ(ref_of(apply_replace_shifts(gv, targets)), want_replaced) << name_of(v) << " round " << round;
    }
  }
}

TEST(VStackStackShiftsTest, RepeatedReplaceTargetsCountOnce) {
  for (Variant v : kVariants) {
    const ParseGss g = over(seg(v, {1, 2, 3}, bottom()), acc_n(1));
    const ParseGss ref = over(seg(selected_variant(), {1, 2, 3}, bottom()), acc_n(1));
    const Stack repeated{3, 3}, once{3}, decreasing{5, 3, 5};
    EXPECT_EQ(ref_of(apply_replace_shifts(g, repeated)), ref_of(apply_replace_shifts(g, once)));
    EXPECT_EQ(ref_of(apply_replace_shifts(g, decreasing)), ref_of(internal::replace_shifts_on_graph(ref, decreasing)));
    EXPECT_EQ(ref_of(apply_replace_shifts(g, decreasing)).size(), 2u);
    EXPECT_TRUE(is_empty(apply_replace_shifts(g, Stack{})));
  }
}

// ---- GuardedStackShifts ------------------------------------------------------------------------

std::vector<parse_table::GuardedStackShift> random_guarded(PathGen& gen, std::size_t f,
                                                           std::uint32_t max_pop) {
  std::vector<parse_table::GuardedStackShift> shifts(1 + gen.below(5));
  for (parse_table::GuardedStackShift& a : shifts) {
    a.guards.resize(gen.below(3));
    for (parse_table::StackShiftGuard& u : a.guards) {
      u.pop = gen.below(static_cast<std::uint32_t>(f + 2));  // sometimes at or past the path's end
      std::set<std::uint32_t> s;
      for (std::uint32_t i = 1 + gen.below(4); i > 0; --i) s.insert(1 + gen.below(5));
      u.states.assign(s.begin(), s.end());
    }
    if (gen.below(5) != 0)
      std::stable_sort(a.guards.begin(), a.guards.end(), [](const auto& x, const auto& y) { return x.pop < y.pop; });
    a.pop = gen.below(max_pop + 1);
    a.pushes = gen.states(0, 2);
  }
  return shifts;
}

// Every entry point against the level-by-level route. Pops past the bottom
// are drawn for whole stacks only: the bounded per-path route, which a
// branching remainder may reach, does not model popn's "one state short
// leaves the empty stack".
TEST(VStackGuardedTest, RandomListsMatchTheLevelByLevelRoute) {
  for (Variant v : kVariants) {
    PathGen gen(11, v);
    int decided = 0;
    for (int round = 0; round < 1500; ++round) {
      const bool whole = round % 3 == 0;
      const auto [gv, g] = gen.twin(whole);
      const ParseVStack vs = *try_virtual_stack(gv);
      const std::size_t f = vs.chain_len();
      const std::size_t max_pop = whole ? f + 2 : min_stack_len(g);
      const auto shifts = random_guarded(gen, f, static_cast<std::uint32_t>(max_pop));
      const parse_table::GuardedShiftCellIndex index = guarded_shift_cell_index(shifts);
      const auto want = ref_of(internal::guarded_stack_shifts_on_graph(g, shifts));
      std::string text;
      for (const auto& a : shifts) text += a.debug_string() + " ";
      SCOPED_TRACE(std::string(name_of(v)) + " round " + std::to_string(round) + " " + text);

      EXPECT_EQ(ref_of(apply_guarded_stack_shifts(g, shifts, nullptr)), want);
      EXPECT_EQ(ref_of(apply_guarded_stack_shifts(g, shifts, &index)), want);
      EXPECT_EQ(ref_of(apply_guarded_stack_shifts_from_vstack(*try_virtual_stack(g), shifts, &index)), want);
      // The other variant only where the explicit path decides.
      if (guarded_stack_shifts_are_decidable_from_vstack(vs, shifts)) {
        ++decided;
        EXPECT_EQ(ref_of(apply_guarded_stack_shifts_to_vstack(vs, shifts, nullptr)), want);
        EXPECT_EQ(ref_of(apply_guarded_stack_shifts_to_vstack(vs, shifts, &index)), want);
      }
      EXPECT_EQ(stack_may_apply_guarded_shifts(g, shifts), !want.empty());
    }
    EXPECT_GT(decided, 700) << name_of(v);
  }
}

// The index's candidate filter on a single cell: two guards at one depth
// must both list the state; guards of depth 0 read the top; unguarded
// alternatives always count.
TEST(VStackGuardedTest, IndexedCandidatesNeedEveryGuard) {
  for (Variant v : kVariants) {
    const ParseGss g = over(seg(v, {1, 2, 3, 4}, bottom()), acc_n(2));  // top 4
    const std::vector<parse_table::GuardedStackShift> shifts = {
        {{{0, {4}}, {0, {3, 4}}}, 1, {7}},  // both accept 4
        {{{0, {4}}, {0, {3}}}, 1, {8}},     // second rejects
        {{{1, {3}}, {2, {1}}}, 0, {9}},     // depth 2 holds 2
        {{}, 4, {6}},                       // unguarded, pops all
        {{{2, {2}}}, 2, {}},                // pop only
    };
    const parse_table::GuardedShiftCellIndex index = guarded_shift_cell_index(shifts);
    const ParseVStack vs = *try_virtual_stack(g);
    ASSERT_TRUE(guarded_stack_shifts_are_decidable_from_vstack(vs, shifts));
    const auto got = ref_of(apply_guarded_stack_shifts_to_vstack(vs, shifts, &index));
    const ParseGss ref = over(seg(selected_variant(), {1, 2, 3, 4}, bottom()), acc_n(2));
    EXPECT_EQ(got, ref_of(internal::guarded_stack_shifts_on_graph(ref, shifts)));
    EXPECT_EQ(got, (gss_random::Ref{{{1, 2, 3, 7}, acc_n(2)}, {{6}, acc_n(2)}, {{1, 2}, acc_n(2)}}));
  }
}

// A guard past the explicit path of a branching remainder leaves the list
// undecidable there; the other routes then answer the same stacks.
TEST(VStackGuardedTest, GuardBelowThePathIsUndecidable) {
  for (Variant v : {selected_variant()}) {
    const Lower rest = new_lower(lower_children({{1, seg(v, {5}, bottom())}, {2, bottom()}}), false);
    const ParseGss g = over(seg(v, {3, 4}, rest), acc_n(1));
    const std::vector<parse_table::GuardedStackShift> deep = {{{{2, {1}}}, 2, {9}}};
    const std::vector<parse_table::GuardedStackShift> rejected_first = {
        {{{0, {3}}, {2, {1}}}, 2, {9}}};
    const std::vector<parse_table::GuardedStackShift> pop_below = {{{{0, {4}}}, 3, {9}}};
    const ParseVStack vs = *try_virtual_stack(g);
    EXPECT_FALSE(guarded_stack_shifts_are_decidable_from_vstack(vs, deep));
    EXPECT_TRUE(guarded_stack_shifts_are_decidable_from_vstack(vs, rejected_first));
    EXPECT_FALSE(guarded_stack_shifts_are_decidable_from_vstack(vs, pop_below));
    for (const auto* shifts : {&deep, &rejected_first, &pop_below}) {
      EXPECT_EQ(ref_of(apply_guarded_stack_shifts_from_vstack(vs, *shifts, nullptr)),
                ref_of(internal::guarded_stack_shifts_on_graph(g, *shifts)));
    }
    EXPECT_EQ(ref_of(apply_guarded_stack_shifts(g, deep, nullptr)),
              (gss_random::Ref{{{5, 1, 9}, acc_n(1)}}));
  }
}

// The remap over a path of d = 2 states whose floor holds
//   [5 1] [6 1] under predecessor 1, [5 2] under 2, [3] (nothing below 3).
TEST(VStackGuardedTest, PredecessorRemapCases) {
  using Shifts = std::vector<parse_table::GuardedStackShift>;
  auto many = [](std::uint32_t n) {
    Shifts s;
    for (std::uint32_t i = 0; i < n; ++i) s.push_back({{{2, {1}}}, 3, {20 + i}});
    return s;
  };
  struct Case {
    const char* name;
    Shifts shifts;
    bool remapped;
  };
  const Case cases[] = {
      {"guard at d only", {{{{2, {1, 2}}}, 3, {20}}}, true},
      {"all below pass", {{{{2, {2}}, {3, {5}}}, 3, {20}}}, true},
      {"some below fail", {{{{2, {1, 2}}, {3, {5}}}, 3, {20}}}, false},
      {"nothing below the predecessor is skipped", {{{{2, {3}}, {3, {5}}}, 3, {20}}}, true},
      {"empty stack below, no guard there", {{{{2, {3}}}, 3, {20}}}, true},
      {"no guard at d", {{{{1, {10}}}, 3, {20}}}, false},
      {"pop not one past the path", {{{{2, {1}}}, 2, {20}}}, false},
      {"two pushes", {{{{2, {1}}}, 3, {20, 21}}}, false},
      {"guard above d", {{{{0, {11}}, {2, {1}}}, 3, {20}}}, false},
      {"rejected alternative may be anything", {{{{2, {4}}}, 0, {}}, {{{2, {2}}}, 3, {20}}}, true},
      {"sixteen entries", many(16), true},
      {"seventeen entries", many(17), false},
  };
  for (Variant v : {selected_variant()}) {
    const Lower floor = new_lower(
        lower_children({{1, new_lower(lower_children({{5, bottom()}, {6, bottom()}}), false)},
                        {2, seg(v, {5}, bottom())},
                        {3, bottom()}}),
        false);
    const ParseGss g = over(seg(v, {10, 11}, floor), acc_n(3));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(v)) + " " + c.name);
      const auto want = ref_of(internal::guarded_stack_shifts_on_graph(g, c.shifts));
      const std::optional<ParseGss> got = internal::guarded_stack_shifts_as_predecessor_remap(g, c.shifts);
      EXPECT_EQ(got.has_value(), c.remapped);
      if (got) {
        EXPECT_EQ(ref_of(*got), want);
      }
      EXPECT_EQ(ref_of(apply_guarded_stack_shifts(g, c.shifts, nullptr)), want);
    }
  }
}

TEST(VStackGuardedTest, MayApplyOnWholeStacks) {
  for (Variant v : {selected_variant()}) {
    const ParseGss g = over(seg(v, {1, 2, 3}, bottom()), acc_n(0));
    using Shifts = std::vector<parse_table::GuardedStackShift>;
    const std::pair<Shifts, bool> cases[] = {
        {{{{{0, {3}}, {2, {1}}}, 3, {}}}, true},
        {{{{{0, {3}}, {3, {1}}}, 3, {}}}, false},  // guard past the bottom
        {{{{{2, {1}}, {0, {3}}}, 3, {}}}, false},  // out of depth order
        {{{{{2, {1}}}, 1, {}}}, false},            // pop above the deepest guard
        {{{{}, 4, {7}}}, true},                    // one past the bottom: the empty stack
        {{{{}, 5, {7}}}, false},
        {{}, false},
    };
    for (const auto& [shifts, want] : cases) {
      EXPECT_EQ(stack_may_apply_guarded_shifts(g, shifts), want);
      EXPECT_EQ(!is_empty(internal::guarded_stack_shifts_on_graph(g, shifts)), want);
    }
    EXPECT_FALSE(stack_may_apply_guarded_shifts(ParseGss(), cases[0].first));
  }
}

// ---- Deep paths --------------------------------------------------------------------------------

// 100,000 states in two chained runs, over the bottom or a branching
// remainder; every route runs on a small thread stack.
TEST(VStackDeepTest, HundredThousandStatesWithoutRecursion) {
  for (Variant v : {selected_variant()}) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(std::string(name_of(v)) + (whole ? " whole" : " branching"));
      gss_test::run_on_small_stack([&] {
        Stack lower_run(50'000), upper_run(50'000);
        for (std::size_t i = 0; i < 50'000; ++i) {
          lower_run[i] = 1 + static_cast<std::uint32_t>(i % 5);
          upper_run[i] = 1 + static_cast<std::uint32_t>((i + 2) % 5);
        }
        const Lower rest = whole ? bottom()
                                 : new_lower(lower_children({{7, bottom()}, {8, seg(v, {7}, bottom())}}), false);
        const ParseGss g = over(seg(v, upper_run, seg(v, lower_run, rest)), acc_n(1));
        const std::uint32_t f = 100'000;
        const std::vector<parse_table::StackShift> same_pop = {{3, {9}}, {3, {6, 9}}, {3, {4}}};
        const std::vector<parse_table::StackShift> whole_path = {{f, {9}}, {f, {6}}};
        const std::vector<parse_table::StackShift> past = {{f + 1, {9}}, {f + 2, {6}}};
        for (const auto* shifts : {&same_pop, &whole_path, &past})
          EXPECT_EQ(ref_of(apply_stack_shifts(g, *shifts)),
                    ref_of(internal::stack_shifts_by_pop_groups(g, *shifts)));
        const Stack targets{5, 2};
        EXPECT_EQ(ref_of(apply_replace_shifts(g, targets)), ref_of(internal::replace_shifts_on_graph(g, targets)));

        // Depth 60,000 lies in the lower run: state 1 + (99,999 - 60,000) % 5.
        const std::uint32_t deep_state = 1 + (99'999 - 60'000) % 5;
        const std::vector<parse_table::GuardedStackShift> guarded = {
            {{{0, {upper_run.back()}}, {60'000, {deep_state}}}, 60'001, {9}},
            {{{60'000, {deep_state == 1 ? 2u : 1u}}}, 60'001, {8}},  // fails
            {{{f, {7}}}, f, {5}},  // at the path's end: decided only for whole stacks
        };
        const parse_table::GuardedShiftCellIndex index = guarded_shift_cell_index(guarded);
        const auto want = ref_of(internal::guarded_stack_shifts_on_graph(g, guarded));
        EXPECT_EQ(ref_of(apply_guarded_stack_shifts(g, guarded, &index)), want);
        EXPECT_EQ(want.size(), whole ? 1u : 3u);
        EXPECT_TRUE(stack_may_apply_guarded_shifts(g, guarded));

        for (std::uint32_t n : {0u, 60'000u, f - 1, f, f + 1}) {
          std::vector<parse_table::GotoRow> gotos(10);
          for (std::uint32_t q = 1; q < 10; ++q)
            gotos[q] =
                parse_table::GotoRow::from_pairs({{0, parse_table::GotoEntry{q + 10, q % 2 == 0}}});
          const ReduceBranches got = reduce_branches_from_isolated(gotos, g, 0, n);
          const ReduceBranches ref = parser_nondet_internal::reduce_branches_on_graph(gotos, g, 0, n);
          ASSERT_EQ(got.size(), ref.size()) << n;
          for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].target, ref[i].target);
            EXPECT_EQ(ref_of(got[i].stacks), ref_of(ref[i].stacks));
          }
        }
      });
    }
  }
}

// ---- Reductions and the nondeterministic advance -----------------------------------------------

using BranchRef = std::vector<std::tuple<std::uint32_t, bool, gss_random::Ref>>;
BranchRef branch_ref(const ReduceBranches& bs) {
  BranchRef out;
  for (const ReduceBranch& b : bs) out.emplace_back(b.target, b.replace, ref_of(b.stacks));
  return out;
}

// Single paths (popped within, exactly to, and past the path) and general
// graphs; goto rows miss some states.
TEST(VStackReduceTest, BranchesMatchTheGraphRoute) {
  for (Variant v : {selected_variant()}) {
    PathGen gen(23, v);
    std::mt19937 rng(5);
    for (int round = 0; round < 800; ++round) {
      const ParseGss g = round % 4 == 3 ? gss_random::random_gss(rng, 4, 5, 5) : gen.graph(round % 4 == 0);
      std::vector<parse_table::GotoRow> gotos(1 + gen.below(6));
      for (std::uint32_t q = 0; q < gotos.size(); ++q)
        if (gen.below(4) != 0)
          gotos[q] = parse_table::GotoRow::from_pairs(
              {{2, parse_table::GotoEntry{10 + gen.below(3), gen.below(2) == 0}}});
      const std::uint32_t n = gen.below(7);
      EXPECT_EQ(branch_ref(reduce_branches_from_isolated(gotos, g, 2, n)),
                branch_ref(parser_nondet_internal::reduce_branches_on_graph(gotos, g, 2, n)))
          << name_of(v) << " round " << round << " n " << n;
    }
  }
}

// A guarded top on a single path goes through the virtual-stack route; its
// advance equals the guarded shifts applied on the graph. A single path
// never takes the small-fan-out collapse.
TEST(VStackNondetTest, GuardedTopOnASinglePathMatchesTheGraphRoute) {
  constexpr std::uint32_t kTerm = 0, kTop = 6;
  for (Variant v : {selected_variant()}) {
    PathGen gen(31, v);
    for (int round = 0; round < 300; ++round) {
      const bool whole = round % 2 == 0;
      const ParseGss g = push(gen.graph(whole), kTop);
      const std::optional<ParseVStack> vs = try_virtual_stack(isolate(g, std::optional<std::uint32_t>(kTop)));
      ASSERT_TRUE(vs.has_value());
      const std::size_t f = vs->chain_len();
      const std::size_t max_pop = whole ? f + 2 : min_stack_len(g);
      const auto shifts = random_guarded(gen, f, static_cast<std::uint32_t>(max_pop));
      parse_table::GLRTable t;
      t.num_states = 7;
      t.num_terminals = 1;
      for (std::uint32_t s = 0; s < 7; ++s) {
        std::vector<std::pair<std::uint32_t, parse_table::Action>> row;
        if (s == kTop) row.emplace_back(kTerm, parse_table::Action::guarded_stack_shifts(shifts));
        t.action.push_back(parse_table::ActionRow::from_pairs(std::move(row)));
        t.goto_.push_back(parse_table::GotoRow::from_pairs({}));
      }
      t.rebuild_guarded_shift_index();
      EXPECT_EQ(ref_of(advance_nondeterministically(t, g, kTerm)),
                ref_of(internal::guarded_stack_shifts_on_graph(g, shifts)))
          << name_of(v) << " round " << round;
    }
  }
}

TEST(VStackNondetTest, SmallFanoutCollapseDeclinesOnASinglePath) {
  parse_table::GLRTable t;
  t.num_states = 4;
  t.num_terminals = 1;
  for (std::uint32_t s = 0; s < 4; ++s) {
    std::vector<std::pair<std::uint32_t, parse_table::Action>> row;
    if (s == 3) row.emplace_back(0, parse_table::Action::reduce(0, 1));
    t.action.push_back(parse_table::ActionRow::from_pairs(std::move(row)));
    t.goto_.push_back(parse_table::GotoRow::from_pairs(
        s == 3 ? std::vector<std::pair<std::uint32_t, parse_table::GotoEntry>>{}
               : std::vector<std::pair<std::uint32_t, parse_table::GotoEntry>>{
                     {0, parse_table::GotoEntry{2, false}}}));
  }
  for (Variant v : {selected_variant()}) {
    const ParseGss g = over(seg(v, {1, 3}, bottom()), acc_n(0));
    ASSERT_TRUE(try_virtual_stack(g).has_value());
    EXPECT_FALSE(try_collapse_small_reduce_fanout(t, g, 0).has_value());
  }
}

}  // namespace
}  // namespace kestrum::glr
