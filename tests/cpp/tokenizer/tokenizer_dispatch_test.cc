#include "tokenizer/tokenizer_dispatch.h"

#include <gtest/gtest.h>

#include "lexer/lexer_dfa.h"

namespace kestrum::tokenizer {
namespace {

constexpr uint32_t kTerminals = 3;

BitSet bits(const std::vector<uint32_t>& ids) {
  BitSet b(kTerminals);
  for (uint32_t i : ids) b.set(i);
  return b;
}

// Hand-built lexer DFA: `edges` (from, byte, to), `eps` (from, to), and per
// state (finalizers, futures).
struct Shape {
  uint32_t states;
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> edges;
  std::vector<std::pair<uint32_t, uint32_t>> eps;
  std::vector<std::tuple<uint32_t, std::vector<uint32_t>, std::vector<uint32_t>>> meta;
};

Tokenizer build(const Shape& shape) {
  lexer::DFA dfa(shape.states);
  dfa.ensure_group_capacity(kTerminals);
  for (const auto& [f, b, t] : shape.edges) dfa.add_transition(f, b, t);
  for (const auto& [f, t] : shape.eps) dfa.add_epsilon_transition(f, t);
  for (uint32_t s = 0; s < shape.states; ++s) dfa.overwrite_state_metadata(s, bits({}), bits({}));
  for (const auto& [s, fin, fut] : shape.meta) dfa.overwrite_state_metadata(s, bits(fin), bits(fut));
  return Tokenizer::from_parts(std::move(dfa), kTerminals, nullptr);
}

// 0 =eps=> 1, 2; 1 -a-> 3 (accepts t0); 2 -b-> 4 -b-> 4 (accepts t1).
Shape two_roots() {
  return Shape{5,
               {{1, 'a', 3}, {2, 'b', 4}, {4, 'b', 4}},
               {{0, 1}, {0, 2}},
               {{1, {}, {0}}, {3, {0}, {0}}, {2, {}, {1}}, {4, {1}, {1}}}};
}

using Components = std::vector<std::vector<uint32_t>>;

TEST(TokenizerDispatch, UnionShapeAnswersEveryQuery) {
  const Tokenizer tok = build(two_roots());
  const auto roots = deterministic_dispatch_roots(tok);
  ASSERT_TRUE(roots);
  EXPECT_EQ(std::vector<uint32_t>(roots->begin(), roots->end()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(deterministic_reset_states(tok), (absl::InlinedVector<uint32_t, 1>{1, 2}));
  EXPECT_TRUE(has_scalar_deterministic_dispatch(tok));
  EXPECT_EQ(disjoint_dispatch_components(tok), (Components{{1, 3}, {2, 4}}));
  EXPECT_EQ(terminal_dispatch_root_candidate(tok, 0), 1u);
  EXPECT_EQ(terminal_dispatch_root_candidate(tok, 1), 2u);
  EXPECT_EQ(terminal_dispatch_root_candidate(tok, 2), std::nullopt);   // no root serves it
  EXPECT_EQ(terminal_dispatch_root_candidate(tok, 99), std::nullopt);  // outside the sets
  EXPECT_EQ(terminal_scalar_dispatch_root(tok, 1), 2u);
  EXPECT_EQ(scalar_physical_component_states(tok, 2), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(scalar_physical_component_states(tok, 0), std::nullopt);  // state 0 has epsilon edges
  EXPECT_FALSE(scalar_physical_component_root(tok, 0));
  EXPECT_FALSE(scalar_physical_component_root(tok, 7));  // not a state
}

TEST(TokenizerDispatch, ShapesThatAreNotAPureDispatch) {
  struct Case {
    const char* name;
    Shape shape;
  };
  std::vector<Case> cases = {
      {"one epsilon target", Shape{3, {{1, 'a', 2}}, {{0, 1}}, {}}},
      {"start has a byte edge", Shape{3, {{0, 'x', 2}, {1, 'a', 2}}, {{0, 1}, {0, 2}}, {}}},
      {"root with its own epsilon edge", Shape{4, {}, {{0, 1}, {0, 2}, {2, 3}}, {}}},
  };
  for (const Case& c : cases) {
    const Tokenizer tok = build(c.shape);
    EXPECT_FALSE(deterministic_dispatch_roots(tok)) << c.name;
    EXPECT_EQ(sorted_deterministic_dispatch_roots(tok), nullptr) << c.name;
    EXPECT_EQ(deterministic_reset_states(tok), (absl::InlinedVector<uint32_t, 1>{0})) << c.name;
    EXPECT_FALSE(has_scalar_deterministic_dispatch(tok)) << c.name;
    EXPECT_FALSE(disjoint_dispatch_components(tok)) << c.name;
  }
  EXPECT_FALSE(deterministic_dispatch_roots(Tokenizer::from_parts(lexer::DFA(), 0, nullptr)));
}

TEST(TokenizerDispatch, RootsKeepStorageOrderAndTheCacheIsSortedDistinct) {
  lexer::DFA dfa(6);
  dfa.ensure_group_capacity(kTerminals);
  // The DFA refuses a repeated epsilon edge, so write the duplicate directly.
  dfa.states_mut()[0].epsilon_targets = {5, 3, 5};
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), kTerminals, nullptr);
  const auto roots = deterministic_dispatch_roots(tok);
  ASSERT_TRUE(roots);
  EXPECT_EQ(std::vector<uint32_t>(roots->begin(), roots->end()), (std::vector<uint32_t>{5, 3, 5}));
  const auto sorted = sorted_deterministic_dispatch_roots(tok);
  ASSERT_NE(sorted, nullptr);
  EXPECT_EQ(*sorted, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(sorted_deterministic_dispatch_roots(tok), sorted);  // the cached handle
  EXPECT_FALSE(disjoint_dispatch_components(tok));              // root 5 twice
}

TEST(TokenizerDispatch, OverlappingOrLeakingComponentsAreNotDisjoint) {
  Shape shared = two_roots();
  shared.edges.push_back({3, 'c', 4});  // root 1 reaches root 2's state
  EXPECT_FALSE(disjoint_dispatch_components(build(shared)));
  EXPECT_TRUE(has_scalar_deterministic_dispatch(build(shared)));
  Shape back = two_roots();
  back.edges.push_back({4, 'z', 0});  // back to the dispatch state
  EXPECT_FALSE(disjoint_dispatch_components(build(back)));
  EXPECT_FALSE(has_scalar_deterministic_dispatch(build(back)));  // 0 has epsilon edges
}

TEST(TokenizerDispatch, TerminalRoots) {
  // Without epsilon edges state 0 serves every terminal it does not accept.
  const Tokenizer flat = build(Shape{2, {{0, 'a', 1}}, {}, {{0, {2}, {0, 2}}, {1, {0}, {0}}}});
  EXPECT_EQ(terminal_dispatch_root_candidate(flat, 0), 0u);
  EXPECT_EQ(terminal_dispatch_root_candidate(flat, 1), 0u);
  EXPECT_EQ(terminal_dispatch_root_candidate(flat, 2), std::nullopt);
  EXPECT_EQ(terminal_scalar_dispatch_root(flat, 0), 0u);
  // A terminal in the futures of two roots has no root.
  Shape two = two_roots();
  std::get<2>(two.meta[2]) = std::vector<uint32_t>{1, 0};
  EXPECT_EQ(terminal_dispatch_root_candidate(build(two), 0), std::nullopt);
  EXPECT_EQ(terminal_dispatch_root_candidate(build(two), 1), 2u);
}

TEST(TokenizerDispatch, ComponentThroughAnEpsilonStateIsNotScalar) {
  Shape s = two_roots();
  s.states = 6;
  s.edges.push_back({3, 'q', 5});
  s.eps.push_back({5, 3});
  const Tokenizer tok = build(s);
  EXPECT_FALSE(scalar_physical_component_states(tok, 1));
  EXPECT_FALSE(scalar_physical_component_root(tok, 1));
  EXPECT_EQ(terminal_scalar_dispatch_root(tok, 0), std::nullopt);
  EXPECT_EQ(terminal_scalar_dispatch_root(tok, 1), 2u);
  EXPECT_FALSE(has_scalar_deterministic_dispatch(tok));
}

TEST(TokenizerDispatch, BoundedComponentWalk) {
  const Tokenizer tok = build(two_roots());
  struct Case {
    uint32_t root;
    size_t max_states, max_transitions;
    std::optional<std::vector<uint32_t>> expect;
  };
  const std::vector<Case> cases = {
      {2, 0, 10, std::nullopt},
      {2, 1, 10, std::nullopt},          // needs two states
      {2, 2, 1, std::nullopt},           // 2->4 and 4->4 are two transitions
      {2, 2, 2, std::vector<uint32_t>{2, 4}},
      {3, 1, 0, std::vector<uint32_t>{3}},  // no transitions at all
      {1, 5, 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scalar_physical_component_states_bounded(tok, c.root, c.max_states, c.max_transitions),
              c.expect)
        << c.root << " " << c.max_states << " " << c.max_transitions;
}

}  // namespace
}  // namespace kestrum::tokenizer
