// U8Set: a set of byte values 0 to 255 as a fixed 256-bit value.
//
// Byte classes of the lexer's expression tree, byte-class groups of the lexer
// DFA and first-byte sets of vocabulary tries are held in it; determinization
// also uses it as a 256-bit set of byte-class ids. Two unsigned 128-bit
// halves: `lo` holds bytes 0 to 127 (byte b is bit b), `hi` bytes 128 to 255
// (byte b is bit b - 128). Equivalently byte b is bit b % 64 of 64-bit word
// b / 64 (`word`).
//
// A plain 32-byte value: no allocation, copied freely, compared and hashed
// by its two halves and used inside hash-map keys. No internal
// synchronisation.
//
// Stored forms: the binary form (lo then hi, 16 little-endian bytes each,
// low 64 bits first) inside saved structures, and a read-only JSON form
// ({"lo": n, "hi": n} or [lo, hi], with 128-bit JSON integers).
#pragma once


#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kestrum {

// Iterator over the members of a U8Set, ascending. Holds a copy of both
// halves and removes each member as it yields it.
class U8SetIter {
 public:
  using Half = unsigned __int128;
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::uint8_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::uint8_t;

  U8SetIter() = default;
  U8SetIter(Half lo, Half hi) : lo_(lo), hi_(hi) {}

  // The next member, or none when the iteration is over.
  std::optional<std::uint8_t> next() {
    if (lo_ == 0 && hi_ == 0) return std::nullopt;
    const std::uint8_t b = **this;
    ++*this;
    return b;
  }

  std::uint8_t operator*() const {
    return lo_ != 0 ? static_cast<std::uint8_t>(ctz128(lo_))
                    : static_cast<std::uint8_t>(128 + ctz128(hi_));
  }
  U8SetIter& operator++() {
    if (lo_ != 0)
      lo_ &= lo_ - 1;
    else
      hi_ &= hi_ - 1;
    return *this;
  }
  U8SetIter operator++(int) {
    U8SetIter t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const U8SetIter& a, const U8SetIter& b) {
    return a.lo_ == b.lo_ && a.hi_ == b.hi_;
  }

 private:
  // Precondition: v != 0.
  static unsigned ctz128(Half v) {
    const std::uint64_t low = static_cast<std::uint64_t>(v);
    return low != 0 ? static_cast<unsigned>(std::countr_zero(low))
                    : 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(v >> 64)));
  }

  Half lo_ = 0;
  Half hi_ = 0;
};

struct U8Set {
  using Half = unsigned __int128;

  Half lo = 0;  // bytes 0..127
  Half hi = 0;  // bytes 128..255

  // The empty set.
  static constexpr U8Set empty() { return U8Set{}; }
  // All 256 bytes.
  static constexpr U8Set full() { return U8Set{~Half{0}, ~Half{0}}; }
  // The bytes of `bytes`; repeats are harmless.
  static U8Set from_bytes(std::span<const std::uint8_t> bytes);
  static U8Set from_bytes(std::string_view bytes);
  // The bytes lo..=hi; empty when hi < lo.
  static U8Set from_range(std::uint8_t lo, std::uint8_t hi);
  static constexpr U8Set from_byte(std::uint8_t b) {
    U8Set s;
    s.insert(b);
    return s;
  }

  constexpr void insert(std::uint8_t b) {
    if (b < 128)
      lo |= Half{1} << b;
    else
      hi |= Half{1} << (b - 128);
  }
  constexpr void remove(std::uint8_t b) {
    if (b < 128)
      lo &= ~(Half{1} << b);
    else
      hi &= ~(Half{1} << (b - 128));
  }
  constexpr bool contains(std::uint8_t b) const {
    return b < 128 ? ((lo >> b) & 1) != 0 : ((hi >> (b - 128)) & 1) != 0;
  }

  constexpr bool is_empty() const { return lo == 0 && hi == 0; }
  constexpr bool is_full() const { return lo == ~Half{0} && hi == ~Half{0}; }
  // Number of members, 0 to 256.
  unsigned count() const {
    return static_cast<unsigned>(std::popcount(word(0)) + std::popcount(word(1)) +
                                 std::popcount(word(2)) + std::popcount(word(3)));
  }
  // The smallest member, or none for the empty set.
  std::optional<std::uint8_t> lowest() const {
    if (is_empty()) return std::nullopt;
    return *begin();
  }
  // The largest member, or none for the empty set.
  std::optional<std::uint8_t> highest() const;

  // 64-bit word i (0 to 3): byte b is bit b % 64 of word b / 64.
  constexpr std::uint64_t word(unsigned i) const {
    const Half half = i < 2 ? lo : hi;
    return static_cast<std::uint64_t>((i & 1) != 0 ? half >> 64 : half);
  }

  constexpr U8Set union_(U8Set o) const { return {lo | o.lo, hi | o.hi}; }
  constexpr U8Set intersection(U8Set o) const { return {lo & o.lo, hi & o.hi}; }
  // Members of self that are not in o.
  constexpr U8Set difference(U8Set o) const { return {lo & ~o.lo, hi & ~o.hi}; }
  // Every byte not in self (over all 256 values).
  constexpr U8Set complement() const { return {~lo, ~hi}; }
  constexpr bool is_subset(U8Set o) const { return difference(o).is_empty(); }
  constexpr bool is_disjoint(U8Set o) const { return intersection(o).is_empty(); }

  constexpr U8Set operator|(U8Set o) const { return union_(o); }
  constexpr U8Set operator&(U8Set o) const { return intersection(o); }
  constexpr U8Set operator~() const { return complement(); }
  constexpr U8Set& operator|=(U8Set o) { return *this = union_(o); }
  constexpr U8Set& operator&=(U8Set o) { return *this = intersection(o); }

  U8SetIter iter() const { return U8SetIter(lo, hi); }
  U8SetIter begin() const { return U8SetIter(lo, hi); }
  U8SetIter end() const { return U8SetIter(); }

  friend constexpr bool operator==(const U8Set&, const U8Set&) = default;
  // Orders by hi, then lo (as a 256-bit number), so that sets can be sorted.
  friend constexpr bool operator<(const U8Set& a, const U8Set& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  }

  template <class H>
  friend H AbslHashValue(H h, const U8Set& s) {
    return H::combine(std::move(h), s.word(0), s.word(1), s.word(2), s.word(3));
  }

  // "U8Set([97, 98])" with at most 16 members, else "U8Set(17 bytes)".
  std::string debug_string() const;

  // Binary form: lo then hi, 16 little-endian bytes each.
  void write_binary(ByteWriter& out) const;
  static Result<U8Set> read_binary(ByteReader& in);

  // Reads the JSON form from an on-demand value (object or [lo, hi]).
  // `JsonValue` is simdjson::ondemand::value, the one instantiation (in
  // u8set.cc); a template so that this header, which nearly every file
  // includes, does without simdjson and its seconds of compile time.
  template <class JsonValue>
  static Result<U8Set> from_json(JsonValue value);
  // Parses a whole JSON document holding one set.
  static Result<U8Set> from_json_text(std::string_view text);
};

std::ostream& operator<<(std::ostream& os, const U8Set& s);

}  // namespace kestrum
