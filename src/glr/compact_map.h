// CompactMap / CompactOrdMap: the child maps of the branching stack nodes
// (glr/gss_node.h).
//
// A branching node files its children under their top state (`CompactMap`,
// u32 -> V) and, per state, under their depth (`CompactOrdMap`, u32 -> V).
// Nearly every node has one or two states and one depth per state, so both
// maps keep a few pairs inline, in first-insertion order, and switch for good
// to a persistent map whose copies share structure once they grow:
//   CompactMap:    Small (4 pairs inline)  -> Large PersistentHashMap (hash
//                  order, unspecified, differs from run to run) on the 5th key
//   CompactOrdMap: Small (2 pairs inline)  -> Large PersistentOrdMap
//                  (ascending key order) on the 3rd key
// "Map order" (iteration order) is vector order in the Small form; node
// constructors, merges and traversals visit children in map order.
//
//   CompactOrdMap<int> m;  m.insert(7, a);  m.insert(3, b);   // order 7, 3
//   m.insert(5, c);                                            // Large: 3, 5, 7
//
// Equality compares representations: a Small and a Large map are unequal
// whatever they hold, and Small maps compare position by position (the same
// pairs inserted in another order are unequal).
//
// Ownership and threading: plain values. Copying a Small map copies its pairs;
// copying a Large map shares the persistent tree (one atomic increment) and a
// later change to either copy never shows in the other. A map inside a built
// node is only read, possibly from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "glr/persistent_hash_map.h"
#include "glr/persistent_ord_map.h"

namespace kestrum::glr {

namespace compact_map_internal {

// The shared body of both maps: `N` pairs inline, then `Large`.
template <class V, std::size_t N, class Large>
class CompactMapBase {
 public:
  using Entry = std::pair<std::uint32_t, V>;
  using Small = absl::InlinedVector<Entry, N>;

  CompactMapBase() = default;

  bool is_small() const { return std::holds_alternative<Small>(rep_); }
  bool is_large() const { return !is_small(); }
  std::size_t size() const {
    if (const Small* s = small()) return s->size();
    return large()->size();
  }
  bool empty() const { return size() == 0; }

  // Inserts or replaces; returns the value previously filed under `key`.
  // A replaced pair keeps its position.
  std::optional<V> insert(std::uint32_t key, V value) {
    if (Large* l = large()) return l->insert(key, std::move(value));
    Small& s = *small();
    for (Entry& e : s) {
      if (e.first == key) {
        std::optional<V> old(std::move(e.second));
        e.second = std::move(value);
        return old;
      }
    }
    if (s.size() < N) {
      s.emplace_back(key, std::move(value));
      return std::nullopt;
    }
    // A new key with N or more pairs present: move every pair, in vector
    // order, into a fresh persistent map, then the new one.
    Large l;
    for (Entry& e : s) l.insert(e.first, std::move(e.second));
    l.insert(key, std::move(value));
    rep_ = std::move(l);
    return std::nullopt;
  }

  const V* find(std::uint32_t key) const {
    if (const Small* s = small()) {
      for (const Entry& e : *s) {
        if (e.first == key) return &e.second;
      }
      return nullptr;
    }
    return large()->find(key);
  }
  // Mutable lookup; in the Large form it first unshares the path to the entry,
  // so other copies of the map are unaffected.
  V* find_mut(std::uint32_t key) {
    if (Small* s = small()) {
      for (Entry& e : *s) {
        if (e.first == key) return &e.second;
      }
      return nullptr;
    }
    return large()->find_mut(key);
  }
  bool contains(std::uint32_t key) const { return find(key) != nullptr; }

  // Removes `key`. Small: the last pair moves into the removed pair's place
  // (so the order of the rest changes). Large: stays Large however few remain.
  std::optional<V> erase(std::uint32_t key) {
    if (Large* l = large()) return l->erase(key);
    Small& s = *small();
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i].first == key) {
        std::optional<V> old(std::move(s[i].second));
        if (i + 1 != s.size()) s[i] = std::move(s.back());
        s.pop_back();
        return old;
      }
    }
    return std::nullopt;
  }

  // Empties the map, handing f(key, V&&) every value whose last reference
  // it holds: all pairs of a Small map, and the pairs of the tree nodes this
  // map alone owns. Parts of a Large tree another map shares are released
  // without a visit (the other map keeps their values alive), so dropping a
  // shared copy costs nothing per pair.
  template <class F>
  void drain(F&& f) {
    if (Small* s = small()) {
      for (Entry& e : *s) f(e.first, std::move(e.second));
      s->clear();
      return;
    }
    Large l = std::move(*large());
    rep_ = Small();
    l.drain_owned(f);
  }

  // f(key, value) for every pair, in map order.
  template <class F>
  void for_each(F&& f) const {
    if (const Small* s = small()) {
      for (const Entry& e : *s) f(e.first, e.second);
    } else {
      for (const Entry& e : *large()) f(e.first, e.second);
    }
  }

  // Forward iteration in map order over `const std::pair<u32, V>&`.
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = const Entry&;
    using pointer = const Entry*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return small_ != nullptr ? *small_ : *large_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (small_ != nullptr) {
        ++small_;
      } else {
        ++large_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.small_ == b.small_ && a.large_ == b.large_;
    }

   private:
    friend class CompactMapBase;
    using LargeIt = typename Large::const_iterator;
    explicit const_iterator(const Entry* p) : small_(p) {}
    explicit const_iterator(LargeIt it) : large_(it) {}
    const Entry* small_ = nullptr;
    LargeIt large_{};
  };
  using iterator = const_iterator;

  const_iterator begin() const {
    if (const Small* s = small()) return const_iterator(s->data());
    return const_iterator(large()->begin());
  }
  const_iterator end() const {
    if (const Small* s = small()) return const_iterator(s->data() + s->size());
    return const_iterator(large()->end());
  }

  // The inline pairs (nullptr in the Large form) and the persistent map
  // (nullptr in the Small form).
  const Small* small() const { return std::get_if<Small>(&rep_); }
  const Large* large() const { return std::get_if<Large>(&rep_); }

  // Representation equality with a caller-given value comparison (the GSS
  // node equality uses it to defer node pairs onto its own work list).
  template <class Eq>
  bool equal_with(const CompactMapBase& o, Eq&& eq) const {
    if (rep_.index() != o.rep_.index()) return false;
    if (size() != o.size()) return false;
    if (const Small* a = small()) {
      const Small& b = *o.small();
      for (std::size_t i = 0; i < a->size(); ++i) {
        if ((*a)[i].first != b[i].first) return false;
        if (!eq((*a)[i].second, b[i].second)) return false;
      }
      return true;
    }
    return Traits::large_equal_with(*large(), *o.large(), eq);
  }

  // f(key, value) for the pairs of this map, except that pairs held in tree
  // parts shared with `o` (both Large and ordered) are passed over: they are
  // in `o` too, with the very same value.
  template <class F>
  void for_each_not_shared_with(const CompactMapBase& o, F&& f) const {
    if constexpr (Large::kOrdered) {
      const Large* a = large();
      const Large* b = o.large();
      if (a != nullptr && b != nullptr) {
        a->for_each_not_shared_with(*b, f);
        return;
      }
    }
    for_each(f);
  }

  // True when both are Large and share one persistent tree.
  bool shares_root_with(const CompactMapBase& o) const {
    const Large* a = large();
    const Large* b = o.large();
    return a != nullptr && b != nullptr && a->shares_root_with(*b);
  }

  friend bool operator==(const CompactMapBase& a, const CompactMapBase& b) {
    return a.equal_with(b, [](const V& x, const V& y) { return x == y; });
  }

 protected:
  Small* small() { return std::get_if<Small>(&rep_); }
  Large* large() { return std::get_if<Large>(&rep_); }

  struct Traits {
    template <class Eq>
    static bool large_equal_with(const Large& a, const Large& b, Eq& eq) {
      if (a.shares_root_with(b)) return true;
      if constexpr (Large::kOrdered) {
        // Same pairs in ascending key order.
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j) {
          if (i->first != j->first || !eq(i->second, j->second)) return false;
        }
        return true;
      } else {
        for (const Entry& e : a) {
          const V* v = b.find(e.first);
          if (v == nullptr || !eq(e.second, *v)) return false;
        }
        return true;
      }
    }
  };

  std::variant<Small, Large> rep_;
};

// Iterator over the keys (`kKeys`) or the values of a map, in map order.
template <class It, class V, bool kKeys>
class ProjectIterator {
 public:
  using value_type = std::conditional_t<kKeys, std::uint32_t, V>;
  using reference = std::conditional_t<kKeys, std::uint32_t, const V&>;
  using pointer = const value_type*;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  ProjectIterator() = default;
  explicit ProjectIterator(It it) : it_(it) {}
  reference operator*() const {
    if constexpr (kKeys) {
      return it_->first;
    } else {
      return it_->second;
    }
  }
  pointer operator->() const
    requires(!kKeys)
  {
    return &it_->second;
  }
  ProjectIterator& operator++() {
    ++it_;
    return *this;
  }
  ProjectIterator operator++(int) {
    ProjectIterator t = *this;
    ++it_;
    return t;
  }
  friend bool operator==(const ProjectIterator& a, const ProjectIterator& b) { return a.it_ == b.it_; }

 private:
  It it_{};
};

// A begin/end pair over a map's keys or values.
template <class Map, class V, bool kKeys>
class ProjectRange {
 public:
  using iterator = ProjectIterator<typename Map::const_iterator, V, kKeys>;
  explicit ProjectRange(const Map& m) : m_(&m) {}
  iterator begin() const { return iterator(m_->begin()); }
  iterator end() const { return iterator(m_->end()); }

 private:
  const Map* m_;
};

// Marks the two persistent maps with their ordering.
template <class V>
struct HashLarge : PersistentHashMap<V> {
  static constexpr bool kOrdered = false;
};
template <class V>
struct OrdLarge : PersistentOrdMap<V> {
  static constexpr bool kOrdered = true;
};

}  // namespace compact_map_internal

// State -> V; 4 pairs inline, then a persistent hash map.
template <class V>
class CompactMap : public compact_map_internal::CompactMapBase<V, 4, compact_map_internal::HashLarge<V>> {
  using Base = compact_map_internal::CompactMapBase<V, 4, compact_map_internal::HashLarge<V>>;

 public:
  using typename Base::Entry;
  static constexpr std::size_t kInline = 4;

  CompactMap() = default;

  // A Small map holding `pairs` in sequence order, however many (the caller
  // guarantees distinct keys). The next insert of a new key turns it Large.
  static CompactMap from_pairs(std::vector<Entry> pairs) {
    CompactMap m;
    auto& s = *m.small();
    s.reserve(pairs.size());
    for (Entry& e : pairs) s.push_back(std::move(e));
    return m;
  }

  // Keys and values in map order.
  using Keys = compact_map_internal::ProjectRange<Base, V, true>;
  using Values = compact_map_internal::ProjectRange<Base, V, false>;
  Keys keys() const { return Keys(*this); }
  Values values() const { return Values(*this); }

  friend bool operator==(const CompactMap& a, const CompactMap& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

template <class V>
using CompactMapKeys = typename CompactMap<V>::Keys;
template <class V>
using CompactMapValues = typename CompactMap<V>::Values;

// Depth -> V; 2 pairs inline (unsorted), then a persistent ordered map.
template <class V>
class CompactOrdMap : public compact_map_internal::CompactMapBase<V, 2, compact_map_internal::OrdLarge<V>> {
  using Base = compact_map_internal::CompactMapBase<V, 2, compact_map_internal::OrdLarge<V>>;

 public:
  using typename Base::Entry;
  static constexpr std::size_t kInline = 2;

  CompactOrdMap() = default;
  // A one-pair map.
  static CompactOrdMap single(std::uint32_t key, V value) {
    CompactOrdMap m;
    m.insert(key, std::move(value));
    return m;
  }

  // (key, value) pairs in map order (the map itself is the range).
  const CompactOrdMap& iter() const { return *this; }

  // The largest key, or none when empty: a look at the inline pairs or down
  // the tree's right edge.
  std::optional<std::uint32_t> max_key() const {
    if (const typename Base::Small* s = this->small()) {
      std::optional<std::uint32_t> best;
      for (const Entry& e : *s) {
        if (!best || e.first > *best) best = e.first;
      }
      return best;
    }
    const Entry* last = this->large()->last();
    return last != nullptr ? std::optional<std::uint32_t>(last->first) : std::nullopt;
  }

  using Values = compact_map_internal::ProjectRange<Base, V, false>;
  Values values() const { return Values(*this); }

  friend bool operator==(const CompactOrdMap& a, const CompactOrdMap& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

template <class V>
using CompactOrdMapIter = typename CompactOrdMap<V>::const_iterator;
template <class V>
using CompactOrdMapValues = typename CompactOrdMap<V>::Values;

}  // namespace kestrum::glr
