// Single-path views and in-place fast operations of `LeveledGSS`.
//
// Most parse states hold one stack, or one stack whose top run is a plain
// Segment. These operations recognise that shape and work on it without the
// general machinery: read the one stack and its accumulator, take a virtual
// stack over the top Segment, copy it into a caller buffer, and, when every
// node on the path is held by this GSS alone, rewrite it in place. Each
// succeeds exactly or declines (none / false) with nothing changed; the
// caller then runs the general operation.
//
// The read-only views run on any thread on shared graphs. The in-place
// operations take the GSS by exclusive reference and change only nodes whose
// reference count shows sole ownership, so no other holder can observe it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/leveled_gss.h"
#include "glr/virtual_stack.h"

namespace kestrum::glr {

// Path buffers hold the current path top first.
using PathBuf16 = absl::InlinedVector<std::uint32_t, 16>;
using PathBuf64 = absl::InlinedVector<std::uint32_t, 64>;

// Appends the only path below an Upper node (top first) to `buf`; a copy of
// its accumulator, or none when the node holds other than one stack (the
// buffer then holds a partial path).
template <class A, class Buf>
std::optional<A> push_upper_path(const Upper<A>& node, Buf& buf);

// As above for a Lower node: true when it holds exactly one stack.
template <class Buf>
bool push_lower_path(const Lower& node, Buf& buf);

// The one stack top first into `buf` (cleared first) with its accumulator.
template <class A, class Buf>
std::optional<A> single_path_top_first_and_acc(const Gss<A>& g, Buf& buf);

// The only stack (bottom first) with its accumulator when the GSS holds
// exactly one stack of at most `max_len` states.
template <class A>
std::optional<std::pair<std::vector<std::uint32_t>, A>> try_single_stack_bounded(const Gss<A>& g,
                                                                                 std::size_t max_len);

// For an Interface root over a single path: the bottom node ending it.
template <class A>
std::optional<Lower> single_path_terminal_floor(const Gss<A>& g);

// A copy of the accumulator of a single-path GSS (Interface root).
template <class A>
std::optional<A> single_path_acc(const Gss<A>& g);

// Copies the one stack of an Interface-rooted single path, bottom first, into
// `out` without growing it past its capacity; false (and `out` emptied) when
// the shape or capacity does not allow it or the stack is empty.
template <class A>
bool copy_single_path_stack_into(const Gss<A>& g, std::vector<std::uint32_t>& out);

// Makes the top Segment of an Interface root private and ready to hold
// `capacity` states without reallocation; the GSS holds the same stacks.
template <class A>
bool reserve_single_segment_capacity(Gss<A>& g, std::size_t capacity);

// A virtual stack over the root's top Segment when the root is an Interface
// over a Segment: its run (Shared: a view of the same array; Plain: a copy),
// nothing pending, the Interface's accumulator, the Segment's next as rest.
// None for any other shape. The rest may branch. Constant work apart from
// the Plain copy.
template <class A>
std::optional<VirtualStack<A>> try_virtual_stack(const Gss<A>& g);

// Whether `try_replace_single_path_state_in_place` would succeed.
template <class A>
bool can_replace_single_path_state_in_place(const Gss<A>& g, std::span<const std::uint32_t> stack);

// Rewrites a privately held single path in place to hold exactly `stack`
// (bottom first, at least one state) with `acc`.
template <class A>
bool try_replace_single_path_state_in_place(Gss<A>& g, std::span<const std::uint32_t> stack, A acc);

// Pops `pop` states off a privately held top Segment and pushes `push`
// (bottom first) in place; declines when the run would become empty or the
// pop reaches below it.
template <class A>
bool try_apply_single_segment_stack_effect_in_place(Gss<A>& g, std::size_t pop,
                                                    std::span<const std::uint32_t> push);


// --- Template definitions ----------------------------------------------------

namespace gss_single_path_internal {

// The one key and its one child of a General node, when it has exactly that.
inline const Lower* only_child(const General& g, std::uint32_t* key) {
  if (g.children.size() != 1) return nullptr;
  const auto& [s, inner] = *g.children.begin();
  if (inner.size() != 1) return nullptr;
  *key = s;
  return &inner.begin()->second;
}

template <class A>
const UpperBranch<A>* only_branch_child(const UpperBranch<A>& b, std::uint32_t* key, const Upper<A>** child) {
  if (b.children.size() != 1) return nullptr;
  const auto& [s, inner] = *b.children.begin();
  if (inner.size() != 1) return nullptr;
  *key = s;
  *child = &inner.begin()->second;
  return &b;
}

// Room left in a Segment's shared array for `h` states without
// reallocation; the plain form always has room (it grows by itself).
inline bool shared_room(const DynStackVec& v, std::size_t h) {
  const ArcArrayVec* a = v.as_shared();
  if (a == nullptr) return true;
  return a->backing() != nullptr && a->backing_use_count() == 1 && a->backing()->capacity() >= h;
}

}  // namespace gss_single_path_internal

template <class Buf>
bool push_lower_path(const Lower& node, Buf& buf) {
  const Lower* cur = &node;
  for (;;) {
    if (const Segment* seg = cur->as_segment()) {
      auto run = seg->states.iter();
      for (std::size_t i = run.size(); i-- > 0;) buf.push_back(run[i]);
      cur = &seg->next;
      continue;
    }
    const General& g = *cur->as_general();
    if (g.bottom) return g.children.empty();
    std::uint32_t key = 0;
    const Lower* c = gss_single_path_internal::only_child(g, &key);
    if (c == nullptr) return false;
    buf.push_back(key);
    cur = c;
  }
}

template <class A, class Buf>
std::optional<A> push_upper_path(const Upper<A>& node, Buf& buf) {
  const Upper<A>* cur = &node;
  for (;;) {
    if (const Interface<A>* i = cur->as_interface()) {
      if (!push_lower_path(i->lower, buf)) return std::nullopt;
      return i->acc;
    }
    const UpperBranch<A>& b = *cur->as_branch();
    if (b.bottom_acc) return std::nullopt;
    std::uint32_t key = 0;
    const Upper<A>* child = nullptr;
    if (gss_single_path_internal::only_branch_child(b, &key, &child) == nullptr) return std::nullopt;
    buf.push_back(key);
    cur = child;
  }
}

template <class A, class Buf>
std::optional<A> single_path_top_first_and_acc(const Gss<A>& g, Buf& buf) {
  buf.clear();
  return push_upper_path(g.root, buf);
}

template <class A>
std::optional<std::pair<std::vector<std::uint32_t>, A>> try_single_stack_bounded(const Gss<A>& g,
                                                                                 std::size_t max_len) {
  if (g.root.depth() > max_len) return std::nullopt;
  PathBuf16 buf;
  std::optional<A> acc = push_upper_path(g.root, buf);
  if (!acc) return std::nullopt;
  std::vector<std::uint32_t> out(buf.rbegin(), buf.rend());
  return std::pair<std::vector<std::uint32_t>, A>(std::move(out), std::move(*acc));
}

template <class A>
std::optional<Lower> single_path_terminal_floor(const Gss<A>& g) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  const Lower* cur = &i->lower;
  for (;;) {
    if (const Segment* seg = cur->as_segment()) {
      cur = &seg->next;
      continue;
    }
    const General& gen = *cur->as_general();
    if (gen.bottom) {
      if (!gen.children.empty()) return std::nullopt;
      return *cur;
    }
    std::uint32_t key = 0;
    const Lower* c = gss_single_path_internal::only_child(gen, &key);
    if (c == nullptr) return std::nullopt;
    cur = c;
  }
}

template <class A>
std::optional<A> single_path_acc(const Gss<A>& g) {
  if (!single_path_terminal_floor(g)) return std::nullopt;
  return g.root.as_interface()->acc;
}

template <class A>
bool copy_single_path_stack_into(const Gss<A>& g, std::vector<std::uint32_t>& out) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return false;
  out.clear();
  const std::size_t cap = out.capacity();
  const Lower* cur = &i->lower;
  for (;;) {
    if (const Segment* seg = cur->as_segment()) {
      auto run = seg->states.iter();
      if (run.size() > cap - out.size()) break;
      for (std::size_t k = run.size(); k-- > 0;) out.push_back(run[k]);
      cur = &seg->next;
      continue;
    }
    const General& gen = *cur->as_general();
    if (gen.bottom) {
      if (!gen.children.empty()) break;
      std::reverse(out.begin(), out.end());
      return !out.empty();
    }
    std::uint32_t key = 0;
    const Lower* c = gss_single_path_internal::only_child(gen, &key);
    if (c == nullptr || out.size() == cap) break;
    out.push_back(key);
    cur = c;
  }
  out.clear();
  return false;
}

template <class A>
bool reserve_single_segment_capacity(Gss<A>& g, std::size_t capacity) {
  if (!g.root.is_interface()) return false;
  Interface<A>& i = g.root.make_interface_mut();
  if (!i.lower.is_segment()) return false;
  Segment& seg = i.lower.make_segment_mut();
  if (const ArcArrayVec* a = seg.states.as_shared()) {
    if (a->backing() == nullptr || a->backing_use_count() != 1) return false;
    if (a->backing()->capacity() < capacity) a->backing()->reserve(capacity);
    return true;
  }
  std::vector<std::uint32_t> v;
  v.reserve(std::max(capacity, seg.states.len()));
  auto run = seg.states.iter();
  v.assign(run.begin(), run.end());
  seg.states = DynStackVec(VecStackVec(std::move(v)));
  return true;
}

template <class A>
bool can_replace_single_path_state_in_place(const Gss<A>& g, std::span<const std::uint32_t> stack) {
  if (stack.empty() || !single_path_terminal_floor(g)) return false;
  if (!g.root.is_unique()) return false;
  const Lower& lower = g.root.as_interface()->lower;
  if (!lower.is_unique()) return false;
  const Segment* seg = lower.as_segment();
  if (seg == nullptr || seg->popped_cache() != nullptr) return false;
  return gss_single_path_internal::shared_room(seg->states, stack.size());
}

template <class A>
bool try_replace_single_path_state_in_place(Gss<A>& g, std::span<const std::uint32_t> stack, A acc) {
  if (!can_replace_single_path_state_in_place(g, stack)) return false;
  std::optional<Lower> floor = single_path_terminal_floor(g);
  check_invariant(floor.has_value(), "replacement eligibility checked terminal floor");
  Interface<A>* i = g.root.try_interface_mut();
  check_invariant(i != nullptr, "replacement eligibility checked interface");
  Segment* seg = i->lower.try_segment_mut();
  check_invariant(seg != nullptr, "replacement eligibility checked segment");
  while (seg->states.pop()) {
  }
  for (std::uint32_t s : stack) check_invariant(seg->states.try_push(s), "replacement capacity checked before mutation");
  seg->next = std::move(*floor);
  seg->depth = seg->next.depth() + static_cast<std::uint32_t>(stack.size());
  seg->chain_len = stack.size();
  i->acc = std::move(acc);
  return true;
}

template <class A>
bool try_apply_single_segment_stack_effect_in_place(Gss<A>& g, std::size_t pop, std::span<const std::uint32_t> push) {
  if (!g.root.is_unique()) return false;
  const Interface<A>* ci = g.root.as_interface();
  if (ci == nullptr || !ci->lower.is_unique()) return false;
  const Segment* cs = ci->lower.as_segment();
  if (cs == nullptr || cs->popped_cache() != nullptr) return false;
  const std::size_t len = cs->states.len();
  if (pop > len) return false;
  const std::size_t h = len - pop + push.size();
  if (h == 0 || !gss_single_path_internal::shared_room(cs->states, h)) return false;
  Interface<A>* i = g.root.try_interface_mut();
  Segment* seg = i->lower.try_segment_mut();
  for (std::size_t k = 0; k < pop; ++k) seg->states.pop();
  for (std::uint32_t s : push) check_invariant(seg->states.try_push(s), "stack effect capacity checked before mutation");
  seg->depth = seg->next.depth() + static_cast<std::uint32_t>(h);
  const Segment* below = seg->next.as_segment();
  seg->chain_len = h + (below != nullptr ? below->chain_len : 0);
  return true;
}

template <class A>
std::optional<VirtualStack<A>> try_virtual_stack(const Gss<A>& g) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  const Segment* seg = i->lower.as_segment();
  if (seg == nullptr) return std::nullopt;
  return VirtualStack<A>(seg->states, std::nullopt, i->acc, seg->next);
}

}  // namespace kestrum::glr
