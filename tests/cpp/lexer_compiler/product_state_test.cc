#include "lexer_compiler/product_state.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/expr_dfa.h"
#include "lexer_compiler/product_dfa.h"
#include "support/lexer_dfa_test_support.h"

namespace kestrum::lexer_compiler {
namespace {

lexer::DFA compile(const char* pattern) {
  return compile_expr_to_dfa(lexer::parse_regex(pattern, false));
}

// ---- Tuples and lookup.

TEST(ProductStateTuples, PairStorageConvertsOnceAndKeepsEarlierTuples) {
  ProductStateTuples t = ProductStateTuples::pairs();
  t.push({{0, 3}, {1, 7}});
  EXPECT_TRUE(t.is_pairs());
  EXPECT_EQ(t.tuple(0), (ProductTuple{{0, 3}, {1, 7}}));
  // One entry, three entries and other coordinates all convert.
  for (const ProductTuple& odd : {ProductTuple{{0, 3}}, ProductTuple{{0, 1}, {1, 2}, {2, 3}},
                                  ProductTuple{{0, 1}, {2, 2}}}) {
    ProductStateTuples u = ProductStateTuples::pairs({{3, 7}, {4, 8}});
    u.push(odd);
    EXPECT_FALSE(u.is_pairs());
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u.tuple(0), (ProductTuple{{0, 3}, {1, 7}}));
    EXPECT_EQ(u.tuple(1), (ProductTuple{{0, 4}, {1, 8}}));
    EXPECT_EQ(u.tuple(2), odd);
  }
  EXPECT_THROW(t.tuple(1), InternalInvariantViolation);
}

TEST(ProductStateLookup, EveryFormFindsWhatWasInserted) {
  const std::vector<ProductTuple> tuples{
      {}, {{0, 0}, {1, 0}}, {{0, 5}, {1, 1}}, {{0, 1}}, {{1, 4}}, {{0, 2}, {1, 9}}, {{0, 1}, {1, 2}, {2, 3}}};
  for (ProductStateLookup lookup : {ProductStateLookup::map(), ProductStateLookup::fingerprint(),
                                    ProductStateLookup::dense_pair(3, 4)}) {
    for (size_t i = 0; i < tuples.size(); ++i) {
      EXPECT_FALSE(lookup.get(tuples[i]).has_value());
      lookup.insert(tuples[i], static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < tuples.size(); ++i) EXPECT_EQ(lookup.get(tuples[i]), std::optional<uint32_t>(i));
    EXPECT_FALSE(lookup.get(ProductTuple{{0, 2}, {1, 3}}).has_value());
  }
}

TEST(ProductStateLookup, DensePairCellsOutsideTheTableGoToFallback) {
  ProductStateLookup lookup = ProductStateLookup::dense_pair(2, 3);
  lookup.insert({{0, 1}, {1, 2}}, 10);  // cell 5: inside
  lookup.insert({{0, 2}, {1, 0}}, 11);  // cell 6: outside
  lookup.insert({{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, 12);
  const auto& d = std::get<ProductStateLookup::DensePair>(lookup.variant());
  EXPECT_EQ(d.dense[5], 10u);
  EXPECT_EQ(d.fallback.size(), 2u);
  EXPECT_EQ(lookup.get(ProductTuple{{0, 2}, {1, 0}}), std::optional<uint32_t>(11));
  EXPECT_EQ(lookup.get(ProductTuple{{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}), std::optional<uint32_t>(12));
}

TEST(ProductStateLookup, FingerprintCollisionsAreKeptApart) {
  const ProductTuple first{{0, 1}, {1, 2}};
  const ProductTuple second{{0, 7}};
  const uint64_t fp = product_tuple_fingerprint(first);
  ProductStateLookup lookup = ProductStateLookup::fingerprint();
  lookup.insert_with_fingerprint(first, fp, 0);
  lookup.insert_with_fingerprint(second, fp, 1);  // as if `second` hashed the same
  const auto& f = std::get<ProductStateLookup::Fingerprint>(lookup.variant());
  EXPECT_EQ(f.by_fingerprint.size(), 1u);
  EXPECT_EQ(f.collisions.size(), 1u);
  EXPECT_EQ(f.canonical_tuples.size(), 2u);
  EXPECT_EQ(lookup.get_with_fingerprint(first, fp), std::optional<uint32_t>(0));
  EXPECT_EQ(lookup.get_with_fingerprint(second, fp), std::optional<uint32_t>(1));
}

TEST(ProductStateLookup, FingerprintFoldsPairsInOrder) {
  EXPECT_EQ(product_tuple_fingerprint({}), 0x9e3779b97f4a7c15ull);
  const ProductTuple t{{0, 3}, {2, 9}};
  uint64_t f = 0x9e3779b97f4a7c15ull;
  for (const auto& [c, s] : t) {
    const uint64_t rotated = (f << 27) | (f >> 37);
    f = (rotated + ((uint64_t{c} << 32) | s) * 0x9e3779b185ebca87ull) * 0xc2b2ae3d27d4eb4full;
  }
  EXPECT_EQ(product_tuple_fingerprint(t), f);
  EXPECT_NE(product_tuple_fingerprint(ProductTuple{{2, 9}, {0, 3}}), f);
}

TEST(ProductStateTrace, AddTupleStateAddsOnceWithLayoutMetadata) {
  const std::vector<lexer::Expr> exprs{lexer::parse_regex("ab", false),
                                       lexer::parse_regex("a+", false)};
  ProductDfaResult r = build_product_dfa(exprs, {}, 2, {}, {}, true, false, false);
  ASSERT_TRUE(r.trace);
  const size_t before = r.dfa.num_states();
  // An existing tuple changes nothing.
  const auto [id0, added0] = add_product_tuple_state(r.dfa, *r.trace, r.trace->tuples.tuple(0), {}, {});
  EXPECT_EQ(id0, 0u);
  EXPECT_FALSE(added0);
  EXPECT_EQ(r.dfa.num_states(), before);
  // A seed tuple no input reaches: "ab" complete while "a+" is at its start.
  const ProductTuple seed{{0, 2}, {1, 0}};
  ASSERT_FALSE(r.trace->lookup.get(seed).has_value());
  const auto [id, added] = add_product_tuple_state(r.dfa, *r.trace, seed, {}, {});
  EXPECT_TRUE(added);
  EXPECT_EQ(id, before);
  EXPECT_EQ(r.trace->tuples.size(), before + 1);
  EXPECT_EQ(r.trace->lookup.get(seed), std::optional<uint32_t>(id));
  const lexer::DFAState& st = r.dfa.states()[id];
  EXPECT_TRUE(st.finalizers.contains(0));
  EXPECT_FALSE(st.finalizers.contains(1));
  EXPECT_FALSE(st.possible_future_group_ids.contains(0));
  EXPECT_TRUE(st.possible_future_group_ids.contains(1));
  EXPECT_TRUE(st.transitions.empty());
  EXPECT_EQ(add_product_tuple_state(r.dfa, *r.trace, seed, {}, {}), std::make_pair(id, false));
}

// ---- Component questions.

TEST(ProductComponentFlags, BoundedRepeatNumbering) {
  lexer::DFA base(4);
  const auto c =
      ProductComponent::bounded_repeat(2, 3, std::make_shared<const lexer::DFA>(std::move(base)));
  EXPECT_EQ(product_component_state_flags(c, 8), (ComponentStateFlags{true, true}));
  EXPECT_EQ(product_component_state_flags(c, 12), (ComponentStateFlags{true, false}));
  EXPECT_EQ(product_component_state_flags(c, 9), (ComponentStateFlags{false, true}));
  EXPECT_EQ(product_component_state_flags(c, 4), (ComponentStateFlags{false, true}));
  const auto empty = ProductComponent::bounded_repeat(0, 1, std::make_shared<const lexer::DFA>());
  EXPECT_THROW(product_component_state_flags(empty, 0), InternalInvariantViolation);
}

TEST(ProductComponentFlags, FixedSequenceLivenessAndEnd) {
  const auto c = ProductComponent::fixed_sequence(
      {U8Set::from_bytes("a"), U8Set::from_bytes("b"), U8Set{}, U8Set::from_bytes("c")});
  const auto& live = *c.get_if<ProductComponent::VirtualFixedSequence>()->live;
  EXPECT_EQ(live, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(product_component_state_flags(c, 3), (ComponentStateFlags{false, true}));
  EXPECT_EQ(product_component_state_flags(c, 4), (ComponentStateFlags{true, false}));
  EXPECT_EQ(product_component_state_flags(c, 9), (ComponentStateFlags{false, false}));
  EXPECT_FALSE(c.dead_state().has_value());
  // Its shared DFA is the chain.
  const auto chain = c.terminal_residual_dfa_arc();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->num_states(), 5u);
  EXPECT_TRUE(chain->states()[4].finalizers.contains(0));
  EXPECT_EQ(chain->group_id_to_u8set()[0], U8Set::from_bytes("abc"));
}

TEST(ProductComponentFlags, DeadStateNeedsAllBytesLoopingAndNoFinalizer) {
  auto with_loop_state = [](int loop_bytes, bool accepting) {
    lexer::DFA d(2);
    d.ensure_group_capacity(1);
    std::vector<lexer::ByteTarget> row;
    for (int b = 0; b < loop_bytes; ++b) row.emplace_back(static_cast<uint8_t>(b), 1u);
    d.set_transitions_from_sorted_entries(1, row);
    if (accepting) {
      BitSet f(1);
      f.set(0);
      d.overwrite_state_metadata(1, f, BitSet(1));
    }
    return d;
  };
  EXPECT_EQ(dfa_dead_state(with_loop_state(256, false)), std::optional<uint32_t>(1));
  EXPECT_FALSE(dfa_dead_state(with_loop_state(255, false)).has_value());
  EXPECT_FALSE(dfa_dead_state(with_loop_state(256, true)).has_value());
  // A bounded repeat reports its base's dead state.
  const auto r = ProductComponent::bounded_repeat(
      0, 40, std::make_shared<const lexer::DFA>(with_loop_state(256, false)));
  EXPECT_EQ(r.dead_state(), std::optional<uint32_t>(1));
}

TEST(ProductComponentFiniteLanguage, AgreesWithPathCounting) {
  struct Case {
    const char* pattern;
    bool finite;
  };
  for (const Case& c : std::vector<Case>{{"abc|de", true},
                                         {"a*", false},
                                         {"(ab|c){0,4}x", true},
                                         {"x(ab)+", false},
                                         {"[^a]", true},
                                         {"[]", true}}) {
    EXPECT_EQ(product_component_has_finite_language(ProductComponent::materialized(compile(c.pattern))),
              c.finite)
        << c.pattern;
  }
  // A start state that is neither accepting nor live: finite (empty).
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent::materialized(lexer::DFA(1))));
  // A useless cycle does not make the language infinite.
  lexer::DFA d(3);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'b', 2);
  d.add_transition(2, 'b', 2);  // dead loop, not useful
  BitSet f(1);
  f.set(0);
  d.overwrite_state_metadata(1, f, BitSet(1));
  lexer::recompute_possible_futures(d);
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent::materialized(d)));
  EXPECT_FALSE(product_component_has_finite_language(
      ProductComponent::bounded_repeat(0, 40, std::make_shared<const lexer::DFA>(d))));
}

// ---- Byte classes.

TEST(ProductByteClasses, EveryComponentIsConstantOnEveryClass) {
  std::vector<ProductComponent> comps{
      ProductComponent::materialized(compile("[a-f]+[0-9]")),
      ProductComponent::materialized(compile("[d-k]x|[0-4]*")),
      ProductComponent::fixed_sequence({U8Set::from_range('c', 'e'), U8Set::from_range(0, 200)}),
      ProductComponent::bounded_repeat(1, 40, std::make_shared<const lexer::DFA>(compile("q[rs]"))),
  };
  const ProductByteClasses classes = compute_product_equivalence_classes(comps);
  // Classes partition the bytes.
  std::set<int> seen;
  for (size_t k = 0; k < classes.num_classes(); ++k)
    for (uint8_t b : classes.class_bytes[k]) {
      EXPECT_TRUE(seen.insert(b).second);
      EXPECT_EQ(classes.byte_to_class[b], k);
    }
  EXPECT_EQ(seen.size(), 256u);
  // Every DFA state moves all bytes of one class alike.
  auto check_dfa = [&](const lexer::DFA& d) {
    for (uint32_t s = 0; s < d.num_states(); ++s)
      for (const auto& bytes : classes.class_bytes)
        for (uint8_t b : bytes) EXPECT_EQ(d.step(s, b), d.step(s, bytes[0]));
  };
  check_dfa(*comps[0].dfa());
  check_dfa(*comps[1].dfa());
  check_dfa(*comps[3].get_if<ProductComponent::VirtualBoundedRepeat>()->base);
  for (const U8Set& set : *comps[2].get_if<ProductComponent::VirtualFixedSequence>()->sets)
    for (const auto& bytes : classes.class_bytes)
      for (uint8_t b : bytes) EXPECT_EQ(set.contains(b), set.contains(bytes[0]));
  // Disjoint ranges never share a class: 'a' and '0' differ.
  EXPECT_NE(classes.byte_to_class['a'], classes.byte_to_class['0']);
}

TEST(ProductGrowthRecorder, CountsDistinctPrefixProjections) {
  ProductGrowthRecorder g(2);
  g.record(2, ProductTuple{{0, 1}, {1, 1}});
  g.record(2, ProductTuple{{0, 1}, {1, 2}});
  g.record(2, ProductTuple{{1, 2}});
  g.record(2, ProductTuple{{0, 1}, {1, 2}});
  EXPECT_EQ(g.counts(), (std::vector<size_t>{2, 3}));
  // u32::MAX and u32::MAX - 1 share a key.
  ProductGrowthRecorder h(1);
  h.record(1, ProductTuple{{0, 0xFFFFFFFF}});
  h.record(1, ProductTuple{{0, 0xFFFFFFFE}});
  EXPECT_EQ(h.counts(), (std::vector<size_t>{1}));
}

}  // namespace
}  // namespace kestrum::lexer_compiler
