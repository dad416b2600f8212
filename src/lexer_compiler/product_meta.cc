#include "lexer_compiler/product_meta.h"

#include <string>

#include "absl/container/inlined_vector.h"
#include "base/invariant.h"

namespace kestrum::lexer_compiler {

namespace {

void check_coordinate(uint32_t c, size_t components, size_t layout) {
  if (c >= components || c >= layout) {
    fail_internal_invariant("product tuple coordinate " + std::to_string(c) +
                            " outside the coordinate layout");
  }
}

}  // namespace

std::pair<BitSet, BitSet> product_state_metadata_with_layout(
    std::span<const ProductComponent> components,
    std::span<const std::vector<size_t>> layout, size_t group_count,
    std::span<const ProductTuplePair> tuple) {
  BitSet fin(group_count);
  BitSet fut(group_count);
  for (const auto& [c, s] : tuple) {
    check_coordinate(c, components.size(), layout.size());
    const ComponentStateFlags f = product_component_state_flags(components[c], s);
    if (!f.accepting && !f.live) continue;
    for (size_t g : layout[c]) {
      if (g >= group_count) continue;
      if (f.accepting) fin.set(g);
      if (f.live) fut.set(g);
    }
  }
  return {std::move(fin), std::move(fut)};
}

BitSet product_state_single_visible_finalizer_with_layout(
    std::span<const ProductComponent> components, std::span<const std::vector<size_t>> layout,
    size_t group_count, std::span<const ProductTuplePair> tuple,
    const lexer::GroupTable* exclusions, const lexer::GroupTable* intersections) {
  absl::InlinedVector<bool, 16> accepting(group_count, false);
  for (const auto& [c, s] : tuple) {
    check_coordinate(c, components.size(), layout.size());
    const bool acc = product_component_state_flags(components[c], s).accepting;
    for (size_t g : layout[c]) {
      if (g >= group_count) {
        fail_internal_invariant("product layout group " + std::to_string(g) +
                                " outside the group count " + std::to_string(group_count));
      }
      accepting[g] = acc;  // a later coordinate of the same group overrides
    }
  }
  auto accepts = [&](uint32_t g) { return g < group_count && accepting[g]; };
  bool final = group_count != 0 && accepting[0];
  if (final && exclusions) {
    if (const auto it = exclusions->find(0); it != exclusions->end())
      for (uint32_t g : it->second)
        if (accepts(g)) final = false;
  }
  if (final && intersections) {
    if (const auto it = intersections->find(0); it != intersections->end())
      for (uint32_t g : it->second)
        if (!accepts(g)) final = false;
  }
  BitSet out(1);
  if (final) out.set(0);
  return out;
}

}  // namespace kestrum::lexer_compiler
