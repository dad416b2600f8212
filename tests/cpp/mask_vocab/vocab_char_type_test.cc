// Character-type classification of tokens, by table; the structural
// boundary switch is on (its default) in this process.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/vocab_char_type.h"

namespace kestrum::mask_vocab {
namespace {

std::uint8_t classify(const std::string& s) {
  return fast_eval_char_type_regular_partition(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(VocabCharType, PartitionsOfTheEdgeCases) {
  ASSERT_TRUE(structural_boundary_lexical_partition_enabled());
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 5},          {" ", 5},          {"  ", 5},           {std::string(9, ' '), 6},
      {"::::::::", 5},  {"::::::::::", 6}, {"{", 5},            {"\"", 5},
      {"{}", 0},        {"}}", 0},         {":,", 0},           {"--", 5},
      {"++", 5},        {"-", 1},          {"+", 1},            {" +", 1},
      {" -", 7},        {"true", 2},       {"t", 2},            {"nul", 2},
      {"falseX", 2},    {" true", 7},      {"[nul", 7},         {"\"a", 8},
      {"\"_x", 8},      {"\"1", 1},        {"123", 3},          {" 42", 3},
      {"a1", 2},        {"_", 2},          {"a-b", 1},          {", a", 1},
      {"\xC2\xB2", 3},  {"\xC3\xA9", 4},   {"\xE6\x97\xA5\xE6\x9C\xAC", 4},
      {"x\xC2\xB2", 2}, {"\xC3\xA9!", 1},  {"\xE2\x80", 5},     {"\xE2", 5},
      {"a\xE2", 1},
      // Malformed UTF-8 is not decoded: overlong, surrogate, above U+10FFFF.
      {"\xC0\x80", 5},  {"\xE0\x80\x80", 5}, {"\xED\xA0\x80", 5}, {"\xF4\x90\x80\x80", 5},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify(text), want) << "[" << text << "]";
}

TEST(VocabCharType, JsonLiteralCollisionsAndTheSwitchRule) {
  auto lit = [](const std::string& s) {
    return is_json_literal_collision(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  for (const char* yes : {"t", "nul", "false", "trueX9"}) EXPECT_TRUE(lit(yes)) << yes;
  for (const char* no : {"", "tx", "true_", "True"}) EXPECT_FALSE(lit(no)) << no;
  EXPECT_TRUE(structural_boundary_lexical_partition_rule(nullptr));
  EXPECT_TRUE(structural_boundary_lexical_partition_rule(""));
  EXPECT_TRUE(structural_boundary_lexical_partition_rule(" 1 "));
  EXPECT_TRUE(structural_boundary_lexical_partition_rule("TRUE"));
  EXPECT_FALSE(structural_boundary_lexical_partition_rule("yes"));
  EXPECT_FALSE(structural_boundary_lexical_partition_rule("on"));
  EXPECT_FALSE(structural_boundary_lexical_partition_rule("0"));
  EXPECT_EQ(vocab_partition_label(12), "p12");
}

}  // namespace
}  // namespace kestrum::mask_vocab
