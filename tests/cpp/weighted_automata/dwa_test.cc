// DWA model, row representations, queries, row sharing and pooled parts.
#include "weighted_automata/dwa.h"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "wa_test_support.h"
#include "weighted_automata/nwa.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;

Weight W1() { return weight_of({{0, {1, 2}}}); }
Weight W2() { return weight_of({{1, {3}}}); }

// Rows (label, target, weight) as a packed row over a fresh pool.
SharedPackedDwaRow packed_row(std::vector<int32_t> labels, std::vector<uint32_t> targets,
                              std::vector<Weight> weights) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < weights.size(); ++i) ids.push_back(uint32_t(i));
  pool->labels.push_back(std::move(labels));
  pool->targets.push_back(std::move(targets));
  pool->weight_ids.push_back(std::move(ids));
  pool->weights = std::make_shared<const std::vector<Weight>>(std::move(weights));
  return std::make_shared<const PackedDwaTransitionRow>(std::move(pool), 0, 0, 0);
}

TEST(DwaModelTest, NewAutomatonAndBuilders) {
  DWA d;
  ASSERT_EQ(d.states.size(), 1u);
  EXPECT_EQ(d.start_state, 0u);
  EXPECT_EQ(d.states[0].transitions.len(), 0u);
  EXPECT_FALSE(d.states[0].final_weight);
  EXPECT_FALSE(d.shared_transition_rows);
  EXPECT_EQ(d.add_state(), 1u);
  EXPECT_EQ(d.add_state(), 2u);

  d.add_transition(0, 5, 1, W1());
  d.add_transition(0, 5, 2, W2());  // replaces target and weight
  ASSERT_EQ(d.states[0].transitions.len(), 1u);
  EXPECT_EQ(d.states[0].transitions.find(5)->target, 2u);
  EXPECT_EQ(d.states[0].transitions.find(5)->weight, W2());

  d.add_transition(1, 7, 2, Weight::empty());  // an empty weight is an edge
  EXPECT_EQ(d.num_transitions(), 2u);
  ASSERT_NE(d.transition_count_cache().get(), nullptr);
  d.add_transition(3, 1, 0, W1());  // source == state count: no change...
  EXPECT_EQ(d.transition_count_cache().get(), nullptr);  // ...but the cache is emptied
  EXPECT_EQ(d.num_transitions(), 2u);
  d.set_final_weight(9, W1());  // ignored
  d.set_final_weight(2, W1());
  EXPECT_EQ(*d.states[2].final_weight, W1());
}

TEST(DwaModelTest, RowRepresentationsCompareByEdges) {
  DwaRowMap m;
  m.emplace(-1, DwaEdge{1, W1()});
  m.emplace(3, DwaEdge{0, W2()});
  DwaTransitionMap owned(m);
  DwaTransitionMap shared(std::make_shared<const DwaRowMap>(m));
  DwaTransitionMap packed(packed_row({-1, 3}, {1, 0}, {W1(), W2()}));
  EXPECT_EQ(owned, shared);
  EXPECT_EQ(shared, packed);
  EXPECT_EQ(packed, owned);
  DwaRowMap other = m;
  other.erase(3);
  EXPECT_FALSE(DwaTransitionMap(other) == packed);

  DWAState a{owned, std::nullopt};
  DWAState b{owned, Weight::empty()};
  EXPECT_FALSE(a == b);  // absent and empty final weights are different values
}

TEST(DwaModelTest, PackedRowIsBuiltLazilyOnceAndCopiedOnWrite) {
  SharedPackedDwaRow row = packed_row({1, 2}, {1, 1}, {W1(), W2()});
  DWA d;
  d.add_state();
  d.states[0].transitions = DwaTransitionMap(row);
  d.states[1].transitions = DwaTransitionMap(row);
  EXPECT_EQ(d.states[0].transitions.len(), 2u);
  EXPECT_EQ(d.num_transitions(), 4u);
  EXPECT_FALSE(row->is_materialized());  // len and counting build nothing
  size_t seen = 0;
  d.states[0].transitions.for_each_entry([&](int32_t, uint32_t, const Weight&) { ++seen; });
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(row->is_materialized());  // entries walk the columns

  const DwaRowMap* built = &row->materialized();
  d.add_transition(0, 9, 0, W1());  // copy on write of state 0 only
  EXPECT_TRUE(d.states[0].transitions.is_owned());
  EXPECT_EQ(d.states[0].transitions.len(), 3u);
  EXPECT_EQ(d.states[1].transitions.len(), 2u);
  EXPECT_NE(d.states[1].transitions.packed(), nullptr);
  EXPECT_EQ(&row->materialized(), built);  // built once across both holders

  // A shared map changed through one state stays the same for the other.
  auto shared = std::make_shared<const DwaRowMap>(row->materialized());
  d.states[0].transitions = DwaTransitionMap(shared);
  d.states[1].transitions = DwaTransitionMap(shared);
  d.states[1].transitions.make_mut().erase(1);
  EXPECT_EQ(d.states[0].transitions.len(), 2u);
  EXPECT_EQ(d.states[1].transitions.len(), 1u);
}

TEST(DwaQueryTest, EmptyAndNewAutomata) {
  DWA none = DWA::with_no_states();
  EXPECT_TRUE(none.is_acyclic());
  EXPECT_EQ(none.num_transitions(), 0u);
  EXPECT_EQ(none.stats(), DwaStats{});
  EXPECT_TRUE(none.eval_word({}).is_empty());
  DWA d;
  const std::vector<int32_t> w = {1};
  EXPECT_TRUE(d.eval_word({}).is_empty());
  EXPECT_TRUE(d.eval_word(w).is_empty());
}

TEST(DwaQueryTest, AcyclicityAndItsCache) {
  DWA d;
  d.add_state();
  const uint32_t island = d.add_state();
  d.add_transition(0, 1, 1, W1());
  EXPECT_TRUE(d.is_acyclic());
  d.set_final_weight(1, W1());
  d.add_state();
  EXPECT_NE(d.acyclic_cache().get(), nullptr);  // neither empties the cache
  d.add_transition(island, 4, island, W1());  // unreachable self-loop
  EXPECT_FALSE(d.is_acyclic());
}

TEST(DwaQueryTest, WordEvaluation) {
  DWA d;
  d.add_state();
  d.add_state();
  const Weight a = weight_of({{0, {1, 2, 3}}, {1, {1}}});
  const Weight b = weight_of({{0, {2, 3}}});
  d.add_transition(0, 1, 1, a);
  d.add_transition(1, 2, 2, b);
  d.set_final_weight(0, Weight::all());
  d.set_final_weight(2, weight_of({{0, {3, 4}}}));
  const std::vector<int32_t> w12 = {1, 2}, w1 = {1}, w13 = {1, 3};
  EXPECT_EQ(d.eval_word(w12), weight_of({{0, {3}}}));
  EXPECT_TRUE(d.eval_word(w1).is_empty());   // state 1 has no final weight
  EXPECT_TRUE(d.eval_word(w13).is_empty());  // missing edge after an accepted prefix
  EXPECT_TRUE(d.eval_word({}).is_full());
}

TEST(DwaQueryTest, StatsCountEdgesAndDistinctWeightsOnce) {
  DWA d;
  d.add_state();
  const Weight shared = weight_of({{0, {1, 2, 5}}});  // two token ranges
  for (int32_t l = 0; l < 1000; ++l) d.add_transition(0, l, 1, shared);
  const DwaStats s = d.stats();
  EXPECT_EQ(s.states, 2u);
  EXPECT_EQ(s.transitions, 1000u);
  EXPECT_EQ(s.distinct_edges, 1u);
  EXPECT_EQ(s.weight_ranges, 1u + 2u);
}

TEST(DwaQueryTest, ToNwaKeepsLabelOrderAndWeights) {
  DWA d;
  d.add_state();
  d.add_transition(0, 3, 1, W1());
  d.add_transition(0, -1, 1, W2());
  d.set_final_weight(1, W1());
  NWA n = d.to_nwa();
  ASSERT_EQ(n.states.size(), 2u);
  EXPECT_EQ(n.start_states, std::vector<uint32_t>{0});
  std::vector<int32_t> labels;
  for (const auto& [l, edges] : n.states[0].transitions) {
    labels.push_back(l);
    EXPECT_EQ(edges.size(), 1u);
  }
  EXPECT_EQ(labels, (std::vector<int32_t>{-1, 3}));
  EXPECT_TRUE(n.states[0].epsilons.empty());
}

TEST(DwaRowSharingTest, MergesEqualOwnedRowsOnly) {
  DWA d;
  for (int i = 0; i < 4; ++i) d.add_state();
  const Weight w = W1();
  d.add_transition(0, 1, 4, w);
  d.add_transition(1, 1, 4, w);
  d.add_transition(2, 1, 4, W2());  // same label and target, other weight
  SharedDwaRowMap pre = std::make_shared<const DwaRowMap>(d.states[0].transitions.read());
  d.states[3].transitions = DwaTransitionMap(pre);  // already shared: left alone
  const DwaStats before = d.stats();
  DWA s = share_exact_transition_rows_owned(d);
  EXPECT_TRUE(s.shared_transition_rows);
  for (const DWAState& st : s.states) EXPECT_FALSE(st.transitions.is_owned());
  EXPECT_EQ(s.states[0].transitions.identity(), s.states[1].transitions.identity());
  EXPECT_NE(s.states[0].transitions.identity(), s.states[2].transitions.identity());
  EXPECT_NE(s.states[0].transitions.identity(), s.states[3].transitions.identity());
  EXPECT_EQ(*s.states[3].transitions.shared(), pre);
  EXPECT_EQ(s.stats(), before);
  EXPECT_TRUE(same_automaton(s, d));

  // A second call leaves a row changed in between owned.
  s.add_transition(0, 2, 4, w);
  DWA again = share_exact_transition_rows_owned(s);
  EXPECT_TRUE(again.states[0].transitions.is_owned());
  // One state: nothing changes, the flag stays clear.
  DWA one = share_exact_transition_rows_owned(DWA());
  EXPECT_FALSE(one.shared_transition_rows);
  EXPECT_TRUE(one.states[0].transitions.is_owned());
}

TEST(DwaRowSharingTest, ParallelFingerprintsGiveTheSameSharing) {
  test::Rng rng(7);
  test::WeightPalette pal(rng, 6);
  DWA d = test::random_acyclic_dwa(rng, 5000, 3, pal, 0.3);
  auto groups = [](const DWA& x) {
    std::vector<uint32_t> first_of;
    std::map<uintptr_t, uint32_t> seen;
    for (uint32_t i = 0; i < x.states.size(); ++i)
      first_of.push_back(seen.try_emplace(x.states[i].transitions.identity(), i).first->second);
    return first_of;
  };
  tbb::task_arena one(1), eight(8);
  DWA a, b;
  one.execute([&] { a = share_exact_transition_rows_owned(d); });
  eight.execute([&] { b = share_exact_transition_rows_owned(d); });
  EXPECT_EQ(groups(a), groups(b));
  EXPECT_TRUE(same_automaton(a, d));
}

TEST(DwaPooledPartsTest, NumberingRules) {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  const Weight final_only = weight_of({{2, {9}}});
  const Weight a = W1();
  d.add_transition(0, 1, 1, a);
  d.add_transition(1, 1, 1, a);  // same content and weight object: one class
  d.add_transition(2, 2, 3, W2());
  d.set_final_weight(0, final_only);
  d.set_final_weight(3, Weight::all());
  PackedPooledParts p = d.packed_pooled_parts();
  ASSERT_EQ(p.unique_rows.size(), 3u);  // {0,1}, {2}, {3: empty}
  EXPECT_EQ(p.state_rows[0].row, 0u);
  EXPECT_EQ(p.state_rows[1].row, 0u);
  EXPECT_EQ(p.state_rows[2].row, 1u);
  EXPECT_EQ(p.state_rows[3].row, 2u);
  EXPECT_EQ(p.transition_count, 3u);
  // Row weights first, final-only weights after them.
  EXPECT_EQ(p.unique_rows[0][0].weight, 0u);
  EXPECT_EQ(p.unique_rows[1][0].weight, 1u);
  EXPECT_EQ(p.state_rows[0].final_weight, std::optional<uint32_t>(2));
  EXPECT_EQ(p.state_rows[3].final_weight, std::optional<uint32_t>(3));
  EXPECT_FALSE(p.state_rows[1].final_weight);
  EXPECT_TRUE(p.weights[3].full);
  EXPECT_TRUE(p.weights[3].entries.empty());
  EXPECT_EQ(p.token_sets.size(), 3u);

  // With the sharing flag set, equal owned rows stay apart.
  DWA f = d;
  f.shared_transition_rows = true;
  EXPECT_EQ(f.packed_pooled_parts().unique_rows.size(), 4u);
}

TEST(DwaPooledPartsTest, IdentityVersusContent) {
  // Two equal-content weights built without the interner: two ids in the
  // packed parts, one in the record parts.
  auto local = [] {
    WeightMap::Entries e;
    e.push_back(WeightMapEntry{0, 0, shared_rangeset_artifact_local(RangeSetU32(1, 2))});
    return finalize_weight_map_artifact_local(WeightMap::from_canonical_entries(std::move(e)));
  };
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, local());
  d.add_transition(0, 2, 1, local());
  EXPECT_EQ(d.packed_pooled_parts().weights.size(), 2u);
  EXPECT_EQ(d.packed_pooled_parts().token_sets.size(), 2u);
  PooledParts pp = d.pooled_parts();
  EXPECT_EQ(pp.weights.size(), 1u);
  EXPECT_EQ(pp.token_sets.size(), 1u);
  EXPECT_EQ(pp.states[0].transitions[1].weight, 0u);
}

TEST(DwaPooledPartsTest, ThreadCountDoesNotChangeIds) {
  test::Rng rng(11);
  test::WeightPalette pal(rng, 300);
  DWA d = test::random_acyclic_dwa(rng, 4200, 4, pal, 0.5);
  tbb::task_arena one(1), eight(8);
  PackedPooledParts a, b;
  one.execute([&] { a = d.packed_pooled_parts(); });
  eight.execute([&] { b = d.packed_pooled_parts(); });
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.unique_rows, b.unique_rows);
  EXPECT_EQ(a.state_rows, b.state_rows);
  EXPECT_EQ(a.token_sets, b.token_sets);
}

}  // namespace
}  // namespace kestrum::weighted_automata
