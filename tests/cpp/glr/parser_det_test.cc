// The deterministic advance and the other fast paths of the parser step.
//
// Every fast path is compared with the per-stack reference (each stack
// advanced on its own by the table's actions) on every graph that the
// grammars of the language cases reach, for LALR and canonical LR(1) tables;
// then hand-written tables pin the declines and exits one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/invariant.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_concrete.h"
#include "glr/parser_det.h"
#include "glr/parser_nondet.h"
#include "glr/parser_profile.h"
#include "glr/parser_waves.h"
#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"
#include "parser_test_support.h"
#include "support/lr_test_support.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;
using parse_table::GotoEntry;
using namespace parser_test;

// A graph with the same stacks that nobody else holds (in one Segment when
// it is one stack).
ParseGss private_copy(const ParseGss& g) {
  auto stacks = to_stacks(g, 1u << 16);
  if (!stacks) return g;
  if (stacks->size() == 1) return from_single_stack((*stacks)[0].first, (*stacks)[0].second);
  return from_stacks<TerminalsDisallowed>(*stacks);
}

std::string where_text(const std::string& label, const std::vector<std::uint32_t>& prefix, std::uint32_t t) {
  std::string s = label + " prefix [";
  for (std::size_t i = 0; i < prefix.size(); ++i) s += (i ? " " : "") + std::to_string(prefix[i]);
  return s + "] terminal " + std::to_string(t);
}

// How often each path answered: a path that never answers is not tested.
struct Answers {
  int in_place = 0, deterministic = 0, uniform = 0, pure_frontier = 0, collapse = 0, split = 0, bounded = 0,
      single_top_pop1 = 0, mixed_replace = 0, guarded_wave = 0, single_active_stackshift = 0, disjoint = 0,
      may_advance = 0;
};

void expect_same(const ParseGss& got, const std::vector<ConcreteStack>& want, const std::string& what,
                 const std::string& where) {
  const std::vector<ConcreteStack> have = normalized_concrete_stacks(got);
  EXPECT_TRUE(same_concrete_stacks(have, want))
      << where << " " << what << ": got " << concrete_stacks_text(have) << " want " << concrete_stacks_text(want);
}

// Every path of the parser step on (g, t), each compared with the per-stack
// reference when it answers.
void check_all_paths(const parse_table::GLRTable& table, const ParseGss& g, std::uint32_t t, const std::string& where,
                     Answers& answers) {
  const std::vector<ConcreteStack> want = concrete_reference_advance(table, g, t);
  expect_same(advance_stacks_core(table, g, t), want, "core step", where);
  expect_same(advance_stacks_profiled_core(table, g, t).first, want, "profiled core", where);
  expect_same(advance_nondeterministically(table, g, t), want, "general waves", where);
  {
    ParseGss mine = private_copy(g);
    if (try_advance_deterministically_in_place(table, mine, t)) {
      ++answers.in_place;
      expect_same(mine, want, "in place", where);
    }
  }
  {
    // A decline leaves the stacks as far as the loop got; the general
    // step must finish them to the same result.
    ParseGss copy = g;
    if (advance_deterministically(table, copy, t)) {
      ++answers.deterministic;
      expect_same(copy, want, "deterministic", where);
    } else {
      expect_same(advance_nondeterministically(table, copy, t), want, "deterministic then general", where);
    }
  }
  auto check = [&](std::optional<ParseGss> r, int& count, const char* what) {
    if (!r) return;
    ++count;
    expect_same(*r, want, what, where);
  };
  check(try_advance_uniform_deterministic_frontier(table, g, t), answers.uniform, "uniform frontier");
  check(advance_pure_frontier_shifts(table.action, g, t), answers.pure_frontier, "pure frontier shifts");
  check(try_collapse_small_reduce_fanout(table, g, t), answers.collapse, "small fan-out collapse");
  check(try_advance_bounded_concrete_paths(table, g, t), answers.bounded, "bounded concrete paths");
  check(try_advance_single_top_pop1_reduce_frontier(table, g, t), answers.single_top_pop1, "single-top pop-1");
  check(try_advance_mixed_top_replace_wave(table, g, t), answers.mixed_replace, "mixed-top replace wave");
  check(try_advance_pop1_reduce_guarded_stackshift_wave(table, g, t), answers.guarded_wave, "guarded wave");
  check(try_advance_single_active_pop1_stackshift_wave(table.action, g, t), answers.single_active_stackshift,
        "single active stack-shift wave");
  if (auto v = try_virtual_stack(g)) {
    if (auto s = v->top(); s && *s < table.action.size()) {
      if (const Action* a = table.action[*s].get(t)) {
        if (const auto* sp = a->get_if<Action::Split>(); sp && !sp->accept) {
          check(advance_split_from_vstack(table, *v, t, sp->shift, sp->reduces), answers.split,
                "split on a virtual stack");
        }
      }
    }
  }
}

// Each top state on its own terminal (top i takes terminal (i + shift) mod
// n), against the reference of each top's stacks on its terminal.
void check_disjoint(const parse_table::GLRTable& table, const ParseGss& g, std::uint32_t shift,
                    const std::string& where, Answers& answers) {
  const auto tops = g.root.children_keys();
  if (tops.size() < 2 || table.num_terminals == 0) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> assignment;
  ConcreteSeenMap want_map;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>((i + shift) % table.num_terminals);
    assignment.emplace_back(tops[i], t);
    for (auto& [stack, acc] : concrete_reference_advance(table, isolate(g, std::optional<std::uint32_t>(tops[i])), t))
      merge_concrete_path_accumulator(want_map, stack, acc);
  }
  std::vector<ConcreteStack> want(want_map.begin(), want_map.end());
  if (auto r = advance_stacks_disjoint_top_terminals_bounded(table, g, assignment)) {
    ++answers.disjoint;
    expect_same(*r, want, "disjoint terminals", where);
  }
  if (auto may = stack_may_advance_disjoint_top_terminals_bounded(table, g, assignment)) {
    ++answers.may_advance;
    EXPECT_EQ(*may, !want.empty()) << where << " may advance on disjoint terminals";
  }
}

class FastPathWalk {
 public:
  FastPathWalk(const parse_table::GLRTable& table, std::size_t max_len, std::string label, Answers& answers)
      : table_(table), max_len_(max_len), label_(std::move(label)), answers_(answers) {}

  void run() {
    std::vector<std::uint32_t> prefix;
    visit(from_single_stack<TerminalsDisallowed>({0}, TerminalsDisallowed()), prefix);
  }

 private:
  void visit(const ParseGss& g, std::vector<std::uint32_t>& prefix) {
    for (std::uint32_t t = 0; t < table_.num_terminals; ++t) {
      const std::string where = where_text(label_, prefix, t);
      check_all_paths(table_, g, t, where, answers_);
      if (::testing::Test::HasFailure()) return;
      if (prefix.size() == max_len_) continue;
      ParseGss after = advance_stacks(table_, g, t);
      if (is_empty(after)) continue;
      prefix.push_back(t);
      visit(after, prefix);
      prefix.pop_back();
    }
    check_all_paths(table_, g, parse_table::kEofTerminal, where_text(label_, prefix, parse_table::kEofTerminal),
                    answers_);
    check_disjoint(table_, g, static_cast<std::uint32_t>(prefix.size()), where_text(label_, prefix, 0), answers_);
  }

  const parse_table::GLRTable& table_;
  std::size_t max_len_;
  std::string label_;
  Answers& answers_;
};

struct WalkCase {
  std::string name, terminals;
  std::vector<std::string> rules;
  std::size_t max_len;
};

std::vector<WalkCase> walk_cases() {
  std::vector<WalkCase> out;
  for (const auto& c : parse_table::lr_test::language_cases()) {
    if (c.name == "nullable_left_context") continue;  // stacks grow without end
    out.push_back({c.name, c.terminals, c.rules, std::min<std::size_t>(c.max_len, 5)});
  }
  out.push_back({"ambiguous_expression", "+*()i", {"Z=E", "E=E+E", "E=E*E", "E=(E)", "E=i"}, 5});
  out.push_back({"ambiguous_concat", "ab", {"Z=S", "S=SS", "S=a", "S=b"}, 5});
  out.push_back({"ambiguous_nullable", "ab", {"Z=S", "S=AB", "A=a", "A=", "B=b", "B=", "B=A"}, 4});
  out.push_back({"deep_unit_chain", "i+", {"Z=E", "E=E+T", "E=T", "T=F", "F=G", "G=H", "H=i"}, 6});
  return out;
}

TEST(ParserFastPathTest, EveryPathAgreesWithThePerStackReference) {
  Answers answers;
  for (const WalkCase& c : walk_cases()) {
    const auto tg = parse_table::lr_test::make_grammar(c.terminals, c.rules);
    const parse_table::GLRTable lalr = parse_table::build_lalr_table_impl(tg.g, true);
    FastPathWalk(lalr, c.max_len, c.name + " lalr", answers).run();
    if (HasFailure()) return;
    const parse_table::Lr1Automaton a = parse_table::build_lr1_item_sets(tg.g);
    const parse_table::GLRTable lr1 = parse_table::build_lr1_table(tg.g, a.item_sets, a.transitions);
    FastPathWalk(lr1, c.max_len, c.name + " lr1", answers).run();
    if (HasFailure()) return;
  }
  EXPECT_GT(answers.in_place, 0);
  EXPECT_GT(answers.deterministic, 0);
  EXPECT_GT(answers.uniform, 0);
  EXPECT_GT(answers.pure_frontier, 0);
  EXPECT_GT(answers.split, 0);
  EXPECT_GT(answers.bounded, 0);
  EXPECT_GT(answers.single_top_pop1, 0);
  EXPECT_GT(answers.disjoint, 0);
}

// Random tables with every kind of action (stack shifts, guarded shifts,
// replace shifts, Skip, Split with forwarded cells, replacing gotos) over
// random stack sets. Reductions pop 1 or 2 and stack shifts at most 1, so
// no stack grows during a step and the reference always ends.
struct RandomTables {
  std::mt19937 rng{2024};
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

  static constexpr std::uint32_t kStates = 10, kTerminals = 3, kNonterminals = 3;

  Action action() {
    switch (below(12)) {
      case 0:
      case 1:
        return Action::shift(below(kStates), below(4) == 0);
      case 2:
      case 3:
      case 4:
        return Action::reduce(below(kNonterminals), 1 + below(2));
      case 5: {
        std::vector<parse_table::Reduction> reduces(below(3));
        for (auto& r : reduces) r = {below(kNonterminals), 1 + below(2)};
        std::optional<GotoEntry> sh;
        if (below(2) == 0) sh = GotoEntry{below(kStates), below(3) == 0};
        return Action::split(sh, std::move(reduces), below(6) == 0);
      }
      case 6: {
        std::vector<parse_table::StackShift> list(1 + below(2));
        for (auto& e : list) {
          e.pop = below(2);
          e.pushes.resize(1 + below(2));
          for (auto& x : e.pushes) x = below(kStates);
        }
        return Action::stack_shifts(std::move(list));
      }
      case 7: {
        std::vector<parse_table::GuardedStackShift> list(1 + below(2));
        for (auto& e : list) {
          e.guards.resize(below(3));
          std::uint32_t depth = 0;
          for (auto& guard : e.guards) {
            depth += below(2);
            guard.pop = depth;
            std::set<std::uint32_t> states;
            for (std::uint32_t i = 1 + below(4); i > 0; --i) states.insert(below(kStates));
            guard.states.assign(states.begin(), states.end());
          }
          e.pop = depth + below(2);
          e.pushes.resize(1 + below(2));
          for (auto& x : e.pushes) x = below(kStates);
        }
        return Action::guarded_stack_shifts(std::move(list));
      }
      case 8: {
        std::vector<std::uint32_t> targets(1 + below(2));
        for (auto& x : targets) x = below(kStates);
        return Action::replace_shifts(std::move(targets));
      }
      case 9:
        return Action::skip();
      case 10:
        return Action::accept();
      default:
        return Action::shift(below(kStates), false);
    }
  }

  parse_table::GLRTable table() {
    TableSpec spec{.num_terminals = kTerminals, .policy = parse_table::AdmissionPolicy::ExactSimulation};
    spec.actions.resize(kStates);
    spec.gotos.resize(kStates);
    for (std::uint32_t s = 0; s < kStates; ++s) {
      for (std::uint32_t t = 0; t < kTerminals; ++t)
        if (below(10) < 7) spec.actions[s].push_back({t, action()});
      for (std::uint32_t n = 0; n < kNonterminals; ++n)
        if (below(10) < 7) spec.gotos[s].push_back({n, GotoEntry{below(kStates), below(4) == 0}});
    }
    parse_table::GLRTable t = make_table(spec);
    for (std::uint32_t s = 0; s < kStates; ++s)
      for (std::uint32_t term = 0; term < kTerminals; ++term)
        if (below(8) == 0) t.forwarded_shifts.insert({s, term});
    return t;
  }

  ParseGss stacks() {
    const TerminalsDisallowed accs[] = {TerminalsDisallowed(), acc_of({{1, 1}}), acc_of({{2, 3}, {4, 0}})};
    StackSet out;
    const std::uint32_t count = 1 + below(5);
    // Often one top state (deterministic shapes), else a few.
    const std::uint32_t tops = below(3) == 0 ? 1 : 1 + below(3);
    const std::uint32_t first_top = below(kStates);
    while (out.size() < count) {
      Stack st{0};
      const std::uint32_t len = 2 + below(5);
      while (st.size() < len) st.push_back(below(kStates));
      st.back() = (first_top + below(tops)) % kStates;
      const TerminalsDisallowed acc = below(3) == 0 ? accs[below(3)] : TerminalsDisallowed();
      auto [it, fresh] = out.emplace(st, acc);
      if (!fresh) it->second = merge(it->second, acc);
    }
    if (out.size() == 1) return from_single_stack(out.begin()->first, out.begin()->second);
    return gss(out);
  }
};

TEST(ParserFastPathTest, RandomTablesAgreeWithThePerStackReference) {
  RandomTables r;
  Answers answers;
  int skipped = 0;
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    const parse_table::GLRTable table = r.table();
    for (int k = 0; k < 4 && !HasFailure(); ++k) {
      const ParseGss g = r.stacks();
      for (std::uint32_t t = 0; t < RandomTables::kTerminals; ++t) {
        const std::string where = "round " + std::to_string(round) + "." + std::to_string(k) + " stacks " +
                                  text(stacks_of(g)) + " terminal " + std::to_string(t);
        try {
          check_all_paths(table, g, t, where, answers);
        } catch (const InternalInvariantViolation&) {
          ++skipped;  // a reduction cycle the general step refuses to follow
        }
      }
      check_disjoint(table, g, static_cast<std::uint32_t>(round), "round " + std::to_string(round), answers);
    }
  }
  // Every path was exercised, and the general step's refusals stay rare.
  EXPECT_GT(answers.in_place, 0);
  EXPECT_GT(answers.deterministic, 0);
  EXPECT_GT(answers.uniform, 0);
  EXPECT_GT(answers.pure_frontier, 0);
  EXPECT_GT(answers.bounded, 0);
  EXPECT_GT(answers.single_top_pop1, 0);
  EXPECT_GT(answers.mixed_replace, 0);
  EXPECT_GT(answers.guarded_wave, 0);
  EXPECT_GT(answers.single_active_stackshift, 0);
  EXPECT_GT(answers.disjoint, 0);
  EXPECT_GT(answers.may_advance, 0);
  EXPECT_LT(skipped, 100);
  std::printf("answers: in_place=%d det=%d uniform=%d pure=%d collapse=%d split=%d bounded=%d pop1=%d mixed=%d "
              "guarded=%d active=%d disjoint=%d may=%d skipped=%d\n",
              answers.in_place, answers.deterministic, answers.uniform, answers.pure_frontier, answers.collapse,
              answers.split, answers.bounded, answers.single_top_pop1, answers.mixed_replace, answers.guarded_wave,
              answers.single_active_stackshift, answers.disjoint, answers.may_advance, skipped);
}

// ---- Hand-written tables ----------------------------------------------------------

// A chain of `n` pop-1 reductions before a shift: the stack [0 1] reduces
// nonterminal k-1 in state k, whose goto from 0 is k+1; state n+1 shifts to
// n+2 on terminal 0.
parse_table::GLRTable reduce_chain(std::uint32_t n) {
  TableSpec spec{.num_terminals = 1};
  spec.actions.resize(n + 3);
  spec.gotos.resize(n + 3);
  for (std::uint32_t k = 1; k <= n; ++k) {
    spec.actions[k] = {{0, Action::reduce(k - 1, 1)}};
    spec.gotos[0].push_back({k - 1, GotoEntry{k + 1, false}});
  }
  spec.actions[n + 1] = {{0, Action::shift(n + 2, false)}};
  return make_table(spec);
}

TEST(ParserDeterministicTest, ReductionChainThenShift) {
  const parse_table::GLRTable t = reduce_chain(5);
  const TerminalsDisallowed acc = acc_of({{1, 0}});
  ParseGss g = gss(StackSet{{{0, 1}, acc}});
  AdvanceProfile prof;
  ASSERT_TRUE(advance_deterministically_profiled(t, g, 0, prof));
  EXPECT_EQ(stacks_of(g), (StackSet{{{0, 6, 7}, acc}}));
  EXPECT_EQ(prof.det_exit_reason, static_cast<std::uint32_t>(DeterministicExit::Advanced));
  EXPECT_TRUE(prof.deterministic_entered);
  EXPECT_EQ(prof.n_reduces_above_floor, 5u);
  EXPECT_EQ(prof.n_det_action_lookups, 6u);
  EXPECT_EQ(prof.vstack_len, 2u);
}

TEST(ParserDeterministicTest, UniformFrontierTakesFifteenReductionsNotSixteen) {
  // Two stacks under the one top state 1, so no single path.
  for (std::uint32_t n : {15u, 16u}) {
    const parse_table::GLRTable t = reduce_chain(n);
    const ParseGss g = gss({{0, 5, 0, 1}, {0, 0, 1}});
    const auto r = try_advance_uniform_deterministic_frontier(t, g, 0);
    if (n == 15) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(stacks_of(*r), stacks_of(gss({{0, 5, 0, 16, 17}, {0, 0, 16, 17}})));
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(ParserDeterministicTest, ExitsAndWhatTheyLeave) {
  // Terminal 0. State 1: Reduce(A, 1) with the goto from 0 (state 2) and
  // none from 3; state 2: Accept; state 4: Reduce(A, 2) (crosses the floor
  // of [.. 4] stacks); state 5: Split with a shift and two reductions.
  enum : std::uint32_t { A = 0, B = 1 };
  TableSpec spec{.num_terminals = 1};
  spec.actions.resize(12);
  spec.gotos.resize(12);
  spec.actions[1] = {{0, Action::reduce(A, 1)}};
  spec.gotos[0] = {{A, GotoEntry{2, false}}, {B, GotoEntry{9, false}}};
  spec.actions[2] = {{0, Action::accept()}};
  spec.actions[4] = {{0, Action::reduce(A, 2)}};
  spec.actions[5] = {{0, Action::split(GotoEntry{10, false}, {{A, 1}, {B, 1}}, false)}};
  spec.actions[9] = {{0, Action::shift(11, false)}};
  spec.gotos[6] = {{A, GotoEntry{7, true}}};
  spec.actions[7] = {{0, Action::shift(8, false)}};
  const parse_table::GLRTable t = make_table(spec);
  using E = DeterministicExit;

  struct Case {
    const char* name;
    ParseGss in;
    bool advanced;
    StackSet out;
    E exit;
    std::optional<std::uint32_t> exit_state;
  };
  const Case cases[] = {
      // Two distinct top paths: no virtual stack, nothing changes.
      {"no virtual stack", gss({{0, 1}, {0, 3}}), false, stacks_of(gss({{0, 1}, {0, 3}})), E::NoVirtualStack, {}},
      {"reduction without goto kills the stack", gss({{0, 3, 1}}), false, {}, E::NoAction, {}},
      {"accept keeps the reductions done", gss({{0, 1}}), false, stacks_of(gss({{0, 2}})), E::Accept, 2},
      {"no action for the top", gss({{0, 3}}), false, stacks_of(gss({{0, 3}})), E::NoAction, 3},
      // [0 6 1]: pop 1 exposes 6, whose goto replaces it by 7; 7 shifts.
      {"replacing goto after a pop-1 reduction", gss({{0, 6, 1}}), true, stacks_of(gss({{0, 7, 8}})), E::Advanced,
       {}},
      // Floor crossing whose tops all lack gotos: nothing survives.
      // [4] over a branching node: the pop of 2 passes it; 3 has no goto.
      {"floor without gotos", gss({{0, 3, 3, 4}, {0, 3, 5, 4}}), false, {}, E::FloorNotVirtual, {}},
      // The same crossing where the exposed 6 has a (replacing) goto: one
      // path remains and the loop goes on to the shift.
      {"floor crossing that leaves one path", gss({{0, 6, 3, 4}, {0, 6, 5, 4}}), true, stacks_of(gss({{0, 7, 8}})),
       E::Advanced, {}},
      // Split: the shift, A (goto 2: Accept, declines the branch).
      {"split with a declining branch", gss({{0, 5}}), false, stacks_of(gss({{0, 5}})), E::SplitDeclined, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseGss g = c.in;
    AdvanceProfile prof;
    EXPECT_EQ(advance_deterministically_profiled(t, g, 0, prof), c.advanced);
    EXPECT_EQ(stacks_of(g), c.out);
    EXPECT_EQ(prof.det_exit_reason, static_cast<std::uint32_t>(c.exit));
    if (c.exit_state) {
      EXPECT_EQ(prof.det_exit_state, *c.exit_state);
    }
    if (c.exit == E::NoVirtualStack) {
      EXPECT_TRUE(g.root.same_node(c.in.root));
    }
    // The general step agrees with the reference on the same input.
    EXPECT_TRUE(same_concrete_stacks(normalized_concrete_stacks(advance_stacks_core(t, c.in, 0)),
                                     concrete_reference_advance(t, c.in, 0)));
  }
}

TEST(ParserDeterministicTest, SplitBranchesUniteWhenAllFinish) {
  // State 1: Split(shift 5; reduce A pop 1; reduce B pop 1); gotos from 0:
  // A -> 2, B -> 3; 2 and 3 shift to 6 and 7.
  TableSpec spec{.num_terminals = 1};
  spec.actions.resize(8);
  spec.gotos.resize(8);
  spec.actions[1] = {{0, Action::split(GotoEntry{5, false}, {{0, 1}, {1, 1}}, false)}};
  spec.gotos[0] = {{0, GotoEntry{2, false}}, {1, GotoEntry{3, false}}};
  spec.actions[2] = {{0, Action::shift(6, false)}};
  spec.actions[3] = {{0, Action::shift(7, false)}};
  const parse_table::GLRTable t = make_table(spec);
  ParseGss g = gss({{0, 1}});
  ASSERT_TRUE(advance_deterministically(t, g, 0));
  EXPECT_EQ(stacks_of(g), stacks_of(gss({{0, 1, 5}, {0, 2, 6}, {0, 3, 7}})));
  // With the accept flag the split is left to the general step.
  spec.actions[1] = {{0, Action::split(GotoEntry{5, false}, {{0, 1}}, true)}};
  ParseGss h = gss({{0, 1}});
  EXPECT_FALSE(advance_deterministically(make_table(spec), h, 0));
}

TEST(ParserDeterministicTest, PureFrontierShifts) {
  // Tops 1, 2, 3: 1 shifts to 5, 2 replaces itself by 6, 3 has no action;
  // 4 reduces.
  TableSpec spec{.num_terminals = 1};
  spec.actions.resize(7);
  spec.actions[1] = {{0, Action::shift(5, false)}};
  spec.actions[2] = {{0, Action::shift(6, true)}};
  spec.actions[4] = {{0, Action::reduce(0, 1)}};
  const parse_table::GLRTable t = make_table(spec);
  const TerminalsDisallowed x = acc_of({{2, 0}});
  const auto r = advance_pure_frontier_shifts(t.action, gss(StackSet{{{0, 1}, {}}, {{0, 7, 2}, x}, {{0, 3}, {}}}), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(stacks_of(*r), (StackSet{{{0, 1, 5}, {}}, {{0, 7, 6}, x}}));
  EXPECT_FALSE(advance_pure_frontier_shifts(t.action, gss({{0, 1}}), 0));           // one top
  EXPECT_FALSE(advance_pure_frontier_shifts(t.action, gss({{0, 1}, {0, 4}}), 0));    // a reduce
  EXPECT_FALSE(advance_pure_frontier_shifts(t.action, gss({{0, 3}, {0, 5, 3}}), 0));  // one top again
}

TEST(ParserDeterministicTest, EffectivePureFrontierShiftFollowsTheGeneralStep) {
  TableSpec spec{.num_terminals = 1, .actions = {{}}};
  parse_table::GLRTable t = make_table(spec);
  const Action replacing = Action::shift(4, true);
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, replacing), (GotoEntry{4, true}));
  // A forwarded cell does not change a plain Shift: the general step
  // replaces there too.
  t.forwarded_shifts.insert({0, 0});
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, replacing), (GotoEntry{4, true}));
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::stack_shifts({{1, {7}}})), (GotoEntry{7, true}));
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::stack_shifts({{0, {7, 8}}})), std::nullopt);
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::replace_shifts({3})), (GotoEntry{3, true}));
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::replace_shifts({3, 4})), std::nullopt);
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::reduce(0, 1)), std::nullopt);
}

TEST(ParserDeterministicTest, InPlaceStepChangesOnlyAGraphHeldAlone) {
  const parse_table::GLRTable t = reduce_chain(3);
  const ParseGss kept = gss({{0, 1}});
  ParseGss shared = kept;
  EXPECT_FALSE(try_advance_deterministically_in_place(t, shared, 0));
  // The ordinary step on a shared graph leaves the other holder's stacks.
  EXPECT_EQ(stacks_of(advance_stacks_core(t, shared, 0)), stacks_of(gss({{0, 4, 5}})));
  EXPECT_EQ(stacks_of(kept), stacks_of(gss({{0, 1}})));
  // Held alone: done in place, and again on the result.
  ParseGss mine = from_single_stack<TerminalsDisallowed>({0, 1}, acc_of({{0, 0}}));
  ASSERT_TRUE(try_advance_deterministically_in_place(t, mine, 0));
  EXPECT_EQ(stacks_of(mine), (StackSet{{{0, 4, 5}, acc_of({{0, 0}})}}));
  // State 5 has no action: the in-place form declines and changes nothing.
  EXPECT_FALSE(try_advance_deterministically_in_place(t, mine, 0));
  EXPECT_EQ(stacks_of(mine), (StackSet{{{0, 4, 5}, acc_of({{0, 0}})}}));
  // A reduction whose exposed state has no goto: the empty graph.
  ParseGss dead = from_single_stack<TerminalsDisallowed>({0, 5, 1}, TerminalsDisallowed());
  bool killed = false;
  ASSERT_TRUE(try_advance_deterministically_in_place(t, dead, 0, &killed));
  EXPECT_TRUE(killed);
  EXPECT_TRUE(is_empty(dead));
}

TEST(ParserDeterministicTest, SingleConcretePathAsVirtualStackIsBounded) {
  // One stack under a branch root (top state 1 over a Segment) rather than
  // an Interface over one Segment.
  auto one_stack = [](std::uint32_t len) {
    std::vector<std::uint32_t> below(len - 1, 2);
    below[0] = 0;
    const Lower rest = new_segment(DynStackVec::from_vec(below), new_lower(LowerChildren(), true));
    UpperChildren<TerminalsDisallowed> children;
    children.insert(1, UpperDepthMap<TerminalsDisallowed>::single(
                           rest.depth(), new_interface<TerminalsDisallowed>(rest, acc_of({{1, 1}}))));
    return ParseGss(new_branch<TerminalsDisallowed>(std::move(children), std::nullopt));
  };
  for (std::uint32_t len : {2u, 64u, 65u}) {
    const ParseGss g = one_stack(len);
    ASSERT_EQ(stacks_of(g).size(), 1u);
    ASSERT_FALSE(try_virtual_stack(g).has_value()) << len;
    const auto v = single_concrete_path_as_vstack(g);
    EXPECT_EQ(v.has_value(), len <= 64) << len;
    if (v) {
      EXPECT_EQ(v->chain_len(), len);
      EXPECT_EQ(v->acc(), acc_of({{1, 1}}));
    }
  }
}

}  // namespace
}  // namespace kestrum::glr
