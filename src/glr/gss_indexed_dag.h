// The indexed DAG form of one or several `LeveledGSS`: every distinct node
// once, in one flat array of plain nodes whose children are u32 indices into
// the same array, children always before their parents.
//
// The shared-node form is cheap to build and share but slow to evaluate
// again and again (every step goes through reference-counted nodes and
// compact maps); evaluators that run over a GSS repeatedly (the top-prefix
// projection, glr/gss_prefix_projection.h, and the mask evaluator) index it
// once and then walk the array in order.
//
// Numbering: depth-first post-order from the roots in input order, children
// in map order (top states of the outer map, then depths), each node before
// its parents, a shared node at its first visit. The walk keeps an explicit
// work stack, so graphs of any depth are fine.
//
// An index is a snapshot: it copies states, accumulators and edges, and keeps
// only the source Lower nodes alive (through `IndexedLowerIdentity`), never
// Upper nodes; it stays valid when the source graphs are dropped. Building
// reads shared immutable nodes only; the scratch containers handed to
// `indexed_dag_many_reusing` belong to one caller and one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {

// Which source Lower node an index node stands for: `key` is its address
// (unique among the nodes of one index), `source` keeps the node alive so
// the key cannot be reused while the index (or a memo keyed by it) lives.
struct IndexedLowerIdentity {
  Lower source;
  std::uintptr_t key = 0;
};

// One indexed node; child references are indices into the node array.
template <class A>
struct IndexedLeveledGssNode {
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (state, child index)
  struct UpperBranch {
    std::optional<A> acc;
    Edges edges;
  };
  struct Interface {
    A acc;
    std::uint32_t lower = 0;
  };
  struct General {
    Edges edges;
    IndexedLowerIdentity identity;
    bool has_empty = false;
  };
  struct Segment {
    std::vector<std::uint32_t> states;  // bottom first
    IndexedLowerIdentity identity;
    std::uint32_t rest = 0;
  };
  std::variant<UpperBranch, Interface, General, Segment> kind;
};

template <class A>
struct IndexedLeveledGss {
  std::vector<IndexedLeveledGssNode<A>> nodes;
  std::uint32_t root = 0;            // the first graph's root (0 without graphs)
  std::vector<std::uint32_t> roots;  // each input graph's root, in input order
  // Identity -> index of the nodes indexed so far; carried only so that a
  // later build can reuse their storage.
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> lower_ids;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> upper_ids;
};

// The index of one GSS, built in fresh containers.
template <class A>
IndexedLeveledGss<A> indexed_dag(const Gss<A>& g);

// The joint index of `graphs` built in the containers of an earlier result
// (`scratch`, handed over and cleared first), so that a caller that indexes
// once per step stops allocating once the containers have grown. Shared
// nodes, also across graphs, occur once; the same graph twice gets one root
// index twice. No graph: empty arrays and `root` 0.
template <class A>
IndexedLeveledGss<A> indexed_dag_many_reusing(std::span<const Gss<A>* const> graphs,
                                              IndexedLeveledGss<A> scratch);

// --- Template definitions ----------------------------------------------------

namespace gss_indexed_dag_internal {

template <class A>
class Indexer {
 public:
  using Node = IndexedLeveledGssNode<A>;
  explicit Indexer(IndexedLeveledGss<A>& out) : out_(out) {}

  std::uint32_t index_root(const Upper<A>& root) {
    if (const std::uint32_t* hit = find(out_.upper_ids, root.id())) return *hit;
    work_.push_back({&root, nullptr, false});
    run();
    return *find(out_.upper_ids, root.id());
  }

 private:
  // One pending node: `upper` or `lower` is set; `expanded` once its children
  // are queued (the node is appended when it comes back to the top).
  struct Task {
    const Upper<A>* upper;
    const Lower* lower;
    bool expanded;
  };

  static const std::uint32_t* find(const absl::flat_hash_map<std::uintptr_t, std::uint32_t>& m, const void* id) {
    auto it = m.find(reinterpret_cast<std::uintptr_t>(id));
    return it == m.end() ? nullptr : &it->second;
  }

  std::uint32_t index_of(const Upper<A>& u) const { return *find(out_.upper_ids, u.id()); }
  std::uint32_t index_of(const Lower& l) const { return *find(out_.lower_ids, l.id()); }

  std::uint32_t append(Node node) {
    check_invariant(out_.nodes.size() < std::numeric_limits<std::uint32_t>::max(),
                    "indexed GSS exceeded u32 node IDs");
    out_.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(out_.nodes.size() - 1);
  }

  void run() {
    while (!work_.empty()) {
      Task t = work_.back();
      if (t.upper != nullptr) {
        const Upper<A>& u = *t.upper;
        if (find(out_.upper_ids, u.id()) != nullptr) {
          work_.pop_back();
          continue;
        }
        if (!t.expanded) {
          work_.back().expanded = true;
          // Children are queued in reverse so that they are numbered in map
          // order.
          const std::size_t mark = work_.size();
          if (const Interface<A>* i = u.as_interface()) {
            work_.push_back({nullptr, &i->lower, false});
          } else {
            for_each_child(u.as_branch()->children, [&](std::uint32_t, std::uint32_t, const Upper<A>& c) {
              work_.push_back({&c, nullptr, false});
            });
          }
          std::reverse(work_.begin() + static_cast<std::ptrdiff_t>(mark), work_.end());
          continue;
        }
        work_.pop_back();
        Node n;
        if (const Interface<A>* i = u.as_interface()) {
          n.kind = typename Node::Interface{i->acc, index_of(i->lower)};
        } else {
          const UpperBranch<A>& b = *u.as_branch();
          typename Node::UpperBranch nb{b.bottom_acc, {}};
          for_each_child(b.children, [&](std::uint32_t s, std::uint32_t, const Upper<A>& c) {
            nb.edges.emplace_back(s, index_of(c));
          });
          n.kind = std::move(nb);
        }
        out_.upper_ids.emplace(reinterpret_cast<std::uintptr_t>(u.id()), append(std::move(n)));
        continue;
      }
      const Lower& l = *t.lower;
      if (find(out_.lower_ids, l.id()) != nullptr) {
        work_.pop_back();
        continue;
      }
      if (!t.expanded) {
        work_.back().expanded = true;
        const std::size_t mark = work_.size();
        if (const Segment* seg = l.as_segment()) {
          work_.push_back({nullptr, &seg->next, false});
        } else {
          for_each_child(l.as_general()->children, [&](std::uint32_t, std::uint32_t, const Lower& c) {
            work_.push_back({nullptr, &c, false});
          });
        }
        std::reverse(work_.begin() + static_cast<std::ptrdiff_t>(mark), work_.end());
        continue;
      }
      work_.pop_back();
      Node n;
      IndexedLowerIdentity identity{l, reinterpret_cast<std::uintptr_t>(l.id())};
      if (const Segment* seg = l.as_segment()) {
        auto states = seg->states.iter();
        n.kind = typename Node::Segment{std::vector<std::uint32_t>(states.begin(), states.end()),
                                        std::move(identity), index_of(seg->next)};
      } else {
        const General& gen = *l.as_general();
        typename Node::General ng{{}, std::move(identity), gen.bottom};
        for_each_child(gen.children, [&](std::uint32_t s, std::uint32_t, const Lower& c) {
          ng.edges.emplace_back(s, index_of(c));
        });
        n.kind = std::move(ng);
      }
      out_.lower_ids.emplace(reinterpret_cast<std::uintptr_t>(l.id()), append(std::move(n)));
    }
  }

  IndexedLeveledGss<A>& out_;
  absl::InlinedVector<Task, 32> work_;
};

}  // namespace gss_indexed_dag_internal

template <class A>
IndexedLeveledGss<A> indexed_dag_many_reusing(std::span<const Gss<A>* const> graphs,
                                              IndexedLeveledGss<A> scratch) {
  // Clearing drops the old nodes (and with them their references to source
  // nodes) but keeps the arrays' capacity; the maps keep theirs while small.
  scratch.nodes.clear();
  scratch.roots.clear();
  scratch.lower_ids.clear();
  scratch.upper_ids.clear();
  scratch.roots.reserve(graphs.size());
  gss_indexed_dag_internal::Indexer<A> indexer(scratch);
  for (const Gss<A>* g : graphs) scratch.roots.push_back(indexer.index_root(g->root));
  scratch.root = scratch.roots.empty() ? 0 : scratch.roots.front();
  return scratch;
}

template <class A>
IndexedLeveledGss<A> indexed_dag(const Gss<A>& g) {
  const Gss<A>* one[] = {&g};
  return indexed_dag_many_reusing<A>(std::span<const Gss<A>* const>(one, 1), IndexedLeveledGss<A>());
}

}  // namespace kestrum::glr
