#include "lexer_compiler/product_meta.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/invariant.h"

namespace kestrum::lexer_compiler {
namespace {

// Fixed-sequence components give every flag combination with no DFA:
// "x": state 0 live, state 1 accepting; an empty set: state 0 dead.
ProductComponent seq_x() { return ProductComponent::fixed_sequence({U8Set::from_bytes("x")}); }
ProductComponent seq_dead() { return ProductComponent::fixed_sequence({U8Set{}}); }

std::vector<size_t> bits(const BitSet& s) {
  std::vector<size_t> out;
  for (auto b : s) out.push_back(b);
  return out;
}

TEST(ProductStateMetadata, GeneralRuleUnitesCoordinateFlagsPerGroup) {
  const std::vector<ProductComponent> comps{seq_x(), seq_x(), seq_dead()};
  // Coordinates 0 and 1 both carry group 3; group 9 is beyond the count.
  const std::vector<std::vector<size_t>> layout{{0, 3}, {1, 3, 9}, {2}};
  const auto [fin, fut] =
      product_state_metadata_with_layout(comps, layout, 4, ProductTuple{{0, 1}, {1, 0}, {2, 0}});
  EXPECT_EQ(fin.len(), 4u);
  EXPECT_EQ(bits(fin), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(bits(fut), (std::vector<size_t>{1, 3}));
  const auto [efin, efut] = product_state_metadata_with_layout(comps, layout, 4, ProductTuple{});
  EXPECT_TRUE(efin.is_zero());
  EXPECT_TRUE(efut.is_zero());
  EXPECT_THROW(product_state_metadata_with_layout(comps, layout, 4, ProductTuple{{5, 0}}),
               InternalInvariantViolation);
  const auto [zfin, zfut] = product_state_metadata_with_layout(comps, layout, 0, ProductTuple{{0, 1}});
  EXPECT_EQ(zfin.len(), 0u);
  EXPECT_TRUE(zfut.is_zero());
}

TEST(ProductStateMetadata, SingleVisibleRule) {
  const std::vector<ProductComponent> comps{seq_x(), seq_x(), seq_x()};
  const auto layout = std::vector<std::vector<size_t>>{{0}, {1}, {2}};
  struct Case {
    const char* name;
    ProductTuple tuple;  // state 1 accepts, state 0 does not
    const lexer::GroupTable* exclusions;
    const lexer::GroupTable* intersections;
    bool final;
  };
  const lexer::GroupTable excl1{{0, {1}}};
  const lexer::GroupTable inter12{{0, {1, 2}}};
  const lexer::GroupTable unrelated{{1, {2}}};
  const std::vector<Case> cases{
      {"plain accept", {{0, 1}}, nullptr, nullptr, true},
      {"not accepting", {{0, 0}}, nullptr, nullptr, false},
      {"empty tuple", {}, &excl1, &inter12, false},
      {"excluded group accepts", {{0, 1}, {1, 1}}, &excl1, nullptr, false},
      {"excluded group absent", {{0, 1}}, &excl1, nullptr, true},
      {"exclusion map absent", {{0, 1}, {1, 1}}, nullptr, nullptr, true},
      {"intersection partly missing", {{0, 1}, {1, 1}, {2, 0}}, nullptr, &inter12, false},
      {"intersection complete", {{0, 1}, {1, 1}, {2, 1}}, nullptr, &inter12, true},
      {"only group 0's entry is read", {{0, 1}, {1, 1}}, &unrelated, &unrelated, true},
  };
  for (const Case& c : cases) {
    const BitSet f = product_state_single_visible_finalizer_with_layout(comps, layout, 3, c.tuple,
                                                                        c.exclusions, c.intersections);
    EXPECT_EQ(f.len(), 1u) << c.name;
    EXPECT_EQ(f.contains(0), c.final) << c.name;
  }
  // A later coordinate listing the same group overrides the earlier one.
  const auto shared = std::vector<std::vector<size_t>>{{0}, {0}, {2}};
  EXPECT_FALSE(product_state_single_visible_finalizer_with_layout(comps, shared, 3,
                                                                  ProductTuple{{0, 1}, {1, 0}},
                                                                  nullptr, nullptr)
                   .contains(0));
  EXPECT_FALSE(product_state_single_visible_finalizer_with_layout(comps, layout, 0, ProductTuple{},
                                                                  nullptr, nullptr)
                   .contains(0));
  EXPECT_THROW(product_state_single_visible_finalizer_with_layout(comps, layout, 2,
                                                                  ProductTuple{{2, 1}}, nullptr, nullptr),
               InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrum::lexer_compiler
