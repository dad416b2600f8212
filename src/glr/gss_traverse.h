// Read-only traversals of `LeveledGSS`: every accumulator, every top state,
// the split by top state, bounded stack enumerations, accumulator predicates,
// prefix matching and bounded counts.
//
// None changes a node (for_each_decomposed may fill a segment's popped
// cache, which is thread safe). Callbacks run on the calling thread, in the
// orders stated below. The walks keep explicit work stacks, so graphs of any
// depth are safe. Working sets live for one call.
//
// Visiting order of the stack walks: depth first, top first; at an
// UpperBranch or General node the stack that ends there comes first, then the
// children in map order (state keys, then depths); a Segment contributes its
// states from the top down, then its `next`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/flat_hash_map.h"
#include "glr/gss_merge.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

// Set of node addresses: 32 inline (linear search), then a hash set.
class VisitedPtrs {
 public:
  // True when `p` was not yet in the set (and adds it).
  bool insert(const void* p);
  bool is_hashed() const { return hashed_; }

 private:
  absl::InlinedVector<const void*, 32> small_;
  absl::flat_hash_set<const void*> set_;
  bool hashed_ = false;
};

// min(cap, a + b), the sum saturating instead of wrapping.
std::size_t capped_add(std::size_t a, std::size_t b, std::size_t cap);

// f(const A&) once per accumulator-holding Upper node (a node reached along
// several paths once): an UpperBranch's bottom_acc, then its children; an
// Interface's acc (its lower node is not entered).
template <class A, class F>
void for_each_acc(const Gss<A>& g, F&& f);

// f(u32) once per top state; the empty stack is not reported.
template <class A, class F>
void for_each_top_value(const Gss<A>& g, F&& f);

// f(u32 top, Upper<A> rest) once per top state, with a node holding exactly
// the stacks under that top state without it (children under one state
// merged). Empty stacks at the root are not visited.
template <class A, class F>
void for_each_decomposed(const Gss<A>& g, F&& f);

// f(std::span<const u32> top_first, const A&) for every stack; before each
// stack, stops and returns false when `bound` stacks were already handed
// over. True when every stack was handed over.
template <class A, class F>
bool for_each_stack_top_first_bounded(const Gss<A>& g, std::size_t bound, F&& f);

// f(std::size_t length) for every stack, bounded as above.
template <class A, class F>
bool for_each_stack_len_bounded(const Gss<A>& g, std::size_t bound, F&& f);

// True when pred(const A&) holds for every accumulator (per path; stops at
// the first false). The empty GSS gives true.
template <class A, class P>
bool all_accs_satisfy(const Gss<A>& g, P&& pred);

// What a prefix matcher answers for one stack state.
struct PrefixStep {
  enum class Kind : std::uint8_t { Accept, Reject, Advance };
  Kind kind = Kind::Reject;
  std::uint32_t next = 0;  // the next matcher state for Advance
  static PrefixStep accept() { return {Kind::Accept, 0}; }
  static PrefixStep reject() { return {Kind::Reject, 0}; }
  static PrefixStep advance(std::uint32_t q) { return {Kind::Advance, q}; }
};

// True when some top-first prefix of some stack drives step(q, state) from
// `start` to Accept. Each (node, matcher state) pair is handled once.
template <class A, class F>
bool any_prefix_matching(const Gss<A>& g, std::uint32_t start, F&& step);

// The number of stacks, at most `cap` (0 for cap 0 or the empty GSS);
// counted once per node.
template <class A>
std::size_t path_count_at_most(const Gss<A>& g, std::size_t cap);

// The number of distinct nodes (Upper and Lower), at most `limit` (0 for the
// empty GSS). A Segment counts as one node whatever its length.
template <class A>
std::size_t node_count_at_most(const Gss<A>& g, std::size_t limit);


// --- Template definitions ----------------------------------------------------

namespace gss_traverse_internal {

// One step of the explicit-stack stack walk.
template <class A>
struct WalkTask {
  enum class Kind : std::uint8_t { Upper, Lower, PopPath };
  Kind kind;
  bool has_state;        // Upper/Lower: append `state` to the path on entry
  std::uint32_t state;   // the key under which the node was reached
  const void* node;      // const Upper<A>* or const Lower*
  const A* acc;          // Lower: the accumulator of its Interface
  std::size_t count;     // PopPath: states to remove
};

// The stack walk shared by the bounded enumerations. `Path` is either a
// buffer of states (top first) or a plain length counter; `hand(path, acc)`
// receives each stack. Returns false when the bound stopped the walk.
template <class A, class Path, class Hand>
bool walk_stacks(const Gss<A>& g, std::size_t bound, Path& path, Hand&& hand) {
  using Task = WalkTask<A>;
  using K = typename Task::Kind;
  std::size_t counter = 0;
  absl::InlinedVector<Task, 32> work;
  absl::InlinedVector<Task, 8> kids;
  auto deliver = [&](const A& acc) {
    if (counter >= bound) return false;
    ++counter;
    hand(path, acc);
    return true;
  };
  work.push_back(Task{K::Upper, false, 0, &g.root, nullptr, 0});
  while (!work.empty()) {
    Task t = work.back();
    work.pop_back();
    if (t.kind == K::PopPath) {
      path.pop(t.count);
      continue;
    }
    if (t.has_state) path.push(t.state);
    if (t.kind == K::Upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(t.node);
      if (const Interface<A>* i = u.as_interface()) {
        work.push_back(Task{K::Lower, false, 0, &i->lower, &i->acc, 0});
        continue;
      }
      const UpperBranch<A>& b = *u.as_branch();
      if (b.bottom_acc && !deliver(*b.bottom_acc)) return false;
      kids.clear();
      for_each_child(b.children, [&](std::uint32_t s, std::uint32_t, const Upper<A>& c) {
        kids.push_back(Task{K::Upper, true, s, &c, nullptr, 0});
      });
      for (std::size_t i = kids.size(); i-- > 0;) {
        work.push_back(Task{K::PopPath, false, 0, nullptr, nullptr, 1});
        work.push_back(kids[i]);
      }
      continue;
    }
    const Lower& l = *static_cast<const Lower*>(t.node);
    if (const Segment* seg = l.as_segment()) {
      auto run = seg->states.iter();
      path.push_run_top_first(run);
      work.push_back(Task{K::PopPath, false, 0, nullptr, nullptr, run.size()});
      work.push_back(Task{K::Lower, false, 0, &seg->next, t.acc, 0});
      continue;
    }
    const General& gen = *l.as_general();
    if (gen.bottom && !deliver(*t.acc)) return false;
    kids.clear();
    for_each_child(gen.children, [&](std::uint32_t s, std::uint32_t, const Lower& c) {
      kids.push_back(Task{K::Lower, true, s, &c, t.acc, 0});
    });
    for (std::size_t i = kids.size(); i-- > 0;) {
      work.push_back(Task{K::PopPath, false, 0, nullptr, nullptr, 1});
      work.push_back(kids[i]);
    }
  }
  return true;
}

// Path as a top-first buffer of states.
struct BufferPath {
  absl::InlinedVector<std::uint32_t, 64> buf;
  void push(std::uint32_t s) { buf.push_back(s); }
  void push_run_top_first(std::span<const std::uint32_t> run) {
    for (std::size_t i = run.size(); i-- > 0;) buf.push_back(run[i]);
  }
  void pop(std::size_t n) { buf.resize(buf.size() - n); }
};

// Path as its length only.
struct LengthPath {
  std::size_t len = 0;
  void push(std::uint32_t) { ++len; }
  void push_run_top_first(std::span<const std::uint32_t> run) { len += run.size(); }
  void pop(std::size_t n) { len -= n; }
};

// A node of either layer, as seen by the prefix matcher and the counts.
struct AnyNode {
  const void* handle;  // const Upper<A>* or const Lower*
  bool upper;
};

// Calls `expand(item, push)` once per distinct item (by `key_of`) reachable
// from `root`, and returns the items children first (post-order), so a
// caller can then evaluate them in one loop without recursion.
template <class Item, class KeyOf, class Expand>
std::vector<Item> post_order(const Item& root, KeyOf&& key_of, Expand&& expand) {
  using Key = decltype(key_of(root));
  absl::flat_hash_map<Key, bool> state;  // false: expanding, true: done
  std::vector<Item> order;
  std::vector<std::pair<Item, bool>> work;
  work.emplace_back(root, false);
  while (!work.empty()) {
    auto [item, expanded] = work.back();
    work.pop_back();
    Key k = key_of(item);
    if (expanded) {
      bool& done = state[k];
      if (!done) {
        done = true;
        order.push_back(item);
      }
      continue;
    }
    if (state.contains(k)) continue;
    state.emplace(k, false);
    work.emplace_back(item, true);
    expand(item, [&](const Item& c) {
      if (!state.contains(key_of(c))) work.emplace_back(c, false);
    });
  }
  return order;
}

}  // namespace gss_traverse_internal

template <class A, class F>
void for_each_acc(const Gss<A>& g, F&& f) {
  VisitedPtrs visited;
  absl::InlinedVector<const Upper<A>*, 16> work;
  work.push_back(&g.root);
  absl::InlinedVector<const Upper<A>*, 8> kids;
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (!visited.insert(u->id())) continue;
    if (const Interface<A>* i = u->as_interface()) {
      f(static_cast<const A&>(i->acc));
      continue;
    }
    const UpperBranch<A>& b = *u->as_branch();
    if (b.bottom_acc) f(static_cast<const A&>(*b.bottom_acc));
    kids.clear();
    for_each_child(b.children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { kids.push_back(&c); });
    for (std::size_t i = kids.size(); i-- > 0;) work.push_back(kids[i]);
  }
}

template <class A, class F>
void for_each_top_value(const Gss<A>& g, F&& f) {
  if (const UpperBranch<A>* b = g.root.as_branch()) {
    for (std::uint32_t s : b->children.keys()) f(s);
    return;
  }
  const Lower& lower = g.root.as_interface()->lower;
  if (lower.is_segment()) {
    f(lower.segment_top_value());
    return;
  }
  for (std::uint32_t s : lower.as_general()->children.keys()) f(s);
}

template <class A, class F>
void for_each_decomposed(const Gss<A>& g, F&& f) {
  if (const Interface<A>* i = g.root.as_interface()) {
    const Lower& lower = i->lower;
    auto hand = [&](std::uint32_t s, const Lower& rest) {
      const General* rg = rest.as_general();
      if (rg != nullptr && rg->children.empty() && !rg->bottom) return;  // holds no stack
      f(s, new_interface<A>(rest, i->acc));
    };
    if (lower.is_segment()) {
      hand(lower.segment_top_value(), lower.segment_rest_arc());
      return;
    }
    lower.as_general()->children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
      std::optional<Lower> r;
      inner.for_each([&](std::uint32_t, const Lower& c) { r = r ? merge_lower(*r, c) : c; });
      check_invariant(r.has_value(), "for_each_decomposed: top state without a child");
      hand(s, *r);
    });
    return;
  }
  const UpperBranch<A>& b = *g.root.as_branch();
  b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
    std::optional<Upper<A>> m;
    inner.for_each([&](std::uint32_t, const Upper<A>& c) { m = m ? merge_upper(*m, c) : c; });
    check_invariant(m.has_value(), "for_each_decomposed: top state without a child");
    if (m->is_interface()) {
      f(s, std::move(*m));
      return;
    }
    Upper<A> p = try_promote(*m);
    if (const UpperBranch<A>* pb = p.as_branch(); pb != nullptr && pb->children.empty() && !pb->bottom_acc) {
      return;
    }
    f(s, std::move(p));
  });
}

template <class A, class F>
bool for_each_stack_top_first_bounded(const Gss<A>& g, std::size_t bound, F&& f) {
  gss_traverse_internal::BufferPath path;
  return gss_traverse_internal::walk_stacks<A>(g, bound, path, [&](const auto& p, const A& acc) {
    f(std::span<const std::uint32_t>(p.buf.data(), p.buf.size()), acc);
  });
}

template <class A, class F>
bool for_each_stack_len_bounded(const Gss<A>& g, std::size_t bound, F&& f) {
  gss_traverse_internal::LengthPath path;
  return gss_traverse_internal::walk_stacks<A>(g, bound, path,
                                               [&](const auto& p, const A&) { f(p.len); });
}

template <class A, class P>
bool all_accs_satisfy(const Gss<A>& g, P&& pred) {
  // Per path, as a shared Upper node is reached once per parent path; the
  // first false ends the walk.
  absl::InlinedVector<const Upper<A>*, 16> work;
  work.push_back(&g.root);
  absl::InlinedVector<const Upper<A>*, 8> kids;
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (const Interface<A>* i = u->as_interface()) {
      if (!pred(static_cast<const A&>(i->acc))) return false;
      continue;
    }
    const UpperBranch<A>& b = *u->as_branch();
    if (b.bottom_acc && !pred(static_cast<const A&>(*b.bottom_acc))) return false;
    kids.clear();
    for_each_child(b.children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { kids.push_back(&c); });
    for (std::size_t i = kids.size(); i-- > 0;) work.push_back(kids[i]);
  }
  return true;
}

template <class A, class F>
bool any_prefix_matching(const Gss<A>& g, std::uint32_t start, F&& step) {
  struct Entry {
    const void* handle;
    bool upper;
    std::uint32_t q;
  };
  using Key = std::tuple<const void*, bool, std::uint32_t>;
  absl::InlinedVector<Entry, 16> work;
  absl::InlinedVector<Key, 16> seen_small;
  absl::flat_hash_set<Key> seen_set;
  bool hashed = false;
  auto first_time = [&](const Key& k) {
    if (hashed) return seen_set.insert(k).second;
    for (const Key& e : seen_small) {
      if (e == k) return false;
    }
    if (seen_small.size() < 16) {
      seen_small.push_back(k);
      return true;
    }
    seen_set.insert(seen_small.begin(), seen_small.end());
    seen_set.insert(k);
    hashed = true;
    return true;
  };
  work.push_back(Entry{&g.root, true, start});
  while (!work.empty()) {
    Entry e = work.back();
    work.pop_back();
    const void* id = e.upper ? static_cast<const Upper<A>*>(e.handle)->id()
                             : static_cast<const Lower*>(e.handle)->id();
    if (!first_time(Key(id, e.upper, e.q))) continue;
    if (e.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(e.handle);
      if (const Interface<A>* i = u.as_interface()) {
        work.push_back(Entry{&i->lower, false, e.q});
        continue;
      }
      bool accepted = false;
      u.as_branch()->children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
        if (accepted) return;
        PrefixStep r = step(e.q, s);
        if (r.kind == PrefixStep::Kind::Accept) {
          accepted = true;
        } else if (r.kind == PrefixStep::Kind::Advance) {
          inner.for_each([&](std::uint32_t, const Upper<A>& c) { work.push_back(Entry{&c, true, r.next}); });
        }
      });
      if (accepted) return true;
      continue;
    }
    const Lower& l = *static_cast<const Lower*>(e.handle);
    if (const Segment* seg = l.as_segment()) {
      auto run = seg->states.iter();
      std::uint32_t q = e.q;
      bool rejected = false;
      for (std::size_t i = run.size(); i-- > 0;) {
        PrefixStep r = step(q, run[i]);
        if (r.kind == PrefixStep::Kind::Accept) return true;
        if (r.kind == PrefixStep::Kind::Reject) {
          rejected = true;
          break;
        }
        q = r.next;
      }
      if (!rejected) work.push_back(Entry{&seg->next, false, q});
      continue;
    }
    bool accepted = false;
    l.as_general()->children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
      if (accepted) return;
      PrefixStep r = step(e.q, s);
      if (r.kind == PrefixStep::Kind::Accept) {
        accepted = true;
      } else if (r.kind == PrefixStep::Kind::Advance) {
        inner.for_each([&](std::uint32_t, const Lower& c) { work.push_back(Entry{&c, false, r.next}); });
      }
    });
    if (accepted) return true;
  }
  return false;
}

template <class A>
std::size_t path_count_at_most(const Gss<A>& g, std::size_t cap) {
  using gss_traverse_internal::AnyNode;
  if (cap == 0 || is_empty(g)) return 0;
  auto id_of = [](const AnyNode& n) {
    return n.upper ? static_cast<const Upper<A>*>(n.handle)->id() : static_cast<const Lower*>(n.handle)->id();
  };
  auto each_child = [&](const AnyNode& n, auto&& emit) {
    if (n.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(n.handle);
      if (const Interface<A>* i = u.as_interface()) {
        emit(AnyNode{&i->lower, false});
        return;
      }
      for_each_child(u.as_branch()->children,
                     [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { emit(AnyNode{&c, true}); });
      return;
    }
    const Lower& l = *static_cast<const Lower*>(n.handle);
    if (const Segment* seg = l.as_segment()) {
      emit(AnyNode{&seg->next, false});
      return;
    }
    for_each_child(l.as_general()->children,
                   [&](std::uint32_t, std::uint32_t, const Lower& c) { emit(AnyNode{&c, false}); });
  };
  using Key = std::pair<const void*, bool>;
  auto key_of = [&](const AnyNode& n) { return Key(id_of(n), n.upper); };
  // Memoised depth-first count, children first. Every node reachable from
  // the root adds at least its own count to the root's, so the first node
  // whose count reaches the cap settles the answer: the work is bounded by
  // the nodes met before that, not by the size of the graph.
  absl::flat_hash_map<Key, std::size_t> count;
  struct Frame {
    AnyNode node;
    bool expanded;
  };
  absl::InlinedVector<Frame, 32> work;
  work.push_back({AnyNode{&g.root, true}, false});
  while (!work.empty()) {
    Frame& f = work.back();
    const AnyNode n = f.node;
    if (!f.expanded) {
      if (count.contains(key_of(n))) {
        work.pop_back();
        continue;
      }
      f.expanded = true;
      each_child(n, [&](const AnyNode& c) {
        if (!count.contains(key_of(c))) work.push_back({c, false});
      });
      continue;
    }
    work.pop_back();
    std::size_t total = 0;
    if (n.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(n.handle);
      if (const UpperBranch<A>* b = u.as_branch(); b != nullptr && b->bottom_acc) total = 1;
    } else if (const General* gen = static_cast<const Lower*>(n.handle)->as_general(); gen != nullptr && gen->bottom) {
      total = 1;
    }
    each_child(n, [&](const AnyNode& c) {
      if (total < cap) total = capped_add(total, count.at(key_of(c)), cap);
    });
    total = std::min(total, cap);
    if (total == cap) return cap;
    count[key_of(n)] = total;
  }
  return count.at(key_of(AnyNode{&g.root, true}));
}

template <class A>
std::size_t node_count_at_most(const Gss<A>& g, std::size_t limit) {
  // The empty GSS holds no stack: its root is not counted.
  if (limit == 0 || is_empty(g)) return 0;
  VisitedPtrs seen;
  std::size_t n = 0;
  absl::InlinedVector<gss_traverse_internal::AnyNode, 16> work;
  work.push_back({&g.root, true});
  while (!work.empty() && n < limit) {
    auto e = work.back();
    work.pop_back();
    if (e.upper) {
      const Upper<A>& u = *static_cast<const Upper<A>*>(e.handle);
      if (!seen.insert(u.id())) continue;
      ++n;
      if (const Interface<A>* i = u.as_interface()) {
        work.push_back({&i->lower, false});
      } else {
        for_each_child(u.as_branch()->children,
                       [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { work.push_back({&c, true}); });
      }
      continue;
    }
    const Lower& l = *static_cast<const Lower*>(e.handle);
    if (!seen.insert(l.id())) continue;
    ++n;
    if (const Segment* seg = l.as_segment()) {
      work.push_back({&seg->next, false});
    } else {
      for_each_child(l.as_general()->children,
                     [&](std::uint32_t, std::uint32_t, const Lower& c) { work.push_back({&c, false}); });
    }
  }
  return n;
}

}  // namespace kestrum::glr
