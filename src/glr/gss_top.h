// Queries and rewrites near the top of a `LeveledGSS`: is there one top
// state, one state below it; rewrites of the top two levels in one pass
// (replacing predecessors of the top by a state or a state sequence); and
// guarded stack effects applied to a few short concrete stacks.
//
// The GLR parser's fast paths ask these before choosing a route; every
// rewrite either answers exactly or declines (none) and the caller takes its
// general route. Nodes are only read; results share every node below the
// rewritten levels. Any thread; no shared mutable state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>
#include <cstdint>
#include <optional>
#include <span>

#include "absl/container/inlined_vector.h"
#include "glr/gss_merge.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "parse_table/glr_action.h"

namespace kestrum::glr {

// The one top state, ignoring an empty stack at the root; none for zero or
// several top states.
template <class A>
std::optional<std::uint32_t> single_top_value(const Gss<A>& g);

// As `single_top_value`, but none as soon as the root also holds the empty
// stack.
template <class A>
std::optional<std::uint32_t> single_exclusive_top_value(const Gss<A>& g);

// The one top state of a Lower node (a General holding the empty stack
// gives none; the number of children under the key does not matter).
std::optional<std::uint32_t> single_top(const Lower& node);

// For an Interface root: the one state directly below `top` on every stack
// whose top is `top`; none otherwise.
template <class A>
std::optional<std::uint32_t> single_predecessor_below_top(const Gss<A>& g, std::uint32_t top);

// The states `n` levels below the top (0 is the top itself) over every
// stack of a Lower node, found by a walk of at most `budget` nodes that
// builds nothing: a fast path reads them before it pops a wide graph, which
// costs a merge of everything below. `complete` is false when the walk gave
// up (the budget, more than `max_states` distinct states, or a stack with
// `n` states or fewer, which the pop would end); `states` is then partial.
struct StatesAtDepth {
  absl::InlinedVector<std::uint32_t, 8> states;  // distinct, in walk order
  bool complete = false;
};
// Walk budget of the fast paths' look below the top: ample for the narrow
// graphs they answer on, small next to a pop of a wide one.
inline constexpr std::size_t kBelowTopBudget = 256;
StatesAtDepth lower_states_at_depth(const Lower& node, std::size_t n, std::size_t max_states,
                                    std::size_t budget);
// The number of stacks of a Lower node when it is at most `max_stacks`,
// counted by a walk of at most `budget` nodes; none when there are more or
// the walk gave up.
std::optional<std::size_t> lower_stack_count_bounded(const Lower& node, std::size_t max_stacks,
                                                     std::size_t budget);
// As above for the stacks of an Interface root; none for other roots.
template <class A>
std::optional<std::size_t> stack_count_bounded(const Gss<A>& g, std::size_t max_stacks, std::size_t budget) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  return lower_stack_count_bounded(i->lower, max_stacks, budget);
}
// As above for the stacks of an Interface root; incomplete for other roots
// and when the root also holds the empty stack.
template <class A>
StatesAtDepth states_at_depth(const Gss<A>& g, std::size_t n, std::size_t max_states, std::size_t budget);

// The node holding `top` over every stack of `children` (one key's
// depth-keyed child map): one child gives a one-state run joined onto it.
Lower lower_with_top(std::uint32_t top, const LowerDepthMap& children);

// Decision for one predecessor state p below the top.
struct PredecessorDecision {
  enum class Kind : std::uint8_t { Skip, Replace, Decline };
  Kind kind = Kind::Skip;
  std::uint32_t state = 0;  // the replacement for Replace
  static PredecessorDecision skip() { return {Kind::Skip, 0}; }
  static PredecessorDecision replace(std::uint32_t q) { return {Kind::Replace, q}; }
  static PredecessorDecision decline() { return {Kind::Decline, 0}; }
};

// Decision for one (top, predecessor, window) triple: skip, decline, or a
// bottom-first sequence laid in place of top and predecessor (an empty
// sequence counts as decline).
struct SequenceDecision {
  enum class Kind : std::uint8_t { Skip, Replace, Decline };
  Kind kind = Kind::Skip;
  absl::InlinedVector<std::uint32_t, 8> states;
  static SequenceDecision skip() { return {Kind::Skip, {}}; }
  static SequenceDecision decline() { return {Kind::Decline, {}}; }
  static SequenceDecision replace(std::span<const std::uint32_t> s) {
    return {Kind::Replace, absl::InlinedVector<std::uint32_t, 8>(s.begin(), s.end())};
  }
};

// Adds, for every predecessor (p, node C below p) of predecessor node P,
// the stacks C + [q] when f(p) replaces p (and the top) by q. True on a
// decline (the caller abandons `out`).
template <class F>
bool append_predecessor_replacements(const Lower& pred, F&& f, LowerChildren& out);

// The per-predecessor form: for each (p, C) of P, the window of at most
// `window_len` states shared below p (nearest first) and f(t, p, window)
// decide. True on a decline.
template <class F>
bool append_sequence_replacements(std::uint32_t top, const Lower& pred, std::size_t window_len, F&& f,
                                  LowerChildren& out);

// Interface root only: the stacks with top `top`, top and predecessor
// replaced as f(p) decides; the root's other stacks are dropped. None on a
// decline or another root kind; a missing top gives the empty GSS.
template <class A, class F>
std::optional<Gss<A>> try_replace_predecessors_below_top(const Gss<A>& g, std::uint32_t top, F&& f);

// Interface root only: every (top, predecessor) pair replaced by the
// sequence f(t, p, window) decides. None on a decline or another root kind.
template <class A, class F>
std::optional<Gss<A>> try_replace_top_predecessors_with_sequences(const Gss<A>& g, std::size_t window_len,
                                                                  F&& f);

// One output of the bounded guarded-effect step.
template <class A>
struct BoundedPathOutput {
  absl::InlinedVector<std::uint32_t, 64> stack;  // bottom first
  A acc;
};

// The per-path step: applies every effect whose pop fits and whose guards
// hold to one stack (top first), collecting distinct outputs (equal outputs
// merge their accumulators). Sets `stop` when an output would exceed
// `max_len` states or a distinct output would exceed `max_outputs` (or 16).
template <class A>
void apply_guarded_effects_to_path(std::span<const std::uint32_t> top_first, const A& acc,
                                   std::span<const parse_table::GuardedStackShift> effects,
                                   std::size_t max_len, std::size_t max_outputs, bool& stop,
                                   absl::InlinedVector<BoundedPathOutput<A>, 16>& out);

// Guarded stack effects applied to every stack of a small GSS: declines for
// bounds outside 1..16 outputs / 1..64 states, a root deeper than
// `max_stack_len`, more than 32 effects or 8 guards on one effect, more
// stacks than `max_outputs`, or a stopped step.
template <class A>
std::optional<Gss<A>> apply_guarded_stack_effects_to_bounded_paths(
    const Gss<A>& g, std::span<const parse_table::GuardedStackShift> effects,
    std::size_t max_outputs, std::size_t max_stack_len);

// --- Template definitions ----------------------------------------------------

namespace gss_top_internal {

// (p, C) pairs of a predecessor node: its top states with the nodes below.
template <class F>
void for_each_predecessor(const Lower& pred, F&& f) {
  if (pred.is_segment()) {
    f(pred.segment_top_value(), pred.segment_rest_arc());
    return;
  }
  for_each_child(pred.as_general()->children, [&](std::uint32_t p, std::uint32_t, const Lower& c) { f(p, c); });
}

// Interface root with a non-empty output map, or the empty GSS.
template <class A>
Gss<A> assemble(const Interface<A>& root, LowerChildren out) {
  if (out.empty()) return Gss<A>();
  return Gss<A>(new_interface<A>(new_lower_precanonicalized(std::move(out), false), root.acc));
}

}  // namespace gss_top_internal

template <class A>
std::optional<std::uint32_t> single_top_value(const Gss<A>& g) {
  return g.root.single_child_key();
}

template <class A>
std::optional<std::uint32_t> single_exclusive_top_value(const Gss<A>& g) {
  return g.root.single_child_key_without_empty();
}

template <class A>
StatesAtDepth states_at_depth(const Gss<A>& g, std::size_t n, std::size_t max_states, std::size_t budget) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return {};
  return lower_states_at_depth(i->lower, n, max_states, budget);
}

template <class A>
std::optional<std::uint32_t> single_predecessor_below_top(const Gss<A>& g, std::uint32_t top) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  if (i->lower.is_segment()) {
    if (i->lower.segment_top_value() != top) return std::nullopt;
    return single_top(i->lower.segment_rest_arc());
  }
  const LowerDepthMap* inner = i->lower.as_general()->children.find(top);
  if (inner == nullptr || inner->empty()) return std::nullopt;
  std::optional<std::uint32_t> p;
  bool ok = true;
  inner->for_each([&](std::uint32_t, const Lower& c) {
    if (!ok) return;
    std::optional<std::uint32_t> q = single_top(c);
    if (!q || (p && *p != *q)) {
      ok = false;
      return;
    }
    p = q;
  });
  if (!ok) return std::nullopt;
  return p;
}

template <class F>
bool append_predecessor_replacements(const Lower& pred, F&& f, LowerChildren& out) {
  // One decision per predecessor state, applied to every child under it.
  bool declined = false;
  auto handle = [&](std::uint32_t p, auto&& children) {
    PredecessorDecision d = f(p);
    if (d.kind == PredecessorDecision::Kind::Decline) {
      declined = true;
      return;
    }
    if (d.kind == PredecessorDecision::Kind::Skip) return;
    children([&](const Lower& c) { insert_lower_child_shared(out, d.state, c.depth(), c); });
  };
  if (pred.is_segment()) {
    Lower c = pred.segment_rest_arc();
    handle(pred.segment_top_value(), [&](auto&& add) { add(c); });
    return declined;
  }
  for (const auto& [p, inner] : pred.as_general()->children) {
    handle(p, [&](auto&& add) { inner.for_each([&](std::uint32_t, const Lower& c) { add(c); }); });
    if (declined) return true;
  }
  return false;
}

template <class F>
bool append_sequence_replacements(std::uint32_t top, const Lower& pred, std::size_t window_len, F&& f,
                                  LowerChildren& out) {
  bool declined = false;
  gss_top_internal::for_each_predecessor(pred, [&](std::uint32_t p, const Lower& c) {
    if (declined) return;
    // The states every stack below p shares, nearest first.
    absl::InlinedVector<std::uint32_t, 8> window;
    Lower node = c;
    while (window.size() < window_len) {
      if (node.is_segment()) {
        window.push_back(node.segment_top_value());
        node = node.segment_rest_arc();
        continue;
      }
      const General& g = *node.as_general();
      if (g.bottom || g.children.size() != 1) break;
      const auto& [key, inner] = *g.children.begin();
      window.push_back(key);
      if (inner.size() != 1) break;
      Lower next = inner.begin()->second;
      node = std::move(next);
    }
    SequenceDecision d = f(top, p, std::span<const std::uint32_t>(window.data(), window.size()));
    if (d.kind == SequenceDecision::Kind::Skip) return;
    if (d.kind == SequenceDecision::Kind::Decline || d.states.empty()) {
      declined = true;
      return;
    }
    if (d.states.size() == 1) {
      insert_lower_child_shared(out, d.states[0], c.depth(), c);
      return;
    }
    std::vector<std::uint32_t> below(d.states.begin(), d.states.end() - 1);
    Lower seg = new_segment(DynStackVec::from_vec(std::move(below)), c);
    std::uint32_t depth = seg.depth();
    insert_lower_child_shared(out, d.states.back(), depth, std::move(seg));
  });
  return declined;
}

template <class A, class F>
std::optional<Gss<A>> try_replace_predecessors_below_top(const Gss<A>& g, std::uint32_t top, F&& f) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  LowerChildren out;
  if (i->lower.is_segment()) {
    if (i->lower.segment_top_value() != top) return Gss<A>();
    if (append_predecessor_replacements(i->lower.segment_rest_arc(), f, out)) return std::nullopt;
    return gss_top_internal::assemble(*i, std::move(out));
  }
  const LowerDepthMap* inner = i->lower.as_general()->children.find(top);
  if (inner == nullptr) return Gss<A>();
  for (const auto& [d, pred] : *inner) {
    if (append_predecessor_replacements(pred, f, out)) return std::nullopt;
  }
  return gss_top_internal::assemble(*i, std::move(out));
}

template <class A, class F>
std::optional<Gss<A>> try_replace_top_predecessors_with_sequences(const Gss<A>& g, std::size_t window_len,
                                                                  F&& f) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  LowerChildren out;
  bool declined = false;
  gss_top_internal::for_each_predecessor(i->lower, [&](std::uint32_t t, const Lower& pred) {
    if (!declined) declined = append_sequence_replacements(t, pred, window_len, f, out);
  });
  if (declined) return std::nullopt;
  return gss_top_internal::assemble(*i, std::move(out));
}

template <class A>
void apply_guarded_effects_to_path(std::span<const std::uint32_t> top_first, const A& acc,
                                   std::span<const parse_table::GuardedStackShift> effects,
                                   std::size_t max_len, std::size_t max_outputs, bool& stop,
                                   absl::InlinedVector<BoundedPathOutput<A>, 16>& out) {
  if (stop) return;
  const std::size_t n = top_first.size();
  for (const parse_table::GuardedStackShift& e : effects) {
    const std::size_t k = e.pop;
    if (n < k) continue;
    bool holds = true;
    for (const parse_table::StackShiftGuard& guard : e.guards) {
      if (guard.pop >= n ||
          std::find(guard.states.begin(), guard.states.end(), top_first[guard.pop]) == guard.states.end()) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    if (n - k + e.pushes.size() > max_len) {
      stop = true;
      return;
    }
    absl::InlinedVector<std::uint32_t, 64> stack;
    for (std::size_t pos = n; pos-- > k;) stack.push_back(top_first[pos]);
    stack.insert(stack.end(), e.pushes.begin(), e.pushes.end());
    bool merged = false;
    for (BoundedPathOutput<A>& o : out) {
      if (o.stack == stack) {
        o.acc = gss_merge_internal::accumulator_merge(o.acc, acc);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    if (out.size() >= std::min<std::size_t>(max_outputs, 16)) {
      stop = true;
      return;
    }
    out.push_back(BoundedPathOutput<A>{std::move(stack), acc});
  }
}

template <class A>
std::optional<Gss<A>> apply_guarded_stack_effects_to_bounded_paths(
    const Gss<A>& g, std::span<const parse_table::GuardedStackShift> effects,
    std::size_t max_outputs, std::size_t max_stack_len) {
  if (max_outputs < 1 || max_outputs > 16 || max_stack_len < 1 || max_stack_len > 64) return std::nullopt;
  if (g.root.depth() > max_stack_len || effects.size() > 32) return std::nullopt;
  for (const parse_table::GuardedStackShift& e : effects) {
    if (e.guards.size() > 8) return std::nullopt;
  }
  bool stop = false;
  absl::InlinedVector<BoundedPathOutput<A>, 16> out;
  bool all = for_each_stack_top_first_bounded(g, max_outputs, [&](std::span<const std::uint32_t> path, const A& acc) {
    apply_guarded_effects_to_path(path, acc, effects, max_stack_len, max_outputs, stop, out);
  });
  if (!all || stop) return std::nullopt;
  // One shared-prefix build per distinct accumulator, united.
  Gss<A> result;
  std::vector<bool> used(out.size(), false);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (used[i]) continue;
    absl::InlinedVector<std::span<const std::uint32_t>, 16> slices;
    for (std::size_t j = i; j < out.size(); ++j) {
      if (!used[j] && out[j].acc == out[i].acc) {
        used[j] = true;
        slices.emplace_back(out[j].stack.data(), out[j].stack.size());
      }
    }
    std::optional<Gss<A>> part = from_small_stack_slices_shared_prefix<A>(
        std::span<const std::span<const std::uint32_t>>(slices.data(), slices.size()), out[i].acc);
    if (!part) return std::nullopt;
    result = merge(result, *part);
  }
  return result;
}

}  // namespace kestrum::glr
