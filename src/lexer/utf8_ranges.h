// UTF-8 range splitting: an inclusive range of Unicode scalar values becomes
// the list of byte-range sequences whose products are exactly the UTF-8
// encodings of the range's scalar values (surrogates never included).
//
// Used by the regular-expression parser to turn character classes into byte
// expressions. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/utf8.h"

namespace kestrum::lexer {

inline constexpr uint32_t kMaxScalarValue = 0x10FFFF;

// One inclusive byte range of a sequence position.
struct Utf8ByteRange {
  uint8_t lo = 0;
  uint8_t hi = 0;
  friend bool operator==(const Utf8ByteRange&, const Utf8ByteRange&) = default;
};

// A product of 1 to 4 byte ranges: the byte strings of `len` bytes whose
// i-th byte lies in `ranges[i]`.
struct Utf8Sequence {
  std::array<Utf8ByteRange, 4> ranges{};
  uint8_t len = 0;

  std::span<const Utf8ByteRange> view() const { return {ranges.data(), len}; }
  // True when `bytes` has exactly `len` bytes, each inside its range.
  bool matches(std::span<const uint8_t> bytes) const;
  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

// The UTF-8 encoding of a scalar value (base/utf8.h).
using ::kestrum::encode_utf8;

// Returns true when `cp` is a Unicode scalar value (at most 0x10FFFF and
// outside the surrogate block).
constexpr bool is_scalar_value(uint32_t cp) {
  return cp <= kMaxScalarValue && (cp < 0xD800 || cp > 0xDFFF);
}

// Splits the scalar values of [lo, hi] into byte-range sequences, in
// increasing order of the values they cover. Surrogates are skipped, `hi` is
// clamped to 0x10FFFF, and `lo > hi` gives an empty list. Every scalar value
// of the range has its encoding matched by exactly one sequence, and no other
// byte string is matched by any.
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi);

}  // namespace kestrum::lexer
