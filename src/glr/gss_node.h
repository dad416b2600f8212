// Graph-structured stack nodes: the node kinds of `LeveledGSS`, their
// canonical constructors, read accessors, structural equality and debug form.
//
// A `LeveledGSS<S, A>` holds a finite set of (stack, accumulator) pairs: S is
// always a u32 parser state, A the path accumulator (TerminalsDisallowed while
// parsing, DenseMaskAcc while filling masks, or an empty unit type). It is a
// DAG read from its `root` downward: the children of a node are filed under a
// top state and then under their depth, and a path from the root down to a
// node that holds the empty stack spells one stack, top first.
//
// Two layers:
//   Upper (carries accumulators)
//     UpperBranch {children: state -> depth -> Upper, bottom_acc, depth}
//       bottom_acc: present when the empty remainder ends here, with its acc.
//     Interface   {acc, lower}: every stack of `lower` with accumulator acc.
//   Lower (no accumulator; shared freely between GSSs and parser steps)
//     General     {children: state -> depth -> Lower, depth, bottom}
//       bottom: the node also holds the empty stack.
//     Segment     {states, next, depth, chain_len, popped cache}
//       an unbranched run of states (bottom first, top last) over `next`.
// The bottom node is the General with no children and `bottom` set; the empty
// GSS is a root UpperBranch with no children and no bottom_acc.
//
// Depth: the largest number of states on a stack of the node. Under one top
// state there is at most one child per depth (children of equal depth are
// merged, glr/gss_merge.h). Canonical form kept by the Lower constructors:
// a node with one top state, one child and no empty stack is a Segment; a
// Segment over a Segment is fused into one run; equal children of equal depth
// under different states of one General node are one shared node.
//
// Ownership and threading: nodes are immutable once built and shared through
// atomic reference counts (`Lower` and `Upper<A>` are handles; copying one
// copies a reference). They may be read from any number of threads. A node
// may be changed in place only by the holder of its only reference
// (`try_*_mut` / `make_*_mut`, copy on write). The one late-filled value, a
// Segment's popped cache, is filled at most once and safely under concurrent
// first requests. Destruction and equality are iterative, so graphs of any
// depth (stacks of 100,000 states and more) neither overflow the stack when
// freed nor when compared.
//
// Node merging and promotion (merge_lower, merge_upper, insert_lower_child_shared,
// try_promote, ...) live in glr/gss_merge.h; whole-GSS operations in
// glr/leveled_gss.h and its siblings.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "base/alloc.h"
#include "base/invariant.h"
#include "glr/compact_map.h"
#include "glr/stack_vec.h"

namespace kestrum::glr {

class Lower;
class LowerNode;
struct General;
class Segment;
template <class A>
class Upper;
template <class A>
class UpperNode;

// Children of a Lower General node: top state -> child depth -> child.
using LowerDepthMap = CompactOrdMap<Lower>;
using LowerChildren = CompactMap<LowerDepthMap>;
// Children of an UpperBranch.
template <class A>
using UpperDepthMap = CompactOrdMap<Upper<A>>;
template <class A>
using UpperChildren = CompactMap<UpperDepthMap<A>>;

// A short list of states (8 inline): top states of a node, common prefixes.
using StateSmallVec = absl::InlinedVector<std::uint32_t, 8>;

// The parts of a Lower node in General form (`Lower::into_parts`).
struct LowerParts;

namespace gss_node_internal {
// Creation stamps of Lower nodes: (thread slot << 40) | per-thread count, so
// one thread can tell the nodes it built (or changed) after a mark.
std::uint64_t next_lower_birth();
}  // namespace gss_node_internal
// This thread's mark: the Lower nodes it builds or changes from now on are
// `born_after` it (see `Lower::born_after`).
std::uint64_t lower_birth_mark();

// Handle to a shared, immutable Lower node. A default-constructed handle is
// null and never part of a built graph; every accessor below needs a
// non-null handle. `==` is structural equality (identity first); use
// `same_node` for identity.
class Lower {
 public:
  Lower() = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool is_general() const;
  bool is_segment() const;
  // The variant's record, or nullptr for the other variant.
  const General* as_general() const;
  const Segment* as_segment() const;
  std::uint32_t depth() const;

  // Identity: the node's address, stable for its lifetime.
  const void* id() const { return p_.get(); }
  // True when this thread built or changed the node after `mark`
  // (`lower_birth_mark`); false for nodes of other threads.
  bool born_after(std::uint64_t mark) const;
  bool same_node(const Lower& o) const { return p_ == o.p_; }
  long use_count() const { return p_.use_count(); }
  // True when this handle is the node's only reference (then nobody else can
  // observe a change). Establishes the happens-before with earlier holders.
  bool is_unique() const;

  // Segment accessors; on a General they fail with "segment_top_value called
  // on General", "segment_next called on General", "segment_rest_arc called
  // on General".
  std::uint32_t segment_top_value() const;
  const Lower& segment_next() const;
  // The node without the top state: `next` for a one-state run, else a
  // Segment of the shorter run over `next`, built on first request and then
  // kept (later calls return the same node).
  Lower segment_rest_arc() const;
  // The node without the top `k` states of this Segment's run: itself for 0,
  // `segment_rest_arc` for 1, `next` for the whole run, else a new shorter
  // run over `next`. More than the run's length is an invariant failure.
  Lower segment_drop_top(std::size_t k) const;

  // The children map: a General's map (a copy sharing every child; a Large
  // map shares its whole tree), or for a Segment {top -> {depth of the node
  // below the top -> that node}}.
  LowerChildren children() const;
  // Whether some stack of the node has top state `s` (`bottom` plays no part).
  bool children_contains_key(std::uint32_t s) const;
  // Takes a node apart into General form; moves out when this was the only
  // reference, copies otherwise. A Segment gives {top -> node below}, bottom
  // clear (the node below is built afresh, the popped cache is not used).
  static LowerParts into_parts(Lower node);

  // Copy on write. `try_*_mut` give the record when this handle holds the
  // node alone and it has that variant, else nullptr; `make_*_mut` first
  // replace the handle by a private copy when the node is shared (failing on
  // the wrong variant). The caller keeps depth, chain_len and the canonical
  // form right. Getting a Segment for change drops its popped cache.
  General* try_general_mut();
  Segment* try_segment_mut();
  General& make_general_mut();
  Segment& make_segment_mut();

  // Pops of `k` levels (1 <= k <= kPopCacheLevels; every stack without its
  // top k states, as `popn` computes it) remembered by the node, so repeated
  // pops of a shared node give one result node. `cached_pop` is none until a
  // result was remembered; `remember_pop` stores `result` unless another
  // caller came first, and returns the stored node either way. Changing the
  // node in place forgets them.
  static constexpr std::size_t kPopCacheLevels = 4;
  std::optional<Lower> cached_pop(std::size_t k) const;
  Lower remember_pop(std::size_t k, Lower result) const;

  // Structural equality (see gss_node.cc): same node; or same variant and
  // Segments with equal states, equal-or-same next, equal depth and
  // chain_len; Generals with equal bottom, depth and children maps compared
  // as representations (Small maps position by position).
  friend bool operator==(const Lower& a, const Lower& b);

 private:
  friend class LowerNode;
  friend Lower new_segment(DynStackVec states, Lower rest);
  friend Lower new_lower_precanonicalized(LowerChildren children, bool bottom);
  explicit Lower(std::shared_ptr<LowerNode> p) : p_(std::move(p)) {}
  static Lower make(General g);
  static Lower make(Segment s);
  LowerNode& node_for_change();

  std::shared_ptr<LowerNode> p_;
};

struct General {
  LowerChildren children;
  std::uint32_t depth = 0;  // 1 + largest child depth, 0 without children
  bool bottom = false;      // the empty stack ends here
};

class Segment {
 public:
  Segment(DynStackVec states_in, Lower next_in, std::size_t chain_len_in, std::uint32_t depth_in)
      : states(std::move(states_in)),
        next(std::move(next_in)),
        depth(depth_in),
        chain_len(chain_len_in) {}
  // Copies and moves never carry the popped cache.
  Segment(const Segment& o) : states(o.states), next(o.next), depth(o.depth), chain_len(o.chain_len) {}
  Segment(Segment&& o) noexcept
      : states(std::move(o.states)), next(std::move(o.next)), depth(o.depth), chain_len(o.chain_len) {}
  Segment& operator=(const Segment&) = delete;
  Segment& operator=(Segment&&) = delete;
  ~Segment() { clear_popped_cache(); }

  DynStackVec states;  // at least one state, bottom first; last = top
  Lower next;          // the node below the bottom state of `states`
  std::uint32_t depth;
  // States from this run's top down to the nearest General: the run's length,
  // plus next's chain_len when next is itself a Segment.
  std::size_t chain_len;

  // The popped cache when filled (nullptr before the first request).
  const Lower* popped_cache() const { return popped_cache_.load(std::memory_order_acquire); }

 private:
  friend class Lower;
  friend class LowerNode;
  friend Lower new_segment(DynStackVec states, Lower rest);
  void clear_popped_cache() { delete popped_cache_.exchange(nullptr, std::memory_order_acq_rel); }
  // Owns the Lower it points to.
  mutable std::atomic<Lower*> popped_cache_{nullptr};
};

struct LowerParts {
  LowerChildren children;
  std::uint32_t depth = 0;
  bool bottom = false;
};

// The shared record behind a `Lower` handle.
class LowerNode {
 public:
  explicit LowerNode(General g) : kind(std::move(g)) {}
  explicit LowerNode(Segment s) : kind(std::in_place_type<Segment>, std::move(s)) {}
  LowerNode(const LowerNode& o) : kind(o.kind) {}
  LowerNode& operator=(const LowerNode&) = delete;
  // Frees the whole subgraph this node owns alone without recursion.
  ~LowerNode();

  std::variant<General, Segment> kind;

 private:
  friend class Lower;
  using Work = absl::InlinedVector<std::shared_ptr<LowerNode>, 16>;
  // Moves every child reference (and remembered pop) out of this node into
  // `out`.
  void take_children(Work& out);
  void clear_pop_cache();
  // Before an in-place change: forgets remembered pops and restamps the node.
  void changed();

  // When (and on which thread) the node was built or last changed.
  std::uint64_t birth_ = gss_node_internal::next_lower_birth();

  // Remembered pops by level (index k - 1); each owns the Lower it points to.
  // Copies of a node start without them.
  mutable std::array<std::atomic<Lower*>, Lower::kPopCacheLevels> pop_cache_{};
};

// --- Lower constructors ---------------------------------------------------

// A Segment of `states` (bottom first) over `rest`; a Segment rest is fused
// (rest's run below, `states` above; fails with "DynStackVec: variant
// mismatch in try_append" on mixed variants). Empty `states` give `rest`.
Lower new_segment(DynStackVec states, Lower rest);
// The canonical node of `children` (the sharing pass runs first).
Lower new_lower(LowerChildren children, bool bottom);
// As `new_lower`, for children whose equal children are already shared.
Lower new_lower_precanonicalized(LowerChildren children, bool bottom);
// The sharing pass of `new_lower`: within the map, a child equal to one met
// earlier (map order, same depth) is replaced by that earlier node.
void canonicalize_lower_children(LowerChildren& children);
// The same pass for a map whose other children are already shared: only the
// children at the given (state, depth) pairs are looked up among the rest,
// which costs a lookup per top state instead of a walk over every child.
void canonicalize_lower_children_at(LowerChildren& children,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> changed);
// A child of depth `d`, under any top state (map order), that is `x` itself
// or equal to it.
std::optional<Lower> find_equal_lower_child(const LowerChildren& children, std::uint32_t d,
                                            const Lower& x);

// (s, below) when every stack of the node starts with top state s and
// continues in the one node `below`, and the node does not hold the empty
// stack; none otherwise (also for a Segment with an empty run).
std::optional<std::pair<std::uint32_t, Lower>> nonempty_deterministic_top_step(const Lower& node);

// The common deterministic top of two nodes: `prefix` lists the shared
// states top first; `a` and `b` are the nodes reached below them.
struct DeterministicPrefix {
  StateSmallVec prefix;
  Lower a;
  Lower b;
};
DeterministicPrefix shared_nonempty_deterministic_prefix(const Lower& a, const Lower& b);

// --- Children-map helpers (both node layers) --------------------------------

// The largest depth of any child, or none without children.
template <class Node>
std::optional<std::uint32_t> max_depth_from_children(const CompactMap<CompactOrdMap<Node>>& children) {
  // Children are filed under their own depth: each state's largest key is
  // its deepest child.
  std::optional<std::uint32_t> best;
  children.for_each([&](std::uint32_t, const CompactOrdMap<Node>& inner) {
    std::optional<std::uint32_t> d = inner.max_key();
    if (d && (!best || *d > *best)) best = d;
  });
  return best;
}

// f(state, depth, child) for every child: outer map, then inner map, in map
// order.
template <class Node, class F>
void for_each_child(const CompactMap<CompactOrdMap<Node>>& children, F&& f) {
  children.for_each([&](std::uint32_t s, const CompactOrdMap<Node>& inner) {
    inner.for_each([&](std::uint32_t d, const Node& child) { f(s, d, child); });
  });
}

// Number of children (pairs of all inner maps).
template <class Node>
std::size_t count_children(const CompactMap<CompactOrdMap<Node>>& children) {
  std::size_t n = 0;
  children.for_each([&](std::uint32_t, const CompactOrdMap<Node>& inner) { n += inner.size(); });
  return n;
}

namespace gss_node_internal {
// Depth of a node over children of largest depth `max_child` (none: 0).
std::uint32_t depth_over(std::optional<std::uint32_t> max_child);
[[noreturn]] void fail_empty_segment(const char* where);
}  // namespace gss_node_internal

// --- Upper layer -----------------------------------------------------------

template <class A>
struct UpperBranch {
  UpperChildren<A> children;
  std::optional<A> bottom_acc;  // accumulator of the empty stack ending here
  std::uint32_t depth = 0;      // 1 + largest child depth, 0 without children
};

template <class A>
struct Interface {
  A acc;        // accumulator of every stack of `lower`
  Lower lower;  // the stacks
};

// The shared record behind an `Upper<A>` handle.
template <class A>
class UpperNode {
 public:
  explicit UpperNode(UpperBranch<A> b) : kind(std::in_place_index<0>, std::move(b)) {}
  explicit UpperNode(Interface<A> i) : kind(std::in_place_index<1>, std::move(i)) {}
  UpperNode(const UpperNode& o) : kind(o.kind) {}
  UpperNode& operator=(const UpperNode&) = delete;
  // Frees the whole upper subgraph this node owns alone without recursion
  // (Lower nodes below free themselves the same way).
  ~UpperNode();

  std::variant<UpperBranch<A>, Interface<A>> kind;

 private:
  using Work = absl::InlinedVector<std::shared_ptr<UpperNode>, 16>;
  void take_children(Work& out);
};

// Handle to a shared, immutable Upper node; see `Lower` for the conventions.
template <class A>
class Upper {
 public:
  Upper() = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool is_branch() const { return p_->kind.index() == 0; }
  bool is_interface() const { return p_->kind.index() == 1; }
  const UpperBranch<A>* as_branch() const { return std::get_if<0>(&p_->kind); }
  const Interface<A>* as_interface() const { return std::get_if<1>(&p_->kind); }
  // An Interface reports its lower node's depth.
  std::uint32_t depth() const {
    if (const auto* b = as_branch()) return b->depth;
    return as_interface()->lower.depth();
  }

  const void* id() const { return p_.get(); }
  bool same_node(const Upper& o) const { return p_ == o.p_; }
  long use_count() const { return p_.use_count(); }
  bool is_unique() const {
    if (p_.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  // The distinct top states in map order: a branch's keys; an Interface's
  // lower keys (a Segment gives its top state). The empty stack gives none.
  StateSmallVec children_keys() const;
  // The top state when there is exactly one (ignoring the empty stack).
  std::optional<std::uint32_t> single_child_key() const;
  // As `single_child_key`, but none when the node also holds the empty stack.
  std::optional<std::uint32_t> single_child_key_without_empty() const;

  // Copy on write, as for `Lower`.
  UpperBranch<A>* try_branch_mut() { return is_unique() ? std::get_if<0>(&p_->kind) : nullptr; }
  Interface<A>* try_interface_mut() { return is_unique() ? std::get_if<1>(&p_->kind) : nullptr; }
  UpperBranch<A>& make_branch_mut() {
    check_invariant(is_branch(), "make_branch_mut called on Interface");
    return std::get<0>(node_for_change().kind);
  }
  Interface<A>& make_interface_mut() {
    check_invariant(is_interface(), "make_interface_mut called on UpperBranch");
    return std::get<1>(node_for_change().kind);
  }

  // Structural equality (identity first): UpperBranches with equal depth,
  // children (as representations) and bottom_acc (both absent or equal);
  // Interfaces with same-or-equal lower and equal acc.
  friend bool operator==(const Upper& a, const Upper& b) { return upper_equal(a, b); }

  static Upper make(UpperBranch<A> b) {
    return Upper(std::allocate_shared<UpperNode<A>>(Allocator<UpperNode<A>>(), std::move(b)));
  }
  static Upper make(Interface<A> i) {
    return Upper(std::allocate_shared<UpperNode<A>>(Allocator<UpperNode<A>>(), std::move(i)));
  }

 private:
  explicit Upper(std::shared_ptr<UpperNode<A>> p) : p_(std::move(p)) {}
  UpperNode<A>& node_for_change() {
    if (!is_unique()) p_ = std::allocate_shared<UpperNode<A>>(Allocator<UpperNode<A>>(), *p_);
    return *p_;
  }
  static bool upper_equal(const Upper& a, const Upper& b);
  template <class>
  friend class UpperNode;

  std::shared_ptr<UpperNode<A>> p_;
};

// An UpperBranch over `children` (each filed under its own depth; not
// checked) with the empty stack's accumulator `bottom_acc`. Never promotes.
template <class A>
Upper<A> new_branch(UpperChildren<A> children, std::optional<A> bottom_acc) {
  std::uint32_t depth = gss_node_internal::depth_over(max_depth_from_children(children));
  return Upper<A>::make(UpperBranch<A>{std::move(children), std::move(bottom_acc), depth});
}

// An Interface: every stack of `lower` with accumulator `acc`.
template <class A>
Upper<A> new_interface(Lower lower, A acc) {
  return Upper<A>::make(Interface<A>{std::move(acc), std::move(lower)});
}

// --- LeveledGSS --------------------------------------------------------------

template <class S, class A>
struct LeveledGSS {
  static_assert(std::is_same_v<S, std::uint32_t>, "stack states are u32 parser states");

  // The empty GSS (no stacks). Every empty GSS shares one root node built
  // once per accumulator type, so making one allocates nothing: the parser
  // starts every result and frontier from it. The node is never changed in
  // place (its extra holder keeps it shared) and never freed.
  LeveledGSS() : root(shared_empty_root()) {}
  explicit LeveledGSS(Upper<A> r) : root(std::move(r)) {}

  Upper<A> root;

  static const Upper<A>& shared_empty_root() {
    static const Upper<A>* const empty = new Upper<A>(new_branch<A>(UpperChildren<A>(), std::nullopt));
    return *empty;
  }

  // Same root, or structurally equal roots. Content equality regardless of
  // form is a whole-GSS query (semantically_eq).
  friend bool operator==(const LeveledGSS& a, const LeveledGSS& b) {
    return a.root.same_node(b.root) || a.root == b.root;
  }

  // LeveledGSS { top_values: [3, 7], max_depth: 5, .. }
  std::string debug_string() const {
    std::string out = "LeveledGSS { top_values: [";
    bool first = true;
    for (std::uint32_t s : root.children_keys()) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(s);
    }
    out += "], max_depth: ";
    out += std::to_string(root.depth());
    out += ", .. }";
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, const LeveledGSS& g) { return os << g.debug_string(); }
};

// --- Template definitions ----------------------------------------------------

template <class A>
UpperNode<A>::~UpperNode() {
  Work work;
  take_children(work);
  while (!work.empty()) {
    std::shared_ptr<UpperNode> p = std::move(work.back());
    work.pop_back();
    if (p.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      p->take_children(work);
    }
    // `p` is released here; its Upper children were moved out, so its own
    // destructor does not descend.
  }
}

template <class A>
void UpperNode<A>::take_children(Work& out) {
  auto* b = std::get_if<0>(&kind);
  if (b == nullptr || b->children.empty()) return;
  b->children.drain([&](std::uint32_t, UpperDepthMap<A>&& inner) {
    inner.drain([&](std::uint32_t, Upper<A>&& c) {
      if (c.p_) out.push_back(std::move(c.p_));
    });
  });
}

template <class A>
StateSmallVec Upper<A>::children_keys() const {
  StateSmallVec out;
  if (const auto* b = as_branch()) {
    for (std::uint32_t s : b->children.keys()) out.push_back(s);
    return out;
  }
  const Lower& lower = as_interface()->lower;
  if (const Segment* seg = lower.as_segment()) {
    auto top = seg->states.last();
    if (!top) gss_node_internal::fail_empty_segment("children_keys");
    out.push_back(*top);
    return out;
  }
  for (std::uint32_t s : lower.as_general()->children.keys()) out.push_back(s);
  return out;
}

template <class A>
std::optional<std::uint32_t> Upper<A>::single_child_key() const {
  if (const auto* b = as_branch()) {
    if (b->children.size() != 1) return std::nullopt;
    return b->children.begin()->first;
  }
  const Lower& lower = as_interface()->lower;
  if (const Segment* seg = lower.as_segment()) {
    auto top = seg->states.last();
    if (!top) gss_node_internal::fail_empty_segment("single_child_key");
    return top;
  }
  const General& g = *lower.as_general();
  if (g.children.size() != 1) return std::nullopt;
  return g.children.begin()->first;
}

template <class A>
std::optional<std::uint32_t> Upper<A>::single_child_key_without_empty() const {
  if (const auto* b = as_branch()) {
    if (b->bottom_acc.has_value()) return std::nullopt;
  } else if (const General* g = as_interface()->lower.as_general()) {
    if (g->bottom) return std::nullopt;
  }
  return single_child_key();
}

template <class A>
bool Upper<A>::upper_equal(const Upper& a, const Upper& b) {
  if (a.p_ == b.p_) return true;
  using Pair = std::pair<const UpperNode<A>*, const UpperNode<A>*>;
  absl::InlinedVector<Pair, 16> work;
  // Pairs already queued: each needs comparing once (all must hold), which
  // keeps shared sub-DAGs from being compared again and again.
  // Small graphs skip the set: they are done before it would pay off.
  absl::flat_hash_set<Pair> queued;
  std::size_t pushed = 0;
  work.emplace_back(a.p_.get(), b.p_.get());
  auto defer = [&](const Upper& x, const Upper& y) {
    if (x.p_ == y.p_) return true;
    Pair p(x.p_.get(), y.p_.get());
    if (++pushed > 32 && !queued.insert(p).second) return true;
    work.push_back(p);
    return true;
  };
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x == y) continue;
    if (x->kind.index() != y->kind.index()) return false;
    if (const auto* bx = std::get_if<0>(&x->kind)) {
      const auto& by = std::get<0>(y->kind);
      if (bx->depth != by.depth) return false;
      if (bx->bottom_acc.has_value() != by.bottom_acc.has_value()) return false;
      if (bx->bottom_acc && !(*bx->bottom_acc == *by.bottom_acc)) return false;
      bool ok = bx->children.equal_with(by.children, [&](const UpperDepthMap<A>& i, const UpperDepthMap<A>& j) {
        return i.equal_with(j, defer);
      });
      if (!ok) return false;
    } else {
      const auto& ix = std::get<1>(x->kind);
      const auto& iy = std::get<1>(y->kind);
      if (!ix.lower.same_node(iy.lower) && !(ix.lower == iy.lower)) return false;
      if (!(ix.acc == iy.acc)) return false;
    }
  }
  return true;
}

}  // namespace kestrum::glr
