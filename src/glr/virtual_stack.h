// VirtualStack: one explicit, mutable top path over a shared remainder node,
// a cheap stand-in for a `LeveledGSS` whose root is an Interface over a
// Segment (taken with `try_virtual_stack`, glr/gss_single_path.h).
//
// The GLR parser and the commit engine run a deterministic sequence of
// pushes, pops and top replacements on it without building nodes, then turn
// it back into a GSS once (`into_gss` and its variants, which consume it).
//
// Fields: `top_run` (states bottom first, last = top of the run), `pending`
// (a pushed state not yet appended to `top_run`; the top when present),
// `acc` (the accumulator of every stack) and `rest` (a Segment or General
// node below `top_run`). It stands for: every stack of `rest`, then
// `top_run`, then `pending`, all with `acc`.
//
// Chain: the states above the first General node, top first: `pending`,
// `top_run` from its last state down, then the runs of the Segments below.
//
// Ownership and threading: a plain value owned by one caller and used on
// one thread. The nodes and shared arrays it refers to may be read by other
// threads; a shared array is appended to in place only by its sole holder
// (glr/stack_vec.h), so no other holder sees a change. Every operation is
// iterative: chains of any length (100,000 states and more) are fine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/invariant.h"
#include "glr/gss_merge.h"
#include "glr/gss_node.h"
#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/stack_vec.h"

namespace kestrum::glr {

template <class A>
class VirtualStack {
 public:
  // `rest` must be a non-null Segment or General node. The push mode is the
  // process-wide one (`push_mode`, PUSH_MODE).
  VirtualStack(DynStackVec top_run, std::optional<std::uint32_t> pending, A acc, Lower rest)
      : top_run_(std::move(top_run)),
        pending_(pending),
        acc_(std::move(acc)),
        rest_(std::move(rest)),
        push_mode_(glr::push_mode()) {
    check_invariant(static_cast<bool>(rest_), "VirtualStack: null rest node");
  }

  // Copies share `rest` and (Shared variant) the run's array; a Plain run is
  // copied. Pushing on either copy never shows in the other.
  VirtualStack(const VirtualStack&) = default;
  VirtualStack& operator=(const VirtualStack&) = default;
  VirtualStack(VirtualStack&&) noexcept = default;
  VirtualStack& operator=(VirtualStack&&) noexcept = default;
  VirtualStack copy() const { return *this; }

  // --- Read accessors ---------------------------------------------------------

  const DynStackVec& top_run() const { return top_run_; }
  std::optional<std::uint32_t> pending() const { return pending_; }
  const A& acc() const { return acc_; }
  const Lower& rest() const { return rest_; }
  PushMode push_mode() const { return push_mode_; }

  // The explicit top state: `pending`, else the last state of `top_run`;
  // none when neither holds one (the top lies in `rest`, or there is none).
  std::optional<std::uint32_t> top() const {
    if (pending_) return pending_;
    return top_run_.last();
  }

  // Number of states above the first General node.
  std::size_t chain_len() const {
    std::size_t n = top_run_.len() + (pending_ ? 1 : 0);
    if (const Segment* seg = rest_.as_segment()) n += seg->chain_len;
    return n;
  }

  // The chain, top first (for inspection and tests; walks every Segment).
  std::vector<std::uint32_t> chain_top_first() const {
    std::vector<std::uint32_t> out;
    out.reserve(chain_len());
    ChainCursor c(*this);
    while (auto s = c.next()) out.push_back(*s);
    return out;
  }

  // Overrides the process-wide push mode for this value (and its copies):
  // both modes give the same stacks, they differ in which nodes are built.
  void set_push_mode(PushMode mode) { push_mode_ = mode; }

  // --- Changes ------------------------------------------------------------------

  // `state` becomes the top; the previous pending state moves into `top_run`.
  void push(std::uint32_t state) {
    realize_pending();
    pending_ = state;
  }

  // Appends `state` to `top_run` (whatever `pending` holds). A run whose
  // array is shared is copied (Harder) or closed off as a Segment over
  // `rest` with a fresh one-state run started above it (Split).
  void realize_push(std::uint32_t state) {
    if (top_run_.variant() == Variant::Plain) {
      top_run_.try_push(state);
      return;
    }
    if (top_run_.try_push(state)) return;
    if (push_mode_ == PushMode::Harder && top_run_.try_harder_push(state)) return;
    const Variant v = top_run_.variant();
    if (!top_run_.empty()) rest_ = new_segment(std::move(top_run_), std::move(rest_));
    top_run_ = DynStackVec::unit_of(v, state);
  }

  // Moves a pending state into `top_run`.
  void realize_pending() {
    if (std::optional<std::uint32_t> p = std::exchange(pending_, std::nullopt)) realize_push(*p);
  }

  // Pops up to n states; returns how many could not be popped (0: all).
  // A nonzero result leaves `top_run` empty, `pending` absent and `rest` the
  // General node that stopped the pop. Afterwards `top_run` is empty with
  // `pending` absent only when `rest` is a General node.
  std::size_t pop(std::size_t n) {
    if (n > 0 && pending_) {
      pending_.reset();
      --n;
    }
    while (n > 0) {
      const std::size_t k = std::min(top_run_.len(), n);
      drop_top(k);
      n -= k;
      if (n > 0 && !pull_up()) return n;
    }
    if (top_run_.empty() && !pending_) pull_up();
    return 0;
  }

  // Replaces the top state. With no explicit top state (it lies below a
  // General node, or there is none) nothing changes; callers read the top
  // before replacing it, so they never meet that case.
  void replace_top(std::uint32_t state) {
    if (pending_) {
      pending_ = state;
    } else if (top_run_.pop()) {
      pending_ = state;
    }
  }

  // --- Materialisation (each consumes the virtual stack) ---------------------

  Gss<A> into_gss() && {
    realize_pending();
    Lower base = take_base();
    return Gss<A>(new_interface<A>(std::move(base), std::move(acc_)));
  }

  // into_gss after popping n states; what the chain cannot hold is popped on
  // the GSS with `popn`, through the branching nodes.
  Gss<A> into_gss_after_popping(std::size_t n) && {
    realize_pending();
    const std::size_t r = pop(n);
    Gss<A> g = std::move(*this).into_gss();
    if (r == 0) return g;
    return popn(g, r);
  }

  // Pops n states, then lays every branch (states bottom first) on the
  // popped stacks. Branches with the same top state and the same length
  // share one child (the union of their lower parts); equal top states with
  // different lengths stay apart under their depths. No branch: the popped
  // stacks. Declines (none) when the pop would pass a General node or a
  // branch is empty. `branches` is any range of ranges of u32 states.
  template <class Branches>
  std::optional<Gss<A>> into_gss_after_popping_and_pushing_branches(std::size_t n,
                                                                    const Branches& branches) && {
    realize_pending();
    if (pop(n) > 0) return std::nullopt;
    const Variant v = top_run_.variant();
    Lower base = take_base();
    LowerChildren children;
    std::vector<std::uint32_t> below;
    for (const auto& branch : branches) {
      below.assign(std::begin(branch), std::end(branch));
      if (below.empty()) return std::nullopt;
      const std::uint32_t t = below.back();
      below.pop_back();
      // The states under the top form one run over the base.
      Lower node = below.empty() ? base : new_segment(DynStackVec::from_vec_of(v, below), base);
      const std::uint32_t d = node.depth();
      if (LowerDepthMap* inner = children.find_mut(t)) {
        if (Lower* same = inner->find_mut(d)) {
          *same = merge_lower(*same, node);
        } else {
          inner->insert(d, std::move(node));
        }
      } else {
        children.insert(t, LowerDepthMap::single(d, std::move(node)));
      }
    }
    if (children.empty()) return Gss<A>(new_interface<A>(std::move(base), std::move(acc_)));
    return Gss<A>(new_interface<A>(lower_over(std::move(children), v, /*precanonicalized=*/false),
                                   std::move(acc_)));
  }

  // As above with one-state branches: every child is the popped base itself.
  // Repeated states count once (first occurrence wins the position).
  template <class States>
  std::optional<Gss<A>> into_gss_after_popping_and_pushing_single_branches(std::size_t n,
                                                                           const States& states) && {
    return std::move(*this).single_branches(n, states, /*unique=*/false);
  }

  // As above for states the caller guarantees to be distinct: no duplicate
  // search and no sharing pass.
  template <class States>
  std::optional<Gss<A>> into_gss_after_popping_and_pushing_unique_single_branches(std::size_t n,
                                                                                  const States& states) && {
    return std::move(*this).single_branches(n, states, /*unique=*/true);
  }

  // The top state of the run and the node below it (the rest of the run
  // over `rest`). Needs `pending` absent and a non-empty `top_run`.
  std::pair<std::uint32_t, Lower> into_top_and_below() && {
    check_invariant(!pending_.has_value(), "VirtualStack: into_top_and_below with a pending state");
    std::optional<std::uint32_t> top = top_run_.pop();
    check_invariant(top.has_value(), "VirtualStack: into_top_and_below with an empty run");
    return {*top, take_base()};
  }

  // --- Comparison -----------------------------------------------------------------

  // This virtual stack's top state when its chain is `other`'s chain with
  // one state more on top; none otherwise. Only the chains are compared (not
  // the nodes below them, nor the accumulators).
  std::optional<std::uint32_t> single_top_extension_of(const VirtualStack& other) const {
    const std::size_t m = other.chain_len();
    if (chain_len() != m + 1) return std::nullopt;
    ChainCursor mine(*this);
    ChainCursor theirs(other);
    mine.next();
    for (std::size_t i = 0; i < m; ++i) {
      std::optional<std::uint32_t> a = mine.next();
      std::optional<std::uint32_t> b = theirs.next();
      check_invariant(a.has_value() && b.has_value(), "VirtualStack: chain shorter than chain_len");
      if (*a != *b) return std::nullopt;
    }
    return top();
  }

 private:
  // Reads a chain top first: pending, the run from its top, then the runs of
  // the Segments below, until a General node.
  class ChainCursor {
   public:
    explicit ChainCursor(const VirtualStack& vs)
        : pending_(vs.pending_), run_(vs.top_run_.as_span()), left_(run_.size()), below_(&vs.rest_) {}
    std::optional<std::uint32_t> next() {
      if (pending_) return std::exchange(pending_, std::nullopt);
      while (left_ == 0) {
        const Segment* seg = below_ != nullptr ? below_->as_segment() : nullptr;
        if (seg == nullptr) return std::nullopt;
        run_ = seg->states.as_span();
        left_ = run_.size();
        below_ = &seg->next;
      }
      return run_[--left_];
    }

   private:
    std::optional<std::uint32_t> pending_;
    std::span<const std::uint32_t> run_;
    std::size_t left_;
    const Lower* below_;
  };

  // Removes the top k states of the run (k <= its length); a shared array
  // is never written, only the view shortened.
  void drop_top(std::size_t k) {
    if (k == 0) return;
    if (top_run_.variant() == Variant::Shared) {
      top_run_ = top_run_.take(top_run_.len() - k);
      return;
    }
    for (std::size_t i = 0; i < k; ++i) top_run_.pop();
  }

  // Makes a Segment `rest` the run (sharing its array, or copying plain
  // states) and its next the rest; false on a General `rest`.
  bool pull_up() {
    const Segment* seg = rest_.as_segment();
    if (seg == nullptr) return false;
    top_run_ = seg->states;
    Lower next = seg->next;
    rest_ = std::move(next);
    return true;
  }

  // The node of the stacks without `pending`: the run over `rest`.
  Lower take_base() {
    if (top_run_.empty()) return std::move(rest_);
    return new_segment(std::move(top_run_), std::move(rest_));
  }

  // The canonical node of non-empty `children` without the empty stack. A
  // lone child under one state becomes a one-state Segment over it, of the
  // child's own variant when it is a Segment (the run fuses onto it), else
  // of the run's (the generic constructor would use the process-wide one).
  static Lower lower_over(LowerChildren children, Variant v, bool precanonicalized) {
    if (children.size() == 1) {
      const auto& [s, inner] = *children.begin();
      if (inner.size() == 1) {
        const Lower& child = inner.begin()->second;
        const Segment* cs = child.as_segment();
        return new_segment(DynStackVec::unit_of(cs != nullptr ? cs->states.variant() : v, s), child);
      }
    }
    if (precanonicalized) return new_lower_precanonicalized(std::move(children), false);
    return new_lower(std::move(children), false);
  }

  template <class States>
  std::optional<Gss<A>> single_branches(std::size_t n, const States& states, bool unique) && {
    realize_pending();
    if (pop(n) > 0) return std::nullopt;
    const Variant v = top_run_.variant();
    Lower base = take_base();
    const LowerDepthMap over_base = LowerDepthMap::single(base.depth(), base);
    std::vector<LowerChildren::Entry> list;
    for (std::uint32_t s : states) {
      if (!unique && std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == s; })) continue;
      list.emplace_back(s, over_base);
    }
    if (list.empty()) return Gss<A>(new_interface<A>(std::move(base), std::move(acc_)));
    // The list is the map's small form as it stands, in first-occurrence
    // order, however long.
    return Gss<A>(new_interface<A>(lower_over(LowerChildren::from_pairs(std::move(list)), v, unique),
                                   std::move(acc_)));
  }

  DynStackVec top_run_;
  std::optional<std::uint32_t> pending_;
  A acc_;
  Lower rest_;
  PushMode push_mode_;
};

}  // namespace kestrum::glr
