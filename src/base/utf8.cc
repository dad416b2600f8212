#include "base/utf8.h"

namespace kestrum {

Utf8Probe probe_utf8(std::string_view s, size_t at) {
  const auto b0 = static_cast<uint8_t>(s[at]);
  if (b0 < 0x80) return {1, 1};
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  size_t valid = 1;
  for (size_t k = 1; k < len; ++k) {
    if (k >= s.size() - at) break;
    const auto b = static_cast<uint8_t>(s[at + k]);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++valid;
  }
  return {valid, len};
}

std::optional<Utf8Char> decode_utf8(std::string_view s, size_t at) {
  const Utf8Probe p = probe_utf8(s, at);
  if (p.expected == 0 || p.valid < p.expected) return std::nullopt;
  // The lead byte keeps 7, 5, 4 or 3 payload bits for lengths 1 to 4.
  const auto b0 = static_cast<uint8_t>(s[at]);
  uint32_t cp = p.expected == 1 ? b0 : (b0 & (0x7Fu >> p.expected));
  for (size_t k = 1; k < p.expected; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[at + k]) & 0x3Fu);
  return Utf8Char{cp, p.expected};
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const Utf8Probe p = probe_utf8(bytes, i);
    if (p.expected != 0 && p.valid == p.expected) {
      out.append(bytes.substr(i, p.valid));
    } else {
      out += kReplacement;
    }
    i += p.valid == 0 ? 1 : p.valid;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

size_t encode_utf8(uint32_t cp, uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(uint32_t cp, std::string& out) {
  uint8_t buf[4];
  const size_t n = encode_utf8(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

}  // namespace kestrum
