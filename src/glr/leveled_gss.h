// Whole-GSS construction, conversion and queries of `LeveledGSS`.
//
// Builds a leveled graph-structured stack from explicit stacks
// (`from_stacks`, `from_single_stack`, `from_sorted_unique_single_value_stacks`,
// `from_small_stack_slices_shared_prefix`), lists it back (`to_stacks`) and
// answers questions about a GSS as a whole: union (`merge`), equality of
// content (`semantically_eq`), the one accumulator of all stacks
// (`uniform_accumulator`, `with_uniform_accumulator`) and the split by
// accumulator (`partition_by_accumulator_at_most`).
//
// Explicit stacks are vectors written bottom first (index 0 is the deepest
// state, the last element the top). Inside the graph stacks are read from the
// top: the keys of the root are the top states.
//
// Users: the GLR parser (reference checks, small builds), the commit engine,
// the constraint start-up, mask filling and the dynamic mask engine.
// Every operation leaves its inputs unchanged and returns new or shared
// nodes; all may run on any thread at once on shared graphs. Builds and walks
// keep explicit work stacks, so stacks of any length (100,000 states and
// more) are safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "glr/gss_acc_rewrite.h"
#include "glr/gss_merge.h"
#include "glr/gss_node.h"
#include "glr/terminals_disallowed.h"

namespace kestrum::glr {

// The GSS type of the parser and its neighbours: u32 states, accumulator A.
template <class A>
using Gss = LeveledGSS<std::uint32_t, A>;

// One explicit stack (bottom first) with its accumulator.
template <class A>
using StackWithAcc = std::pair<std::vector<std::uint32_t>, A>;

// True when the GSS holds no stack at all (root: UpperBranch without
// children and without bottom_acc). A GSS holding only the empty stack is not
// empty.
template <class A>
bool is_empty(const Gss<A>& g);

// The length of the longest stack (the root's depth).
template <class A>
std::uint32_t height(const Gss<A>& g);

// The GSS holding exactly the given stacks; equal stacks are held once with
// the merge of their accumulators (in input order). Input is not consumed.
template <class A>
Gss<A> from_stacks(std::span<const StackWithAcc<A>> stacks);

// The GSS holding one stack: an Interface over one Segment (the vector is
// moved in, not copied) or, for the empty stack, over the bottom node.
template <class A>
Gss<A> from_single_stack(std::vector<std::uint32_t> stack, A acc);

// One one-state stack per state, all with `acc`. `states` must be strictly
// ascending (used as the child order unchecked). No state: the empty GSS.
template <class A>
Gss<A> from_sorted_unique_single_value_stacks(std::span<const std::uint32_t> states, A acc);

// 1 to 16 bottom-first slices that share `acc`, built without hashing over
// shared bottom prefixes; none for 0 or more than 16 slices or when more than
// 96 distinct nodes would be needed (the caller then uses `from_stacks`).
template <class A>
std::optional<Gss<A>> from_small_stack_slices_shared_prefix(
    std::span<const std::span<const std::uint32_t>> slices, A acc);

// Every stack (bottom first) with a copy of its accumulator, in the visiting
// order of `for_each_stack_top_first_bounded`; none when the GSS holds more
// than `limit` stacks.
template <class A>
std::optional<std::vector<StackWithAcc<A>>> to_stacks(const Gss<A>& g, std::size_t limit);

// The union of both GSSs; an empty operand gives the other's very root.
template <class A>
Gss<A> merge(const Gss<A>& a, const Gss<A>& b);

// True when both hold the same (stack, accumulator) pairs; none when that
// needs listing a side with more than `max_stacks` stacks. Roots that are the
// same node or structurally equal answer true without listing.
template <class A>
std::optional<bool> semantically_eq(const Gss<A>& a, const Gss<A>& b, std::size_t max_stacks);

// The accumulator of every stack when all are equal; none when they differ or
// the GSS holds no accumulator (the empty GSS).
template <class A>
std::optional<A> uniform_accumulator(const Gss<A>& g);

// The same stacks, all with `acc`; none unless the root is an Interface.
template <class A>
std::optional<Gss<A>> with_uniform_accumulator(const Gss<A>& g, A acc);


// The stacks grouped by equal accumulator: one (GSS with the empty
// accumulator, accumulator) pair per distinct accumulator, in the order the
// accumulators are first met. None when more than `max_accumulators`
// distinct accumulators or more than `max_upper_nodes` Upper nodes would be
// needed; the empty GSS gives an empty list.
template <class A>
std::optional<std::vector<std::pair<Gss<EmptyAcc>, A>>> partition_by_accumulator_at_most(
    const Gss<A>& g, std::size_t max_accumulators, std::size_t max_upper_nodes);

}  // namespace kestrum::glr

// The traversals (to_stacks, uniform_accumulator) live there; it includes
// this header first.
#include "glr/gss_traverse.h"

namespace kestrum::glr {

// --- Template definitions ----------------------------------------------------

namespace leveled_gss_internal {

// The bottom node: holds exactly the empty stack.
inline Lower bottom_node() { return new_lower(LowerChildren(), true); }

// Pool of built Lower nodes within one Interface: a new node structurally
// equal to a pooled one is replaced by it. Buckets by a cheap shape hash so
// the scan stays short on long or wide builds.
class InternPool {
 public:
  Lower intern(Lower node) {
    auto& bucket = buckets_[shape_hash(node)];
    for (const Lower& m : bucket) {
      if (m.same_node(node) || m == node) return m;
    }
    bucket.push_back(node);
    return node;
  }

 private:
  static std::uint64_t shape_hash(const Lower& n) {
    if (const Segment* seg = n.as_segment()) {
      return absl::HashOf(true, n.depth(), seg->states.len(), seg->states.last().value_or(0));
    }
    const General& g = *n.as_general();
    std::uint32_t first = g.children.empty() ? 0 : g.children.begin()->first;
    return absl::HashOf(false, n.depth(), g.bottom, g.children.size(), first);
  }
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<Lower, 1>> buckets_;
};

// The trie of `from_stacks`, keyed top first, in one flat arena (entry 0 is
// the root table; its `acc` is the empty stack's accumulator). Children are
// created after their parent, so a reverse index scan sees children first.
template <class A>
struct StackTrie {
  struct Entry {
    std::uint32_t state = 0;
    std::optional<A> acc;                      // a stack ends at this entry
    absl::InlinedVector<std::uint32_t, 2> kids;  // child entries, insertion order
  };
  std::vector<Entry> entries;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> edge;  // (parent, state)

  StackTrie() { entries.emplace_back(); }

  std::uint32_t child(std::uint32_t parent, std::uint32_t s) {
    auto [it, fresh] = edge.try_emplace({parent, s}, static_cast<std::uint32_t>(entries.size()));
    if (fresh) {
      entries.emplace_back();
      entries.back().state = s;
      entries[parent].kids.push_back(it->second);
    }
    return it->second;
  }

  void add(std::span<const std::uint32_t> stack, const A& acc) {
    std::uint32_t e = 0;
    for (std::size_t i = stack.size(); i-- > 0;) e = child(e, stack[i]);
    std::optional<A>& slot = entries[e].acc;
    if (slot) {
      slot.emplace(gss_merge_internal::accumulator_merge(*slot, acc));
    } else {
      slot.emplace(acc);
    }
  }

  // The end of the unbranched chain starting at `e`'s only kid: follows
  // kids without accumulator that have exactly one kid.
  std::uint32_t chain_end(std::uint32_t e) const {
    std::uint32_t k = entries[e].kids[0];
    while (!entries[k].acc && entries[k].kids.size() == 1) k = entries[k].kids[0];
    return k;
  }

  // The Lower node holding, for every kid c of `e`, c's state over the
  // stacks below it, plus the empty stack when `bottom`. `sub` holds the
  // nodes of entries already built (node of c = its kids, bottom = c.acc).
  Lower make_lower(std::uint32_t e, bool bottom, std::vector<Lower>& sub, const Lower& base,
                   InternPool& pool) const {
    const Entry& en = entries[e];
    if (en.kids.empty()) return pool.intern(bottom ? base : new_lower(LowerChildren(), false));
    if (!bottom && en.kids.size() == 1) {
      std::uint32_t end = chain_end(e);
      std::vector<std::uint32_t> run;
      for (std::uint32_t k = en.kids[0];; k = entries[k].kids[0]) {
        run.push_back(entries[k].state);
        if (k == end) break;
      }
      std::reverse(run.begin(), run.end());
      return pool.intern(new_segment(DynStackVec::from_vec(std::move(run)), sub[end]));
    }
    LowerChildren children;
    for (std::uint32_t c : en.kids) {
      const Lower& n = sub[c];
      children.insert(entries[c].state, LowerDepthMap::single(n.depth(), n));
    }
    return pool.intern(new_lower(std::move(children), bottom));
  }

  // The Lower part of table `e` with `bottom` for its own empty remainder,
  // built bottom-up without recursion, nodes interned in one fresh pool.
  Lower build_lower(std::uint32_t e, bool bottom, const Lower& base) const {
    InternPool pool;
    std::vector<Lower> sub(entries.size());
    auto deps = [&](std::uint32_t x, bool flag, auto&& emit) {
      const Entry& en = entries[x];
      if (en.kids.empty()) return;
      if (!flag && en.kids.size() == 1) {
        emit(chain_end(x));
      } else {
        for (std::uint32_t c : en.kids) emit(c);
      }
    };
    std::vector<std::pair<std::uint32_t, bool>> work;
    deps(e, bottom, [&](std::uint32_t c) { work.emplace_back(c, false); });
    while (!work.empty()) {
      auto [x, expanded] = work.back();
      work.pop_back();
      bool flag = entries[x].acc.has_value();
      if (expanded) {
        sub[x] = make_lower(x, flag, sub, base, pool);
        continue;
      }
      work.emplace_back(x, true);
      deps(x, flag, [&](std::uint32_t c) { work.emplace_back(c, false); });
    }
    return make_lower(e, bottom, sub, base, pool);
  }

  Gss<A> build() const {
    const std::size_t n = entries.size();
    // Per table: the one accumulator of all its stacks (index of an entry
    // holding it, or kNone / kMixed). The root table also counts the empty
    // stack's accumulator.
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    constexpr std::uint32_t kMixed = 0xFFFFFFFEu;
    std::vector<std::uint32_t> uni(n, kNone);
    auto acc_of = [&](std::uint32_t holder) -> const A& { return *entries[holder].acc; };
    // uni[x] names an entry whose `acc` is the table's accumulator.
    for (std::size_t i = n; i-- > 0;) {
      const Entry& en = entries[i];
      std::uint32_t u = (i == 0 && en.acc) ? 0u : kNone;
      auto meet = [&](std::uint32_t holder) {
        if (u == kMixed) return;
        if (holder == kMixed) {
          u = kMixed;
        } else if (u == kNone) {
          u = holder;
        } else if (!(acc_of(u) == acc_of(holder))) {
          u = kMixed;
        }
      };
      for (std::uint32_t c : en.kids) {
        if (entries[c].acc) meet(c);
        if (!entries[c].kids.empty()) meet(uni[c]);
      }
      uni[i] = u;
    }
    const Lower base = bottom_node();
    if (uni[0] == kNone) return Gss<A>();
    if (uni[0] != kMixed) return Gss<A>(new_interface<A>(build_lower(0, entries[0].acc.has_value(), base), acc_of(uni[0])));
    // Mixed tables become UpperBranches; their kids' tables are built first
    // (higher indices), a uniform kid table as an Interface of its own.
    std::vector<Upper<A>> upper(n);
    for (std::size_t i = n; i-- > 0;) {
      if (uni[i] != kMixed) continue;
      UpperChildren<A> children;
      for (std::uint32_t c : entries[i].kids) {
        UpperDepthMap<A> inner;
        if (entries[c].acc) inner.insert(0, new_interface<A>(base, *entries[c].acc));
        if (!entries[c].kids.empty()) {
          Upper<A> u = uni[c] == kMixed ? upper[c]
                                         : new_interface<A>(build_lower(c, false, base), acc_of(uni[c]));
          std::uint32_t d = u.depth();
          inner.insert(d, std::move(u));
        }
        children.insert(entries[c].state, std::move(inner));
      }
      std::optional<A> own;
      if (i == 0 && entries[0].acc) own = entries[0].acc;
      upper[i] = new_branch<A>(std::move(children), std::move(own));
      // Free the kids' nodes held here; the branch holds them now.
      for (std::uint32_t c : entries[i].kids) upper[c] = Upper<A>();
    }
    return Gss<A>(std::move(upper[0]));
  }
};

// Bounded interning of the small shared-prefix build: at most `kMaxNodes`
// distinct nodes, the bottom node included.
struct SmallInternTable {
  static constexpr std::size_t kMaxNodes = 96;
  absl::InlinedVector<Lower, kMaxNodes> nodes;
  std::optional<Lower> intern(Lower node) {
    for (const Lower& m : nodes) {
      if (m.same_node(node) || m == node) return m;
    }
    if (nodes.size() >= kMaxNodes) return std::nullopt;
    nodes.push_back(node);
    return node;
  }
};

using SliceList = absl::InlinedVector<std::span<const std::uint32_t>, 16>;

// The node of every slice laid on every stack of `base`; none on a decline.
// Each level removes at least one state, so the depth is bounded by the
// longest slice; deeper builds than `kMaxBuildDepth` decline as well.
inline constexpr std::size_t kMaxBuildDepth = 192;

inline std::optional<Lower> build_small(const SliceList& slices, const Lower& base, SmallInternTable& table,
                                        std::size_t level) {
  if (level > kMaxBuildDepth) return std::nullopt;
  std::size_t m = slices[0].size();
  for (const auto& sl : slices) m = std::min(m, sl.size());
  std::size_t j = 0;
  while (j < m) {
    bool all = true;
    for (const auto& sl : slices) all = all && sl[j] == slices[0][j];
    if (!all) break;
    ++j;
  }
  if (j > 0) {
    std::vector<std::uint32_t> run(slices[0].begin(), slices[0].begin() + static_cast<std::ptrdiff_t>(j));
    std::optional<Lower> seg = table.intern(new_segment(DynStackVec::from_vec(std::move(run)), base));
    if (!seg) return std::nullopt;
    SliceList rest;
    for (const auto& sl : slices) rest.push_back(sl.subspan(j));
    return build_small(rest, *seg, table, level + 1);
  }
  bool any_empty = false;
  absl::InlinedVector<std::uint32_t, 16> tops;
  absl::InlinedVector<SliceList, 16> groups;
  for (const auto& sl : slices) {
    if (sl.empty()) {
      any_empty = true;
      continue;
    }
    std::uint32_t t = sl.back();
    std::size_t gi = 0;
    while (gi < tops.size() && tops[gi] != t) ++gi;
    if (gi == tops.size()) {
      tops.push_back(t);
      groups.emplace_back();
    }
    groups[gi].push_back(sl.first(sl.size() - 1));
  }
  if (tops.empty()) return base;
  LowerChildren children;
  for (std::size_t gi = 0; gi < tops.size(); ++gi) {
    std::optional<Lower> r = build_small(groups[gi], base, table, level + 1);
    if (!r) return std::nullopt;
    std::uint32_t d = r->depth();
    insert_lower_child_shared(children, tops[gi], d, std::move(*r));
  }
  std::optional<Lower> node = table.intern(new_lower_precanonicalized(std::move(children), false));
  if (!node) return std::nullopt;
  if (any_empty) node = table.intern(merge_lower(base, *node));
  return node;
}

}  // namespace leveled_gss_internal

template <class A>
bool is_empty(const Gss<A>& g) {
  const UpperBranch<A>* b = g.root.as_branch();
  return b != nullptr && b->children.empty() && !b->bottom_acc;
}

template <class A>
std::uint32_t height(const Gss<A>& g) {
  return g.root.depth();
}

template <class A>
Gss<A> from_stacks(std::span<const StackWithAcc<A>> stacks) {
  leveled_gss_internal::StackTrie<A> trie;
  for (const auto& [stack, acc] : stacks) trie.add(stack, acc);
  return trie.build();
}

template <class A>
Gss<A> from_single_stack(std::vector<std::uint32_t> stack, A acc) {
  Lower bottom = leveled_gss_internal::bottom_node();
  if (stack.empty()) return Gss<A>(new_interface<A>(std::move(bottom), std::move(acc)));
  return Gss<A>(new_interface<A>(new_segment(DynStackVec::from_vec(std::move(stack)), std::move(bottom)),
                                 std::move(acc)));
}

template <class A>
Gss<A> from_sorted_unique_single_value_stacks(std::span<const std::uint32_t> states, A acc) {
  if (states.empty()) return Gss<A>();
  if (states.size() == 1) return from_single_stack<A>({states[0]}, std::move(acc));
  Lower bottom = leveled_gss_internal::bottom_node();
  std::vector<typename LowerChildren::Entry> pairs;
  pairs.reserve(states.size());
  for (std::uint32_t s : states) pairs.emplace_back(s, LowerDepthMap::single(0, bottom));
  return Gss<A>(new_interface<A>(new_lower_precanonicalized(LowerChildren::from_pairs(std::move(pairs)), false),
                                 std::move(acc)));
}

template <class A>
std::optional<Gss<A>> from_small_stack_slices_shared_prefix(std::span<const std::span<const std::uint32_t>> slices,
                                                            A acc) {
  using namespace leveled_gss_internal;
  if (slices.empty() || slices.size() > 16) return std::nullopt;
  SmallInternTable table;
  Lower bottom = new_lower_precanonicalized(LowerChildren(), true);
  table.nodes.push_back(bottom);
  SliceList list(slices.begin(), slices.end());
  std::optional<Lower> node = build_small(list, bottom, table, 0);
  if (!node) return std::nullopt;
  return Gss<A>(new_interface<A>(std::move(*node), std::move(acc)));
}

template <class A>
std::optional<std::vector<StackWithAcc<A>>> to_stacks(const Gss<A>& g, std::size_t limit) {
  std::vector<StackWithAcc<A>> out;
  bool all = for_each_stack_top_first_bounded(g, limit, [&](std::span<const std::uint32_t> path, const A& acc) {
    out.emplace_back(std::vector<std::uint32_t>(path.rbegin(), path.rend()), acc);
  });
  if (!all) return std::nullopt;
  return out;
}

template <class A>
Gss<A> merge(const Gss<A>& a, const Gss<A>& b) {
  if (is_empty(a)) return b;
  if (is_empty(b)) return a;
  return Gss<A>(merge_upper(a.root, b.root));
}

template <class A>
std::optional<bool> semantically_eq(const Gss<A>& a, const Gss<A>& b, std::size_t max_stacks) {
  if (a.root.same_node(b.root) || a.root == b.root) return true;
  auto la = to_stacks(a, max_stacks);
  if (!la) return std::nullopt;
  auto lb = to_stacks(b, max_stacks);
  if (!lb) return std::nullopt;
  auto covered = [](const std::vector<StackWithAcc<A>>& x, const std::vector<StackWithAcc<A>>& y) {
    for (const auto& p : x) {
      bool found = false;
      for (const auto& q : y) {
        if (p.first == q.first && p.second == q.second) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  return covered(*la, *lb) && covered(*lb, *la);
}

template <class A>
std::optional<A> uniform_accumulator(const Gss<A>& g) {
  std::optional<A> kept;
  bool mismatch = false;
  for_each_acc(g, [&](const A& acc) {
    if (!kept) {
      kept.emplace(acc);
    } else if (!mismatch && !(*kept == acc)) {
      mismatch = true;
    }
  });
  if (mismatch) return std::nullopt;
  return kept;
}

template <class A>
std::optional<Gss<A>> with_uniform_accumulator(const Gss<A>& g, A acc) {
  const Interface<A>* i = g.root.as_interface();
  if (i == nullptr) return std::nullopt;
  return Gss<A>(new_interface<A>(i->lower, std::move(acc)));
}


template <class A>
std::optional<std::vector<std::pair<Gss<EmptyAcc>, A>>> partition_by_accumulator_at_most(
    const Gss<A>& g, std::size_t max_accumulators, std::size_t max_upper_nodes) {
  std::vector<A> accs;
  absl::flat_hash_set<const void*> visited;
  std::size_t visited_count = 0;
  std::vector<const Upper<A>*> work{&g.root};
  auto record = [&](const A& a) {
    for (const A& b : accs) {
      if (b == a) return true;
    }
    if (accs.size() >= max_accumulators) return false;
    accs.push_back(a);
    return true;
  };
  while (!work.empty()) {
    const Upper<A>* u = work.back();
    work.pop_back();
    if (!visited.insert(u->id()).second) continue;
    if (++visited_count > max_upper_nodes) return std::nullopt;
    if (const Interface<A>* i = u->as_interface()) {
      if (!record(i->acc)) return std::nullopt;
      continue;
    }
    const UpperBranch<A>& b = *u->as_branch();
    if (b.bottom_acc && !record(*b.bottom_acc)) return std::nullopt;
    for_each_child(b.children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { work.push_back(&c); });
  }
  std::vector<std::pair<Gss<EmptyAcc>, A>> out;
  out.reserve(accs.size());
  for (A& a : accs) {
    Gss<EmptyAcc> part = apply_and_prune(g, [&](const A& x) -> std::optional<EmptyAcc> {
      if (x == a) return EmptyAcc{};
      return std::nullopt;
    });
    out.emplace_back(std::move(part), std::move(a));
  }
  return out;
}

}  // namespace kestrum::glr
