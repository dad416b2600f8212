// The byte-string writers of FastHasher.
#include "base/fast_hash.h"

namespace kestrum {

void FastHasher::write_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    write_word(w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint64_t w = 0;
    for (int i = 0; i < 4; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    write_word(w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    write_word(std::uint64_t{p[0]} | (std::uint64_t{p[1]} << 8));
    p += 2;
    n -= 2;
  }
  if (n >= 1) write_word(p[0]);
}

void FastHasher::write_u32_bytes(std::span<const std::uint32_t> values) {
  // Two elements make one 8-byte chunk; an odd last element is a 4-byte one.
  std::size_t i = 0;
  for (; i + 2 <= values.size(); i += 2)
    write_word(std::uint64_t{values[i]} | (std::uint64_t{values[i + 1]} << 32));
  if (i < values.size()) write_word(values[i]);
}

}  // namespace kestrum
