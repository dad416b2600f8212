// PersistentOrdMap<V>: an ordered map from u32 keys to V whose copies share
// structure. A B+-tree (entries in the leaves, separator keys and children in
// the inner nodes); copying a map copies one root reference, a change copies
// only the nodes on the path to the changed entry that another copy still
// uses, so a change to one copy never shows in another. Iteration is in
// ascending key order.
//
// Every non-root node keeps at least half of its room filled, so the height
// stays logarithmic (at most 13 levels for 2^32 keys); the recursive walks
// here are bounded by that height.
//
// Built by the branching stack nodes for their large per-state depth maps.
// Threading: nodes carry atomic reference counts, so copies may be read and
// dropped on any threads at once; one map object is changed by one thread at
// a time. Changes invalidate iterators and pointers into the changed map only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/alloc.h"
#include "glr/persistent_release.h"

namespace kestrum::glr {

template <class V>
class PersistentOrdMap {
 public:
  using Entry = std::pair<std::uint32_t, V>;

 private:
  // Room per node: entries of a leaf, children of an inner node. Small enough
  // that copying a path stays cheap, large enough to keep the tree shallow.
  static constexpr std::size_t kMax = 12;
  static constexpr std::size_t kMin = kMax / 2;

  struct Node {
    explicit Node(bool l) : leaf(l) {}
    bool leaf;
  };
  using NodePtr = std::shared_ptr<Node>;
  struct Leaf : Node {
    Leaf() : Node(true) {}
    absl::InlinedVector<Entry, kMax + 1> entries;  // ascending keys
  };
  // keys[i] (i >= 1) bounds kids[i] from below and kids[i-1] from above
  // (exclusive); keys[0] is unused. keys.size() == kids.size().
  struct Inner : Node {
    Inner() : Node(false) {}
    absl::InlinedVector<std::uint32_t, kMax + 1> keys;
    absl::InlinedVector<NodePtr, kMax + 1> kids;
  };
  struct Split {
    std::uint32_t sep;
    NodePtr right;
  };

  static Leaf& leaf(Node& n) { return static_cast<Leaf&>(n); }
  static const Leaf& leaf(const Node& n) { return static_cast<const Leaf&>(n); }
  static Inner& inner(Node& n) { return static_cast<Inner&>(n); }
  static const Inner& inner(const Node& n) { return static_cast<const Inner&>(n); }
  static std::size_t node_size(const Node& n) {
    return n.leaf ? leaf(n).entries.size() : inner(n).kids.size();
  }

  static NodePtr new_leaf() { return std::allocate_shared<Leaf>(Allocator<Leaf>()); }
  static NodePtr new_inner() { return std::allocate_shared<Inner>(Allocator<Inner>()); }
  // Gives the caller sole ownership of `p`, copying the node when another map
  // still refers to it. A count of 1 cannot grow under us: only holders of a
  // reference can copy it, and we are the only one.
  static Node& unshare(NodePtr& p) {
    if (p.use_count() != 1) {
      if (p->leaf) {
        p = std::allocate_shared<Leaf>(Allocator<Leaf>(), leaf(*p));
      } else {
        p = std::allocate_shared<Inner>(Allocator<Inner>(), inner(*p));
      }
    }
    return *p;
  }
  static std::size_t child_index(const Inner& in, std::uint32_t key) {
    return static_cast<std::size_t>(std::upper_bound(in.keys.begin() + 1, in.keys.end(), key) -
                                    in.keys.begin()) -
           1;
  }
  template <class Entries>
  static auto entry_lower_bound(Entries& es, std::uint32_t key) {
    return std::lower_bound(es.begin(), es.end(), key,
                            [](const Entry& e, std::uint32_t k) { return e.first < k; });
  }

 public:
  PersistentOrdMap() = default;
  PersistentOrdMap(const PersistentOrdMap&) = default;
  PersistentOrdMap& operator=(const PersistentOrdMap&) = default;
  PersistentOrdMap(PersistentOrdMap&& o) noexcept
      : root_(std::move(o.root_)), size_(std::exchange(o.size_, 0)) {}
  PersistentOrdMap& operator=(PersistentOrdMap&& o) noexcept {
    root_ = std::move(o.root_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(std::uint32_t key) const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = inner(*n).kids[child_index(inner(*n), key)].get();
    const auto& es = leaf(*n).entries;
    auto it = entry_lower_bound(es, key);
    return it != es.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::uint32_t key) const { return find(key) != nullptr; }

  // Mutable access; copies the nodes on the path that other maps share, so the
  // change stays in this map. An absent key copies nothing.
  V* find_mut(std::uint32_t key) {
    if (!contains(key)) return nullptr;
    NodePtr* p = &root_;
    while (!unshare(*p).leaf) {
      Inner& in = inner(**p);
      p = &in.kids[child_index(in, key)];
    }
    auto& es = leaf(**p).entries;
    return &entry_lower_bound(es, key)->second;
  }

  // Inserts or replaces; returns the value previously under `key`.
  std::optional<V> insert(std::uint32_t key, V value) {
    if (!root_) root_ = new_leaf();
    std::optional<Split> split;
    std::optional<V> old = insert_at(root_, key, std::move(value), split);
    if (split) {
      NodePtr top = new_inner();
      Inner& in = inner(*top);
      in.keys.push_back(0);
      in.kids.push_back(std::move(root_));
      in.keys.push_back(split->sep);
      in.kids.push_back(std::move(split->right));
      root_ = std::move(top);
    }
    if (!old) ++size_;
    return old;
  }

  // Removes `key`; returns its value. An absent key copies nothing.
  std::optional<V> erase(std::uint32_t key) {
    if (!contains(key)) return std::nullopt;
    std::optional<V> old = erase_at(root_, key);
    --size_;
    // An inner root left with one child hands the root to it.
    while (!root_->leaf && inner(*root_).kids.size() == 1) {
      NodePtr only = inner(*root_).kids[0];
      root_ = std::move(only);
    }
    if (size_ == 0) root_.reset();
    return old;
  }

  void clear() {
    root_.reset();
    size_ = 0;
  }

  // Smallest and largest entries; nullptr when empty.
  const Entry* first() const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = inner(*n).kids.front().get();
    return &leaf(*n).entries.front();
  }
  const Entry* last() const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = inner(*n).kids.back().get();
    return &leaf(*n).entries.back();
  }

  // Forward iterator in ascending key order. Dereferences to the stored pair
  // (`.first` key, `.second` value).
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = const Entry&;
    using pointer = const Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return leaf(*path_.back().node).entries[path_.back().pos]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++path_.back().pos < leaf(*path_.back().node).entries.size()) return *this;
      path_.pop_back();
      while (!path_.empty() && path_.back().pos + 1 >= inner(*path_.back().node).kids.size()) {
        path_.pop_back();
      }
      if (path_.empty()) return *this;
      ++path_.back().pos;
      descend_leftmost();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.path_.empty() || b.path_.empty()) return a.path_.empty() == b.path_.empty();
      return a.path_.back().node == b.path_.back().node && a.path_.back().pos == b.path_.back().pos;
    }

   private:
    friend class PersistentOrdMap;
    // Root to leaf; an inner frame's pos is the child being walked, the leaf
    // frame's pos is the current entry.
    struct Frame {
      const Node* node;
      std::size_t pos;
    };
    explicit const_iterator(const Node* root) {
      if (root == nullptr) return;
      path_.push_back({root, 0});
      descend_leftmost();
    }
    void descend_leftmost() {
      while (!path_.back().node->leaf) {
        const Frame& f = path_.back();
        path_.push_back({inner(*f.node).kids[f.pos].get(), 0});
      }
    }
    absl::InlinedVector<Frame, 8> path_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  // f(key, value) for every entry in ascending key order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : *this) f(e.first, e.second);
  }

  // Same entries (ascending keys, equal values). Needs V == V.
  friend bool operator==(const PersistentOrdMap& a, const PersistentOrdMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    auto i = a.begin(), j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
  }

  // True when both maps are the same shared structure (a cheap equality hint).
  bool shares_root_with(const PersistentOrdMap& o) const { return root_ == o.root_; }

  // f(key, value) in ascending key order for every entry of this map except
  // those in tree nodes it shares with `o` (such an entry is in `o` too, with
  // the very same value object). Two copies of one map that each took a few
  // changes differ in a few paths: this visits those, not every entry.
  template <class F>
  void for_each_not_shared_with(const PersistentOrdMap& o, F&& f) const {
    if (root_ == nullptr || root_ == o.root_) return;
    visit_not_shared(root_.get(), o, f);
  }

  // Empties the map, handing f(key, V&&) the entries of every tree node this
  // map alone holds; nodes another map still shares are released unvisited.
  // Lets owners of deep value graphs free them without recursion.
  template <class F>
  void drain_owned(F&& f) {
    size_ = 0;
    persistent_internal::release_owned(std::move(root_), [&](Node& n, auto&& push) {
      if (n.leaf) {
        for (Entry& e : leaf(n).entries) f(e.first, std::move(e.second));
        leaf(n).entries.clear();
      } else {
        for (NodePtr& k : inner(n).kids) push(std::move(k));
      }
    });
  }

 private:
  // True when `n` is a node of `o`'s tree: the node holding a key at n's
  // level is unique, so descending `o` towards n's smallest key meets n when
  // `o` has it.
  static bool tree_has_node(const PersistentOrdMap& o, const Node* n) {
    const Node* first = n;
    while (!first->leaf) first = inner(*first).kids.front().get();
    const auto& es = leaf(*first).entries;
    if (es.empty()) return false;
    const std::uint32_t key = es.front().first;
    for (const Node* p = o.root_.get(); p != nullptr;) {
      if (p == n) return true;
      if (p->leaf) return false;
      p = inner(*p).kids[child_index(inner(*p), key)].get();
    }
    return false;
  }
  // Recursion bounded by the tree height.
  template <class F>
  static void visit_not_shared(const Node* n, const PersistentOrdMap& o, F& f) {
    if (tree_has_node(o, n)) return;
    if (n->leaf) {
      for (const Entry& e : leaf(*n).entries) f(e.first, e.second);
      return;
    }
    for (const NodePtr& k : inner(*n).kids) visit_not_shared(k.get(), o, f);
  }

  static std::optional<V> insert_at(NodePtr& p, std::uint32_t key, V&& value,
                                    std::optional<Split>& split) {
    Node& n = unshare(p);
    if (n.leaf) {
      auto& es = leaf(n).entries;
      auto it = entry_lower_bound(es, key);
      if (it != es.end() && it->first == key) {
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
      }
      es.insert(it, Entry(key, std::move(value)));
      if (es.size() > kMax) {
        NodePtr right = new_leaf();
        auto& res = leaf(*right).entries;
        std::size_t half = es.size() / 2;
        for (std::size_t i = half; i < es.size(); ++i) res.push_back(std::move(es[i]));
        es.erase(es.begin() + half, es.end());
        split = Split{res.front().first, std::move(right)};
      }
      return std::nullopt;
    }
    Inner& in = inner(n);
    std::size_t i = child_index(in, key);
    std::optional<Split> sub;
    std::optional<V> old = insert_at(in.kids[i], key, std::move(value), sub);
    if (sub) {
      in.keys.insert(in.keys.begin() + i + 1, sub->sep);
      in.kids.insert(in.kids.begin() + i + 1, std::move(sub->right));
      if (in.kids.size() > kMax) {
        NodePtr right = new_inner();
        Inner& r = inner(*right);
        std::size_t half = in.kids.size() / 2;
        for (std::size_t j = half; j < in.kids.size(); ++j) {
          r.keys.push_back(in.keys[j]);
          r.kids.push_back(std::move(in.kids[j]));
        }
        in.keys.erase(in.keys.begin() + half, in.keys.end());
        in.kids.erase(in.kids.begin() + half, in.kids.end());
        split = Split{r.keys.front(), std::move(right)};
      }
    }
    return old;
  }

  // Removes a key known to be present below `p`; a child left under half full
  // borrows from a sibling or merges with it.
  static std::optional<V> erase_at(NodePtr& p, std::uint32_t key) {
    Node& n = unshare(p);
    if (n.leaf) {
      auto& es = leaf(n).entries;
      auto it = entry_lower_bound(es, key);
      std::optional<V> old(std::move(it->second));
      es.erase(it);
      return old;
    }
    Inner& in = inner(n);
    std::size_t i = child_index(in, key);
    std::optional<V> old = erase_at(in.kids[i], key);
    if (node_size(*in.kids[i]) < kMin) rebalance(in, i);
    return old;
  }

  // kids[i] (already ours) is under half full and `parent` has a sibling for it.
  static void rebalance(Inner& parent, std::size_t i) {
    Node& cur = *parent.kids[i];
    if (i > 0 && node_size(*parent.kids[i - 1]) > kMin) {
      Node& left = unshare(parent.kids[i - 1]);
      if (cur.leaf) {
        auto& les = leaf(left).entries;
        auto& ces = leaf(cur).entries;
        ces.insert(ces.begin(), std::move(les.back()));
        les.pop_back();
        parent.keys[i] = ces.front().first;
      } else {
        Inner& l = inner(left);
        Inner& c = inner(cur);
        c.keys[0] = parent.keys[i];
        c.keys.insert(c.keys.begin(), l.keys.back());
        c.kids.insert(c.kids.begin(), std::move(l.kids.back()));
        parent.keys[i] = l.keys.back();
        l.keys.pop_back();
        l.kids.pop_back();
      }
      return;
    }
    if (i + 1 < parent.kids.size() && node_size(*parent.kids[i + 1]) > kMin) {
      Node& right = unshare(parent.kids[i + 1]);
      if (cur.leaf) {
        auto& res = leaf(right).entries;
        leaf(cur).entries.push_back(std::move(res.front()));
        res.erase(res.begin());
        parent.keys[i + 1] = res.front().first;
      } else {
        Inner& r = inner(right);
        Inner& c = inner(cur);
        c.keys.push_back(parent.keys[i + 1]);
        c.kids.push_back(std::move(r.kids.front()));
        parent.keys[i + 1] = r.keys[1];
        r.keys.erase(r.keys.begin());
        r.kids.erase(r.kids.begin());
      }
      return;
    }
    merge_kids(parent, i > 0 ? i - 1 : i);
  }

  // Moves kids[j + 1] into kids[j] and drops it from `parent`. Both fit: one is
  // under half full, the other at most half full.
  static void merge_kids(Inner& parent, std::size_t j) {
    Node& left = unshare(parent.kids[j]);
    NodePtr right_ptr = std::move(parent.kids[j + 1]);
    bool sole = right_ptr.use_count() == 1;  // sole owner: move instead of copying
    Node& right = *right_ptr;
    if (left.leaf) {
      auto& les = leaf(left).entries;
      for (auto& e : leaf(right).entries) {
        if (sole) {
          les.push_back(std::move(e));
        } else {
          les.push_back(e);
        }
      }
    } else {
      Inner& l = inner(left);
      Inner& r = inner(right);
      for (std::size_t t = 0; t < r.kids.size(); ++t) {
        l.keys.push_back(t == 0 ? parent.keys[j + 1] : r.keys[t]);
        if (sole) {
          l.kids.push_back(std::move(r.kids[t]));
        } else {
          l.kids.push_back(r.kids[t]);
        }
      }
    }
    parent.keys.erase(parent.keys.begin() + j + 1);
    parent.kids.erase(parent.kids.begin() + j + 1);
  }

  NodePtr root_;
  std::size_t size_ = 0;
};

}  // namespace kestrum::glr
