// Stack effects (pop some states, then push a sequence) applied to a whole
// `LeveledGSS` in the common cases where it is one explicit path or one
// concrete stack, without the general pop-and-push machinery of
// glr/gss_push_pop.h.
//
//   apply_shared_pop_push_branches          every effect pops n, then pushes
//   apply_shared_pop_push_single_branches     one branch (or one state); on a
//                                             virtual stack
//   apply_stack_effects_to_single_concrete_path   any effects, one path
//   apply_guarded_stack_effects_to_single_concrete_path   guarded effects,
//                                             one concrete stack
// (guarded effects on a few short stacks: glr/gss_top.h.)
//
// Each returns the union of the stacks the effects produce, or none when its
// case does not apply (the caller then takes its general path). A present
// result is complete; it is the empty GSS when no effect fits any stack (an
// effect that pops more than the stack holds, or whose guard fails, is
// skipped, not an error). Every result stack keeps the accumulator of the
// stack it came from; two effects giving one stack merge theirs. Inputs are
// never changed; any thread.
//
// An effect is anything with `pop` (states to remove) and `pushes` (states
// pushed afterwards, bottom first), such as `parse_table::StackShift`; a
// guarded effect also has `guards`, each with `pop` (position from the top
// before the effect's own pop, 0 = the top) and `states` (the states allowed
// there), such as `parse_table::GuardedStackShift`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/gss_single_path.h"
#include "glr/leveled_gss.h"
#include "glr/virtual_stack.h"

namespace kestrum::glr {

// Pops n states off the GSS's one explicit path, then lays each branch (a
// range of states, bottom first) on it; branches with the same top state and
// length share one merged child. None unless the root is an Interface over a
// Segment, when the pop would reach a General node, or for an empty branch.
template <class A, class Branches>
std::optional<Gss<A>> apply_shared_pop_push_branches(const Gss<A>& g, std::size_t n, const Branches& branches) {
  std::optional<VirtualStack<A>> v = try_virtual_stack(g);
  if (!v) return std::nullopt;
  return std::move(*v).into_gss_after_popping_and_pushing_branches(n, branches);
}

// As above with one-state branches (repeated states count once).
template <class A, class States>
std::optional<Gss<A>> apply_shared_pop_push_single_branches(const Gss<A>& g, std::size_t n,
                                                            const States& states) {
  std::optional<VirtualStack<A>> v = try_virtual_stack(g);
  if (!v) return std::nullopt;
  return std::move(*v).into_gss_after_popping_and_pushing_single_branches(n, states);
}

namespace gss_stack_effects_internal {

// The (stack, accumulator) results of the concrete-path operations: equal
// stacks merge their accumulators (linear search: the lists are short).
template <class A>
void add_result(std::vector<StackWithAcc<A>>& out, std::vector<std::uint32_t> stack, const A& acc) {
  for (StackWithAcc<A>& r : out) {
    if (r.first == stack) {
      r.second = gss_merge_internal::accumulator_merge(r.second, acc);
      return;
    }
  }
  out.emplace_back(std::move(stack), acc);
}

template <class A>
Gss<A> gss_of_results(std::vector<StackWithAcc<A>> out) {
  if (out.size() == 1) return from_single_stack<A>(std::move(out[0].first), std::move(out[0].second));
  return from_stacks<A>(std::span<const StackWithAcc<A>>(out));
}

// The first `keep` states of `s` followed by `pushes`.
template <class Pushes>
std::vector<std::uint32_t> popped_and_pushed(std::span<const std::uint32_t> s, std::size_t keep,
                                             const Pushes& pushes) {
  std::vector<std::uint32_t> t(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(keep));
  t.insert(t.end(), std::begin(pushes), std::end(pushes));
  return t;
}

}  // namespace gss_stack_effects_internal

// Any effects on a GSS that is one path: on its virtual stack when it has
// one (an effect popping below the explicit chain is skipped there, unless
// stacks continue below the chain, which abandons the virtual route), else
// on its single stack of at most `max_depth` states. None when neither
// applies.
template <class A, class Effects>
std::optional<Gss<A>> apply_stack_effects_to_single_concrete_path(const Gss<A>& g, const Effects& effects,
                                                                  std::size_t max_depth) {
  struct View {
    std::size_t pop;
    std::span<const std::uint32_t> pushes;
  };
  absl::InlinedVector<View, 8> list;
  for (const auto& e : effects) {
    list.push_back({static_cast<std::size_t>(e.pop),
                    std::span<const std::uint32_t>(std::data(e.pushes), std::size(e.pushes))});
  }
  if (std::optional<VirtualStack<A>> v = try_virtual_stack(g)) {
    // The first General node below the explicit chain: when stacks go on
    // below it, a pop past the chain would need the general pop.
    const Lower* below = &v->rest();
    while (const Segment* seg = below->as_segment()) below = &seg->next;
    const bool continues = !below->as_general()->children.empty();
    const std::size_t chain = v->chain_len();
    const bool too_deep =
        std::any_of(list.begin(), list.end(), [&](const View& e) { return e.pop > chain; });
    if (!(continues && too_deep)) {
      Gss<A> result;
      for (const View& e : list) {
        VirtualStack<A> c = v->copy();
        if (c.pop(e.pop) > 0) continue;
        for (std::uint32_t s : e.pushes) c.push(s);
        result = merge(result, std::move(c).into_gss());
      }
      return result;
    }
  }
  std::optional<std::pair<std::vector<std::uint32_t>, A>> single = try_single_stack_bounded(g, max_depth);
  if (!single) return std::nullopt;
  const std::span<const std::uint32_t> s(single->first);
  std::vector<StackWithAcc<A>> out;
  for (const View& e : list) {
    if (s.size() < e.pop) continue;
    gss_stack_effects_internal::add_result(
        out, gss_stack_effects_internal::popped_and_pushed(s, s.size() - e.pop, e.pushes), single->second);
  }
  return gss_stack_effects_internal::gss_of_results(std::move(out));
}

// Guarded effects on a GSS that is one concrete stack of at most `max_depth`
// states; none otherwise. An effect applies when its pop fits and every
// guard reads, inside the stack, a state it allows.
template <class A, class Effects>
std::optional<Gss<A>> apply_guarded_stack_effects_to_single_concrete_path(const Gss<A>& g,
                                                                          const Effects& effects,
                                                                          std::size_t max_depth) {
  std::optional<std::pair<std::vector<std::uint32_t>, A>> single = try_single_stack_bounded(g, max_depth);
  if (!single) return std::nullopt;
  const std::span<const std::uint32_t> s(single->first);
  const std::size_t len = s.size();
  std::vector<StackWithAcc<A>> out;
  for (const auto& e : effects) {
    if (len < e.pop) continue;
    bool holds = true;
    for (const auto& guard : e.guards) {
      if (guard.pop >= len || std::find(std::begin(guard.states), std::end(guard.states),
                                        s[len - 1 - guard.pop]) == std::end(guard.states)) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    gss_stack_effects_internal::add_result(out, gss_stack_effects_internal::popped_and_pushed(s, len - e.pop, e.pushes),
                                           single->second);
  }
  return gss_stack_effects_internal::gss_of_results(std::move(out));
}

}  // namespace kestrum::glr
