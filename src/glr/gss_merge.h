// Node merging and promotion for the leveled graph-structured stack
// (glr/gss_node.h): the union of two nodes, the shared insertion of one child
// into a children map under construction, and `try_promote`, which folds an
// upper node whose stacks all carry one accumulator into one Interface.
//
// Reading of the results: every merge result holds every (stack, accumulator)
// pair of both operands. Where both operands reach the same position (the
// same lower node object, or the same stack ending at one upper node) the
// accumulators there are combined with the accumulator's `merge` (or one
// operand is kept when its accumulator `subsumes` the other's); stacks that
// reach the result through different lower nodes keep separate paths, each
// with its own accumulator, even when the same stack occurs on both sides.
//
//   Lower m = merge_lower(seg_123_over_r, seg_923_over_r);
//   // m == Segment [2, 3] over General {1 -> r, 9 -> r}
//
// Who uses it: the whole-GSS operations (union of roots, pops, pushes, stack
// effects, fusion, accumulator rewrites) and the GLR parser.
//
// Ownership and threading: pure functions of immutable shared nodes; an
// operand is never changed and a result is either an operand (one more
// reference) or a new node over the operands' shared subgraphs. They run on
// any number of threads at once; the only shared write they cause is the
// once-filled popped cache of a Segment. The merges keep their pending work on
// an explicit stack, so operands of any depth (stacks of 100,000 states and
// more, long chains of branching nodes) never overflow the call stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/invariant.h"
#include "glr/compact_map.h"
#include "glr/gss_node.h"
#include "glr/stack_vec.h"
#include "glr/terminals_disallowed.h"

namespace kestrum::glr {

// --- Lower layer (independent of the accumulator) ---------------------------

// The union of the stacks of `a` and `b`, canonical (every new node goes
// through `new_lower`/`new_segment`). Same node, or two Segments with equal
// runs over the same `next`, give `a` itself.
Lower merge_lower(const Lower& a, const Lower& b);

// The union of the stacks of all `nodes`, canonical, equal to merging them
// one after another with `merge_lower`, but built level by level: the
// children every operand files under one (state, depth) are merged once over
// all of them, instead of once per operand into a growing node that is built
// and dropped again each time. Operands holding no stack are passed over; no
// operand gives a node holding no stack.
Lower merge_lower_many(std::span<const Lower> nodes);

// The union of two children maps of Lower children: a copy of `a` (pairs keep
// their positions) with `b`'s new top states and depths appended in `b`'s
// order, and children under an equal (state, depth) merged with
// `merge_lower`. Two Large maps sharing one persistent tree give a copy of
// `a`.
LowerChildren merge_children(const LowerChildren& a, const LowerChildren& b);

// Files `x` (of depth `d`; not checked) under (s, d) in a children map being
// built: an equal child of depth `d` already in the map (under any state) is
// used instead of `x`, and a child already under (s, d) is merged with it
// (the merge is again replaced by an equal child of the map when there is
// one).
void insert_lower_child_shared(LowerChildren& children, std::uint32_t s, std::uint32_t d, Lower x);

// --- Upper layer --------------------------------------------------------------

// The union of the pairs of `a` and `b`: same node gives `a`; two branches go
// to `merge_upperbranches`; two Interfaces to `merge_interfaces`; a branch
// and an Interface (in either order) to `merge_upperbranches`(branch,
// `interface_to_upperbranch`(interface)).
template <class A>
Upper<A> merge_upper(const Upper<A>& a, const Upper<A>& b);

// Both operands UpperBranch nodes: empty-stack accumulators merged, children
// merged per (state, depth) with `merge_upper`; the result is offered to
// `try_promote`. The same node twice gives it back unpromoted.
template <class A>
Upper<A> merge_upperbranches(const Upper<A>& a, const Upper<A>& b);

// Both operands Interface nodes:
//  - same lower node: the operand whose accumulator subsumes the other's
//    (`b` first), else an Interface over that node with the merged one;
//  - equal accumulators: an Interface over `merge_lower` of both lowers;
//  - otherwise the common deterministic top run of both lowers stays one path
//    of branch levels (each offered to `try_promote`) above the merge of the
//    two Interfaces restricted to what lies below it; with no common run the
//    two are expanded one level and merged as branches.
template <class A>
Upper<A> merge_interfaces(const Upper<A>& a, const Upper<A>& b);

// The same pairs as the Interface `i`, one level expanded: an UpperBranch
// whose children are Interfaces (with copies of `i`'s accumulator) over the
// children of `i`'s lower node; the empty stack of the lower node becomes the
// branch's `bottom_acc`. Not promoted.
template <class A>
Upper<A> interface_to_upperbranch(const Upper<A>& i);

// An Interface is returned as is; so is a branch with an UpperBranch child,
// the empty GSS's root, and a branch whose stacks carry two or more distinct
// accumulators. A childless branch with an accumulator becomes an Interface
// over the bottom node; a branch whose children are all Interfaces carrying
// one accumulator (its own `bottom_acc`, when present, equal to it) becomes an
// Interface with that accumulator (the first one met) over `new_lower` of the
// children's lower nodes, holding the empty stack when the branch had a
// `bottom_acc`.
template <class A>
Upper<A> try_promote(const Upper<A>& n);

// The bottom node: holds exactly the empty stack.
Lower bottom_lower_node();

// --- Implementation -------------------------------------------------------------

namespace gss_merge_internal {

// The accumulator's `Merge` interface (glr/terminals_disallowed.h; found by
// argument-dependent lookup for other accumulator types).
template <class A>
A accumulator_merge(const A& a, const A& b) {
  return merge(a, b);
}
template <class A>
bool accumulator_subsumes(const A& a, const A& b) {
  return subsumes(a, b);
}
// A hash consistent with the accumulator's equality.
template <class A>
std::size_t accumulator_hash(const A& a) {
  return std::hash<A>{}(a);
}

// One pending child merge: the children under (s, d) of both operands.
template <class Node>
struct ChildTask {
  std::uint32_t s;
  std::uint32_t d;
  Node x;
  Node y;
};

// The first half of `merge_children`: a copy of `x` extended by `y`'s new
// states and depths; for every (state, depth) present in both, the child of
// `x` stays in place (so the pair keeps its position) and the pair is queued
// on `tasks`; the caller files each merge result there afterwards with
// `file_child`. The same child on both sides needs no merge.
// When `added` is given, the (state, depth) pairs taken from `y` alone are
// appended to it.
template <class Node>
CompactMap<CompactOrdMap<Node>> merge_children_deferred(
    const CompactMap<CompactOrdMap<Node>>& x, const CompactMap<CompactOrdMap<Node>>& y,
    std::vector<ChildTask<Node>>& tasks,
    std::vector<std::pair<std::uint32_t, std::uint32_t>>* added = nullptr) {
  using Children = CompactMap<CompactOrdMap<Node>>;
  if (x.shares_root_with(y)) return x;
  Children result = x;
  for (const auto& [s, j] : y) {
    const CompactOrdMap<Node>* i = result.find(s);
    if (i == nullptr) {
      if (added != nullptr) {
        for (const auto& [d, c] : j) added->emplace_back(s, d);
      }
      result.insert(s, j);
      continue;
    }
    if (i->shares_root_with(j)) continue;
    CompactOrdMap<Node> merged = *i;
    bool changed = false;
    // Depth maps of long ambiguous stacks are large and mostly shared between
    // the operands (both grew from one map): pairs in shared tree parts are
    // the same child on both sides and need nothing.
    j.for_each_not_shared_with(*i, [&](std::uint32_t d, const Node& c) {
      if (const Node* e = merged.find(d)) {
        if (!e->same_node(c)) tasks.push_back(ChildTask<Node>{s, d, *e, c});
      } else {
        merged.insert(d, c);
        if (added != nullptr) added->emplace_back(s, d);
        changed = true;
      }
    });
    if (changed) result.insert(s, std::move(merged));
  }
  return result;
}

// Files a merge result under (s, d), in place (the pair keeps its position).
template <class Node>
void file_child(CompactMap<CompactOrdMap<Node>>& children, std::uint32_t s, std::uint32_t d, Node n) {
  CompactOrdMap<Node>* inner = children.find_mut(s);
  check_invariant(inner != nullptr, "gss merge: pending child lost its state");
  inner->insert(d, std::move(n));
}

// The common deterministic top run of two lower nodes (states top first) and
// the nodes below it. Equal to stepping both nodes with
// `nonempty_deterministic_top_step` while their top states agree, but a run
// shared inside two Segments is found in one pass over their states instead
// of one popped node per state.
DeterministicPrefix common_deterministic_prefix(const Lower& a, const Lower& b);

// A Segment of `states_bottom_first` over `rest`, built in the stack-vector
// variant of `rest`'s run when `rest` is a Segment (so the two runs can be
// joined), else in the process-wide variant.
Lower segment_over(std::vector<std::uint32_t> states_bottom_first, const Lower& rest);

template <class A>
struct UpperFrame {
  enum class Kind { kBranch, kPrefix };
  Kind kind = Kind::kBranch;
  // kBranch: the merged branch being built.
  UpperChildren<A> children;
  std::optional<A> bottom_acc;
  std::uint32_t depth = 0;
  std::vector<ChildTask<Upper<A>>> tasks;
  std::size_t next = 0;
  // kPrefix: the lifted common top run (top first) and the merge below it.
  StateSmallVec prefix;
  Upper<A> below;
};

// Starts the merge of two branch nodes: answers the result at once, or fills
// `frame` with the child merges still to do and answers none.
template <class A>
std::optional<Upper<A>> start_branches(const Upper<A>& a, const Upper<A>& b, UpperFrame<A>& frame) {
  if (a.same_node(b)) return a;
  const UpperBranch<A>& ba = *a.as_branch();
  const UpperBranch<A>& bb = *b.as_branch();
  std::optional<A> acc;
  if (ba.bottom_acc && bb.bottom_acc) {
    acc.emplace(accumulator_merge(*ba.bottom_acc, *bb.bottom_acc));
  } else if (ba.bottom_acc) {
    acc = ba.bottom_acc;
  } else if (bb.bottom_acc) {
    acc = bb.bottom_acc;
  }
  std::vector<ChildTask<Upper<A>>> tasks;
  UpperChildren<A> children = merge_children_deferred(ba.children, bb.children, tasks);
  std::uint32_t depth = std::max(ba.depth, bb.depth);
  if (tasks.empty()) {
    return try_promote(Upper<A>::make(UpperBranch<A>{std::move(children), std::move(acc), depth}));
  }
  frame.kind = UpperFrame<A>::Kind::kBranch;
  frame.children = std::move(children);
  frame.bottom_acc = std::move(acc);
  frame.depth = depth;
  frame.tasks = std::move(tasks);
  frame.next = 0;
  return std::nullopt;
}

template <class A>
std::optional<Upper<A>> start_interfaces(const Upper<A>& a, const Upper<A>& b, UpperFrame<A>& frame) {
  const Interface<A>& ia = *a.as_interface();
  const Interface<A>& ib = *b.as_interface();
  if (ia.lower.same_node(ib.lower)) {
    if (accumulator_subsumes(ib.acc, ia.acc)) return b;
    if (accumulator_subsumes(ia.acc, ib.acc)) return a;
    return new_interface<A>(ia.lower, accumulator_merge(ia.acc, ib.acc));
  }
  if (ia.acc == ib.acc) {
    return new_interface<A>(merge_lower(ia.lower, ib.lower), accumulator_merge(ia.acc, ib.acc));
  }
  DeterministicPrefix p = common_deterministic_prefix(ia.lower, ib.lower);
  if (p.prefix.empty()) {
    return start_branches(interface_to_upperbranch(a), interface_to_upperbranch(b), frame);
  }
  frame.kind = UpperFrame<A>::Kind::kPrefix;
  frame.prefix = std::move(p.prefix);
  frame.tasks.clear();
  frame.tasks.push_back(ChildTask<Upper<A>>{0, 0, new_interface<A>(std::move(p.a), ia.acc),
                                            new_interface<A>(std::move(p.b), ib.acc)});
  frame.next = 0;
  return std::nullopt;
}

template <class A>
std::optional<Upper<A>> start_upper(const Upper<A>& a, const Upper<A>& b, UpperFrame<A>& frame) {
  if (a.same_node(b)) return a;
  if (a.is_branch() && b.is_branch()) return start_branches(a, b, frame);
  if (a.is_interface() && b.is_interface()) return start_interfaces(a, b, frame);
  // The branch operand comes first whichever side it was on.
  if (a.is_branch()) return start_branches(a, interface_to_upperbranch(b), frame);
  return start_branches(b, interface_to_upperbranch(a), frame);
}

template <class A>
Upper<A> finish_frame(UpperFrame<A>& f) {
  if (f.kind == UpperFrame<A>::Kind::kBranch) {
    return try_promote(
        Upper<A>::make(UpperBranch<A>{std::move(f.children), std::move(f.bottom_acc), f.depth}));
  }
  // Put the lifted run back, deepest state first. Every level over an
  // Interface promotes into an Interface over the run joined with its lower
  // node, so that case is built in one step; over a branch no level promotes.
  Upper<A> m = std::move(f.below);
  if (const Interface<A>* i = m.as_interface()) {
    std::vector<std::uint32_t> run(f.prefix.rbegin(), f.prefix.rend());
    return new_interface<A>(segment_over(std::move(run), i->lower), i->acc);
  }
  for (std::size_t k = f.prefix.size(); k-- > 0;) {
    UpperChildren<A> children;
    std::uint32_t d = m.depth();
    children.insert(f.prefix[k], UpperDepthMap<A>::single(d, std::move(m)));
    m = new_branch<A>(std::move(children), std::nullopt);
  }
  return m;
}

template <class A>
void deliver(UpperFrame<A>& f, Upper<A> r) {
  const ChildTask<Upper<A>>& t = f.tasks[f.next++];
  if (f.kind == UpperFrame<A>::Kind::kBranch) {
    file_child(f.children, t.s, t.d, std::move(r));
  } else {
    f.below = std::move(r);
  }
}

}  // namespace gss_merge_internal

namespace gss_merge_internal {

// Runs a merge whose first step is `start(frame)`, keeping every pending
// child merge on an explicit stack of frames.
template <class A, class Start>
Upper<A> run_upper_merge(Start&& start) {
  std::vector<UpperFrame<A>> stack;
  stack.emplace_back();
  if (std::optional<Upper<A>> r = start(stack.back())) return std::move(*r);
  for (;;) {
    UpperFrame<A>& top = stack.back();
    if (top.next < top.tasks.size()) {
      const ChildTask<Upper<A>>& t = top.tasks[top.next];
      UpperFrame<A> child;
      if (std::optional<Upper<A>> r = start_upper(t.x, t.y, child)) {
        deliver(top, std::move(*r));
      } else {
        stack.push_back(std::move(child));
      }
      continue;
    }
    Upper<A> r = finish_frame(top);
    stack.pop_back();
    if (stack.empty()) return r;
    deliver(stack.back(), std::move(r));
  }
}

}  // namespace gss_merge_internal

template <class A>
Upper<A> merge_upper(const Upper<A>& a, const Upper<A>& b) {
  return gss_merge_internal::run_upper_merge<A>(
      [&](gss_merge_internal::UpperFrame<A>& f) { return gss_merge_internal::start_upper(a, b, f); });
}

template <class A>
Upper<A> merge_upperbranches(const Upper<A>& a, const Upper<A>& b) {
  check_invariant(a.is_branch() && b.is_branch(), "merge_upperbranches called on Interface");
  return gss_merge_internal::run_upper_merge<A>(
      [&](gss_merge_internal::UpperFrame<A>& f) { return gss_merge_internal::start_branches(a, b, f); });
}

template <class A>
Upper<A> merge_interfaces(const Upper<A>& a, const Upper<A>& b) {
  check_invariant(a.is_interface() && b.is_interface(), "merge_interfaces called on UpperBranch");
  return gss_merge_internal::run_upper_merge<A>(
      [&](gss_merge_internal::UpperFrame<A>& f) { return gss_merge_internal::start_interfaces(a, b, f); });
}

template <class A>
Upper<A> interface_to_upperbranch(const Upper<A>& i) {
  const Interface<A>& in = *i.as_interface();
  UpperChildren<A> children;
  if (in.lower.is_segment()) {
    std::uint32_t top = in.lower.segment_top_value();
    Lower popped = in.lower.segment_rest_arc();
    std::uint32_t d = popped.depth();
    children.insert(top, UpperDepthMap<A>::single(d, new_interface<A>(std::move(popped), in.acc)));
    return new_branch<A>(std::move(children), std::nullopt);
  }
  const General& g = *in.lower.as_general();
  for (const auto& [s, inner] : g.children) {
    UpperDepthMap<A> m;
    for (const auto& [d, c] : inner) m.insert(d, new_interface<A>(c, in.acc));
    if (!m.empty()) children.insert(s, std::move(m));
  }
  std::optional<A> bottom_acc;
  if (g.bottom) bottom_acc.emplace(in.acc);
  return new_branch<A>(std::move(children), std::move(bottom_acc));
}

template <class A>
Upper<A> try_promote(const Upper<A>& n) {
  const UpperBranch<A>* b = n.as_branch();
  if (b == nullptr) return n;
  // One pass: any branch child declines; otherwise the first accumulator met
  // (own first) must equal every other. Stopping at the second distinct value
  // gives the same answer as collecting the distinct set.
  const A* first = b->bottom_acc ? &*b->bottom_acc : nullptr;
  bool any_child = false;
  bool single = true;
  for (const auto& [s, inner] : b->children) {
    for (const auto& [d, c] : inner) {
      const Interface<A>* ci = c.as_interface();
      if (ci == nullptr) return n;
      any_child = true;
      if (first == nullptr) {
        first = &ci->acc;
      } else if (single && !(*first == ci->acc)) {
        single = false;
      }
    }
  }
  if (!any_child) {
    if (!b->bottom_acc) return n;
    return new_interface<A>(bottom_lower_node(), *b->bottom_acc);
  }
  if (!single) return n;
  LowerChildren lower_children;
  for (const auto& [s, inner] : b->children) {
    LowerDepthMap m;
    for (const auto& [d, c] : inner) {
      const Lower& l = c.as_interface()->lower;
      m.insert(l.depth(), l);
    }
    if (!m.empty()) lower_children.insert(s, std::move(m));
  }
  return new_interface<A>(new_lower(std::move(lower_children), b->bottom_acc.has_value()), *first);
}

}  // namespace kestrum::glr
