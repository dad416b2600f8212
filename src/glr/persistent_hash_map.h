// PersistentHashMap<V>: an unordered map from u32 keys to V whose copies share
// structure. A hash array-mapped trie (32-way nodes with a bitmap of entries
// and a bitmap of sub-tries); copying a map copies one root reference, a change
// copies only the nodes on the path to the changed entry that another copy
// still uses, so a change to one copy never shows in another.
//
// Keys go through a keyed bijection of u32 (a fresh random key per empty map,
// kept by its copies), so two distinct keys never share a hash and the trie is
// at most 7 levels deep whatever the keys are; nothing here recurses deeper.
// Iteration order is a function of those hashes: unspecified, and different
// from map to map and from run to run.
//
// Built by the branching stack nodes for their large child maps. Threading:
// nodes carry atomic reference counts, so copies may be read and dropped on
// any threads at once; one map object is changed by one thread at a time
// (as for any standard container). Changes invalidate iterators and pointers
// into the changed map only.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/alloc.h"
#include "glr/persistent_release.h"

namespace kestrum::glr {

namespace persistent_internal {

// Per-map hasher keys: a thread-local splitmix64 stream seeded once from the
// OS, so maps created in a row still get unrelated keys.
inline std::uint64_t next_random_key() {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    std::uint64_t s = (std::uint64_t{rd()} << 32) ^ rd();
    return s ^ reinterpret_cast<std::uintptr_t>(&s);
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace persistent_internal

template <class V>
class PersistentHashMap {
 public:
  using Entry = std::pair<std::uint32_t, V>;

 private:
  static constexpr unsigned kBits = 5;
  static constexpr std::uint32_t kMask = 31;
  // Levels 0..6 consume hash bits 0..34, enough for any u32 hash.
  static constexpr int kMaxLevels = 7;

  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  struct Node {
    std::uint32_t datamap = 0;  // bits whose slot holds an entry
    std::uint32_t nodemap = 0;  // bits whose slot holds a sub-trie
    absl::InlinedVector<Entry, 2> entries;  // in bit order
    absl::InlinedVector<NodePtr, 2> kids;   // in bit order
  };

  static NodePtr make_node() { return std::allocate_shared<Node>(Allocator<Node>()); }
  static NodePtr copy_node(const Node& n) {
    return std::allocate_shared<Node>(Allocator<Node>(), n);
  }
  // Gives the caller sole ownership of `p`, copying the node when another map
  // still refers to it. A count of 1 cannot grow under us: only holders of a
  // reference can copy it, and we are the only one.
  static Node& unshare(NodePtr& p) {
    if (p.use_count() != 1) p = copy_node(*p);
    return *p;
  }
  static unsigned index(std::uint32_t map, std::uint32_t bit) {
    return static_cast<unsigned>(std::popcount(map & (bit - 1)));
  }

 public:
  // An empty map with a fresh random hasher key.
  PersistentHashMap() {
    std::uint64_t r = persistent_internal::next_random_key();
    k0_ = static_cast<std::uint32_t>(r);
    k1_ = static_cast<std::uint32_t>(r >> 32) | 1u;  // odd: a bijection mod 2^32
  }
  PersistentHashMap(const PersistentHashMap&) = default;
  PersistentHashMap& operator=(const PersistentHashMap&) = default;
  PersistentHashMap(PersistentHashMap&& o) noexcept
      : root_(std::move(o.root_)), size_(std::exchange(o.size_, 0)), k0_(o.k0_), k1_(o.k1_) {}
  PersistentHashMap& operator=(PersistentHashMap&& o) noexcept {
    root_ = std::move(o.root_);
    size_ = std::exchange(o.size_, 0);
    k0_ = o.k0_;
    k1_ = o.k1_;
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(std::uint32_t key) const {
    const Node* n = root_.get();
    std::uint32_t h = hash(key);
    for (unsigned shift = 0; n != nullptr; shift += kBits) {
      std::uint32_t bit = 1u << ((h >> shift) & kMask);
      if (n->datamap & bit) {
        const Entry& e = n->entries[index(n->datamap, bit)];
        return e.first == key ? &e.second : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->kids[index(n->nodemap, bit)].get();
    }
    return nullptr;
  }
  bool contains(std::uint32_t key) const { return find(key) != nullptr; }

  // Mutable access; copies the nodes on the path that other maps share, so the
  // change stays in this map. An absent key copies nothing.
  V* find_mut(std::uint32_t key) {
    if (!contains(key)) return nullptr;
    NodePtr* p = &root_;
    std::uint32_t h = hash(key);
    for (unsigned shift = 0;; shift += kBits) {
      Node& n = unshare(*p);
      std::uint32_t bit = 1u << ((h >> shift) & kMask);
      if (n.datamap & bit) return &n.entries[index(n.datamap, bit)].second;
      p = &n.kids[index(n.nodemap, bit)];
    }
  }

  // Inserts or replaces; returns the value previously under `key`.
  std::optional<V> insert(std::uint32_t key, V value) {
    if (!root_) root_ = make_node();
    std::uint32_t h = hash(key);
    NodePtr* p = &root_;
    for (unsigned shift = 0;; shift += kBits) {
      Node& n = unshare(*p);
      std::uint32_t bit = 1u << ((h >> shift) & kMask);
      if (n.datamap & bit) {
        unsigned i = index(n.datamap, bit);
        if (n.entries[i].first == key) {
          std::optional<V> old(std::move(n.entries[i].second));
          n.entries[i].second = std::move(value);
          return old;
        }
        // Slot taken by another key: push both one level down.
        Entry other = std::move(n.entries[i]);
        n.entries.erase(n.entries.begin() + i);
        n.datamap ^= bit;
        std::uint32_t other_hash = hash(other.first);
        NodePtr sub = pair_node(std::move(other), other_hash, Entry(key, std::move(value)), h,
                                shift + kBits);
        n.nodemap |= bit;
        n.kids.insert(n.kids.begin() + index(n.nodemap, bit), std::move(sub));
        ++size_;
        return std::nullopt;
      }
      if (n.nodemap & bit) {
        p = &n.kids[index(n.nodemap, bit)];
        continue;
      }
      n.datamap |= bit;
      n.entries.insert(n.entries.begin() + index(n.datamap, bit), Entry(key, std::move(value)));
      ++size_;
      return std::nullopt;
    }
  }

  // Removes `key`; returns its value. An absent key copies nothing.
  std::optional<V> erase(std::uint32_t key) {
    if (!contains(key)) return std::nullopt;
    std::optional<V> old = erase_at(root_, key, hash(key), 0);
    if (--size_ == 0) root_.reset();
    return old;
  }

  void clear() {
    root_.reset();
    size_ = 0;
  }

  // Forward iterator over the entries in trie order. Dereferences to the
  // stored pair (`.first` key, `.second` value).
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = const Entry&;
    using pointer = const Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return stack_[depth_ - 1].node->entries[stack_[depth_ - 1].pos]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++stack_[depth_ - 1].pos;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.depth_ != b.depth_) return false;
      if (a.depth_ == 0) return true;
      return a.stack_[a.depth_ - 1].node == b.stack_[b.depth_ - 1].node &&
             a.stack_[a.depth_ - 1].pos == b.stack_[b.depth_ - 1].pos;
    }

   private:
    friend class PersistentHashMap;
    // One frame per level: entries are visited first (pos < entries.size()),
    // then the sub-tries (pos - entries.size() indexes kids).
    struct Frame {
      const Node* node;
      std::size_t pos;
    };
    explicit const_iterator(const Node* root) {
      if (root == nullptr) return;
      stack_[depth_++] = {root, 0};
      settle();
    }
    // Moves to the next entry at or after the current position.
    void settle() {
      while (depth_ > 0) {
        Frame& f = stack_[depth_ - 1];
        if (f.pos < f.node->entries.size()) return;
        std::size_t k = f.pos - f.node->entries.size();
        if (k < f.node->kids.size()) {
          ++f.pos;
          stack_[depth_++] = {f.node->kids[k].get(), 0};
          continue;
        }
        --depth_;
        // The parent's pos already points past the sub-trie we leave.
      }
    }
    std::array<Frame, kMaxLevels> stack_{};
    int depth_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  // f(key, value) for every entry in iteration order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : *this) f(e.first, e.second);
  }

  // Same key set and equal values; order plays no part. Needs V == V.
  friend bool operator==(const PersistentHashMap& a, const PersistentHashMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    for (const Entry& e : a) {
      const V* v = b.find(e.first);
      if (v == nullptr || !(*v == e.second)) return false;
    }
    return true;
  }

  // True when both maps are the same shared structure (a cheap equality hint).
  bool shares_root_with(const PersistentHashMap& o) const { return root_ == o.root_; }

  // Empties the map, handing f(key, V&&) the entries of every tree node this
  // map alone holds; nodes another map still shares are released unvisited.
  // Lets owners of deep value graphs free them without recursion.
  template <class F>
  void drain_owned(F&& f) {
    size_ = 0;
    persistent_internal::release_owned(std::move(root_), [&](Node& n, auto&& push) {
      for (Entry& e : n.entries) f(e.first, std::move(e.second));
      n.entries.clear();
      for (NodePtr& k : n.kids) push(std::move(k));
    });
  }

 private:
  std::uint32_t hash(std::uint32_t k) const {
    // Each step is a bijection of u32, so distinct keys never collide.
    std::uint32_t x = (k ^ k0_) * k1_;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
  }

  // A node holding two entries whose hashes agree below `shift`; a chain of
  // single-child nodes while they keep agreeing (at most 6 more levels).
  static NodePtr pair_node(Entry a, std::uint32_t ha, Entry b, std::uint32_t hb, unsigned shift) {
    NodePtr top = make_node();
    Node* n = top.get();
    for (;; shift += kBits) {
      std::uint32_t ia = (ha >> shift) & kMask, ib = (hb >> shift) & kMask;
      if (ia != ib) {
        n->datamap = (1u << ia) | (1u << ib);
        if (ia < ib) {
          n->entries.push_back(std::move(a));
          n->entries.push_back(std::move(b));
        } else {
          n->entries.push_back(std::move(b));
          n->entries.push_back(std::move(a));
        }
        return top;
      }
      n->nodemap = 1u << ia;
      n->kids.push_back(make_node());
      n = n->kids.back().get();
    }
  }

  // Removes a key known to be present below `p`. A sub-trie left with a single
  // entry and no sub-tries is folded into its parent, keeping the trie canonical.
  static std::optional<V> erase_at(NodePtr& p, std::uint32_t key, std::uint32_t h, unsigned shift) {
    Node& n = unshare(p);
    std::uint32_t bit = 1u << ((h >> shift) & kMask);
    if (n.datamap & bit) {
      unsigned i = index(n.datamap, bit);
      std::optional<V> old(std::move(n.entries[i].second));
      n.entries.erase(n.entries.begin() + i);
      n.datamap ^= bit;
      return old;
    }
    unsigned k = index(n.nodemap, bit);
    std::optional<V> old = erase_at(n.kids[k], key, h, shift + kBits);
    Node& kid = *n.kids[k];
    if (kid.kids.empty() && kid.entries.size() == 1) {
      Entry e = std::move(kid.entries[0]);  // kid is uniquely ours after erase_at
      n.kids.erase(n.kids.begin() + k);
      n.nodemap ^= bit;
      n.datamap |= bit;
      n.entries.insert(n.entries.begin() + index(n.datamap, bit), std::move(e));
    }
    return old;
  }

  NodePtr root_;
  std::size_t size_ = 0;
  std::uint32_t k0_ = 0, k1_ = 1;
};

}  // namespace kestrum::glr
