// Direct-regular frontiers: advances against a brute-force epsilon closure,
// the choice of hot frontiers over synthetic automata (size, cycles, work
// and width thresholds, ties, support counts, the profile line) and the
// lookup of a parse-stack set's hot frontier.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "constraint/constraint.h"
#include "glr/leveled_gss.h"
#include "mask_vocab/direct_regular_support.h"
#include "support/scoped_env.h"

namespace kestrum::constraint {
namespace {

using grammar::DirectRegularAutomaton;
using mask_vocab::DirectRegularTerminalSupport;
using test_support::ScopedEnv;
using U32s = std::vector<std::uint32_t>;

constexpr std::uint32_t kTerminals = 8;

// A bare record that runs directly on `a`.
Constraint direct_record(DirectRegularAutomaton a, std::uint32_t terminals = kTerminals) {
  Constraint c;
  parse_table::GLRTable t;
  t.num_states = static_cast<std::uint32_t>(a.states.size() + 1);
  t.num_terminals = terminals;
  t.num_rules = 0;
  c.table.table = std::move(t);
  c.direct_regular_automaton = std::move(a);
  return c;
}

// Successor values per terminal of the frontier's closure, by fixpoint.
std::map<std::uint32_t, U32s> reference_advances(const DirectRegularAutomaton& a, const U32s& frontier) {
  std::set<std::uint32_t> closed;
  for (std::uint32_t v : frontier) closed.insert(v - 1);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::uint32_t s : std::set<std::uint32_t>(closed))
      for (std::uint32_t e : a.states[s].epsilons) grew |= closed.insert(e).second;
  }
  std::map<std::uint32_t, std::set<std::uint32_t>> sets;
  for (std::uint32_t s : closed)
    for (const auto& [t, targets] : a.states[s].transitions)
      for (std::uint32_t x : targets) sets[t].insert(x + 1);
  std::map<std::uint32_t, U32s> out;
  for (const auto& [t, set] : sets) out[t] = U32s(set.begin(), set.end());
  return out;
}

std::map<std::uint32_t, U32s> as_map(const DirectRegularAdvances& adv) {
  std::map<std::uint32_t, U32s> out;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < adv->size(); ++i) {
    const auto& [t, list] = (*adv)[i];
    if (i > 0) EXPECT_LT(previous, t) << "advances ascend by terminal";
    previous = t;
    out[t] = *list;
  }
  return out;
}

TEST(DirectRegularFrontierAdvances, MatchTheEpsilonClosureOverRandomAutomata) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 3 + rng() % 25;
    DirectRegularAutomaton a;
    a.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t i = rng() % 4; i > 0; --i) a.states[s].transitions[rng() % 5].push_back(rng() % n);
      for (std::uint32_t i = rng() % 3; i > 0; --i) a.states[s].epsilons.push_back(rng() % n);  // cycles too
    }
    const Constraint c = direct_record(a);
    std::set<std::uint32_t> values;
    for (std::uint32_t i = 1 + rng() % 4; i > 0; --i) values.insert(1 + rng() % n);
    const SharedU32s frontier = make_shared_u32s(U32s(values.begin(), values.end()));
    const DirectRegularAdvances adv = c.direct_regular_frontier_advances(frontier);
    EXPECT_EQ(as_map(adv), reference_advances(a, *frontier)) << "round " << round;
    for (const auto& [t, list] : *adv)
      if (*list == *frontier) EXPECT_EQ(list, frontier) << "a self-loop shares the frontier's own list";
  }
}

TEST(DirectRegularFrontierAdvances, NormaliseRepeatsAndRefuseValuesThatNameNoState) {
  DirectRegularAutomaton a;
  a.states.resize(6);
  a.states[0].transitions[1] = {4, 2, 4};  // values (5, 3, 5) -> (3, 5)
  a.states[0].transitions[2] = {};         // an empty collection is dropped
  a.states[0].transitions[3] = {0};        // self-loop
  a.states[0].epsilons = {5};
  a.states[5].transitions[1] = {2};
  const Constraint c = direct_record(a);
  const SharedU32s one = make_shared_u32s({1});
  const DirectRegularAdvances adv = c.direct_regular_frontier_advances(one);
  EXPECT_EQ(as_map(adv), (std::map<std::uint32_t, U32s>{{1, {3, 5}}, {3, {1}}}));
  EXPECT_EQ((*adv)[1].second, one);

  struct Case {
    const char* name;
    U32s frontier;
  };
  for (const Case& k : {Case{"start marker", {0, 1}}, Case{"state beyond the automaton", {1, 7}}}) {
    EXPECT_TRUE(c.direct_regular_frontier_advances(make_shared_u32s(k.frontier))->empty()) << k.name;
  }
  DirectRegularAutomaton wrap = a;
  wrap.states[5].transitions[4] = {0xFFFFFFFFu};  // would wrap to the start marker
  EXPECT_TRUE(direct_record(wrap).direct_regular_frontier_advances(one)->empty());
  Constraint none;
  none.table.table = parse_table::GLRTable{};
  EXPECT_TRUE(none.direct_regular_frontier_advances(one)->empty());
}

// ---------------------------------------------------------------------------
// Hot frontiers over synthetic automata.

// `count` consecutive targets from `first`.
U32s run(std::uint32_t first, std::uint32_t count) {
  U32s v(count);
  for (std::uint32_t i = 0; i < count; ++i) v[i] = first + i;
  return v;
}

struct HotCase {
  const char* name;
  std::size_t states;
  std::function<void(DirectRegularAutomaton&)> edit;
  bool with_support;
  // Expected: primary state (+1), its support and work, and the widths of
  // the summaries (empty: no hot frontier and no profile line).
  std::uint32_t primary;
  std::uint16_t support;
  std::uint64_t work;
  U32s widths;
  // First value of the second frontier, when there is one.
  std::uint32_t second_first = 0;
};

TEST(DirectRegularHotFrontiers, ChoiceOverSyntheticAutomata) {
  auto reads = [](std::uint32_t s, std::uint32_t t, U32s targets) {
    return [=](DirectRegularAutomaton& a) { a.states[s].transitions[t] = targets; };
  };
  auto both = [](std::function<void(DirectRegularAutomaton&)> f, std::function<void(DirectRegularAutomaton&)> g) {
    return [=](DirectRegularAutomaton& a) {
      f(a);
      g(a);
    };
  };
  const std::vector<HotCase> cases = {
      {"one state short of the size threshold", 16383, reads(100, 0, run(200, 80)), true, 0, 0, 0, {}},
      {"at the size threshold", 16384, reads(100, 0, run(200, 80)), true, 101, 1, 80, {1, 80}, 201},
      {"an epsilon cycle elsewhere", 16384,
       both(reads(100, 0, run(200, 80)),
            [](DirectRegularAutomaton& a) {
              a.states[5].epsilons = {6};
              a.states[6].epsilons = {5};
            }),
       true, 0, 0, 0, {}},
      {"work 63", 16384, reads(100, 0, run(200, 63)), true, 0, 0, 0, {}},
      {"work 64 over two narrow successors", 16384,
       both(reads(100, 0, run(200, 32)), reads(100, 1, run(300, 32))), true, 101, 2, 64, {1}},
      {"widest successor of 63 entries", 16384, both(reads(100, 0, run(200, 63)), reads(100, 1, {300})), true,
       101, 2, 64, {1}},
      {"widest successor of 64 entries", 16384, reads(100, 0, run(200, 64)), true, 101, 1, 64, {1, 64}, 201},
      {"equal widths: the later terminal wins", 16384,
       both(reads(100, 2, run(200, 64)), reads(100, 5, run(300, 64))), true, 101, 2, 128, {1, 64}, 301},
      {"a wider successor beats a later one", 16384,
       both(reads(100, 2, run(200, 70)), reads(100, 5, run(300, 64))), true, 101, 2, 134, {1, 70}, 201},
      {"a self-loop next to a wide successor", 16384,
       both(reads(100, 0, {100}), reads(100, 1, run(200, 64))), true, 101, 2, 65, {1, 64}, 201},
      {"support outranks work, then the work is too small", 16384,
       both(reads(100, 0, run(200, 80)), both(reads(50, 1, {1}), both(reads(50, 2, {1}), reads(50, 3, {1})))),
       true, 0, 0, 0, {}},
      {"without support counts work decides", 16384,
       both(reads(100, 0, run(200, 80)), both(reads(50, 1, {1}), both(reads(50, 2, {1}), reads(50, 3, {1})))),
       false, 101, 0, 80, {1, 80}, 201},
      {"equal pairs: the later state wins", 16384, both(reads(100, 0, run(1000, 70)), reads(200, 0, run(2000, 70))),
       true, 201, 1, 70, {1, 70}, 2001},
      {"state 0 takes part", 16384, reads(0, 0, run(200, 64)), true, 1, 1, 64, {1, 64}, 201},
      {"epsilon successors add their work", 16384,
       both(reads(10, 0, run(200, 40)),
            both(reads(9, 1, run(300, 30)), [](DirectRegularAutomaton& a) { a.states[9].epsilons = {10}; })),
       true, 10, 2, 70, {1}},
  };
  for (const HotCase& k : cases) {
    SCOPED_TRACE(k.name);
    DirectRegularAutomaton a;
    a.states.resize(k.states);
    a.start_states = {0};
    k.edit(a);
    const Constraint c = direct_record(a);
    const DirectRegularTerminalSupport support =
        k.with_support ? DirectRegularTerminalSupport::build(a, kTerminals) : DirectRegularTerminalSupport{};

    std::vector<DirectRegularDynamicHotFrontier> hot;
    std::string err;
    {
      ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
      testing::internal::CaptureStderr();
      hot = c.compute_direct_regular_dynamic_hot_frontiers(support);
      err = testing::internal::GetCapturedStderr();
    }
    U32s widths;
    for (const auto& h : hot) widths.push_back(static_cast<std::uint32_t>(h.frontier_states->size()));
    EXPECT_EQ(widths, k.widths);
    if (k.widths.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    std::string w = "[";
    for (std::size_t i = 0; i < k.widths.size(); ++i) w += (i ? ", " : "") + std::to_string(k.widths[i]);
    EXPECT_EQ(err, "[kestrum/profile][dynamic_hot_frontiers] primary_state=" + std::to_string(k.primary) +
                       " primary_support=" + std::to_string(k.support) + " primary_work=" + std::to_string(k.work) +
                       " summaries=" + std::to_string(k.widths.size()) + " widths=" + w + "]\n");
    EXPECT_EQ(*hot[0].frontier_states, U32s{k.primary});
    if (hot.size() == 2) EXPECT_EQ((*hot[1].frontier_states)[0], k.second_first);
    // Every summary is its frontier's advances, with the matching
    // terminal set and parse-stack set.
    for (const auto& h : hot) {
      const DirectRegularAdvances adv = c.direct_regular_frontier_advances(h.frontier_states);
      EXPECT_EQ(as_map(h.advance_by_terminal), as_map(adv));
      BitSet terms(kTerminals);
      for (const auto& [t, list] : *adv) terms.set(t);
      EXPECT_EQ(h.actionable_terminals, terms);
      const auto tops = h.empty_acc_frontier.root.children_keys();
      EXPECT_EQ(U32s(tops.begin(), tops.end()), *h.frontier_states);
      EXPECT_EQ(h.empty_acc_frontier.root.depth(), 1u);
    }
  }
}

TEST(DirectRegularHotFrontiers, OnlyARecordRunningDirectlyOnItsAutomatonGetsThem) {
  DirectRegularAutomaton a;
  a.states.resize(16384);
  a.states[3].transitions[0] = run(10, 64);
  const DirectRegularTerminalSupport support = DirectRegularTerminalSupport::build(a, kTerminals);
  EXPECT_EQ(direct_record(a).compute_direct_regular_dynamic_hot_frontiers(support).size(), 2u);

  Constraint with_rules = direct_record(a);
  with_rules.table.table->num_rules = 1;
  EXPECT_TRUE(with_rules.compute_direct_regular_dynamic_hot_frontiers(support).empty());
  Constraint templated = direct_record(a);
  templated.template_parser = std::make_shared<const TemplateParser>();
  EXPECT_TRUE(templated.compute_direct_regular_dynamic_hot_frontiers(support).empty());
  Constraint without = direct_record(a);
  without.direct_regular_automaton.reset();
  EXPECT_TRUE(without.compute_direct_regular_dynamic_hot_frontiers(support).empty());
  // Quiet without the profiling switches.
  testing::internal::CaptureStderr();
  direct_record(a).compute_direct_regular_dynamic_hot_frontiers(support);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Lookup by parse-stack set.

TEST(DirectRegularHotFrontiers, LookupByParseStackSet) {
  DirectRegularAutomaton a;
  a.states.resize(12);
  Constraint c = direct_record(a);
  const glr::TerminalsDisallowed acc;
  EXPECT_EQ(c.direct_regular_dynamic_hot_frontier_for_gss(glr::from_single_stack<glr::TerminalsDisallowed>({5}, acc)),
            nullptr);
  c.direct_regular_dynamic_hot_frontiers.push_back(c.direct_regular_dynamic_hot_frontier_summary(
      make_shared_u32s({5}), c.direct_regular_frontier_advances(make_shared_u32s({5}))));
  c.direct_regular_dynamic_hot_frontiers.push_back(c.direct_regular_dynamic_hot_frontier_summary(
      make_shared_u32s({3, 7, 9}), c.direct_regular_frontier_advances(make_shared_u32s({3, 7, 9}))));
  const DirectRegularDynamicHotFrontier* single = &c.direct_regular_dynamic_hot_frontiers[0];
  const DirectRegularDynamicHotFrontier* wide = &c.direct_regular_dynamic_hot_frontiers[1];

  using Gss = glr::ParseGss;
  const U32s wide_values{3, 7, 9};
  std::vector<glr::StackWithAcc<glr::TerminalsDisallowed>> with_empty{{{}, acc}, {{5}, acc}};
  std::vector<glr::StackWithAcc<glr::TerminalsDisallowed>> deep{{{1, 5}, acc}};
  struct Case {
    const char* name;
    Gss gss;
    const DirectRegularDynamicHotFrontier* want;
  };
  const std::vector<Case> cases = {
      {"single value", glr::from_single_stack<glr::TerminalsDisallowed>({5}, acc), single},
      {"other single value", glr::from_single_stack<glr::TerminalsDisallowed>({6}, acc), nullptr},
      {"stored nodes, by identity", *glr::with_uniform_accumulator(wide->empty_acc_frontier, acc), wide},
      {"same values, built afresh", glr::from_sorted_unique_single_value_stacks<glr::TerminalsDisallowed>(wide_values, acc),
       wide},
      {"same size, other values",
       glr::from_sorted_unique_single_value_stacks<glr::TerminalsDisallowed>(U32s{3, 7, 8}, acc), nullptr},
      {"no stored frontier of that size",
       glr::from_sorted_unique_single_value_stacks<glr::TerminalsDisallowed>(U32s{3, 7}, acc), nullptr},
      {"deeper stacks", glr::from_stacks<glr::TerminalsDisallowed>(deep), nullptr},
      {"also the empty stack", glr::from_stacks<glr::TerminalsDisallowed>(with_empty), nullptr},
  };
  for (const Case& k : cases) EXPECT_EQ(c.direct_regular_dynamic_hot_frontier_for_gss(k.gss), k.want) << k.name;

  c.template_parser = std::make_shared<const TemplateParser>();
  EXPECT_EQ(c.direct_regular_dynamic_hot_frontier_for_gss(cases[0].gss), nullptr);
}

}  // namespace
}  // namespace kestrum::constraint
