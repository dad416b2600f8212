// FastHasher: the non-cryptographic 64-bit hasher of the parse tables' and
// grammar passes' hash maps and sets (not for untrusted keys an attacker
// picks to collide), and the u32 hash functors built on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kestrum {

// Each
// integer is mixed in as one zero-extended word; byte strings go in as
// little-endian chunks of 8, then 4, 2 and 1 bytes.
class FastHasher {
 public:
  static constexpr std::uint64_t kMul = 0x517cc1b727220a95ull;

  void write_word(std::uint64_t w) {
    h_ = (std::rotl(h_, 5) ^ w) * kMul;
  }
  void write_bytes(std::span<const std::uint8_t> bytes);
  // A u32 list as a byte string of its little-endian elements (no length).
  void write_u32_bytes(std::span<const std::uint32_t> values);
  std::uint64_t finish() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};

// Hash functor for u32 keys: one word through the fast hasher.
struct FastU32Hash {
  std::size_t operator()(std::uint32_t k) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(k) *
                                    FastHasher::kMul);
  }
};
// Hash functor for (u32, u32) pairs.
struct FastU32PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
    FastHasher h;
    h.write_word(p.first);
    h.write_word(p.second);
    return static_cast<std::size_t>(h.finish());
  }
};

}  // namespace kestrum
