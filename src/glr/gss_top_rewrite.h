// Rewrites of the top one or two levels of every stack of a `LeveledGSS` at
// once, without enumerating stacks:
//
//   apply_top_pure_shifts               (from, to, replace) triples: push `to`
//                                        over, or put it in place of, top `from`
//   try_apply_selective_top_pure_shifts  one triple, fast; declines on shapes
//                                        it does not handle
//   remap_top_values(_owned)            (from, to) pairs, new tops grouped by
//                                        `to`; the owned form reuses nodes it
//                                        alone holds
//   try_apply_top_stack_effects         (top, pop 0 or 1, pushed run) effects
//
// Stacks whose top is named by no triple, pair or effect are dropped, and so
// is the empty stack. Accumulators stay with their stacks. When the root is
// an Interface (one accumulator for all stacks) the result is one new level
// over the nodes below the old tops, which are shared, not copied.
// Predecessor replacements below the top are in glr/gss_top.h.
//
// The parser's frontier shifts, deterministic advance and wave fast paths
// use these; the commit engine's small-queue path uses the first. Inputs are
// only read (the owned form consumes its own); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_merge.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_top.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

// A top pure shift: every stack whose top is `from` continues with `to`
// pushed (replace clear) or with `to` in place of `from` (replace set).
struct TopPureShift {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool replace = false;
};
using TopPureShifts = absl::InlinedVector<TopPureShift, 8>;

// A top stack effect: stacks with top `top` lose `pop_count` states (0 or
// 1), then get `pushed` (bottom first; its last state is the new top).
struct TopStackEffect {
  std::uint32_t top = 0;
  std::size_t pop_count = 0;
  std::span<const std::uint32_t> pushed;
};
using TopStackEffects = absl::InlinedVector<TopStackEffect, 16>;

// The union over `shifts` of the stacks with top `from`, continued with `to`.
// No shift gives the empty GSS.
template <class A>
Gss<A> apply_top_pure_shifts(const Gss<A>& g, std::span<const TopPureShift> shifts);

// `apply_top_pure_shifts` for exactly one triple on an Interface root over a
// General node holding `from`; none (declined) otherwise.
template <class A>
std::optional<Gss<A>> try_apply_selective_top_pure_shifts(const Gss<A>& g, std::span<const TopPureShift> shifts);

// (from, to) pairs with the meaning of non-replacing triples.
using TopRemap = std::pair<std::uint32_t, std::uint32_t>;
template <class A>
Gss<A> remap_top_values(const Gss<A>& g, std::span<const TopRemap> pairs);
// The same on a GSS the caller gives up: nodes nobody else holds are taken
// apart and reused. The `from` values must be distinct.
template <class A>
Gss<A> remap_top_values_owned(Gss<A> g, std::span<const TopRemap> pairs);

// Every effect applied to the stacks whose top is its `top`. None for no
// effect or more than 16, an effect with `pop_count` above 1 or nothing
// pushed, or an Interface root over a Segment.
template <class A>
std::optional<Gss<A>> try_apply_top_stack_effects(const Gss<A>& g, TopStackEffects effects);

// --- Template definitions ----------------------------------------------------

namespace gss_top_rewrite_internal {

// The top view of a Lower node under `s`: a General's depth map for `s`; for
// a Segment whose top is `s`, {depth -> the node below its top}.
struct TopView {
  const LowerDepthMap* map = nullptr;
  LowerDepthMap own;
  const LowerDepthMap* get() const { return map; }
};

inline TopView top_view(const Lower& l, std::uint32_t s) {
  TopView v;
  if (const General* gen = l.as_general()) {
    v.map = gen->children.find(s);
    return v;
  }
  if (l.segment_top_value() != s) return v;
  Lower below = l.segment_rest_arc();
  const std::uint32_t d = below.depth();
  v.own = LowerDepthMap::single(d, std::move(below));
  v.map = &v.own;
  return v;
}

// Unites GSSs in balanced passes over neighbour pairs.
template <class A>
Gss<A> balanced_union(std::vector<Gss<A>> parts) {
  if (parts.empty()) return Gss<A>();
  while (parts.size() > 1) {
    std::vector<Gss<A>> next;
    next.reserve((parts.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(merge(parts[i], parts[i + 1]));
    if (parts.size() % 2 == 1) next.push_back(std::move(parts.back()));
    parts = std::move(next);
  }
  return std::move(parts[0]);
}

template <class A>
void add_upper_child(UpperChildren<A>& m, std::uint32_t s, const Upper<A>& node) {
  const std::uint32_t d = node.depth();
  UpperDepthMap<A>* inner = m.find_mut(s);
  if (inner == nullptr) {
    m.insert(s, UpperDepthMap<A>::single(d, node));
  } else if (Upper<A>* same = inner->find_mut(d)) {
    *same = merge_upper(*same, node);
  } else {
    inner->insert(d, node);
  }
}

// Groups of remap_top_values: one per distinct `to`, each from -> children.
struct RemapGroup {
  std::uint32_t to;
  LowerChildren from_children;
};

inline void add_to_group(absl::InlinedVector<RemapGroup, 4>& groups, std::uint32_t from, std::uint32_t to,
                         const LowerDepthMap& c) {
  RemapGroup* group = nullptr;
  for (RemapGroup& gr : groups) {
    if (gr.to == to) {
      group = &gr;
      break;
    }
  }
  if (group == nullptr) {
    groups.push_back(RemapGroup{to, LowerChildren()});
    group = &groups.back();
  }
  LowerDepthMap* have = group->from_children.find_mut(from);
  if (have == nullptr) {
    group->from_children.insert(from, c);
    return;
  }
  c.for_each([&](std::uint32_t d, const Lower& x) {
    if (Lower* same = have->find_mut(d)) {
      *same = merge_lower(*same, x);
    } else {
      have->insert(d, x);
    }
  });
}

template <class A>
Gss<A> assemble_groups(absl::InlinedVector<RemapGroup, 4>& groups, A acc) {
  if (groups.empty()) return Gss<A>();
  LowerChildren top;
  for (RemapGroup& gr : groups) {
    Lower n = new_lower(std::move(gr.from_children), false);
    const std::uint32_t d = n.depth();
    top.insert(gr.to, LowerDepthMap::single(d, std::move(n)));
  }
  return Gss<A>(new_interface<A>(new_lower(std::move(top), false), std::move(acc)));
}

}  // namespace gss_top_rewrite_internal

template <class A>
Gss<A> apply_top_pure_shifts(const Gss<A>& g, std::span<const TopPureShift> shifts) {
  using namespace gss_top_rewrite_internal;
  if (shifts.empty()) return Gss<A>();
  if (const Interface<A>* itf = g.root.as_interface()) {
    LowerChildren m;
    for (const TopPureShift& t : shifts) {
      TopView view = top_view(itf->lower, t.from);
      const LowerDepthMap* c = view.get();
      if (c == nullptr) continue;
      if (t.replace) {
        c->for_each([&](std::uint32_t d, const Lower& child) { insert_lower_child_shared(m, t.to, d, child); });
      } else {
        Lower n = lower_with_top(t.from, *c);
        const std::uint32_t d = n.depth();
        insert_lower_child_shared(m, t.to, d, std::move(n));
      }
    }
    if (m.empty()) return Gss<A>();
    return Gss<A>(new_interface<A>(new_lower(std::move(m), false), itf->acc));
  }
  // Stacks with different accumulators: one image per triple, united.
  std::vector<Gss<A>> images;
  images.reserve(shifts.size());
  for (const TopPureShift& t : shifts) {
    Gss<A> mine = isolate(g, std::optional<std::uint32_t>(t.from));
    if (is_empty(mine)) continue;
    images.push_back(push(t.replace ? popn(mine, 1) : mine, t.to));
  }
  return balanced_union(std::move(images));
}

template <class A>
std::optional<Gss<A>> try_apply_selective_top_pure_shifts(const Gss<A>& g, std::span<const TopPureShift> shifts) {
  if (shifts.size() != 1) return std::nullopt;
  const TopPureShift t = shifts[0];
  const Interface<A>* itf = g.root.as_interface();
  if (itf == nullptr) return std::nullopt;
  const General* gen = itf->lower.as_general();
  if (gen == nullptr) return std::nullopt;
  const LowerDepthMap* c = gen->children.find(t.from);
  if (c == nullptr) return std::nullopt;
  Lower l = t.replace ? lower_with_top(t.to, *c) : new_segment(DynStackVec::unit(t.to), lower_with_top(t.from, *c));
  return Gss<A>(new_interface<A>(std::move(l), itf->acc));
}

namespace gss_top_rewrite_internal {

// remap_top_values past its checks for no pair and for a single exclusive
// top: the form that leaves `g` as it is.
template <class A>
Gss<A> remap_top_values_shared(const Gss<A>& g, std::span<const TopRemap> pairs) {
  const Interface<A>* itf = g.root.as_interface();
  if (itf == nullptr) {
    std::vector<Gss<A>> images;
    images.reserve(pairs.size());
    for (const auto& [from, to] : pairs) {
      Gss<A> mine = isolate(g, std::optional<std::uint32_t>(from));
      if (!is_empty(mine)) images.push_back(push(mine, to));
    }
    return balanced_union(std::move(images));
  }
  absl::InlinedVector<RemapGroup, 4> groups;
  for (const auto& [from, to] : pairs) {
    TopView view = top_view(itf->lower, from);
    if (view.get() == nullptr) continue;
    add_to_group(groups, from, to, *view.get());
  }
  return assemble_groups<A>(groups, itf->acc);
}

}  // namespace gss_top_rewrite_internal

template <class A>
Gss<A> remap_top_values(const Gss<A>& g, std::span<const TopRemap> pairs) {
  if (pairs.empty()) return Gss<A>();
  if (pairs.size() == 1) {
    const std::optional<std::uint32_t> only = single_exclusive_top_value(g);
    if (only && *only == pairs[0].first) return push(g, pairs[0].second);
  }
  return gss_top_rewrite_internal::remap_top_values_shared(g, pairs);
}

template <class A>
Gss<A> remap_top_values_owned(Gss<A> g, std::span<const TopRemap> pairs) {
  using namespace gss_top_rewrite_internal;
  if (pairs.empty()) return Gss<A>();
  if (pairs.size() == 1) {
    const std::optional<std::uint32_t> only = single_exclusive_top_value(g);
    if (only && *only == pairs[0].first) return push(g, pairs[0].second);
  }
  // Taken apart only when this is the last holder of the root and of its
  // Interface's lower node; otherwise the shared form.
  Interface<A>* itf = g.root.try_interface_mut();
  if (itf == nullptr || !itf->lower.is_unique() || !itf->lower.is_general()) return remap_top_values_shared(g, pairs);
  A acc = std::move(itf->acc);
  LowerParts parts = Lower::into_parts(std::move(itf->lower));
  g = Gss<A>();
  absl::InlinedVector<RemapGroup, 4> groups;
  for (const auto& [from, to] : pairs) {
    std::optional<LowerDepthMap> c = parts.children.erase(from);
    if (!c) continue;
    RemapGroup* group = nullptr;
    for (RemapGroup& gr : groups) {
      if (gr.to == to) group = &gr;
    }
    if (group == nullptr) {
      groups.push_back(RemapGroup{to, LowerChildren()});
      group = &groups.back();
    }
    // `from` values are distinct, so each is filed once.
    group->from_children.insert(from, std::move(*c));
  }
  return assemble_groups<A>(groups, std::move(acc));
}

template <class A>
std::optional<Gss<A>> try_apply_top_stack_effects(const Gss<A>& g, TopStackEffects effects) {
  using namespace gss_top_rewrite_internal;
  if (effects.empty() || effects.size() > 16) return std::nullopt;
  for (const TopStackEffect& e : effects) {
    if (e.pop_count > 1 || e.pushed.empty()) return std::nullopt;
  }
  if (const Interface<A>* itf = g.root.as_interface()) {
    const General* gen = itf->lower.as_general();
    if (gen == nullptr) return std::nullopt;
    LowerChildren m;
    for (const TopStackEffect& e : effects) {
      const LowerDepthMap* c = gen->children.find(e.top);
      if (c == nullptr) continue;
      absl::InlinedVector<std::uint32_t, 8> run;
      if (e.pop_count == 0) run.push_back(e.top);
      run.insert(run.end(), e.pushed.begin(), e.pushed.end() - 1);
      const std::uint32_t new_top = e.pushed.back();
      c->for_each([&](std::uint32_t, const Lower& child) {
        Lower node = run.empty() ? child
                                 : new_segment(DynStackVec::from_vec(std::vector<std::uint32_t>(run.begin(), run.end())),
                                               child);
        const std::uint32_t d = node.depth();
        insert_lower_child_shared(m, new_top, d, std::move(node));
      });
    }
    if (m.empty()) return Gss<A>();
    return Gss<A>(new_interface<A>(new_lower_precanonicalized(std::move(m), false), itf->acc));
  }
  const UpperBranch<A>& b = *g.root.as_branch();
  UpperChildren<A> m;
  for (const TopStackEffect& e : effects) {
    const UpperDepthMap<A>* c = b.children.find(e.top);
    if (c == nullptr) continue;
    c->for_each([&](std::uint32_t d, const Upper<A>& child) {
      Upper<A> base = child;
      if (e.pop_count == 0) {
        UpperChildren<A> one;
        one.insert(e.top, UpperDepthMap<A>::single(d, child));
        base = new_branch<A>(std::move(one), std::nullopt);
      }
      for (std::size_t k = 0; k + 1 < e.pushed.size(); ++k) {
        UpperChildren<A> one;
        one.insert(e.pushed[k], UpperDepthMap<A>::single(base.depth(), base));
        base = new_branch<A>(std::move(one), std::nullopt);
      }
      add_upper_child(m, e.pushed.back(), base);
    });
  }
  if (m.empty()) return Gss<A>();
  return Gss<A>(new_branch<A>(std::move(m), std::nullopt));
}

}  // namespace kestrum::glr
