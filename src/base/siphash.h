// SipHash with a chosen number of compression and finalization rounds over
// a 128-bit key (k0, k1 as little-endian words). siphash13() is the 1-3
// variant the grammar passes hash rule bodies with; siphash24() the
// original, kept for its published test vectors.
#pragma once

#include <cstdint>
#include <span>

namespace kestrum {

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return siphash<1, 3>(k0, k1, data);
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return siphash<2, 4>(k0, k1, data);
}

}  // namespace kestrum
