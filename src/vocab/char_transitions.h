// CharTransitions: the byte transitions of one lexer DFA state, a list of
// (byte, target) pairs kept strictly ascending by byte.
//
// Lookups are binary searches over at most 256 pairs; building a row in
// ascending byte order appends without searching. The target type is
// generic (`BasicCharTransitions<V>`); the lexer uses u32 state ids
// (`CharTransitions`), for which the binary and JSON forms exist.
//
// A plain value: shared reading is safe, `insert` and the value-mapping pass
// need exclusive access. Pointers returned by `get` are invalidated by
// `insert`.
//
// Stored forms (u32 targets): binary, the u64 pair count then per pair the
// byte (u8) and the target (u32 little-endian); JSON (read only),
// {"entries": [[byte, target], ...]} or [entries]. Both readers refuse bytes
// that are not strictly ascending, since lookups rely on the order.
#pragma once


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"

namespace kestrum {

template <class V>
class BasicCharTransitions {
 public:
  struct Entry {
    std::uint8_t byte;
    V value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  BasicCharTransitions() = default;

  // Takes entries already strictly ascending by byte (the DFA builders'
  // output); any other order is an internal invariant failure.
  static BasicCharTransitions from_sorted_entries(std::vector<Entry> entries) {
    if (!strictly_ascending(entries))
      fail_internal_invariant("CharTransitions entries must be strictly ascending by byte");
    BasicCharTransitions t;
    t.entries_ = std::move(entries);
    return t;
  }

  // The value stored for `byte`, or null.
  const V* get(std::uint8_t byte) const {
    const auto it = lower(byte);
    return it != entries_.end() && it->byte == byte ? &it->value : nullptr;
  }
  V* get_mut(std::uint8_t byte) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), byte,
                                     [](const Entry& e, std::uint8_t b) { return e.byte < b; });
    return it != entries_.end() && it->byte == byte ? &it->value : nullptr;
  }

  // Sets the value of `byte`. Returns the previous value when the byte was
  // present (it is replaced), none when the pair was added.
  std::optional<V> insert(std::uint8_t byte, V value) {
    if (entries_.empty() || entries_.back().byte < byte) {
      entries_.push_back(Entry{byte, std::move(value)});
      return std::nullopt;
    }
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), byte,
                                     [](const Entry& e, std::uint8_t b) { return e.byte < b; });
    if (it != entries_.end() && it->byte == byte) {
      V old = std::move(it->value);
      it->value = std::move(value);
      return old;
    }
    entries_.insert(it, Entry{byte, std::move(value)});
    return std::nullopt;
  }

  // Calls f(byte, value&) on every pair in order; only values may change.
  template <class F>
  void map_values(F&& f) {
    for (Entry& e : entries_) f(e.byte, e.value);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::span<const Entry> entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const BasicCharTransitions&, const BasicCharTransitions&) = default;

  // Binary and JSON forms; defined for u32 targets only.
  void write_binary(ByteWriter& out) const;
  static Result<BasicCharTransitions> read_binary(ByteReader& in);
  // `JsonValue` is simdjson::ondemand::value, the one instantiation (in
  // char_transitions.cc); a template so that this header, which nearly every file
  // includes, does without simdjson and its seconds of compile time.
  template <class JsonValue>
  static Result<BasicCharTransitions> from_json(JsonValue value);
  static Result<BasicCharTransitions> from_json_text(std::string_view text);

  static bool strictly_ascending(std::span<const Entry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (entries[i - 1].byte >= entries[i].byte) return false;
    return true;
  }

 private:
  auto lower(std::uint8_t byte) const {
    return std::lower_bound(entries_.begin(), entries_.end(), byte,
                            [](const Entry& e, std::uint8_t b) { return e.byte < b; });
  }

  std::vector<Entry> entries_;
};

using CharTransitions = BasicCharTransitions<std::uint32_t>;

template <>
void CharTransitions::write_binary(ByteWriter& out) const;
template <>
Result<CharTransitions> CharTransitions::read_binary(ByteReader& in);
template <>
Result<CharTransitions> CharTransitions::from_json_text(std::string_view text);

}  // namespace kestrum
