// Saturating arithmetic for work and size estimates that must not wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace kestrum {

// a * b, or the largest u64 when the product would not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace kestrum
