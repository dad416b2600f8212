// Sharing of equal subgraphs across a whole GSS (hash consing).
//
// Pops rebuild nodes (the rest of a Segment run, the merge of two children),
// so after a few parser steps on an ambiguous input one stack set is often
// spelled by several distinct but equal nodes in different places of the
// graph, and the copies multiply from step to step. The merges only ever
// recognise nodes by identity or within one children map; this pass finds
// equal nodes anywhere in the graph and keeps one of each.
//
// Two Lower nodes are taken as one when, once their children are shared:
//   Segments: equal runs over the same node below;
//   Generals: equal bottom and depth and the same (state, depth, child)
//             triples, in any map order and map form.
// Replacing a node by an equal one keeps every stack and accumulator; only
// the map order of a rebuilt General may change. The Upper layer is rebuilt
// where a Lower node below it was replaced; its own nodes are not merged.
//
// Cost: one visit per distinct node and child link (per new node and its
// links with a birth mark), hashing a Segment by its length, next node and
// top states only (equal hashes are then compared in full). Work lists are
// explicit, so graphs of any depth are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "glr/gss_node.h"

namespace kestrum::glr {

// The canonical nodes met so far in one sharing pass; one per pass (or per
// several GSSs that should share their nodes with each other).
class LowerShareMemo {
 public:
  // Visits every node below the roots it is given.
  LowerShareMemo() = default;
  // For graphs whose nodes older than `mark` (`lower_birth_mark`) are
  // already shared among themselves: only nodes that could equal a newer
  // node are visited. Equal nodes have equal depth and every ancestor of a
  // node is deeper, so the pass descends through old nodes only down to the
  // smallest depth of a new node; a pass after one parser step then costs
  // about what the step built, not the whole graph. Give every root to
  // `add_root` before the first `share`.
  explicit LowerShareMemo(std::uint64_t mark) : mark_(mark) {}
  // Lowers the depth floor to the shallowest new node under `root` (new
  // nodes are only ever reached through new nodes).
  void add_root(const Lower& root);
  bool has_mark() const { return mark_.has_value(); }

  // The representative of `node` (itself when it was the first of its kind).
  Lower share(const Lower& node);
  // Distinct nodes visited and nodes replaced by an equal one so far.
  std::size_t visited() const { return done_.size(); }
  std::size_t replaced() const { return replaced_; }

 private:
  Lower canonical(const Lower& rebuilt);
  Lower rebuild(const Lower& node);

  // Old node -> its representative. Holding `keep_` keeps the old addresses
  // valid as keys for the whole pass.
  absl::flat_hash_map<const void*, Lower> done_;
  std::vector<Lower> keep_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<Lower, 1>> table_;
  std::size_t replaced_ = 0;
  std::optional<std::uint64_t> mark_;
  std::uint32_t floor_ = UINT32_MAX;  // smallest depth of a new node
};

// `g` with equal Lower subgraphs shared (see above). Returns `g` itself when
// nothing was replaced.
template <class A>
LeveledGSS<std::uint32_t, A> share_equal_nodes(const LeveledGSS<std::uint32_t, A>& g);
template <class A>
LeveledGSS<std::uint32_t, A> share_equal_nodes(const LeveledGSS<std::uint32_t, A>& g,
                                               LowerShareMemo& memo);

// --- Template definitions ----------------------------------------------------

template <class A>
LeveledGSS<std::uint32_t, A> share_equal_nodes(const LeveledGSS<std::uint32_t, A>& g) {
  LowerShareMemo memo;
  return share_equal_nodes(g, memo);
}

template <class A>
LeveledGSS<std::uint32_t, A> share_equal_nodes(const LeveledGSS<std::uint32_t, A>& g,
                                               LowerShareMemo& memo) {
  // Post-order over the Upper layer; every Upper node is rebuilt once when
  // something below it changed.
  struct Frame {
    Upper<A> node;
    bool expanded = false;
  };
  if (memo.has_mark()) {
    absl::flat_hash_set<const void*> seen;
    std::vector<const Upper<A>*> roots{&g.root};
    while (!roots.empty()) {
      const Upper<A>* u = roots.back();
      roots.pop_back();
      if (!seen.insert(u->id()).second) continue;
      if (const auto* i = u->as_interface()) {
        memo.add_root(i->lower);
      } else {
        for_each_child(u->as_branch()->children,
                       [&](std::uint32_t, std::uint32_t, const Upper<A>& c) { roots.push_back(&c); });
      }
    }
  }
  absl::flat_hash_map<const void*, Upper<A>> done;
  std::vector<Frame> work;
  work.push_back(Frame{g.root});
  while (!work.empty()) {
    Frame& f = work.back();
    if (done.contains(f.node.id())) {
      work.pop_back();
      continue;
    }
    if (const auto* b = f.node.as_branch(); b != nullptr && !f.expanded) {
      f.expanded = true;
      std::vector<Upper<A>> pending;
      for_each_child(b->children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
        if (!done.contains(c.id())) pending.push_back(c);
      });
      for (Upper<A>& c : pending) work.push_back(Frame{std::move(c)});
      continue;
    }
    Upper<A> node = std::move(f.node);
    work.pop_back();
    Upper<A> out = node;
    if (const auto* i = node.as_interface()) {
      Lower lower = memo.share(i->lower);
      if (!lower.same_node(i->lower)) out = new_interface<A>(std::move(lower), i->acc);
    } else {
      const auto& b = *node.as_branch();
      bool changed = false;
      UpperChildren<A> children;
      b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& inner) {
        UpperDepthMap<A> m;
        inner.for_each([&](std::uint32_t d, const Upper<A>& c) {
          const Upper<A>& r = done.find(c.id())->second;
          changed = changed || !r.same_node(c);
          m.insert(d, r);
        });
        children.insert(s, std::move(m));
      });
      if (changed) out = Upper<A>::make(UpperBranch<A>{std::move(children), b.bottom_acc, b.depth});
    }
    done.emplace(node.id(), std::move(out));
  }
  const Upper<A>& root = done.find(g.root.id())->second;
  if (root.same_node(g.root)) return g;
  return LeveledGSS<std::uint32_t, A>(root);
}

}  // namespace kestrum::glr
