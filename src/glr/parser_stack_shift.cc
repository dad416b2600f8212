// Entry points: apply_stack_shifts, apply_push_sequences,
// apply_replace_shifts, apply_guarded_stack_shifts (+ _fast) and
// stack_may_apply_guarded_shifts. Each tries its fast routes first and ends
// in a general route over popn / push / isolate that always answers.
#include "glr/parser_stack_shift.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_single_path.h"
#include "glr/gss_top.h"
#include "glr/parser.h"

namespace kestrum::glr {
namespace {

using Seq = std::span<const std::uint32_t>;

// One group of alternatives sharing a `pop`, in order of first occurrence.
struct PopGroup {
  std::uint32_t pop = 0;
  absl::InlinedVector<Seq, 4> sequences;
};

// The stacks of `g` whose top state is in `states`.
ParseGss keep_tops_in(const ParseGss& g, const std::vector<std::uint32_t>& states) {
  ParseGss out;
  for (std::uint32_t s : states) merge_into(out, isolate(g, std::optional<std::uint32_t>(s)));
  return out;
}

// One guarded alternative on the graph, level by level: pop down to each
// guard's depth, keep the stacks its states accept, then pop the rest and
// push. Guards out of depth order, or a pop above the deepest guard, give
// nothing.
ParseGss apply_one_guarded(const ParseGss& g, const parse_table::GuardedStackShift& a) {
  ParseGss cur = g;
  std::uint32_t e = 0;
  for (const parse_table::StackShiftGuard& u : a.guards) {
    if (u.pop < e) return ParseGss();
    ParseGss popped = popn(cur, u.pop - e);
    if (is_empty(popped)) return ParseGss();
    // Only the listed states that are tops matter; testing the keys against
    // the sorted list keeps this linear in the smaller side.
    ParseGss filtered;
    const StateSmallVec keys = popped.root.children_keys();
    if (keys.size() < u.states.size()) {
      for (std::uint32_t s : u.states) {
        if (std::find(keys.begin(), keys.end(), s) != keys.end())
          merge_into(filtered, isolate(popped, std::optional<std::uint32_t>(s)));
      }
    } else {
      filtered = keep_tops_in(popped, u.states);
    }
    if (is_empty(filtered)) return ParseGss();
    cur = std::move(filtered);
    e = u.pop;
  }
  if (a.pop < e) return ParseGss();
  return push_states(popn(cur, a.pop - e), a.pushes);
}

// Guards in non-decreasing depth and a pop reaching the deepest guard, as
// tables build them. Other alternatives contribute nothing, which only the
// level-by-level route knows; the per-path route would test such guards in
// any order.
bool well_formed(std::span<const parse_table::GuardedStackShift> shifts) {
  for (const parse_table::GuardedStackShift& a : shifts) {
    std::uint32_t e = 0;
    for (const parse_table::StackShiftGuard& u : a.guards) {
      if (u.pop < e) return false;
      e = u.pop;
    }
    if (a.pop < e) return false;
  }
  return true;
}

bool accepts(const parse_table::StackShiftGuard& u, std::uint32_t state) {
  return std::binary_search(u.states.begin(), u.states.end(), state);
}

// ---- Virtual stack reads ------------------------------------------------------

// The state `depth` below the top of v's chain (0 = the top); none at or
// beyond the linear depth. Walks the Segments below the run, never the whole
// chain state by state.
std::optional<std::uint32_t> state_at_depth(const ParseVStack& v, std::size_t depth) {
  if (const std::optional<std::uint32_t> p = v.pending()) {
    if (depth == 0) return p;
    --depth;
  }
  std::span<const std::uint32_t> run = v.top_run().as_span();
  const Lower* below = &v.rest();
  for (;;) {
    if (depth < run.size()) return run[run.size() - 1 - depth];
    depth -= run.size();
    const Segment* seg = below->as_segment();
    if (seg == nullptr) return std::nullopt;
    run = seg->states.as_span();
    below = &seg->next;
  }
}

// Whether the node under v's chain has no child: v then holds whole stacks
// (one stack, or the empty-stack node below the chain is all there is).
bool holds_whole_stacks(const ParseVStack& v) {
  const Lower* cur = &v.rest();
  while (const Segment* seg = cur->as_segment()) cur = &seg->next;
  return cur->as_general()->children.empty();
}

// The states read on a virtual stack, each depth once.
class DepthMemo {
 public:
  explicit DepthMemo(const ParseVStack& v) : v_(v), linear_depth_(v.chain_len()) {}
  std::size_t linear_depth() const { return linear_depth_; }
  std::optional<std::uint32_t> at(std::uint32_t depth) {
    if (depth >= linear_depth_) return std::nullopt;
    for (const auto& [d, s] : memo_)
      if (d == depth) return s;
    const std::optional<std::uint32_t> s = state_at_depth(v_, depth);
    memo_.emplace_back(depth, s);
    return s;
  }

 private:
  const ParseVStack& v_;
  std::size_t linear_depth_;
  absl::InlinedVector<std::pair<std::uint32_t, std::optional<std::uint32_t>>, 8> memo_;
};

bool decidable_on(DepthMemo& memo, bool whole,
                  std::span<const parse_table::GuardedStackShift> shifts) {
  if (whole) return true;
  const std::size_t f = memo.linear_depth();
  for (const parse_table::GuardedStackShift& a : shifts) {
    bool rejected = false;
    for (const parse_table::StackShiftGuard& u : a.guards) {
      if (u.pop >= f) return false;
      if (!accepts(u, *memo.at(u.pop))) {
        rejected = true;
        break;
      }
    }
    if (!rejected && a.pop > f) return false;
  }
  return true;
}

// Indices of the alternatives whose every guard lists the state read at its
// depth, plus the unguarded ones; ascending, each once, within the list.
absl::InlinedVector<std::uint32_t, 16> index_candidates(DepthMemo& memo,
                                                        const parse_table::GuardedShiftCellIndex& x,
                                                        std::size_t n) {
  absl::InlinedVector<std::uint32_t, 16> hits;
  for (std::uint32_t t : x.guard_pops) {
    const std::optional<std::uint32_t> s = memo.at(t);
    if (!s) continue;
    auto it = x.by_guard_key.find(parse_table::GuardKey{t, *s});
    if (it != x.by_guard_key.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
  }
  std::sort(hits.begin(), hits.end());
  absl::InlinedVector<std::uint32_t, 16> out;
  for (std::size_t i = 0; i < hits.size();) {
    std::size_t j = i;
    while (j < hits.size() && hits[j] == hits[i]) ++j;
    const std::uint32_t idx = hits[i];
    if (idx < x.guard_counts.size() && j - i == x.guard_counts[idx]) out.push_back(idx);
    i = j;
  }
  out.insert(out.end(), x.unguarded_indices.begin(), x.unguarded_indices.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  while (!out.empty() && out.back() >= n) out.pop_back();
  return out;
}

// The accepted alternatives of a decidable list, materialised per `pop` on
// copies of `v` (the last use takes `v` itself, after every read of `memo`,
// which may refer to it).
ParseGss guarded_on_vstack(ParseVStack&& v, std::span<const parse_table::GuardedStackShift> shifts,
                           const parse_table::GuardedShiftCellIndex* index, DepthMemo& memo,
                           bool whole) {
  const std::size_t f = memo.linear_depth();
  absl::InlinedVector<PopGroup, 4> groups;
  absl::InlinedVector<std::uint32_t, 4> pop_only;
  auto consider = [&](const parse_table::GuardedStackShift& a) {
    std::uint32_t e = 0;
    for (const parse_table::StackShiftGuard& u : a.guards) {
      // Out of depth order contributes nothing, as on the graph.
      if (u.pop < e) return;
      e = u.pop;
      const std::optional<std::uint32_t> s = memo.at(u.pop);
      if (!s || !accepts(u, *s)) return;
    }
    if (a.pop < e) return;
    std::uint32_t pop = a.pop;
    if (pop > f) {
      // popn leaves the empty stack of a stack one state short; shorter
      // stacks are gone. Only whole stacks reach here with pop > f.
      if (!whole || pop != f + 1) return;
      pop = static_cast<std::uint32_t>(f);
    }
    if (a.pushes.empty()) {
      pop_only.push_back(pop);
      return;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PopGroup& pg) { return pg.pop == pop; });
    if (it == groups.end()) {
      groups.push_back(PopGroup{pop, {}});
      it = groups.end() - 1;
    }
    it->sequences.push_back(Seq(a.pushes));
  };
  if (index == nullptr) {
    for (const parse_table::GuardedStackShift& a : shifts) consider(a);
  } else {
    for (std::uint32_t i : index_candidates(memo, *index, shifts.size())) consider(shifts[i]);
  }
  ParseGss acc;
  const std::size_t uses = groups.size() + pop_only.size();
  std::size_t used = 0;
  auto take = [&]() { return ++used == uses ? std::move(v) : v.copy(); };
  for (const PopGroup& pg : groups) {
    if (auto r = take().into_gss_after_popping_and_pushing_branches(pg.pop, pg.sequences))
      merge_into(acc, std::move(*r));
  }
  for (std::uint32_t p : pop_only) {
    ParseVStack c = take();
    if (c.pop(p) == 0) merge_into(acc, std::move(c).into_gss());
  }
  return acc;
}

// ---- Predecessor remap ----------------------------------------------------------

// Whether the graph holds the empty stack.
bool holds_empty_stack(const ParseGss& g) {
  if (const auto* b = g.root.as_branch()) return b->bottom_acc.has_value();
  const General* gen = g.root.as_interface()->lower.as_general();
  return gen != nullptr && gen->bottom;
}

struct Remap {
  std::uint32_t pred;
  std::uint32_t state;
};

// The fast ladder after the virtual-stack route.
std::optional<ParseGss> guarded_fast_after_vstack(
    const ParseGss& g, std::span<const parse_table::GuardedStackShift> shifts) {
  if (!well_formed(shifts)) return std::nullopt;
  if (auto r = parser_stack_shift_internal::guarded_stack_shifts_as_predecessor_remap(g, shifts)) return r;
  if (auto r = apply_guarded_stack_effects_to_bounded_paths(g, shifts, 16, 64)) return r;
  // TODO: single concrete path fallback (64 states, skipped when
  // guarded_stack_to_stacks_fallback_disabled()) once the single-path stack
  // effects exist.
  return std::nullopt;
}

ParseGss guarded_after_vstack(const ParseGss& g,
                              std::span<const parse_table::GuardedStackShift> shifts) {
  if (auto fast = guarded_fast_after_vstack(g, shifts)) return std::move(*fast);
  return parser_stack_shift_internal::guarded_stack_shifts_on_graph(g, shifts);
}

// A StackShifts list that one virtual-stack materialisation can take: one
// shared pop, no pop-only entry. `single`: each entry pushes one state;
// `increasing`: those states strictly increase.
struct UniformShifts {
  bool single = true;
  bool increasing = true;
};
std::optional<UniformShifts> uniform_shifts(std::span<const parse_table::StackShift> shifts) {
  if (shifts.empty()) return std::nullopt;
  UniformShifts u;
  for (std::size_t i = 0; i < shifts.size(); ++i) {
    const parse_table::StackShift& sh = shifts[i];
    if (sh.pop != shifts[0].pop || sh.pushes.empty()) return std::nullopt;
    if (sh.pushes.size() != 1) {
      u.single = false;
    } else if (i > 0 && u.single && !(shifts[i - 1].pushes[0] < sh.pushes[0])) {
      u.increasing = false;
    }
  }
  return u;
}

bool strictly_increasing(std::span<const std::uint32_t> v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i - 1] < v[i])) return false;
  return true;
}

}  // namespace

// ---- StackShifts / ReplaceShifts ----------------------------------------------------

ParseGss apply_stack_shifts(ParseGss g, std::span<const parse_table::StackShift> shifts) {
  // One explicit top path: every alternative materialised in one pass. The
  // materialisers decline only when the pop passes a General node, which
  // holds for both forms alike, so a declined single-state form is not
  // retried as branches.
  if (const std::optional<UniformShifts> u = uniform_shifts(shifts)) {
    if (std::optional<ParseVStack> v = try_virtual_stack(g)) {
      const std::uint32_t p = shifts[0].pop;
      std::optional<ParseGss> r;
      if (u->single) {
        absl::InlinedVector<std::uint32_t, 8> states;
        for (const parse_table::StackShift& sh : shifts) states.push_back(sh.pushes[0]);
        r = shifts.size() == 1 || u->increasing
                ? std::move(*v).into_gss_after_popping_and_pushing_unique_single_branches(p, states)
                : std::move(*v).into_gss_after_popping_and_pushing_single_branches(p, states);
      } else {
        absl::InlinedVector<Seq, 4> sequences;
        for (const parse_table::StackShift& sh : shifts) sequences.push_back(Seq(sh.pushes));
        r = std::move(*v).into_gss_after_popping_and_pushing_branches(p, sequences);
      }
      if (r) return std::move(*r);
    }
  }
  // TODO: single concrete path fallback (bounded by 64 states, skipped when
  // stack_effect_to_stacks_fallback_disabled()) once the single-path stack
  // effects exist.
  return parser_stack_shift_internal::stack_shifts_by_pop_groups(std::move(g), shifts);
}

ParseGss apply_push_sequences(ParseGss g, std::span<const Seq> sequences) {
  if (sequences.empty()) return ParseGss();
  if (sequences.size() == 1) return push_states(std::move(g), sequences[0]);
  // Longest common suffix, first sequence against each other one.
  std::size_t k = sequences[0].size();
  for (std::size_t i = 1; i < sequences.size() && k > 0; ++i) {
    const Seq& a = sequences[0];
    const Seq& b = sequences[i];
    std::size_t m = 0;
    while (m < k && m < b.size() && a[a.size() - 1 - m] == b[b.size() - 1 - m]) ++m;
    k = m;
  }
  ParseGss acc;
  for (const Seq& s : sequences) merge_into(acc, push_states(g, s.first(s.size() - k)));
  if (k > 0) acc = push_states(std::move(acc), sequences[0].last(k));
  return acc;
}

ParseGss apply_replace_shifts(ParseGss g, std::span<const std::uint32_t> targets) {
  if (targets.empty()) return ParseGss();
  if (std::optional<ParseVStack> v = try_virtual_stack(g)) {
    std::optional<ParseGss> r =
        targets.size() == 1 || strictly_increasing(targets)
            ? std::move(*v).into_gss_after_popping_and_pushing_unique_single_branches(1, targets)
            : std::move(*v).into_gss_after_popping_and_pushing_single_branches(1, targets);
    if (r) return std::move(*r);
  }
  return parser_stack_shift_internal::replace_shifts_on_graph(std::move(g), targets);
}

// ---- GuardedStackShifts --------------------------------------------------------------

ParseGss apply_guarded_stack_shifts(ParseGss g,
                                    std::span<const parse_table::GuardedStackShift> shifts,
                                    const parse_table::GuardedShiftCellIndex* index) {
  if (auto fast = apply_guarded_stack_shifts_fast(g, shifts, index)) return std::move(*fast);
  return parser_stack_shift_internal::guarded_stack_shifts_on_graph(g, shifts);
}

std::optional<ParseGss> apply_guarded_stack_shifts_fast(
    const ParseGss& g, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index) {
  if (std::optional<ParseVStack> v = try_virtual_stack(g)) {
    DepthMemo memo(*v);
    const bool whole = holds_whole_stacks(*v);
    if (decidable_on(memo, whole, shifts)) return guarded_on_vstack(std::move(*v), shifts, index, memo, whole);
  }
  return guarded_fast_after_vstack(g, shifts);
}

ParseGss apply_guarded_stack_shifts_from_vstack(
    ParseVStack v, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index) {
  {
    DepthMemo memo(v);
    const bool whole = holds_whole_stacks(v);
    if (decidable_on(memo, whole, shifts)) return guarded_on_vstack(std::move(v), shifts, index, memo, whole);
  }
  return guarded_after_vstack(std::move(v).into_gss(), shifts);
}

ParseGss apply_guarded_stack_shifts_to_vstack(
    const ParseVStack& v, std::span<const parse_table::GuardedStackShift> shifts,
    const parse_table::GuardedShiftCellIndex* index) {
  DepthMemo memo(v);
  return guarded_on_vstack(v.copy(), shifts, index, memo, holds_whole_stacks(v));
}

bool guarded_stack_shifts_are_decidable_from_vstack(
    const ParseVStack& v, std::span<const parse_table::GuardedStackShift> shifts) {
  DepthMemo memo(v);
  return decidable_on(memo, holds_whole_stacks(v), shifts);
}

bool stack_may_apply_guarded_shifts(const ParseGss& g,
                                    std::span<const parse_table::GuardedStackShift> shifts) {
  if (is_empty(g)) return false;
  // One whole stack: decided by reading its states, without building graphs.
  if (std::optional<ParseVStack> v = try_virtual_stack(g); v && holds_whole_stacks(*v)) {
    DepthMemo memo(*v);
    const std::size_t f = memo.linear_depth();
    for (const parse_table::GuardedStackShift& a : shifts) {
      std::uint32_t e = 0;
      bool ok = true;
      for (const parse_table::StackShiftGuard& u : a.guards) {
        const std::optional<std::uint32_t> s = u.pop < e ? std::nullopt : memo.at(u.pop);
        if (!s || !accepts(u, *s)) {
          ok = false;
          break;
        }
        e = u.pop;
      }
      // A pop one past the bottom leaves the empty stack (popn's rule).
      if (ok && a.pop >= e && a.pop <= f + 1) return true;
    }
    return false;
  }
  return !is_empty(apply_guarded_stack_shifts(g, shifts, nullptr));
}

// ---- General routes ------------------------------------------------------------------

namespace parser_stack_shift_internal {

ParseGss stack_shifts_by_pop_groups(ParseGss g, std::span<const parse_table::StackShift> shifts) {
  absl::InlinedVector<PopGroup, 4> groups;
  for (const parse_table::StackShift& sh : shifts) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const PopGroup& pg) { return pg.pop == sh.pop; });
    if (it == groups.end()) {
      groups.push_back(PopGroup{sh.pop, {}});
      it = groups.end() - 1;
    }
    it->sequences.push_back(Seq(sh.pushes));
  }
  ParseGss acc;
  for (const PopGroup& pg : groups) {
    merge_into(acc, apply_push_sequences(popn(g, pg.pop), pg.sequences));
  }
  return acc;
}

ParseGss replace_shifts_on_graph(ParseGss g, std::span<const std::uint32_t> targets) {
  const ParseGss popped = popn(g, 1);
  ParseGss acc;
  for (std::uint32_t t : targets) merge_into(acc, push(popped, t));
  return acc;
}

ParseGss guarded_stack_shifts_on_graph(const ParseGss& g,
                                       std::span<const parse_table::GuardedStackShift> shifts) {
  ParseGss acc;
  for (const parse_table::GuardedStackShift& a : shifts) merge_into(acc, apply_one_guarded(g, a));
  return acc;
}

// Alternatives that pop the explicit path of d states and the predecessor p
// below it, push one state, and whose guards sit at depths d and d + 1:
// each applies to the floor's stacks with top p as one replacement of p.
std::optional<ParseGss> guarded_stack_shifts_as_predecessor_remap(
    const ParseGss& g, std::span<const parse_table::GuardedStackShift> shifts) {
  std::optional<ParseVStack> v = try_virtual_stack(g);
  if (!v || holds_whole_stacks(*v)) return std::nullopt;
  const std::size_t linear = v->chain_len();
  if (linear == 0 || linear > UINT32_MAX) return std::nullopt;
  const auto d = static_cast<std::uint32_t>(linear);
  const ParseGss floor = popn(g, d);
  if (is_empty(floor)) return ParseGss();
  const StateSmallVec keys = floor.root.children_keys();
  absl::InlinedVector<Remap, 16> remaps;
  absl::InlinedVector<std::uint32_t, 8> allowed;
  for (const parse_table::GuardedStackShift& a : shifts) {
    bool guarded_at_d = false;
    for (const parse_table::StackShiftGuard& u : a.guards) guarded_at_d |= u.pop == d;
    if (!guarded_at_d) return std::nullopt;
    allowed.clear();
    for (std::uint32_t p : keys) {
      bool ok = true;
      for (const parse_table::StackShiftGuard& u : a.guards)
        ok = ok && (u.pop != d || accepts(u, p));
      if (ok) allowed.push_back(p);
    }
    if (allowed.empty()) continue;
    if (a.pop != d + 1 || a.pushes.size() != 1) return std::nullopt;
    bool guarded_below = false;
    for (const parse_table::StackShiftGuard& u : a.guards) {
      if (u.pop != d && u.pop != d + 1) return std::nullopt;
      guarded_below |= u.pop == d + 1;
    }
    for (std::uint32_t p : allowed) {
      const ParseGss below = pop_top_value(floor, p);
      if (is_empty(below)) continue;
      if (guarded_below) {
        // Every stack under p must pass the guards below, or none: a
        // replacement of p cannot keep some of them apart. A stack that
        // ends at p has no state to test and would not pass.
        const StateSmallVec under = below.root.children_keys();
        std::size_t pass = 0;
        for (std::uint32_t q : under) {
          bool ok = true;
          for (const parse_table::StackShiftGuard& u : a.guards)
            ok = ok && (u.pop != d + 1 || accepts(u, q));
          pass += ok ? 1 : 0;
        }
        if (pass == 0) continue;
        if (pass < under.size() || holds_empty_stack(below)) return std::nullopt;
      }
      if (remaps.size() == 16) return std::nullopt;
      remaps.push_back(Remap{p, a.pushes[0]});
    }
  }
  ParseGss acc;
  for (const Remap& r : remaps) merge_into(acc, push(pop_top_value(floor, r.pred), r.state));
  return acc;
}

}  // namespace parser_stack_shift_internal

}  // namespace kestrum::glr
