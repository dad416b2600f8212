// Direct-regular tables against the automaton they are read from: on random
// automata every word up to a length is run through the table (a set of
// table states, replace-top shifts) and through the automaton itself, and
// viability and acceptance must agree. Also the two ways of forming rows,
// the compact build's supports against the plain rows, the persistent
// target sets against plain sets, the wide frontiers, declines and the
// construction policy's choice.
#include "parse_table/direct_regular_build.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "table_optimize/table_policy.h"
#include "table_optimize_test_support.h"

namespace kestrum::table_optimize {

namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;

AnalyzedGrammar regular(std::uint32_t terminals, DirectRegularAutomaton a) {
  AnalyzedGrammar g;
  g.num_terminals = terminals;
  g.direct_regular_automaton = std::move(a);
  return g;
}

// Automaton reference: the epsilon-closed state set after a word.
std::set<std::uint32_t> closure(const DirectRegularAutomaton& a, std::set<std::uint32_t> s) {
  std::vector<std::uint32_t> work(s.begin(), s.end());
  while (!work.empty()) {
    const std::uint32_t q = work.back();
    work.pop_back();
    for (std::uint32_t e : a.states[q].epsilons)
      if (s.insert(e).second) work.push_back(e);
  }
  return s;
}

// Some state reaches itself through one or more epsilon edges.
bool epsilon_cycle(const DirectRegularAutomaton& a) {
  for (std::uint32_t s = 0; s < a.states.size(); ++s) {
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> work(a.states[s].epsilons.begin(), a.states[s].epsilons.end());
    while (!work.empty()) {
      const std::uint32_t q = work.back();
      work.pop_back();
      if (q == s) return true;
      if (!seen.insert(q).second) continue;
      work.insert(work.end(), a.states[q].epsilons.begin(), a.states[q].epsilons.end());
    }
  }
  return false;
}

struct Facts {
  bool viable = false, accepted = false;
  friend bool operator==(const Facts&, const Facts&) = default;
};

Facts automaton_facts(const DirectRegularAutomaton& a, const std::vector<std::uint32_t>& word) {
  std::set<std::uint32_t> cur = closure(a, {a.start_states.begin(), a.start_states.end()});
  for (std::uint32_t t : word) {
    std::set<std::uint32_t> next;
    for (std::uint32_t q : cur)
      if (auto it = a.states[q].transitions.find(t); it != a.states[q].transitions.end())
        next.insert(it->second.begin(), it->second.end());
    cur = closure(a, next);
  }
  Facts f;
  f.viable = !cur.empty();
  for (std::uint32_t q : cur) f.accepted = f.accepted || a.states[q].is_accepting;
  return f;
}

Facts table_facts(const GLRTable& t, const std::vector<std::uint32_t>& word) {
  std::set<std::uint32_t> cur{0};
  for (std::uint32_t term : word) {
    std::set<std::uint32_t> next;
    for (std::uint32_t s : cur) {
      const Action* a = t.action[s].get(term);
      if (a == nullptr) continue;
      if (const auto* sh = a->get_if<Action::Shift>()) {
        EXPECT_TRUE(sh->replace);
        next.insert(sh->target);
      } else if (const auto* rs = a->get_if<Action::ReplaceShifts>()) {
        EXPECT_GE(rs->targets->size(), 2u);
        next.insert(rs->targets->begin(), rs->targets->end());
      } else {
        ADD_FAILURE() << "unexpected action " << a->debug_string();
      }
    }
    cur = next;
  }
  Facts f;
  f.viable = !cur.empty();
  for (std::uint32_t s : cur) {
    const Action* a = t.action[s].get(kEofTerminal);
    f.accepted = f.accepted || (a && a->kind() == Action::Kind::Accept);
  }
  return f;
}

DirectRegularAutomaton random_automaton(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals,
                                        bool acyclic_epsilons) {
  DirectRegularAutomaton a;
  a.states.resize(states);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (std::uint32_t s = 0; s < states; ++s) {
    DirectRegularState& st = a.states[s];
    st.is_accepting = pick(3) == 0;
    for (std::uint32_t k = pick(4); k > 0; --k) st.transitions[pick(terminals)].push_back(pick(states));
    for (std::uint32_t k = pick(3); k > 0; --k) {
      const std::uint32_t e = pick(states);
      if (!acyclic_epsilons || e > s) st.epsilons.push_back(e);
    }
  }
  a.start_states = {pick(states)};
  if (pick(2)) a.start_states.push_back(pick(states));
  return a;
}

void all_words(std::uint32_t terminals, std::size_t max_len, const std::function<void(const std::vector<std::uint32_t>&)>& f) {
  std::vector<std::uint32_t> w;
  std::function<void()> rec = [&] {
    f(w);
    if (w.size() == max_len) return;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      w.push_back(t);
      rec();
      w.pop_back();
    }
  };
  rec();
}

TEST(DirectRegularBuildTest, TablesFollowTheAutomatonOnEveryWord) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const bool acyclic = round % 2 == 0;
    const std::uint32_t terminals = 3;
    const auto a = random_automaton(rng, 2 + round % 6, terminals, acyclic);
    const AnalyzedGrammar g = regular(terminals, a);
    std::optional<GLRTable> dag, closure_rows;
    {
      ScopedEnv off("KESTRUM_DISABLE_DIRECT_REGULAR_DAG_ROWS", std::nullopt);
      dag = try_build_direct_regular_table(g);
    }
    {
      ScopedEnv on("KESTRUM_DISABLE_DIRECT_REGULAR_DAG_ROWS", "");
      closure_rows = try_build_direct_regular_table(g);
    }
    ASSERT_TRUE(dag && closure_rows);
    // Both ways of forming rows give the same table.
    EXPECT_EQ(*dag, *closure_rows) << a.debug_string();
    EXPECT_EQ(dag->num_states, a.states.size() + 1);
    EXPECT_EQ(dag->advance.size(), dag->num_states);
    all_words(terminals, 4, [&](const std::vector<std::uint32_t>& w) {
      EXPECT_EQ(table_facts(*dag, w), automaton_facts(a, w)) << a.debug_string() << " word size " << w.size();
    });
    // Advance rows are the rows' presence; the compact build, where it
    // runs, keeps exactly these.
    for (std::uint32_t s = 0; s < dag->num_states; ++s)
      EXPECT_EQ(dag->advance[s], action_presence_row(dag->action[s], terminals));
    const std::optional<GLRTable> compact = try_build_compact_direct_regular_table(g);
    EXPECT_EQ(compact.has_value(), !epsilon_cycle(a)) << a.debug_string();
    if (compact) {
      EXPECT_EQ(compact->advance, dag->advance);
      EXPECT_TRUE(compact->action.empty());
      EXPECT_EQ(compact->goto_.size(), compact->num_states);
    }
  }
}

TEST(DirectRegularBuildTest, RowShapes) {
  // One accepting start state without moves: two states, Accept only.
  {
    DirectRegularAutomaton a;
    a.states.resize(1);
    a.states[0].is_accepting = true;
    a.start_states = {0};
    const auto t = try_build_direct_regular_table(regular(2, a));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->num_states, 2u);
    for (std::uint32_t s = 0; s < 2; ++s) {
      EXPECT_EQ(t->action[s].len(), 1u);
      EXPECT_EQ(*t->action[s].get(kEofTerminal), Action::accept());
      EXPECT_EQ(t->advance[s], BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{2}));
    }
  }
  // Targets 3 and 5 give ReplaceShifts [4, 6]; a duplicate pair through two
  // epsilon paths stays one Shift.
  DirectRegularAutomaton a;
  a.states.resize(6);
  a.states[0].transitions[1] = {5, 3};
  a.states[0].epsilons = {1, 2};
  a.states[1].transitions[0] = {4};
  a.states[2].transitions[0] = {4};
  a.start_states = {0};
  const auto t = try_build_direct_regular_table(regular(2, a));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->action[1].get(1), Action::replace_shifts({4, 6}));
  EXPECT_EQ(*t->action[1].get(0), Action::shift(5, true));
  EXPECT_EQ(t->action[0], t->action[1]);
  EXPECT_TRUE(t->direct_regular_wide_frontiers.empty());
}

// A fan of `width` targets on terminal 0 from state 0 (and so from the
// start row too).
DirectRegularAutomaton fan(std::uint32_t width) {
  DirectRegularAutomaton a;
  a.states.resize(width + 1);
  for (std::uint32_t k = 1; k <= width; ++k) a.states[0].transitions[0].push_back(k);
  for (std::uint32_t k = 1; k <= width; ++k) a.states[k].is_accepting = true;
  a.start_states = {0};
  return a;
}

TEST(DirectRegularBuildTest, WideFrontiersFromSixtyFourTargets) {
  EXPECT_TRUE(try_build_direct_regular_table(regular(1, fan(63)))->direct_regular_wide_frontiers.empty());
  EXPECT_TRUE(try_build_compact_direct_regular_table(regular(1, fan(63)))->direct_regular_wide_frontiers.empty());
  const auto t = try_build_direct_regular_table(regular(1, fan(64)));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->direct_regular_wide_frontiers.size(), 2u);  // the start row and state 1
  std::vector<std::uint32_t> targets;
  for (std::uint32_t k = 2; k <= 65; ++k) targets.push_back(k);
  EXPECT_EQ(t->direct_regular_wide_frontiers[0], (DirectRegularWideFrontierDescriptor{0, 0, targets}));
  EXPECT_EQ(t->direct_regular_wide_frontiers[1], (DirectRegularWideFrontierDescriptor{1, 0, targets}));
  // The compact build keeps one descriptor per distinct set: the first
  // found, state 1 (the start comes after the states).
  const auto c = try_build_compact_direct_regular_table(regular(1, fan(64)));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->direct_regular_wide_frontiers, (std::vector{DirectRegularWideFrontierDescriptor{1, 0, targets}}));
}

TEST(DirectRegularBuildTest, DescriptorOfOneCell) {
  const ActionRow row = ActionRow::from_pairs({{0, Action::shift(3, false)},
                                               {1, Action::stack_shifts({StackShift{1, {4}}, StackShift{1, {2}}})},
                                               {2, Action::stack_shifts({StackShift{2, {4}}})},
                                               {3, Action::reduce(0, 1)}});
  EXPECT_EQ(direct_regular_wide_frontier_descriptor(5, 0, row), (DirectRegularWideFrontierDescriptor{5, 0, {3}}));
  EXPECT_EQ(direct_regular_wide_frontier_descriptor(5, 1, row), (DirectRegularWideFrontierDescriptor{5, 1, {2, 4}}));
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 2, row));
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 3, row));
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 4, row));
}

TEST(DirectRegularBuildTest, MalformedAutomataDeclineWithAReason) {
  struct Case {
    const char* name;
    std::function<void(DirectRegularAutomaton&)> spoil;
    const char* reason;
    const char* compact_reason;
  };
  const std::vector<Case> cases{
      {"terminal at the count", [](auto& a) { a.states[0].transitions[2] = {0}; }, "terminal_out_of_range",
       "terminal_out_of_range"},
      {"target past the states", [](auto& a) { a.states[1].transitions[0] = {9}; }, "state_out_of_range",
       "state_out_of_range"},
      {"epsilon past the states", [](auto& a) { a.states[1].epsilons = {9}; }, "state_out_of_range",
       "state_out_of_range"},
      {"start past the states", [](auto& a) { a.start_states = {9}; }, "state_out_of_range", "state_out_of_range"},
      {"no start", [](auto& a) { a.start_states.clear(); }, "no_automaton", "no_automaton"},
  };
  for (const Case& c : cases) {
    DirectRegularAutomaton a;
    a.states.resize(2);
    a.states[0].transitions[0] = {1};
    a.start_states = {0};
    c.spoil(a);
    for (const char* dag : {"", static_cast<const char*>(nullptr)}) {
      ScopedEnv env("KESTRUM_DISABLE_DIRECT_REGULAR_DAG_ROWS", dag ? std::optional<std::string>(dag) : std::nullopt);
      DirectRegularDecline why;
      EXPECT_FALSE(try_build_direct_regular_table(regular(2, a), &why)) << c.name;
      EXPECT_EQ(why.reason, c.reason) << c.name;
    }
    DirectRegularDecline why;
    EXPECT_FALSE(try_build_compact_direct_regular_table(regular(2, a), &why)) << c.name;
    EXPECT_EQ(why.reason, c.compact_reason) << c.name;
  }
  // An epsilon cycle: the plain build handles it, the compact one declines.
  DirectRegularAutomaton a;
  a.states.resize(2);
  a.states[0].epsilons = {1};
  a.states[1].epsilons = {0};
  a.states[1].is_accepting = true;
  a.start_states = {0};
  EXPECT_TRUE(try_build_direct_regular_table(regular(1, a)));
  DirectRegularDecline why;
  EXPECT_FALSE(try_build_compact_direct_regular_table(regular(1, a), &why));
  EXPECT_EQ(why.reason, "epsilon_cycle");
}

TEST(DirectRegularBuildTest, PersistentTargetSetsAgreeWithPlainSets) {
  EXPECT_EQ(DirectRegularPersistentTargetSets(64).levels(), 0u);
  EXPECT_EQ(DirectRegularPersistentTargetSets(65).levels(), 1u);
  EXPECT_EQ(DirectRegularPersistentTargetSets(129).levels(), 2u);
  {
    DirectRegularPersistentTargetSets sets(128);
    const std::uint32_t a = sets.singleton(3), b = sets.singleton(70);
    const std::size_t before = sets.node_count();
    EXPECT_EQ(sets.set_union(1, a, a), a);
    EXPECT_EQ(sets.set_union(1, a, sets.empty(1)), a);
    EXPECT_EQ(sets.node_count(), before);
    const std::uint32_t u = sets.set_union(1, a, b);
    EXPECT_EQ(sets.count(u), 2u);
    EXPECT_EQ(sets.materialize(u), (std::vector<std::uint32_t>{3, 70}));
    EXPECT_EQ(sets.intern_branch(1, sets.intern_leaf(1ull << 3), sets.intern_leaf(1ull << 6)), u);
    EXPECT_THROW((void)sets.set_union(1, a, sets.intern_leaf(5)), InternalInvariantViolation);
    EXPECT_THROW((void)sets.set_union(0, sets.intern_leaf(5), u), InternalInvariantViolation);
  }
  std::mt19937 rng(11);
  for (std::uint64_t domain : {40u, 64u, 65u, 300u, 1000u}) {
    DirectRegularPersistentTargetSets sets(domain);
    const std::uint32_t root = sets.levels();
    std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> made{{sets.empty(root), {}}};
    for (int i = 0; i < 300; ++i) {
      const auto& x = made[rng() % made.size()];
      std::pair<std::uint32_t, std::set<std::uint32_t>> next;
      if (rng() % 3 == 0) {
        const std::uint32_t e = static_cast<std::uint32_t>(rng() % domain);
        next = {sets.set_union(root, x.first, sets.singleton(e)), x.second};
        next.second.insert(e);
      } else {
        const auto& y = made[rng() % made.size()];
        next = {sets.set_union(root, x.first, y.first), x.second};
        next.second.insert(y.second.begin(), y.second.end());
      }
      EXPECT_EQ(sets.count(next.first), next.second.size());
      EXPECT_EQ(sets.materialize(next.first), std::vector<std::uint32_t>(next.second.begin(), next.second.end()));
      made.push_back(std::move(next));
    }
    // Equal sets are one node.
    for (const auto& [id, s] : made)
      for (const auto& [id2, s2] : made) EXPECT_EQ(id == id2, s == s2);
  }
}

TEST(DirectRegularBuildTest, PolicyPrefersTheDirectTables) {
  using C = GlrTableConstruction;
  DirectRegularAutomaton a = fan(3);
  AnalyzedGrammar g = regular(1, a);
  TableBuildReport r;
  const GLRTable plain = build_table_with_direct_regular_policy(g, C::ExperimentalCoreMerged, false, &r);
  EXPECT_EQ(r.construction_label, "DirectRegular");
  EXPECT_EQ(plain, *try_build_direct_regular_table(g));
  const GLRTable compact = build_table_with_direct_regular_policy(g, C::Lalr, true, &r);
  EXPECT_EQ(r.construction_label, "DirectRegularCompact");
  EXPECT_TRUE(compact.action.empty());
  {
    ScopedEnv off("KESTRUM_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", " Yes ");
    EXPECT_EQ(build_table_with_direct_regular_policy(g, C::Lalr, true, &r), plain);
  }
  // A declined build shows its reason on the profile line; without rules
  // the grammar is then refused.
  g.direct_regular_automaton->states[0].transitions[0].push_back(99);
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
  testing::internal::CaptureStderr();
  EXPECT_THROW((void)build_table_with_direct_regular_policy(g, C::Lalr, false, &r), CompilationRefusal);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrum/profile][glr_table_direct_regular_declined] construction=DirectRegular "
                     "reason=state_out_of_range\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kestrum::table_optimize
