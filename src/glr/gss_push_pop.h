// Push, pop, isolate, fuse and the absorbing unions of `LeveledGSS`.
//
// The operations that change the top of every stack at once, in which the
// GLR parser and the commit engine express shifts, reductions and the choice
// of stacks by top state:
//   push            one state on top of every stack;
//   popn            n states off every stack (a stack of exactly n - 1
//                   states becomes the empty stack; shorter ones are dropped);
//   pop_top_value   the remainders of the stacks whose top is a given state;
//   pop1_common_interface_base  popn(1) without merging for fan-outs over one
//                   shared base, or none;
//   isolate         the stacks with a given top state, or the empty stack;
//   fuse            same stacks, children under one top state merged within
//                   the first `depth` levels;
//   absorb_push_same_acc  receiver united with a pushed base, in place when
//                   both share one accumulator under Interface roots.
//   absorb_vstack_same_acc_owned  receiver united with a virtual stack
//                   (glr/virtual_stack.h), in place on the same terms.
// All but the absorbing unions take the GSS by shared reference and return a
// new GSS sharing every untouched node; the input stays valid. The absorbing
// unions consume their receiver and change in place only nodes it holds alone.
// Memo tables are per call; any number of calls may run on shared graphs on
// different threads. Deep graphs are walked with explicit work stacks.
//
// KESTRUM_DISABLE_PARTIAL_SEGMENT_POP (read once; present with any value,
// even empty, means set) only routes a pop that ends inside a run through
// the general path; results are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "glr/gss_merge.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

// Every stack with `state` on top; the empty GSS stays the same root.
template <class A>
Gss<A> push(const Gss<A>& g, std::uint32_t state);

// Every stack popped by n states (rule above); n = 0 gives the same root.
template <class A>
Gss<A> popn(const Gss<A>& g, std::size_t n);

// The stacks whose top is `top`, each without it; the empty stack never
// contributes.
template <class A>
Gss<A> pop_top_value(const Gss<A>& g, std::uint32_t top);

// popn(1) for an Interface root whose General lower node (no empty stack)
// has two or more top states each over one and the same child; none
// otherwise (callers then use popn).
template <class A>
std::optional<Gss<A>> pop1_common_interface_base(const Gss<A>& g);

// With a state: the stacks whose top is that state. Without: the empty stack
// alone when the GSS holds it, else the empty GSS. Returns the same root when
// nothing is left out.
template <class A>
Gss<A> isolate(const Gss<A>& g, std::optional<std::uint32_t> top);

// Merges the children kept under one top state in every node of the first
// `depth` levels (all levels when absent); depth <= 0 gives the same root.
template <class A>
Gss<A> fuse(const Gss<A>& g, std::optional<std::int64_t> depth);

// `receiver` united with push(base, state). Consumes the receiver.
template <class A>
Gss<A> absorb_push_same_acc(Gss<A> receiver, std::uint32_t state, const Gss<A>& base);

template <class A>
class VirtualStack;

// `receiver` united with the stacks of `vstack`, in place when the receiver
// is an Interface root with the virtual stack's accumulator. Consumes both.
// (Defined with glr/virtual_stack.h, which this header includes at its end.)
template <class A>
Gss<A> absorb_vstack_same_acc_owned(Gss<A> receiver, VirtualStack<A> vstack);

// True when partial pops inside a run take the single-path shortcut (the
// variable KESTRUM_DISABLE_PARTIAL_SEGMENT_POP is absent). Read once.
bool partial_segment_pop_enabled();


// --- Template definitions ----------------------------------------------------

namespace gss_push_pop_internal {

inline bool holds_no_stack(const Lower& l) {
  const General* g = l.as_general();
  return g != nullptr && g->children.empty() && !g->bottom;
}

inline Lower empty_lower() { return new_lower(LowerChildren(), false); }

// Folds `x` into `acc` with merge_lower; an empty lower set adds nothing.
inline void fold_lower(std::optional<Lower>& acc, const Lower& x) {
  if (holds_no_stack(x)) return;
  if (!acc) {
    acc = x;
  } else if (!acc->same_node(x)) {
    acc = merge_lower(*acc, x);
  }
}

template <class A>
void fold_upper(std::optional<Upper<A>>& acc, const Upper<A>& x) {
  if (is_empty(Gss<A>(x))) return;
  if (!acc) {
    acc = x;
  } else if (!acc->same_node(x)) {
    acc = merge_upper(*acc, x);
  }
}

// A node of either layer with a per-call count (remaining pops, or fuse
// depth with -1 for "all levels").
struct Item {
  const void* handle;  // const Upper<A>* or const Lower*
  bool upper;
  std::int64_t k;
};

template <class A>
const void* item_id(const Item& it) {
  return it.upper ? static_cast<const Upper<A>*>(it.handle)->id() : static_cast<const Lower*>(it.handle)->id();
}

template <class A>
struct ItemKey {
  auto operator()(const Item& it) const { return std::tuple<const void*, bool, std::int64_t>(item_id<A>(it), it.upper, it.k); }
};

// Per-call memo of results by (node identity, count).
template <class A>
struct Memo {
  absl::flat_hash_map<std::pair<const void*, std::int64_t>, Upper<A>> upper;
  absl::flat_hash_map<std::pair<const void*, std::int64_t>, Lower> lower;
  const Upper<A>& up(const Upper<A>& n, std::int64_t k) const { return upper.at({n.id(), k}); }
  const Lower& low(const Lower& n, std::int64_t k) const { return lower.at({n.id(), k}); }
};

// The single-path pop below an Interface root; none declines.
template <class A>
std::optional<Gss<A>> popn_single_interface_path(const Interface<A>& root, std::size_t n) {
  Lower node = root.lower;
  std::size_t k = n;
  std::optional<Lower> result;
  while (!result) {
    if (const Segment* seg = node.as_segment()) {
      std::size_t m = seg->states.len();
      if (m > k) {
        if (!partial_segment_pop_enabled()) return std::nullopt;
        return Gss<A>(new_interface<A>(new_segment(seg->states.take(m - k), seg->next), root.acc));
      }
      k -= m;
      Lower next = seg->next;
      node = std::move(next);
      if (k == 0) result = node;
      continue;
    }
    const General& g = *node.as_general();
    if (g.children.empty()) {
      if (k >= 2) return Gss<A>();
      result = g.bottom ? node : empty_lower();
      continue;
    }
    if (g.children.size() != 1) return std::nullopt;
    const LowerDepthMap& inner = g.children.begin()->second;
    if (inner.size() != 1) return std::nullopt;
    Lower child = inner.begin()->second;
    if (k == 1) {
      result = g.bottom ? merge_lower(child, new_lower(LowerChildren(), true)) : child;
    } else {
      --k;
      node = std::move(child);
    }
  }
  if (holds_no_stack(*result)) return Gss<A>();
  return Gss<A>(new_interface<A>(std::move(*result), root.acc));
}

// The general pop: every (node, remaining) pair once, children first.
template <class A>
Upper<A> popn_general(const Upper<A>& root, std::size_t n) {
  auto expand = [](const Item& it, auto&& push) {
    if (it.k == 0) return;
    if (it.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(it.handle);
      if (const Interface<A>* i = u.as_interface()) {
        push(Item{&i->lower, false, it.k});
        return;
      }
      for_each_child(u.as_branch()->children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
        push(Item{&c, true, it.k - 1});
      });
      return;
    }
    const Lower& l = *static_cast<const Lower*>(it.handle);
    // A pop the node remembers needs nothing below it.
    if (l.cached_pop(static_cast<std::size_t>(it.k))) return;
    if (const Segment* seg = l.as_segment()) {
      auto m = static_cast<std::int64_t>(seg->states.len());
      if (it.k >= m) push(Item{&seg->next, false, it.k - m});
      return;
    }
    for_each_child(l.as_general()->children,
                   [&](std::uint32_t, std::uint32_t, const Lower& c) { push(Item{&c, false, it.k - 1}); });
  };
  Item start{&root, true, static_cast<std::int64_t>(n)};
  std::vector<Item> order = gss_traverse_internal::post_order(start, ItemKey<A>(), expand);
  Memo<A> memo;
  const Lower bottom = new_lower(LowerChildren(), true);
  for (const Item& it : order) {
    if (it.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(it.handle);
      Upper<A> r;
      if (it.k == 0) {
        r = u;
      } else if (const Interface<A>* i = u.as_interface()) {
        const Lower& l = memo.low(i->lower, it.k);
        r = holds_no_stack(l) ? Gss<A>().root : new_interface<A>(l, i->acc);
      } else {
        const UpperBranch<A>& b = *u.as_branch();
        std::optional<Upper<A>> folded;
        for_each_child(b.children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
          fold_upper(folded, memo.up(c, it.k - 1));
        });
        if (it.k == 1 && b.bottom_acc) fold_upper(folded, new_interface<A>(bottom, *b.bottom_acc));
        r = folded ? try_promote(*folded) : Gss<A>().root;
      }
      memo.upper.emplace(std::pair(u.id(), it.k), std::move(r));
      continue;
    }
    const Lower& l = *static_cast<const Lower*>(it.handle);
    const auto k = static_cast<std::size_t>(it.k);
    Lower r;
    if (it.k == 0) {
      r = l;
    } else if (auto cached = l.cached_pop(k)) {
      r = std::move(*cached);
    } else if (const Segment* seg = l.as_segment()) {
      auto m = static_cast<std::int64_t>(seg->states.len());
      r = it.k >= m ? memo.low(seg->next, it.k - m) : l.segment_drop_top(k);
    } else {
      const General& g = *l.as_general();
      // Every child's pop united at once: on wide graphs a fold one child at
      // a time builds and drops a growing node per child.
      absl::InlinedVector<Lower, 8> parts;
      for_each_child(g.children,
                     [&](std::uint32_t, std::uint32_t, const Lower& c) { parts.push_back(memo.low(c, it.k - 1)); });
      if (it.k == 1 && g.bottom) parts.push_back(bottom);
      r = merge_lower_many(std::span<const Lower>(parts.data(), parts.size()));
      // Shared nodes are popped again by later reductions and steps; the
      // bottom node (nothing to fold) is not worth remembering.
      if (!g.children.empty()) r = l.remember_pop(k, std::move(r));
    }
    memo.lower.emplace(std::pair(l.id(), it.k), std::move(r));
  }
  return memo.up(root, static_cast<std::int64_t>(n));
}

// The fuse of every node in the first `depth` levels (-1: all levels).
template <class A>
Upper<A> fuse_general(const Upper<A>& root, std::int64_t depth) {
  auto less = [](std::int64_t d, std::int64_t by) { return d < 0 ? d : d - by; };
  auto expand = [&](const Item& it, auto&& push) {
    if (it.k == 0) return;
    if (it.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(it.handle);
      if (const Interface<A>* i = u.as_interface()) {
        push(Item{&i->lower, false, it.k});
        return;
      }
      for_each_child(u.as_branch()->children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
        push(Item{&c, true, less(it.k, 1)});
      });
      return;
    }
    const Lower& l = *static_cast<const Lower*>(it.handle);
    if (const Segment* seg = l.as_segment()) {
      auto m = static_cast<std::int64_t>(seg->states.len());
      if (it.k < 0 || it.k > m) push(Item{&seg->next, false, less(it.k, m)});
      return;
    }
    for_each_child(l.as_general()->children,
                   [&](std::uint32_t, std::uint32_t, const Lower& c) { push(Item{&c, false, less(it.k, 1)}); });
  };
  std::vector<Item> order = gss_traverse_internal::post_order(Item{&root, true, depth}, ItemKey<A>(), expand);
  Memo<A> memo;
  for (const Item& it : order) {
    if (it.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(it.handle);
      Upper<A> r = u;
      if (it.k != 0) {
        if (const Interface<A>* i = u.as_interface()) {
          const Lower& l = memo.low(i->lower, it.k);
          if (!l.same_node(i->lower)) r = new_interface<A>(l, i->acc);
        } else {
          const UpperBranch<A>& b = *u.as_branch();
          bool changed = false;
          b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& inner) {
            if (inner.size() > 1) changed = true;
            inner.for_each([&](std::uint32_t, const Upper<A>& c) {
              if (!memo.up(c, less(it.k, 1)).same_node(c)) changed = true;
            });
          });
          if (changed) {
            UpperChildren<A> children;
            b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
              std::optional<Upper<A>> f;
              inner.for_each([&](std::uint32_t, const Upper<A>& c) {
                const Upper<A>& x = memo.up(c, less(it.k, 1));
                f = !f ? x : (f->same_node(x) ? *f : merge_upper(*f, x));
              });
              std::uint32_t d = f->depth();
              children.insert(s, UpperDepthMap<A>::single(d, std::move(*f)));
            });
            r = try_promote(new_branch<A>(std::move(children), b.bottom_acc));
          }
        }
      }
      memo.upper.emplace(std::pair(u.id(), it.k), std::move(r));
      continue;
    }
    const Lower& l = *static_cast<const Lower*>(it.handle);
    Lower r = l;
    if (it.k != 0) {
      if (const Segment* seg = l.as_segment()) {
        auto m = static_cast<std::int64_t>(seg->states.len());
        if (it.k < 0 || it.k > m) {
          const Lower& x = memo.low(seg->next, less(it.k, m));
          if (!x.same_node(seg->next)) r = new_segment(seg->states, x);
        }
      } else {
        const General& g = *l.as_general();
        bool changed = false;
        g.children.for_each([&](std::uint32_t, const LowerDepthMap& inner) {
          if (inner.size() > 1) changed = true;
          inner.for_each([&](std::uint32_t, const Lower& c) {
            if (!memo.low(c, less(it.k, 1)).same_node(c)) changed = true;
          });
        });
        if (changed) {
          LowerChildren children;
          g.children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
            std::optional<Lower> f;
            inner.for_each([&](std::uint32_t, const Lower& c) {
              const Lower& x = memo.low(c, less(it.k, 1));
              f = !f ? x : (f->same_node(x) ? *f : merge_lower(*f, x));
            });
            std::uint32_t d = f->depth();
            children.insert(s, LowerDepthMap::single(d, std::move(*f)));
          });
          r = new_lower(std::move(children), g.bottom);
        }
      }
    }
    memo.lower.emplace(std::pair(l.id(), it.k), std::move(r));
  }
  return memo.up(root, depth);
}

// Files `child` under `state` in the lower node of an Interface receiver.
// The receiver's root, Interface and lower node are made private first
// (copy on write), so no other holder sees the change.
template <class A>
void absorb_child_in_place(Gss<A>& receiver, std::uint32_t state, Lower child) {
  const std::uint32_t d = child.depth();
  Interface<A>& mine = receiver.root.make_interface_mut();
  if (mine.lower.is_segment()) {
    LowerParts parts = Lower::into_parts(std::move(mine.lower));
    insert_lower_child_shared(parts.children, state, d, std::move(child));
    mine.lower = new_lower(std::move(parts.children), parts.bottom);
  } else {
    General& gen = mine.lower.make_general_mut();
    insert_lower_child_shared(gen.children, state, d, std::move(child));
    gen.depth = std::max(gen.depth, d + 1);
  }
}

template <class Children>
bool at_most_one_child_per_key(const Children& children) {
  for (const auto& e : children) {
    if (e.second.size() > 1) return false;
  }
  return true;
}

}  // namespace gss_push_pop_internal

template <class A>
Gss<A> push(const Gss<A>& g, std::uint32_t state) {
  if (const Interface<A>* i = g.root.as_interface()) {
    return Gss<A>(new_interface<A>(new_segment(DynStackVec::unit(state), i->lower), i->acc));
  }
  if (is_empty(g)) return g;
  UpperChildren<A> children;
  children.insert(state, UpperDepthMap<A>::single(g.root.depth(), g.root));
  return Gss<A>(new_branch<A>(std::move(children), std::nullopt));
}

template <class A>
Gss<A> popn(const Gss<A>& g, std::size_t n) {
  if (n == 0) return g;
  if (const Interface<A>* i = g.root.as_interface()) {
    if (auto r = gss_push_pop_internal::popn_single_interface_path(*i, n)) return std::move(*r);
  } else if (is_empty(g)) {
    return g;
  }
  return Gss<A>(gss_push_pop_internal::popn_general(g.root, n));
}

template <class A>
Gss<A> pop_top_value(const Gss<A>& g, std::uint32_t top) {
  using namespace gss_push_pop_internal;
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return popn(isolate(g, top), 1);
  std::optional<Lower> rest;
  if (i->lower.is_segment()) {
    if (i->lower.segment_top_value() != top) return Gss<A>();
    rest = i->lower.segment_rest_arc();
  } else {
    const LowerDepthMap* inner = i->lower.as_general()->children.find(top);
    if (inner == nullptr) return Gss<A>();
    inner->for_each([&](std::uint32_t, const Lower& c) { fold_lower(rest, c); });
  }
  if (!rest || holds_no_stack(*rest)) return Gss<A>();
  return Gss<A>(new_interface<A>(std::move(*rest), i->acc));
}

template <class A>
std::optional<Gss<A>> pop1_common_interface_base(const Gss<A>& g) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  const General* gen = i->lower.as_general();
  if (gen == nullptr || gen->bottom || gen->children.size() < 2) return std::nullopt;
  const Lower* base = nullptr;
  for (const auto& [s, inner] : gen->children) {
    if (inner.size() != 1) return std::nullopt;
    const Lower& c = inner.begin()->second;
    if (base == nullptr) {
      base = &c;
    } else if (!base->same_node(c)) {
      return std::nullopt;
    }
  }
  return Gss<A>(new_interface<A>(*base, i->acc));
}

template <class A>
Gss<A> isolate(const Gss<A>& g, std::optional<std::uint32_t> top) {
  if (const Interface<A>* i = g.root.as_interface()) {
    const Lower& l = i->lower;
    const General* gen = l.as_general();
    if (top) {
      std::uint32_t t = *top;
      if (gen == nullptr) return l.segment_top_value() == t ? g : Gss<A>();
      const LowerDepthMap* inner = gen->children.find(t);
      if (inner == nullptr) return Gss<A>();
      if (!gen->bottom && gen->children.size() == 1) return g;
      LowerChildren children;
      children.insert(t, *inner);
      return Gss<A>(new_interface<A>(new_lower(std::move(children), false), i->acc));
    }
    if (gen == nullptr) return Gss<A>();
    if (gen->children.empty()) return gen->bottom ? g : Gss<A>();
    if (!gen->bottom) return Gss<A>();
    return Gss<A>(try_promote(new_branch<A>(UpperChildren<A>(), i->acc)));
  }
  const UpperBranch<A>& b = *g.root.as_branch();
  if (top) {
    const UpperDepthMap<A>* inner = b.children.find(*top);
    if (inner == nullptr) return Gss<A>();
    if (!b.bottom_acc && b.children.size() == 1) return g;
    UpperChildren<A> children;
    children.insert(*top, *inner);
    return Gss<A>(try_promote(new_branch<A>(std::move(children), std::nullopt)));
  }
  if (b.children.empty()) return g;
  if (!b.bottom_acc) return Gss<A>();
  return Gss<A>(try_promote(new_branch<A>(UpperChildren<A>(), b.bottom_acc)));
}

template <class A>
Gss<A> fuse(const Gss<A>& g, std::optional<std::int64_t> depth) {
  using gss_push_pop_internal::at_most_one_child_per_key;
  if (depth && *depth <= 0) return g;
  if (depth && *depth == 1) {
    if (const Interface<A>* i = g.root.as_interface()) {
      const General* gen = i->lower.as_general();
      if (gen == nullptr || at_most_one_child_per_key(gen->children)) return g;
    } else if (at_most_one_child_per_key(g.root.as_branch()->children)) {
      return g;
    }
  }
  return Gss<A>(gss_push_pop_internal::fuse_general(g.root, depth ? *depth : -1));
}

template <class A>
Gss<A> absorb_push_same_acc(Gss<A> receiver, std::uint32_t state, const Gss<A>& base) {
  const Interface<A>* ig = base.root.as_interface();
  if (ig == nullptr && is_empty(base)) return receiver;
  if (is_empty(receiver)) return push(base, state);
  const Interface<A>* iv = receiver.root.as_interface();
  if (ig != nullptr && iv != nullptr && iv->acc == ig->acc) {
    gss_push_pop_internal::absorb_child_in_place(receiver, state, ig->lower);
    return receiver;
  }
  return merge(receiver, push(base, state));
}

template <class A>
Gss<A> absorb_vstack_same_acc_owned(Gss<A> receiver, VirtualStack<A> vstack) {
  vstack.realize_pending();
  if (vstack.top_run().empty()) {
    // Nothing explicit on top: the remainder's stacks, under the virtual
    // stack's accumulator, still join the receiver.
    if (gss_push_pop_internal::holds_no_stack(vstack.rest())) return receiver;
    return merge(receiver, std::move(vstack).into_gss());
  }
  if (is_empty(receiver)) return std::move(vstack).into_gss();
  const Interface<A>* iv = receiver.root.as_interface();
  if (iv != nullptr && iv->acc == vstack.acc()) {
    // The top state over the rest of the run: the child to file under it.
    auto [top, child] = std::move(vstack).into_top_and_below();
    gss_push_pop_internal::absorb_child_in_place(receiver, top, std::move(child));
    return receiver;
  }
  return merge(receiver, std::move(vstack).into_gss());
}

}  // namespace kestrum::glr

// VirtualStack (used by absorb_vstack_same_acc_owned) builds on the
// operations above.
#include "glr/virtual_stack.h"
