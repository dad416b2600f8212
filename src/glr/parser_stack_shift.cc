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
ParseGss apply_one_guarded(const ParseGss& g, const GuardedStackShift& a) {
  ParseGss cur = g;
  std::uint32_t e = 0;
  for (const StackShiftGuard& u : a.guards) {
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
bool well_formed(std::span<const GuardedStackShift> shifts) {
  for (const GuardedStackShift& a : shifts) {
    std::uint32_t e = 0;
    for (const StackShiftGuard& u : a.guards) {
      if (u.pop < e) return false;
      e = u.pop;
    }
    if (a.pop < e) return false;
  }
  return true;
}

}  // namespace

ParseGss apply_stack_shifts(ParseGss g, std::span<const StackShift> shifts) {
  // TODO: single explicit top path route (materialise all alternatives on a
  // virtual stack) once virtual stacks exist.
  // TODO: single concrete path fallback (bounded by 64 states, skipped when
  // stack_effect_to_stacks_fallback_disabled()) once the single-path stack
  // effects exist.
  absl::InlinedVector<PopGroup, 4> groups;
  for (const StackShift& sh : shifts) {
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
  // TODO: single explicit top path route (one pass on a virtual stack) once
  // virtual stacks exist.
  const ParseGss popped = popn(g, 1);
  ParseGss acc;
  for (std::uint32_t t : targets) merge_into(acc, push(popped, t));
  return acc;
}

ParseGss apply_guarded_stack_shifts(ParseGss g, std::span<const GuardedStackShift> shifts,
                                    const GuardedShiftCellIndex* index) {
  if (auto fast = apply_guarded_stack_shifts_fast(g, shifts, index)) return std::move(*fast);
  ParseGss acc;
  for (const GuardedStackShift& a : shifts) merge_into(acc, apply_one_guarded(g, a));
  return acc;
}

std::optional<ParseGss> apply_guarded_stack_shifts_fast(const ParseGss& g,
                                                        std::span<const GuardedStackShift> shifts,
                                                        const GuardedShiftCellIndex* index) {
  (void)index;  // narrows candidates on the virtual-stack route only
  // TODO: decidable virtual stack route (guards read once along the single
  // explicit top path, candidates narrowed by `index`) and the predecessor
  // remap one level below it, once virtual stacks exist.
  if (!well_formed(shifts)) return std::nullopt;
  if (auto r = apply_guarded_stack_effects_to_bounded_paths(g, shifts, 16, 64)) return r;
  // TODO: single concrete path fallback (64 states, skipped when
  // guarded_stack_to_stacks_fallback_disabled()) once the single-path stack
  // effects exist.
  return std::nullopt;
}

bool stack_may_apply_guarded_shifts(const ParseGss& g, std::span<const GuardedStackShift> shifts) {
  if (is_empty(g)) return false;
  // TODO: decide on the virtual stack without building graphs when the
  // whole graph is one explicit path.
  return !is_empty(apply_guarded_stack_shifts(g, shifts, nullptr));
}

}  // namespace kestrum::glr
