#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace kestrum {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ab", "ab"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\x80", R + R},               // overlong lead bytes are invalid alone
      {"\xE0\x80\x80", R + R + R},       // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},       // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                   // truncated sequence: one replacement
      {"\xE2\x82" "a", R + "a"},
      {"\xF0\x9F\x98", R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// Strict decoding against the set of all encodings: a byte string decodes
// exactly when it starts with the encoding of some scalar value, and then
// to that value. Every string of up to three bytes, and random four-byte
// strings.
TEST(Utf8Decode, AgreesWithTheEncodingsOfAllScalarValues) {
  absl::flat_hash_map<std::string, std::uint32_t> encodings;
  for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::uint8_t buf[4];
    const std::size_t n = encode_utf8(cp, buf);
    std::string e(reinterpret_cast<const char*>(buf), n);
    std::string appended;
    append_utf8(cp, appended);
    ASSERT_EQ(appended, e);
    encodings.emplace(std::move(e), cp);
  }
  auto expect_agrees = [&](const std::string& s) {
    std::optional<std::pair<std::uint32_t, std::size_t>> want;
    for (std::size_t len = 1; len <= s.size() && !want; ++len)
      if (auto it = encodings.find(s.substr(0, len)); it != encodings.end()) want = {{it->second, len}};
    const std::optional<Utf8Char> got = decode_utf8(s, 0);
    ASSERT_EQ(got.has_value(), want.has_value()) << testing::PrintToString(s);
    if (got) {
      EXPECT_EQ(got->cp, want->first);
      EXPECT_EQ(got->len, want->second);
    }
  };
  std::string s;
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    const std::size_t len = v < 256 ? 1 : v < 65536 ? 2 : 3;
    s.assign(len, '\0');
    for (std::size_t k = 0; k < len; ++k) s[k] = static_cast<char>(v >> (8 * (len - 1 - k)));
    // Only strings whose first byte can lead a longer sequence need every length.
    if (len > 1 && static_cast<std::uint8_t>(s[0]) < 0xC0) continue;
    expect_agrees(s);
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 200000; ++round) {
    s.assign(4, '\0');
    s[0] = static_cast<char>(0xF0 + rng() % 8);
    for (std::size_t k = 1; k < 4; ++k) s[k] = static_cast<char>(rng() % 2 ? 0x80 + rng() % 64 : rng() % 256);
    expect_agrees(s);
  }
}

}  // namespace
}  // namespace kestrum
