#include "glr/gss_top.h"

namespace kestrum::glr {

std::optional<std::uint32_t> single_top(const Lower& node) {
  if (node.is_segment()) return node.segment_top_value();
  const General& g = *node.as_general();
  if (g.bottom || g.children.size() != 1) return std::nullopt;
  return g.children.begin()->first;
}

Lower lower_with_top(std::uint32_t top, const LowerDepthMap& children) {
  if (children.size() == 1) return new_segment(DynStackVec::unit(top), children.begin()->second);
  LowerChildren map;
  map.insert(top, children);
  return new_lower(std::move(map), false);
}

}  // namespace kestrum::glr
