#include "base/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrum
