#include "base/bytes.h"

namespace kestrum {

std::optional<std::uint64_t> ByteReader::read_uleb128(unsigned bits) {
  // At most ceil(bits / 7) bytes; the last may only carry the bits left.
  const unsigned max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  std::size_t p = pos_;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (p >= bytes_.size()) return std::nullopt;  // truncated
    const std::uint8_t b = bytes_[p++];
    const unsigned shift = 7 * i;
    const std::uint64_t payload = b & 0x7f;
    if (i + 1 == max_bytes) {
      // Bits that would land at or above `bits`, or a continuation bit on the
      // last allowed byte, overflow the width.
      const unsigned room = bits - shift;
      if ((b & 0x80) != 0 || (payload >> room) != 0) return std::nullopt;
    }
    value |= payload << shift;
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return std::nullopt;  // overlong
      pos_ = p;
      return value;
    }
  }
  return std::nullopt;  // unreachable: the last byte returns or fails above
}

std::optional<std::int64_t> ByteReader::read_sleb128_i64() {
  constexpr unsigned kMaxBytes = 10;
  std::uint64_t value = 0;
  std::size_t p = pos_;
  for (unsigned i = 0; i < kMaxBytes; ++i) {
    if (p >= bytes_.size()) return std::nullopt;
    const std::uint8_t b = bytes_[p++];
    const unsigned shift = 7 * i;
    const std::uint64_t payload = b & 0x7f;
    if (i == kMaxBytes - 1) {
      // Only bit 63 remains: the last byte must be 0x00 or 0x7f (pure sign).
      if ((b & 0x80) != 0 || (payload != 0 && payload != 0x7f))
        return std::nullopt;
    }
    value |= payload << shift;
    if ((b & 0x80) == 0) {
      // Overlong: a final byte that only repeats the sign of the previous
      // byte (0x00 after a byte with bit 6 clear, 0x7f after one with it set).
      if (i > 0) {
        const std::uint8_t prev = bytes_[p - 2];
        const bool prev_sign = (prev & 0x40) != 0;
        if ((b == 0x00 && !prev_sign) || (b == 0x7f && prev_sign))
          return std::nullopt;
      }
      const unsigned used = shift + 7;
      if (used < 64 && (b & 0x40) != 0) value |= ~std::uint64_t{0} << used;
      pos_ = p;
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

void ByteWriter::write_sleb128(std::int64_t v) {
  bool more = true;
  while (more) {
    std::uint8_t b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;  // arithmetic shift (defined since C++20)
    const bool sign = (b & 0x40) != 0;
    if ((v == 0 && !sign) || (v == -1 && sign)) {
      more = false;
    } else {
      b |= 0x80;
    }
    out_->push_back(b);
  }
}

}  // namespace kestrum
