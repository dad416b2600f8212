// UTF-8 encoding of code points, the well-formedness probe of one
// character, and lossy UTF-8 decoding for messages and
// debug text: bytes that are not well-formed UTF-8 become U+FFFD, one per
// maximal invalid subsequence (the usual replacement rule), so arbitrary
// bytes can be shown as text.
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// Appends `bytes` to `out` with every maximal invalid subsequence replaced.
void append_utf8_lossy(std::string_view bytes, std::string& out);
inline void append_utf8_lossy(std::span<const std::uint8_t> bytes, std::string& out) {
  append_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}

// `bytes` decoded as above.
std::string utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 prefix of the character at `at` (its full
// length when the character is well formed), and the full length the lead
// byte announces (0 for a byte that cannot lead). Needs `at < s.size()`.
struct Utf8Probe {
  std::size_t valid = 0;
  std::size_t expected = 0;
};

Utf8Probe probe_utf8(std::string_view s, std::size_t at);

// The well-formed character at `at` (strict: no overlong forms, surrogates
// or values past U+10FFFF) and its length in bytes; none when malformed or
// cut short. Needs `at < s.size()`.
struct Utf8Char {
  std::uint32_t cp = 0;
  std::size_t len = 0;
};
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t at);

// Writes the UTF-8 form of code point `cp` (below 0x110000) into `out`;
// returns its length (1 to 4).
std::size_t encode_utf8(std::uint32_t cp, std::uint8_t out[4]);

// Appends the UTF-8 form of code point `cp` (below 0x110000) to `out`.
void append_utf8(std::uint32_t cp, std::string& out);

}  // namespace kestrum
