// GssSemanticKeyInterner: gives every graph-structured parse stack a u32
// *semantic key*, equal for two GSSs from one interner exactly when they hold
// the same set of state sequences, however their nodes are shared, levelled
// or cut into segments, and whatever accumulators they carry.
//
// A key is the id of a node of a hash-consed trie of stacks read from the top
// down, owned by the interner: a node is the set {empty stack if `ends`} plus,
// per edge (state, child), every stack of the child with that state on top.
// Edges are sorted by state and never lead to id 0, and each content is
// entered once, so each set has exactly one id. Id 0 is the empty set; it is
// also the answer when a limit is hit (then `exceeded()` is set).
//
// Keys let callers cache per-stack work by shape and compare stack sets as
// integers: the parser's exact admission and provider searches (unlimited
// interners), the commit buffers and template advance, the dynamic mask
// caches (bounded interners). Keys unite (`union_ids`) and turn back into
// GSSs (`gss_from_key`).
//
// Ownership and threading: one owner at a time, no locks. The memo maps hold
// references to every keyed node (so node addresses stay valid as identities)
// until `clear` or destruction. Keying never recurses more than 65 levels:
// GSSs deeper than 64 levels go through explicit work lists, and rebuilding
// walks the trie with a work list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "glr/gss_merge.h"
#include "glr/gss_node.h"
#include "glr/gss_single_path.h"
#include "glr/terminals_disallowed.h"

namespace kestrum::glr {

// (label = state on top, child id).
using SemanticEdge = std::pair<std::uint32_t, std::uint32_t>;
using SemanticEdges = absl::InlinedVector<SemanticEdge, 4>;

struct SemanticTrieNode {
  absl::InlinedVector<SemanticEdge, 2> edges;  // ascending labels, no child 0
  std::uint32_t depth = 0;  // 0 without edges, else 1 + deepest child (saturating)
  bool ends = false;        // the empty stack is a member
};

// The accumulator-independent part of the interner: the trie, unions, the
// keys of Lower nodes and rebuilding. Use it through GssSemanticKeyInterner.
class GssSemanticTrie {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  // Deepest level the recursive keying visits; deeper GSSs use work lists.
  static constexpr std::uint32_t kRecursionLevels = 64;

  // Id of the node (ends, edges), created when new. Edges with child 0 are
  // dropped; labels must be distinct (not checked). 0 when the node is new
  // and the node budget is spent (sets `exceeded`). Existing nodes are found
  // whatever the budget; an exceeded interner still adds nodes while the
  // budget allows. A child id not below the node count is an internal
  // invariant failure.
  std::uint32_t intern_node(bool ends, SemanticEdges edges);
  // Id of the union of the two sets; 0 when a limit is hit.
  std::uint32_t union_ids(std::uint32_t a, std::uint32_t b);

  // Set by the first limit that is hit; cleared only by `clear`. A 0 answer
  // while it is set means "no key", not the empty set.
  bool exceeded() const { return exceeded_; }

  const SemanticTrieNode& node(std::uint32_t id) const {
    return checked_at(nodes_, id, "semantic trie node");
  }
  // Counts for profile lines ("semantic_nodes", "semantic_lower_keys",
  // "semantic_upper_keys", "semantic_union_entries").
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t lower_key_count() const { return lower_keys_.size(); }
  std::size_t upper_key_count() const { return upper_entries_; }
  std::size_t union_entry_count() const { return union_entries_.size(); }

  std::size_t node_budget() const { return node_budget_; }
  std::size_t cache_limit() const { return cache_limit_; }
  std::size_t union_limit() const { return union_limit_; }

  // The id of a Lower node by recursion bounded to `kRecursionLevels`
  // levels; none when it would go deeper (nothing is lost: entries made on
  // the way stay). 0 when a limit was hit.
  std::optional<std::uint32_t> key_lower_recursive(const Lower& node, std::uint32_t level);

 protected:
  GssSemanticTrie(std::size_t node_budget, std::size_t cache_limit, std::size_t union_limit);
  void reserve(std::size_t n);
  void clear_trie();

  // Saturating sum of the lower and upper key entries (plus `extra`).
  std::size_t memo_entries(std::size_t extra = 0) const;
  // Records a Lower node's id under the cache limit; false (and `exceeded`)
  // when the caches are full.
  bool record_lower(const Lower& node, std::uint32_t id);
  std::optional<std::uint32_t> lower_key(const Lower& node) const;
  bool has_lower_key(const void* identity) const { return lower_keys_.contains(identity); }
  // A Lower node's id from the keys of its children, which must all be known
  // (iterative keying). 0 when a limit was hit on the way.
  std::uint32_t lower_id_from_children(const Lower& node);
  // The shared Lower node holding the set of `id`; each id is built once
  // until `clear`. Walks the trie with a work list.
  Lower build(std::uint32_t id);

  void set_exceeded() { exceeded_ = true; }

  std::size_t upper_entries_ = 0;  // maintained by the interner

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
      return static_cast<std::size_t>((std::uint64_t{p.first} << 32 | p.second) * 0x9e3779b97f4a7c15ULL >>
                                      7);
    }
  };
  static std::uint64_t content_hash(bool ends, const absl::InlinedVector<SemanticEdge, 2>& edges,
                                    std::uint32_t depth);
  std::uint32_t union_ids_uncached(std::uint32_t lo, std::uint32_t hi);

  std::vector<SemanticTrieNode> nodes_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 2>> node_index_;
  absl::flat_hash_map<const void*, std::pair<Lower, std::uint32_t>> lower_keys_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash> union_entries_;
  absl::flat_hash_map<std::uint32_t, Lower> rebuilt_lowers_;
  // Scratch of union_ids, kept for its storage.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> union_stack_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> union_order_;
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>, PairHash> union_visited_;

  std::size_t node_budget_;
  std::size_t cache_limit_;
  std::size_t union_limit_;
  bool exceeded_ = false;
};

// A work item of the iterative keying: a Lower or an Upper node of the GSS.
template <class A>
struct SemanticPendingNode {
  std::variant<Lower, Upper<A>> node;

  bool is_lower() const { return node.index() == 0; }
  const Lower& lower() const { return std::get<0>(node); }
  const Upper<A>& upper() const { return std::get<1>(node); }
  const void* identity() const { return is_lower() ? lower().id() : upper().id(); }
  // (depth, kind): kind 0 for Lower, 1 for Upper. Every child sorts before
  // its parent: children are shallower, and an Interface, which has its
  // lower node's depth, sorts after it.
  std::pair<std::uint32_t, std::uint8_t> sort_key() const {
    return is_lower() ? std::pair<std::uint32_t, std::uint8_t>(lower().depth(), 0)
                      : std::pair<std::uint32_t, std::uint8_t>(upper().depth(), 1);
  }
};

// The interner for GSSs with accumulator type A (`TerminalsDisallowed` or
// `EmptyAcc`; accumulators take no part in keys).
template <class A = TerminalsDisallowed>
class GssSemanticKeyInterner : public GssSemanticTrie {
 public:
  using Graph = LeveledGSS<std::uint32_t, A>;

  // Unlimited.
  GssSemanticKeyInterner() : GssSemanticKeyInterner(kUnlimited, kUnlimited, kUnlimited) {}
  // Most nodes (0 counts as 1), most Lower and Upper key entries together,
  // most union entries and most pairs one `union_ids` call may visit.
  static GssSemanticKeyInterner with_budget(std::size_t node_budget, std::size_t cache_limit,
                                            std::size_t union_limit) {
    return GssSemanticKeyInterner(node_budget, cache_limit, union_limit);
  }
  // Unlimited, with room for `capacity` entries in the trie and the maps.
  static GssSemanticKeyInterner with_capacity(std::size_t capacity) {
    GssSemanticKeyInterner out;
    out.reserve(capacity);
    out.upper_keys_.reserve(capacity);
    return out;
  }

  // Back to the fresh state (node 0 only, no keys, not exceeded); the limits
  // and allocated storage stay.
  void clear() {
    clear_trie();
    upper_keys_.clear();
    upper_entries_ = 0;
  }

  // The semantic key of `g`; 0 for a GSS without stacks, and 0 with
  // `exceeded()` set when a limit is hit.
  std::uint32_t key(const Graph& g);
  // The key, or none when a limit was hit.
  std::optional<std::uint32_t> try_key(const Graph& g) {
    std::uint32_t k = key(g);
    if (exceeded()) return std::nullopt;
    return k;
  }

  std::optional<std::uint32_t> key_upper_recursive(const Upper<A>& node, std::uint32_t level);

  // A GSS holding the set of `key`, every stack with accumulator `acc`.
  // Key 0 gives the empty GSS. The result's root is recorded, so keying it
  // again is one lookup (recorded even past the cache limit).
  Graph gss_from_key(std::uint32_t key, A acc);

 private:
  GssSemanticKeyInterner(std::size_t node_budget, std::size_t cache_limit, std::size_t union_limit)
      : GssSemanticTrie(node_budget, cache_limit, union_limit) {}

  std::optional<std::uint32_t> upper_key(const Upper<A>& n) const {
    auto it = upper_keys_.find(n.id());
    if (it == upper_keys_.end()) return std::nullopt;
    return it->second.second;
  }
  bool record_upper(const Upper<A>& n, std::uint32_t id) {
    if (memo_entries() >= cache_limit()) {
      set_exceeded();
      return false;
    }
    upper_keys_.try_emplace(n.id(), n, id);
    upper_entries_ = upper_keys_.size();
    return true;
  }
  // The id of an Upper node from the keys of its children (all known).
  std::uint32_t upper_id_from_children(const Upper<A>& n);
  std::uint32_t key_iterative(const Upper<A>& top);

  absl::flat_hash_map<const void*, std::pair<Upper<A>, std::uint32_t>> upper_keys_;
};

// --- Template definitions ---------------------------------------------------------

template <class A>
std::uint32_t GssSemanticKeyInterner<A>::key(const Graph& g) {
  if (exceeded()) return 0;
  const Upper<A>& top = g.root;
  if (auto k = upper_key(top)) return *k;
  if (top.depth() <= kRecursionLevels) {
    // One short stack: a chain of single-edge nodes over {empty stack}.
    if (auto single = try_single_stack_bounded(g, kRecursionLevels)) {
      std::uint32_t id = intern_node(true, {});
      for (std::uint32_t s : single->first) id = intern_node(false, {{s, id}});
      if (exceeded()) return 0;
      if (!record_upper(top, id)) return 0;
      return id;
    }
    if (auto k = key_upper_recursive(top, 0)) return *k;
  }
  return key_iterative(top);
}

template <class A>
std::optional<std::uint32_t> GssSemanticKeyInterner<A>::key_upper_recursive(const Upper<A>& node,
                                                                             std::uint32_t level) {
  if (auto k = upper_key(node)) return *k;
  if (level > kRecursionLevels) return std::nullopt;
  std::uint32_t id = 0;
  if (const Interface<A>* i = node.as_interface()) {
    std::optional<std::uint32_t> k = key_lower_recursive(i->lower, level + 1);
    if (!k) return std::nullopt;
    id = *k;
  } else {
    const UpperBranch<A>& b = *node.as_branch();
    SemanticEdges edges;
    bool gave_up = false;
    b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
      if (gave_up || exceeded()) return;
      std::uint32_t u = 0;
      inner.for_each([&](std::uint32_t, const Upper<A>& c) {
        if (gave_up || exceeded()) return;
        std::optional<std::uint32_t> k = key_upper_recursive(c, level + 1);
        if (!k) {
          gave_up = true;
          return;
        }
        u = union_ids(u, *k);
      });
      edges.emplace_back(s, u);
    });
    if (gave_up) return std::nullopt;
    if (exceeded()) return 0;
    id = intern_node(b.bottom_acc.has_value(), std::move(edges));
  }
  if (exceeded()) return 0;
  if (!record_upper(node, id)) return 0;
  return id;
}

template <class A>
std::uint32_t GssSemanticKeyInterner<A>::upper_id_from_children(const Upper<A>& n) {
  if (const Interface<A>* i = n.as_interface()) {
    std::optional<std::uint32_t> k = lower_key(i->lower);
    if (!k) fail_internal_invariant("semantic trie Interface lower node must precede parent");
    return *k;
  }
  const UpperBranch<A>& b = *n.as_branch();
  SemanticEdges edges;
  b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
    std::uint32_t u = 0;
    inner.for_each([&](std::uint32_t, const Upper<A>& c) {
      std::optional<std::uint32_t> k = upper_key(c);
      if (!k) fail_internal_invariant("semantic trie Branch child must precede parent");
      u = union_ids(u, *k);
    });
    edges.emplace_back(s, u);
  });
  if (exceeded()) return 0;
  return intern_node(b.bottom_acc.has_value(), std::move(edges));
}

template <class A>
std::uint32_t GssSemanticKeyInterner<A>::key_iterative(const Upper<A>& top) {
  using Pending = SemanticPendingNode<A>;
  // Discovery: every node not keyed yet, once.
  std::vector<Pending> work;
  std::vector<Pending> pending;
  absl::flat_hash_set<const void*> seen_upper, seen_lower;
  work.push_back(Pending{top});
  while (!work.empty()) {
    Pending item = std::move(work.back());
    work.pop_back();
    const void* id = item.identity();
    if (item.is_lower()) {
      if (has_lower_key(id) || !seen_lower.insert(id).second) continue;
    } else {
      if (upper_keys_.contains(id) || !seen_upper.insert(id).second) continue;
    }
    if (memo_entries(seen_upper.size() + seen_lower.size()) > cache_limit()) {
      set_exceeded();
      return 0;
    }
    if (item.is_lower()) {
      const Lower& n = item.lower();
      if (const Segment* seg = n.as_segment()) {
        work.push_back(Pending{seg->next});
      } else {
        for_each_child(n.as_general()->children,
                       [&](std::uint32_t, std::uint32_t, const Lower& c) { work.push_back(Pending{c}); });
      }
    } else {
      const Upper<A>& n = item.upper();
      if (const Interface<A>* i = n.as_interface()) {
        work.push_back(Pending{i->lower});
      } else {
        for_each_child(n.as_branch()->children,
                       [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { work.push_back(Pending{c}); });
      }
    }
    pending.push_back(std::move(item));
  }

  std::sort(pending.begin(), pending.end(),
            [](const Pending& x, const Pending& y) { return x.sort_key() < y.sort_key(); });

  for (const Pending& item : pending) {
    if (exceeded()) return 0;
    if (item.is_lower()) {
      const Lower& n = item.lower();
      if (has_lower_key(n.id())) continue;
      std::uint32_t id = lower_id_from_children(n);
      if (exceeded()) return 0;
      if (!record_lower(n, id)) return 0;
    } else {
      const Upper<A>& n = item.upper();
      if (upper_keys_.contains(n.id())) continue;
      std::uint32_t id = upper_id_from_children(n);
      if (exceeded()) return 0;
      if (!record_upper(n, id)) return 0;
    }
  }
  return upper_key(top).value_or(0);
}

template <class A>
typename GssSemanticKeyInterner<A>::Graph GssSemanticKeyInterner<A>::gss_from_key(std::uint32_t key,
                                                                                  A acc) {
  if (key == 0) return Graph();
  Lower lower = build(key);
  Graph g(new_interface<A>(std::move(lower), std::move(acc)));
  upper_keys_.try_emplace(g.root.id(), g.root, key);
  upper_entries_ = upper_keys_.size();
  return g;
}

}  // namespace kestrum::glr
