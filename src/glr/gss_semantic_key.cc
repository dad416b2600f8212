#include "glr/gss_semantic_key.h"

#include <algorithm>

namespace kestrum::glr {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > GssSemanticTrie::kUnlimited - b ? GssSemanticTrie::kUnlimited : a + b;
}

std::uint32_t saturating_inc(std::uint32_t d) {
  return d == std::numeric_limits<std::uint32_t>::max() ? d : d + 1;
}

// A small multiplicative mixer; hashes only live inside one interner.
struct Mix {
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  void add(std::uint64_t x) {
    h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
};

}  // namespace

GssSemanticTrie::GssSemanticTrie(std::size_t node_budget, std::size_t cache_limit,
                                 std::size_t union_limit)
    : node_budget_(std::max<std::size_t>(node_budget, 1)),
      cache_limit_(cache_limit),
      union_limit_(union_limit) {
  clear_trie();
}

void GssSemanticTrie::reserve(std::size_t n) {
  nodes_.reserve(saturating_add(n, 1));
  node_index_.reserve(n);
  lower_keys_.reserve(n);
  union_entries_.reserve(n);
  rebuilt_lowers_.reserve(n);
}

void GssSemanticTrie::clear_trie() {
  nodes_.clear();
  nodes_.emplace_back();
  node_index_.clear();
  node_index_[content_hash(false, {}, 0)].push_back(0);
  lower_keys_.clear();
  union_entries_.clear();
  rebuilt_lowers_.clear();
  union_stack_.clear();
  union_order_.clear();
  union_visited_.clear();
  exceeded_ = false;
}

std::uint64_t GssSemanticTrie::content_hash(bool ends,
                                            const absl::InlinedVector<SemanticEdge, 2>& edges,
                                            std::uint32_t depth) {
  Mix m;
  m.add(ends ? 1 : 0);
  m.add(edges.size());
  for (const auto& [label, child] : edges) m.add(std::uint64_t{label} << 32 | child);
  m.add(depth);
  return m.h;
}

std::uint32_t GssSemanticTrie::intern_node(bool ends, SemanticEdges edges) {
  SemanticTrieNode n;
  n.ends = ends;
  for (const SemanticEdge& e : edges) {
    if (e.second == 0) continue;
    if (e.second >= nodes_.size()) {
      fail_internal_invariant("semantic trie node: child id " + std::to_string(e.second) +
                              " out of range (size " + std::to_string(nodes_.size()) + ")");
    }
    n.edges.push_back(e);
  }
  std::sort(n.edges.begin(), n.edges.end(),
            [](const SemanticEdge& x, const SemanticEdge& y) { return x.first < y.first; });
  for (const auto& [label, child] : n.edges) {
    n.depth = std::max(n.depth, saturating_inc(nodes_[child].depth));
  }
  std::uint64_t h = content_hash(n.ends, n.edges, n.depth);
  auto it = node_index_.find(h);
  if (it != node_index_.end()) {
    for (std::uint32_t id : it->second) {
      const SemanticTrieNode& o = nodes_[id];
      if (o.ends == n.ends && o.depth == n.depth && o.edges == n.edges) return id;
    }
  }
  std::size_t g = nodes_.size();
  if (g >= node_budget_) {
    exceeded_ = true;
    return 0;
  }
  if (g > std::numeric_limits<std::uint32_t>::max()) {
    fail_internal_invariant("semantic GSS trie exceeded u32 node IDs");
  }
  nodes_.push_back(std::move(n));
  node_index_[h].push_back(static_cast<std::uint32_t>(g));
  return static_cast<std::uint32_t>(g);
}

std::uint32_t GssSemanticTrie::union_ids(std::uint32_t a, std::uint32_t b) {
  if (exceeded_) return 0;
  if (a == b || b == 0) return a;
  if (a == 0) return b;
  std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
  if (hi >= nodes_.size()) {
    fail_internal_invariant("semantic trie union: id " + std::to_string(hi) + " out of range (size " +
                            std::to_string(nodes_.size()) + ")");
  }
  auto it = union_entries_.find({lo, hi});
  if (it != union_entries_.end()) return it->second;
  std::uint32_t r = union_ids_uncached(lo, hi);
  union_stack_.clear();
  union_order_.clear();
  union_visited_.clear();
  return r;
}

std::uint32_t GssSemanticTrie::union_ids_uncached(std::uint32_t lo, std::uint32_t hi) {
  union_stack_.clear();
  union_order_.clear();
  union_visited_.clear();
  union_stack_.emplace_back(lo, hi);
  // Discovery: every pair of nodes whose union is needed, depth first.
  while (!union_stack_.empty()) {
    auto [x, y] = union_stack_.back();
    union_stack_.pop_back();
    if (x == 0 || y == 0 || x == y || union_entries_.contains({x, y})) continue;
    if (!union_visited_.insert({x, y}).second) continue;
    if (union_visited_.size() > union_limit_) {
      exceeded_ = true;
      return 0;
    }
    union_order_.emplace_back(x, y);
    const auto& ex = nodes_[x].edges;
    const auto& ey = nodes_[y].edges;
    std::size_t i = 0, j = 0;
    while (i < ex.size() && j < ey.size()) {
      if (ex[i].first < ey[j].first) {
        ++i;
      } else if (ey[j].first < ex[i].first) {
        ++j;
      } else {
        std::uint32_t cx = ex[i].second, cy = ey[j].second;
        if (cx != cy) {
          std::pair<std::uint32_t, std::uint32_t> p(std::min(cx, cy), std::max(cx, cy));
          if (!union_entries_.contains(p)) union_stack_.push_back(p);
        }
        ++i;
        ++j;
      }
    }
  }
  // A child pair's larger depth is below its parents', so this order builds
  // children first.
  std::sort(union_order_.begin(), union_order_.end(), [&](const auto& p, const auto& q) {
    return std::max(nodes_[p.first].depth, nodes_[p.second].depth) <
           std::max(nodes_[q.first].depth, nodes_[q.second].depth);
  });
  for (const auto& [x, y] : union_order_) {
    if (union_entries_.contains({x, y})) continue;
    // Copies: intern_node may grow nodes_ and move the edge lists.
    const auto ex = nodes_[x].edges;
    const auto ey = nodes_[y].edges;
    bool ends = nodes_[x].ends || nodes_[y].ends;
    SemanticEdges merged;
    merged.reserve(ex.size() + ey.size());
    std::size_t i = 0, j = 0;
    while (i < ex.size() || j < ey.size()) {
      if (j == ey.size() || (i < ex.size() && ex[i].first < ey[j].first)) {
        merged.push_back(ex[i++]);
      } else if (i == ex.size() || ey[j].first < ex[i].first) {
        merged.push_back(ey[j++]);
      } else {
        std::uint32_t cx = ex[i].second, cy = ey[j].second;
        std::uint32_t c = cx;
        if (cx != cy) {
          auto it = union_entries_.find({std::min(cx, cy), std::max(cx, cy)});
          if (it == union_entries_.end()) {
            fail_internal_invariant("semantic trie child union must be processed before its parent");
          }
          c = it->second;
        }
        merged.emplace_back(ex[i].first, c);
        ++i;
        ++j;
      }
    }
    std::uint32_t id = intern_node(ends, std::move(merged));
    if (exceeded_) return 0;
    if (union_entries_.size() >= union_limit_) {
      exceeded_ = true;
      return 0;
    }
    union_entries_.emplace(std::make_pair(x, y), id);
  }
  auto it = union_entries_.find({lo, hi});
  return it == union_entries_.end() ? 0 : it->second;
}

std::size_t GssSemanticTrie::memo_entries(std::size_t extra) const {
  return saturating_add(saturating_add(lower_keys_.size(), upper_entries_), extra);
}

bool GssSemanticTrie::record_lower(const Lower& node, std::uint32_t id) {
  if (memo_entries() >= cache_limit_) {
    exceeded_ = true;
    return false;
  }
  lower_keys_.try_emplace(node.id(), node, id);
  return true;
}

std::optional<std::uint32_t> GssSemanticTrie::lower_key(const Lower& node) const {
  auto it = lower_keys_.find(node.id());
  if (it == lower_keys_.end()) return std::nullopt;
  return it->second.second;
}

std::optional<std::uint32_t> GssSemanticTrie::key_lower_recursive(const Lower& node,
                                                                  std::uint32_t level) {
  if (auto k = lower_key(node)) return *k;
  if (level > kRecursionLevels) return std::nullopt;
  std::uint32_t id = 0;
  if (const Segment* seg = node.as_segment()) {
    std::optional<std::uint32_t> r = key_lower_recursive(seg->next, level + 1);
    if (!r) return std::nullopt;
    if (exceeded_) return 0;
    id = *r;
    for (std::uint32_t s : seg->states.iter()) {
      id = intern_node(false, {{s, id}});
      if (exceeded_) return 0;
    }
  } else {
    const General& g = *node.as_general();
    SemanticEdges edges;
    bool gave_up = false;
    g.children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
      if (gave_up || exceeded_) return;
      std::uint32_t u = 0;
      inner.for_each([&](std::uint32_t, const Lower& c) {
        if (gave_up || exceeded_) return;
        std::optional<std::uint32_t> k = key_lower_recursive(c, level + 1);
        if (!k) {
          gave_up = true;
          return;
        }
        u = union_ids(u, *k);
      });
      edges.emplace_back(s, u);
    });
    if (gave_up) return std::nullopt;
    if (exceeded_) return 0;
    id = intern_node(g.bottom, std::move(edges));
  }
  if (exceeded_) return 0;
  if (!record_lower(node, id)) return 0;
  return id;
}

std::uint32_t GssSemanticTrie::lower_id_from_children(const Lower& node) {
  if (const Segment* seg = node.as_segment()) {
    std::optional<std::uint32_t> r = lower_key(seg->next);
    if (!r) fail_internal_invariant("semantic trie Segment child must precede parent");
    std::uint32_t id = *r;
    for (std::uint32_t s : seg->states.iter()) {
      id = intern_node(false, {{s, id}});
      if (exceeded_) return 0;
    }
    return id;
  }
  const General& g = *node.as_general();
  SemanticEdges edges;
  g.children.for_each([&](std::uint32_t s, const LowerDepthMap& inner) {
    std::uint32_t u = 0;
    inner.for_each([&](std::uint32_t, const Lower& c) {
      std::optional<std::uint32_t> k = lower_key(c);
      if (!k) fail_internal_invariant("semantic trie General child must precede parent");
      u = union_ids(u, *k);
    });
    edges.emplace_back(s, u);
  });
  if (exceeded_) return 0;
  return intern_node(g.bottom, std::move(edges));
}

Lower GssSemanticTrie::build(std::uint32_t id) {
  if (id >= nodes_.size()) {
    fail_internal_invariant("semantic trie rebuild: id " + std::to_string(id) + " out of range (size " +
                            std::to_string(nodes_.size()) + ")");
  }
  auto is_chain = [&](std::uint32_t x) { return nodes_[x].edges.size() == 1 && !nodes_[x].ends; };
  // Post-order over the trie: a node is built once all its children are.
  // Trie depth equals stack length, so this must not recurse.
  std::vector<std::uint32_t> work{id};
  std::vector<std::uint32_t> run;
  while (!work.empty()) {
    std::uint32_t x = work.back();
    if (rebuilt_lowers_.contains(x)) {
      work.pop_back();
      continue;
    }
    if (is_chain(x)) {
      // A run of single-edge nodes becomes one Segment at once. Building it
      // node by node would copy the growing run at every step (the cached
      // nodes below keep it shared), quadratic in the stack length. The
      // nodes inside the run are not cached: a canonical Segment cannot
      // share them anyway.
      run.clear();
      std::uint32_t y = x;
      do {
        run.push_back(nodes_[y].edges[0].first);
        y = nodes_[y].edges[0].second;
      } while (is_chain(y) && !rebuilt_lowers_.contains(y));
      auto below = rebuilt_lowers_.find(y);
      if (below == rebuilt_lowers_.end()) {
        work.push_back(y);
        continue;
      }
      std::reverse(run.begin(), run.end());  // bottom first
      Lower seg = new_segment(DynStackVec::from_vec(std::vector<std::uint32_t>(run.begin(), run.end())),
                              below->second);
      rebuilt_lowers_.emplace(x, std::move(seg));
      work.pop_back();
      continue;
    }
    const SemanticTrieNode& n = nodes_[x];
    bool ready = true;
    for (const auto& [label, child] : n.edges) {
      if (!rebuilt_lowers_.contains(child)) {
        work.push_back(child);
        ready = false;
      }
    }
    if (!ready) continue;
    work.pop_back();
    LowerChildren children;
    for (const auto& [label, child] : n.edges) {
      const Lower& c = rebuilt_lowers_.at(child);
      insert_lower_child_shared(children, label, c.depth(), c);
    }
    rebuilt_lowers_.emplace(x, new_lower(std::move(children), n.ends));
  }
  return rebuilt_lowers_.at(id);
}

}  // namespace kestrum::glr
