#include "glr/gss_top.h"

#include <algorithm>

namespace kestrum::glr {

std::optional<std::uint32_t> single_top(const Lower& node) {
  if (node.is_segment()) return node.segment_top_value();
  const General& g = *node.as_general();
  if (g.bottom || g.children.size() != 1) return std::nullopt;
  return g.children.begin()->first;
}

StatesAtDepth lower_states_at_depth(const Lower& node, std::size_t n, std::size_t max_states,
                                    std::size_t budget) {
  StatesAtDepth out;
  auto note = [&](std::uint32_t s) {
    if (std::find(out.states.begin(), out.states.end(), s) != out.states.end()) return true;
    if (out.states.size() == max_states) return false;
    out.states.push_back(s);
    return true;
  };
  absl::InlinedVector<std::pair<const Lower*, std::size_t>, 16> work;
  work.emplace_back(&node, n);
  while (!work.empty()) {
    const auto [l, r] = work.back();
    work.pop_back();
    if (budget == 0) return out;
    --budget;
    if (const Segment* seg = l->as_segment()) {
      const auto run = seg->states.as_span();  // bottom first
      if (r < run.size()) {
        if (!note(run[run.size() - 1 - r])) return out;
      } else {
        work.emplace_back(&seg->next, r - run.size());
      }
      continue;
    }
    const General& gen = *l->as_general();
    if (gen.bottom) return out;
    bool ok = true;
    for_each_child(gen.children, [&](std::uint32_t s, std::uint32_t, const Lower& c) {
      if (!ok) return;
      if (r == 0) {
        ok = note(s);
      } else {
        work.emplace_back(&c, r - 1);
      }
    });
    if (!ok) return out;
  }
  out.complete = !out.states.empty();
  return out;
}

std::optional<std::size_t> lower_stack_count_bounded(const Lower& node, std::size_t max_stacks,
                                                     std::size_t budget) {
  std::size_t count = 0;
  absl::InlinedVector<const Lower*, 16> work{&node};
  while (!work.empty()) {
    const Lower* l = work.back();
    work.pop_back();
    if (budget == 0) return std::nullopt;
    --budget;
    if (const Segment* seg = l->as_segment()) {
      work.push_back(&seg->next);
      continue;
    }
    const General& gen = *l->as_general();
    if (gen.bottom && ++count > max_stacks) return std::nullopt;
    for_each_child(gen.children, [&](std::uint32_t, std::uint32_t, const Lower& c) { work.push_back(&c); });
  }
  return count;
}

Lower lower_with_top(std::uint32_t top, const LowerDepthMap& children) {
  if (children.size() == 1) return new_segment(DynStackVec::unit(top), children.begin()->second);
  LowerChildren map;
  map.insert(top, children);
  return new_lower(std::move(map), false);
}

}  // namespace kestrum::glr
