// UTF-8 range splitting. The range is first cut around the surrogate block,
// then at the encoding-length limits, then at continuation-byte boundaries
// until the first and last value of each piece differ only in positions
// where every byte in between is allowed, so that zipping their encodings
// gives a product of byte ranges.
#include "lexer/utf8_ranges.h"

#include <algorithm>
#include <utility>

namespace kestrum::lexer {

bool Utf8Sequence::matches(std::span<const uint8_t> bytes) const {
  if (bytes.size() != len) return false;
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] < ranges[i].lo || bytes[i] > ranges[i].hi) return false;
  }
  return true;
}

std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  std::vector<Utf8Sequence> out;
  hi = std::min(hi, kMaxScalarValue);
  if (lo > hi) return out;

  // Pending pieces, popped from the back; the upper part of a split is pushed
  // and the lower part processed first, so output ascends.
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  if (hi >= 0xE000) stack.emplace_back(std::max<uint32_t>(lo, 0xE000), hi);
  if (lo <= 0xD7FF) stack.emplace_back(lo, std::min<uint32_t>(hi, 0xD7FF));

  static constexpr uint32_t kLengthLimits[] = {0x7F, 0x7FF, 0xFFFF};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    if (s > e) continue;
    for (;;) {
      bool cut = false;
      for (uint32_t limit : kLengthLimits) {
        if (s <= limit && limit < e) {
          stack.emplace_back(limit + 1, e);
          e = limit;
          cut = true;
          break;
        }
      }
      if (cut) continue;
      if (e <= 0x7F) {
        Utf8Sequence seq;
        seq.len = 1;
        seq.ranges[0] = {static_cast<uint8_t>(s), static_cast<uint8_t>(e)};
        out.push_back(seq);
        break;
      }
      // Align to continuation-byte boundaries: where s and e differ above the
      // low 6*i bits, s must have those bits all clear and e all set.
      for (int i = 1; i < 4 && !cut; ++i) {
        uint32_t m = (uint32_t{1} << (6 * i)) - 1;
        if ((s & ~m) == (e & ~m)) continue;
        if ((s & m) != 0) {
          stack.emplace_back((s | m) + 1, e);
          e = s | m;
          cut = true;
        } else if ((e & m) != m) {
          stack.emplace_back(e & ~m, e);
          e = (e & ~m) - 1;
          cut = true;
        }
      }
      if (cut) continue;
      uint8_t a[4];
      uint8_t b[4];
      size_t n = encode_utf8(s, a);
      encode_utf8(e, b);  // same length: the length limits were cut above
      Utf8Sequence seq;
      seq.len = static_cast<uint8_t>(n);
      for (size_t i = 0; i < n; ++i) seq.ranges[i] = {a[i], b[i]};
      out.push_back(seq);
      break;
    }
  }
  return out;
}

}  // namespace kestrum::lexer
