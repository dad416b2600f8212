// SparseRow<V>: a small map from u32 keys to values, the storage of parse
// table rows (terminal -> Action, terminal -> optional Action for the
// exceptions of default rows, nonterminal -> GotoEntry for goto rows).
//
// Three storage forms answer every query alike:
//   Inline  up to 8 entries inside the row, insertion order, linear scan;
//   Sorted  a vector ascending by key, binary search (never produced here,
//           accepted everywhere; `from_sorted` builds it);
//   Large   a hash map with the fast hasher.
// The 9th distinct key turns Inline into Large; nothing turns a row back.
// The Large form is a std::unordered_map so that its iteration order (and
// so the record bytes and debug text) depends only on the insertion history,
// never on addresses: saved tables are byte-for-byte reproducible.
//
// Built and edited while a table is constructed and optimised, read-only
// afterwards; plain values without locks (concurrent reads are safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "base/bytes.h"
#include "base/invariant.h"
#include "base/record.h"
#include "parse_table/glr_action.h"

namespace kestrum::parse_table {

inline constexpr std::size_t kSparseRowInlineCap = 8;

// Record form and debug text of the values a row can hold.
template <class V>
struct SparseValueCodec;

template <>
struct SparseValueCodec<Action> {
  static constexpr std::size_t kMinBytes = 4;
  template <class Sink>
  static void write(Sink& out, const Action& v) {
    v.write_record(out);
  }
  static bool read(RecordDecoder& in, Action& out) {
    return Action::read_record(in, out);
  }
  static std::string debug(const Action& v) { return v.debug_string(); }
};

template <>
struct SparseValueCodec<std::optional<Action>> {
  static constexpr std::size_t kMinBytes = 1;
  template <class Sink>
  static void write(Sink& out, const std::optional<Action>& v) {
    out.write_u8(v ? 1 : 0);
    if (v) v->write_record(out);
  }
  static bool read(RecordDecoder& in, std::optional<Action>& out);
  static std::string debug(const std::optional<Action>& v) {
    return v ? "Some(" + v->debug_string() + ")" : "None";
  }
};

template <>
struct SparseValueCodec<GotoEntry> {
  static constexpr std::size_t kMinBytes = 5;
  template <class Sink>
  static void write(Sink& out, const GotoEntry& v) {
    out.write_u32(v.target);
    out.write_u8(v.replace ? 1 : 0);
  }
  static bool read(RecordDecoder& in, GotoEntry& out);
  static std::string debug(const GotoEntry& v) { return v.debug_string(); }
};

template <class V>
class SparseRow {
 public:
  using Entry = std::pair<std::uint32_t, V>;
  using InlineEntries = absl::InlinedVector<Entry, kSparseRowInlineCap>;
  using SortedEntries = std::vector<Entry>;
  using LargeMap = std::unordered_map<std::uint32_t, V, FastU32Hash>;

  enum class Form : std::uint8_t { Inline, Sorted, Large };

  // The empty Inline row.
  SparseRow() = default;

  // An empty Large row with room for `n` entries.
  static SparseRow with_capacity_large(std::size_t n) {
    SparseRow r;
    LargeMap m;
    m.reserve(n);
    r.v_ = std::move(m);
    return r;
  }
  // A Sorted row from entries ascending by key with no key twice (checked:
  // internal invariant failure otherwise).
  static SparseRow from_sorted(SortedEntries entries) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      check_invariant(entries[i - 1].first < entries[i].first,
                      "SparseRow::from_sorted: keys must ascend strictly");
    SparseRow r;
    r.v_ = std::move(entries);
    return r;
  }
  // Entries ascending by key (checked): Inline up to 8 entries, Sorted above.
  static SparseRow from_sorted_entries(SortedEntries entries) {
    if (entries.size() > kSparseRowInlineCap) return from_sorted(std::move(entries));
    for (std::size_t i = 1; i < entries.size(); ++i)
      check_invariant(entries[i - 1].first < entries[i].first,
                      "SparseRow::from_sorted_entries: keys must ascend strictly");
    SparseRow r;
    auto& in = std::get<0>(r.v_);
    for (auto& e : entries) in.push_back(std::move(e));
    return r;
  }
  // Up to 8 entries: Inline in the map's iteration order; more: the map
  // itself as the Large form.
  static SparseRow from_map(LargeMap map) {
    SparseRow r;
    if (map.size() > kSparseRowInlineCap) {
      r.v_ = std::move(map);
      return r;
    }
    auto& in = std::get<0>(r.v_);
    for (auto& [k, v] : map) in.emplace_back(k, std::move(v));
    return r;
  }
  // Empty Inline row, then `insert` of each pair in order.
  template <class It>
  static SparseRow from_pairs(It first, It last) {
    SparseRow r;
    for (; first != last; ++first) r.insert(first->first, first->second);
    return r;
  }
  static SparseRow from_pairs(std::vector<Entry> pairs) {
    SparseRow r;
    for (auto& p : pairs) r.insert(p.first, std::move(p.second));
    return r;
  }

  Form form() const { return static_cast<Form>(v_.index()); }
  std::size_t size() const {
    return std::visit([](const auto& s) { return s.size(); }, v_);
  }
  bool empty() const { return size() == 0; }

  const V* get(std::uint32_t key) const {
    switch (form()) {
      case Form::Inline:
        for (const auto& e : std::get<0>(v_))
          if (e.first == key) return &e.second;
        return nullptr;
      case Form::Sorted: {
        const auto& s = std::get<1>(v_);
        const std::size_t i = sorted_search(s, key);
        if (i < s.size() && s[i].first == key) return &s[i].second;
        return nullptr;
      }
      case Form::Large: {
        const auto& m = std::get<2>(v_);
        auto it = m.find(key);
        return it == m.end() ? nullptr : &it->second;
      }
    }
    return nullptr;
  }
  V* get_mut(std::uint32_t key) {
    return const_cast<V*>(static_cast<const SparseRow&>(*this).get(key));
  }
  bool contains(std::uint32_t key) const { return get(key) != nullptr; }

  // Sets the key's value; returns the previous one.
  std::optional<V> insert(std::uint32_t key, V value) {
    switch (form()) {
      case Form::Inline: {
        auto& in = std::get<0>(v_);
        for (auto& e : in) {
          if (e.first == key) {
            std::optional<V> old(std::move(e.second));
            e.second = std::move(value);
            return old;
          }
        }
        if (in.size() < kSparseRowInlineCap) {
          in.emplace_back(key, std::move(value));
          return std::nullopt;
        }
        LargeMap m;
        m.reserve(kSparseRowInlineCap + 1);
        for (auto& e : in) m.emplace(e.first, std::move(e.second));
        m.emplace(key, std::move(value));
        v_ = std::move(m);
        return std::nullopt;
      }
      case Form::Sorted: {
        auto& s = std::get<1>(v_);
        const std::size_t i = sorted_search(s, key);
        if (i < s.size() && s[i].first == key) {
          std::optional<V> old(std::move(s[i].second));
          s[i].second = std::move(value);
          return old;
        }
        // Insert after every smaller key.
        std::size_t at = i;
        if (at < s.size() && s[at].first < key) ++at;
        s.emplace(s.begin() + static_cast<std::ptrdiff_t>(at), key,
                  std::move(value));
        return std::nullopt;
      }
      case Form::Large: {
        auto& m = std::get<2>(v_);
        auto [it, inserted] = m.try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
      }
    }
    return std::nullopt;
  }

  // Removes the key; returns its value. An Inline removal moves the last
  // entry into the hole. The form never changes.
  std::optional<V> remove(std::uint32_t key) {
    switch (form()) {
      case Form::Inline: {
        auto& in = std::get<0>(v_);
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (in[i].first != key) continue;
          std::optional<V> old(std::move(in[i].second));
          if (i + 1 != in.size()) in[i] = std::move(in.back());
          in.pop_back();
          return old;
        }
        return std::nullopt;
      }
      case Form::Sorted: {
        auto& s = std::get<1>(v_);
        const std::size_t i = sorted_search(s, key);
        if (i < s.size() && s[i].first == key) {
          std::optional<V> old(std::move(s[i].second));
          s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
          return old;
        }
        return std::nullopt;
      }
      case Form::Large: {
        auto& m = std::get<2>(v_);
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        m.erase(it);
        return old;
      }
    }
    return std::nullopt;
  }

  // Calls f(key, const V&) for every entry in storage order.
  template <class F>
  void for_each(F&& f) const {
    std::visit(
        [&](const auto& s) {
          for (const auto& e : s) f(e.first, e.second);
        },
        v_);
  }
  // Calls f(key, V&) for every entry in storage order.
  template <class F>
  void for_each_mut(F&& f) {
    std::visit(
        [&](auto& s) {
          for (auto& e : s) f(static_cast<std::uint32_t>(e.first), e.second);
        },
        v_);
  }

  // Forward iterator over (key, const V&) in storage order.
  class const_iterator {
   public:
    using value_type = std::pair<std::uint32_t, const V*>;
    const_iterator() = default;
    std::pair<std::uint32_t, const V&> operator*() const {
      switch (it_.index()) {
        case 0: return {std::get<0>(it_)->first, std::get<0>(it_)->second};
        default: return {std::get<1>(it_)->first, std::get<1>(it_)->second};
      }
    }
    const_iterator& operator++() {
      if (it_.index() == 0) ++std::get<0>(it_);
      else ++std::get<1>(it_);
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.it_ == b.it_;
    }

   private:
    friend class SparseRow;
    using VecIt = const Entry*;
    using MapIt = typename LargeMap::const_iterator;
    explicit const_iterator(VecIt p) : it_(p) {}
    explicit const_iterator(MapIt p) : it_(p) {}
    std::variant<VecIt, MapIt> it_;
  };
  const_iterator begin() const {
    switch (form()) {
      case Form::Inline: return const_iterator(std::get<0>(v_).data());
      case Form::Sorted: return const_iterator(std::get<1>(v_).data());
      default: return const_iterator(std::get<2>(v_).cbegin());
    }
  }
  const_iterator end() const {
    switch (form()) {
      case Form::Inline: {
        const auto& in = std::get<0>(v_);
        return const_iterator(in.data() + in.size());
      }
      case Form::Sorted: {
        const auto& s = std::get<1>(v_);
        return const_iterator(s.data() + s.size());
      }
      default: return const_iterator(std::get<2>(v_).cend());
    }
  }

  // Same size and every entry of `a` found in `b` with an equal value.
  friend bool operator==(const SparseRow& a, const SparseRow& b) {
    if (a.size() != b.size()) return false;
    bool eq = true;
    a.for_each([&](std::uint32_t k, const V& v) {
      if (!eq) return;
      const V* o = b.get(k);
      if (o == nullptr || !(*o == v)) eq = false;
    });
    return eq;
  }

  // Record form: u64 entry count, then key u32 and value per entry in
  // storage order.
  template <class Sink>
  void write_record(Sink& out) const {
    out.write_u64(size());
    for_each([&](std::uint32_t k, const V& v) {
      out.write_u32(k);
      SparseValueCodec<V>::write(out, v);
    });
  }
  std::size_t record_size() const {
    RecordSizeCounter c;
    write_record(c);
    return c.size();
  }
  // Count >= 9: Large; otherwise Inline in record order. A key written
  // twice is refused ("repeated key K in a sparse row"): no writer makes
  // one, and the forms would answer it differently (lookups find one entry,
  // iteration both). The count is checked against the remaining input
  // before anything is reserved.
  static bool read_record(RecordDecoder& in, SparseRow& out) {
    std::uint64_t n = 0;
    if (!in.read_count(n)) return false;
    if (!in.reader().fits(n, 4 + SparseValueCodec<V>::kMinBytes))
      return in.fail_eof();
    SparseRow row;
    if (n > kSparseRowInlineCap) {
      row = with_capacity_large(static_cast<std::size_t>(n));
      auto& m = std::get<2>(row.v_);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t k = 0;
        V v{};
        if (!read_entry(in, k, v)) return false;
        if (!m.try_emplace(k, std::move(v)).second) return in.fail(repeated_key_error(k));
      }
    } else {
      auto& inl = std::get<0>(row.v_);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t k = 0;
        V v{};
        if (!read_entry(in, k, v)) return false;
        for (const auto& e : inl)
          if (e.first == k) return in.fail(repeated_key_error(k));
        inl.emplace_back(k, std::move(v));
      }
    }
    out = std::move(row);
    return true;
  }

  // "Inline([(3, (17, false))])", "Sorted([...])", "Large({40: Shift(7, false)})".
  std::string debug_string() const {
    std::string s;
    const bool large = form() == Form::Large;
    s += form() == Form::Inline ? "Inline(" : large ? "Large(" : "Sorted(";
    s += large ? "{" : "[";
    bool first = true;
    for_each([&](std::uint32_t k, const V& v) {
      if (!first) s += ", ";
      first = false;
      if (large) {
        s += std::to_string(k) + ": " + SparseValueCodec<V>::debug(v);
      } else {
        s += "(" + std::to_string(k) + ", " + SparseValueCodec<V>::debug(v) + ")";
      }
    });
    s += large ? "})" : "])";
    return s;
  }

 private:
  // Position of the last entry whose key is <= key (0 when none or empty):
  // the halving search of the Sorted form.
  static std::size_t sorted_search(const SortedEntries& s, std::uint32_t key) {
    std::size_t base = 0;
    std::size_t size = s.size();
    if (size == 0) return 0;
    while (size > 1) {
      const std::size_t half = size / 2;
      if (key >= s[base + half].first) base += half;
      size -= half;
    }
    return base;
  }
  static std::string repeated_key_error(std::uint32_t k) {
    return "repeated key " + std::to_string(k) + " in a sparse row";
  }
  static bool read_entry(RecordDecoder& in, std::uint32_t& k, V& v) {
    auto key = in.reader().read_u32();
    if (!key) return in.fail_eof();
    k = *key;
    return SparseValueCodec<V>::read(in, v);
  }

  std::variant<InlineEntries, SortedEntries, LargeMap> v_;
};

using GotoRow = SparseRow<GotoEntry>;
using ActionSparseRow = SparseRow<Action>;
using ExceptionRow = SparseRow<std::optional<Action>>;

}  // namespace kestrum::parse_table
