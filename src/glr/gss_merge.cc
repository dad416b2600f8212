// Lower-layer merges (the upper layer is templated in the header). Entry
// points: merge_lower, merge_children, insert_lower_child_shared.
#include "glr/gss_merge.h"

#include <span>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"

namespace kestrum::glr {

namespace gss_merge_internal {

namespace {

// A Lower node of `seg` without its top `k` states (1 <= k <= run length);
// short drops are remembered by the segment.
Lower drop_top(const Lower& node, const Segment&, std::size_t k) { return node.segment_drop_top(k); }

// How many top states the runs of two Segments share (compared from the top).
std::size_t common_top_run(const Segment& a, const Segment& b) {
  std::span<const std::uint32_t> x = a.states.iter();
  std::span<const std::uint32_t> y = b.states.iter();
  std::size_t k = 0;
  std::size_t limit = std::min(x.size(), y.size());
  while (k < limit && x[x.size() - 1 - k] == y[y.size() - 1 - k]) ++k;
  return k;
}

struct LowerFrame {
  enum class Kind { kBuild, kRun };
  Kind kind = Kind::kBuild;
  // kBuild: new_lower(children, bottom) once every task is filed.
  LowerChildren children;
  bool bottom = false;
  std::vector<ChildTask<Lower>> tasks;
  // (state, depth) pairs new to the first operand's children: with the task
  // results, the only children that may equal another one.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> added;
  std::size_t next = 0;
  // kRun: the shared top run (bottom first) over the merge of the one task.
  std::vector<std::uint32_t> run;
  Lower below;
};

// The node of a kBuild frame once every task is filed: the first operand's
// children were canonical, so only the added and merged ones are shared.
Lower build_lower(LowerFrame& f) {
  for (const ChildTask<Lower>& t : f.tasks) f.added.emplace_back(t.s, t.d);
  canonicalize_lower_children_at(f.children, f.added);
  return new_lower_precanonicalized(std::move(f.children), f.bottom);
}

// Answers the merge at once, or fills `f` with the child merges still to do.
std::optional<Lower> start_lower(const Lower& a, const Lower& b, LowerFrame& f) {
  if (a.same_node(b)) return a;
  const General* ga = a.as_general();
  const General* gb = b.as_general();
  if (ga != nullptr && gb != nullptr) {
    f.kind = LowerFrame::Kind::kBuild;
    f.children = merge_children_deferred(ga->children, gb->children, f.tasks, &f.added);
    f.bottom = ga->bottom || gb->bottom;
    if (f.tasks.empty()) return build_lower(f);
    return std::nullopt;
  }
  if (ga != nullptr || gb != nullptr) {
    const General& g = ga != nullptr ? *ga : *gb;
    const Lower& t = ga != nullptr ? b : a;
    std::uint32_t s = t.segment_top_value();
    Lower p = t.segment_rest_arc();
    std::uint32_t d = p.depth();
    f.kind = LowerFrame::Kind::kBuild;
    f.children = g.children;
    f.bottom = g.bottom;
    if (const LowerDepthMap* inner = f.children.find(s)) {
      LowerDepthMap m = *inner;
      if (const Lower* c = m.find(d)) {
        if (!c->same_node(p)) f.tasks.push_back(ChildTask<Lower>{s, d, *c, std::move(p)});
      } else {
        m.insert(d, std::move(p));
        f.children.insert(s, std::move(m));
        f.added.emplace_back(s, d);
      }
    } else {
      f.children.insert(s, LowerDepthMap::single(d, std::move(p)));
      f.added.emplace_back(s, d);
    }
    if (f.tasks.empty()) return build_lower(f);
    return std::nullopt;
  }
  const Segment& sa = *a.as_segment();
  const Segment& sb = *b.as_segment();
  if (sa.next.same_node(sb.next) && sa.states == sb.states) return a;
  if (sa.states.empty() || sb.states.empty()) gss_node_internal::fail_empty_segment("merge_lower");
  std::size_t k = common_top_run(sa, sb);
  if (k == 0) {
    Lower pa = a.segment_rest_arc();
    Lower pb = b.segment_rest_arc();
    LowerChildren children;
    std::uint32_t da = pa.depth();
    std::uint32_t db = pb.depth();
    children.insert(*sa.states.last(), LowerDepthMap::single(da, std::move(pa)));
    children.insert(*sb.states.last(), LowerDepthMap::single(db, std::move(pb)));
    return new_lower(std::move(children), false);
  }
  // Peeling the common top run one state at a time and re-joining it on the
  // way back gives this run over the merge of what lies below it, whatever
  // the depths of the two remainders.
  std::span<const std::uint32_t> states = sa.states.iter();
  f.kind = LowerFrame::Kind::kRun;
  f.run.assign(states.end() - static_cast<std::ptrdiff_t>(k), states.end());
  f.tasks.push_back(ChildTask<Lower>{0, 0, drop_top(a, sa, k), drop_top(b, sb, k)});
  return std::nullopt;
}

Lower finish_lower(LowerFrame& f) {
  if (f.kind == LowerFrame::Kind::kBuild) return build_lower(f);
  return segment_over(std::move(f.run), f.below);
}

void deliver_lower(LowerFrame& f, Lower r) {
  const ChildTask<Lower>& t = f.tasks[f.next++];
  if (f.kind == LowerFrame::Kind::kBuild) {
    file_child(f.children, t.s, t.d, std::move(r));
  } else {
    f.below = std::move(r);
  }
}

}  // namespace

DeterministicPrefix common_deterministic_prefix(const Lower& a, const Lower& b) {
  DeterministicPrefix out;
  out.a = a;
  out.b = b;
  for (;;) {
    const Segment* sa = out.a.as_segment();
    const Segment* sb = out.b.as_segment();
    if (sa != nullptr && sb != nullptr) {
      if (sa->states.empty() || sb->states.empty()) return out;
      std::size_t k = common_top_run(*sa, *sb);
      if (k == 0) return out;
      std::span<const std::uint32_t> states = sa->states.iter();
      for (std::size_t i = 0; i < k; ++i) out.prefix.push_back(states[states.size() - 1 - i]);
      Lower na = drop_top(out.a, *sa, k);
      Lower nb = drop_top(out.b, *sb, k);
      out.a = std::move(na);
      out.b = std::move(nb);
      continue;
    }
    auto step_a = nonempty_deterministic_top_step(out.a);
    if (!step_a) return out;
    auto step_b = nonempty_deterministic_top_step(out.b);
    if (!step_b || step_a->first != step_b->first) return out;
    out.prefix.push_back(step_a->first);
    out.a = std::move(step_a->second);
    out.b = std::move(step_b->second);
  }
}

Lower segment_over(std::vector<std::uint32_t> states_bottom_first, const Lower& rest) {
  if (states_bottom_first.empty()) return rest;
  DynStackVec run;
  if (const Segment* s = rest.as_segment()) {
    run = DynStackVec::from_vec_of(s->states.variant(), std::move(states_bottom_first));
  } else {
    run = DynStackVec::from_vec(std::move(states_bottom_first));
  }
  return new_segment(std::move(run), rest);
}

}  // namespace gss_merge_internal

Lower bottom_lower_node() { return new_lower(LowerChildren(), true); }

Lower merge_lower(const Lower& a, const Lower& b) {
  using namespace gss_merge_internal;
  std::vector<LowerFrame> stack;
  stack.emplace_back();
  if (std::optional<Lower> r = start_lower(a, b, stack.back())) return std::move(*r);
  for (;;) {
    LowerFrame& top = stack.back();
    if (top.next < top.tasks.size()) {
      const ChildTask<Lower>& t = top.tasks[top.next];
      LowerFrame child;
      if (std::optional<Lower> r = start_lower(t.x, t.y, child)) {
        deliver_lower(top, std::move(*r));
      } else {
        stack.push_back(std::move(child));
      }
      continue;
    }
    Lower r = finish_lower(top);
    stack.pop_back();
    if (stack.empty()) return r;
    deliver_lower(stack.back(), std::move(r));
  }
}

namespace {

// Below this many levels of grouping, the rest is merged pair by pair (the
// pairwise merge keeps its own work stack), so deep graphs never deepen the
// call stack.
constexpr int kManyMergeLevels = 48;

bool holds_nothing(const Lower& l) {
  const General* g = l.as_general();
  return g != nullptr && g->children.empty() && !g->bottom;
}

Lower merge_many_at(std::span<const Lower> in, int level) {
  absl::InlinedVector<Lower, 8> ops;
  absl::flat_hash_set<const void*> seen;
  for (const Lower& x : in) {
    if (holds_nothing(x)) continue;
    if (ops.size() < 16) {
      bool dup = false;
      for (const Lower& o : ops) dup = dup || o.same_node(x);
      if (dup) continue;
      if (ops.size() == 15) {
        for (const Lower& o : ops) seen.insert(o.id());
        seen.insert(x.id());
      }
    } else if (!seen.insert(x.id()).second) {
      continue;
    }
    ops.push_back(x);
  }
  if (ops.empty()) return new_lower(LowerChildren(), false);
  if (ops.size() == 1) return ops[0];
  if (ops.size() == 2 || level >= kManyMergeLevels) {
    Lower acc = ops[0];
    for (std::size_t i = 1; i < ops.size(); ++i) acc = merge_lower(acc, ops[i]);
    return acc;
  }
  // Every operand's children grouped by (state, depth), in order of first
  // appearance, which is the order the pairwise merges would file them in.
  struct Group {
    std::uint32_t s;
    std::uint32_t d;
    absl::InlinedVector<Lower, 4> nodes;
  };
  // A few groups are found by a linear scan; the index is built only once
  // there are more, so narrow merges allocate nothing for it.
  constexpr std::size_t kScannedGroups = 8;
  absl::InlinedVector<Group, kScannedGroups> groups;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> where;
  bool bottom = false;
  auto add = [&](std::uint32_t s, std::uint32_t d, const Lower& c) {
    if (groups.size() < kScannedGroups) {
      for (Group& gr : groups) {
        if (gr.s == s && gr.d == d) {
          gr.nodes.push_back(c);
          return;
        }
      }
      groups.push_back(Group{s, d, {c}});
      if (groups.size() == kScannedGroups) {
        for (std::size_t i = 0; i < groups.size(); ++i) where.try_emplace({groups[i].s, groups[i].d}, i);
      }
      return;
    }
    auto [it, fresh] = where.try_emplace({s, d}, groups.size());
    if (fresh) {
      groups.push_back(Group{s, d, {c}});
    } else {
      groups[it->second].nodes.push_back(c);
    }
  };
  for (const Lower& op : ops) {
    if (op.is_segment()) {
      Lower below = op.segment_rest_arc();
      add(op.segment_top_value(), below.depth(), below);
      continue;
    }
    const General& g = *op.as_general();
    bottom = bottom || g.bottom;
    for_each_child(g.children, [&](std::uint32_t s, std::uint32_t d, const Lower& c) { add(s, d, c); });
  }
  LowerChildren children;
  for (Group& gr : groups) {
    Lower node = gr.nodes.size() == 1 ? gr.nodes[0]
                                      : merge_many_at(std::span<const Lower>(gr.nodes.data(), gr.nodes.size()), level + 1);
    if (LowerDepthMap* inner = children.find_mut(gr.s)) {
      inner->insert(gr.d, std::move(node));
    } else {
      children.insert(gr.s, LowerDepthMap::single(gr.d, std::move(node)));
    }
  }
  return new_lower(std::move(children), bottom);
}

}  // namespace

Lower merge_lower_many(std::span<const Lower> nodes) { return merge_many_at(nodes, 0); }

LowerChildren merge_children(const LowerChildren& a, const LowerChildren& b) {
  std::vector<gss_merge_internal::ChildTask<Lower>> tasks;
  LowerChildren out = gss_merge_internal::merge_children_deferred(a, b, tasks);
  for (gss_merge_internal::ChildTask<Lower>& t : tasks) {
    gss_merge_internal::file_child(out, t.s, t.d, merge_lower(t.x, t.y));
  }
  return out;
}

void insert_lower_child_shared(LowerChildren& children, std::uint32_t s, std::uint32_t d, Lower x) {
  if (std::optional<Lower> shared = find_equal_lower_child(children, d, x)) x = std::move(*shared);
  LowerDepthMap* inner = children.find_mut(s);
  if (inner == nullptr) {
    children.insert(s, LowerDepthMap::single(d, std::move(x)));
    return;
  }
  const Lower* e = inner->find(d);
  if (e == nullptr) {
    inner->insert(d, std::move(x));
    return;
  }
  Lower m = merge_lower(*e, x);
  // The existing child is still in the map, so a merge that gave it back
  // finds it here.
  if (std::optional<Lower> shared = find_equal_lower_child(children, m.depth(), m)) m = std::move(*shared);
  // The lookup above may have unshared the map's path; find the slot again.
  children.find_mut(s)->insert(d, std::move(m));
}

}  // namespace kestrum::glr
