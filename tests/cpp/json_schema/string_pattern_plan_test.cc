// The complex anchored pattern analysis on a table of patterns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_schema/string_pattern_plan.h"

namespace kestrum::json_schema {
namespace {

TEST(ComplexPatternPlan, FindsOneLongVariableRepeatPerBranch) {
  struct Case {
    const char* pattern;
    uint64_t min_length;
    std::optional<uint64_t> max_length;
    // Per branch: 0 plain, else the counted maximum; empty: no plan.
    std::vector<uint64_t> branches;
    std::vector<uint64_t> chunks;
  };
  const Case cases[] = {
      {"^x(ab|c){0,200}y$", 0, std::nullopt, {200}, {8}},
      {"^(ab|c){0,1000}$", 0, std::nullopt, {1000}, {32}},
      {"^(ab|c){0,257}$", 0, std::nullopt, {257}, {9}},
      // Not qualifying repeats: minimum above 0, too few, fixed width.
      {"^(ab|c){1,200}$", 0, std::nullopt, {}, {}},
      {"^(ab|c){0,23}$", 0, std::nullopt, {}, {}},
      {"^[ab]{0,300}$", 0, std::nullopt, {}, {}},
      // Two in one concatenation: none; in two branches: both.
      {"^(ab|c){0,200}(ab|c){0,200}$", 0, std::nullopt, {}, {}},
      {"^(?:(ab|c){0,200}|d(ab|c){0,100})$", 0, std::nullopt, {200, 100}, {8, 8}},
      {"^(?:(ab|c){0,200}|d)$", 0, std::nullopt, {200, 0}, {8}},
      // Anchors and length windows.
      {"^(ab|c){0,200}", 0, std::nullopt, {}, {}},
      {"^x(ab|c){0,200}$", 2, std::nullopt, {}, {}},
      {"^x(ab|c){0,200}$", 1, 401, {200}, {8}},
      {"^x(ab|c){0,200}$", 1, 400, {}, {}},
      {"^x(ab|c){0,200}y*$", 0, 1000, {}, {}},
      // Nested below another repeat or an alternation: not found.
      {"^((ab|c){0,200})?$", 0, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    Result<std::optional<ComplexPatternPlan>> r = analyze_complex_anchored_pattern(c.pattern, c.min_length, c.max_length);
    ASSERT_TRUE(r.ok()) << c.pattern;
    if (c.branches.empty()) {
      EXPECT_FALSE(r->has_value()) << c.pattern;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.pattern;
    std::vector<uint64_t> got, chunks;
    for (const ComplexPatternBranch& b : (*r)->branches) {
      got.push_back(b.counted ? b.counted->max_count : 0);
      if (b.counted) chunks.push_back(b.counted->chunk);
    }
    EXPECT_EQ(got, c.branches) << c.pattern;
    EXPECT_EQ(chunks, c.chunks) << c.pattern;
  }
  Result<std::optional<ComplexPatternPlan>> bad = analyze_complex_anchored_pattern("^(a$", 0, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid string pattern \"^(a$\": ")) << bad.error().message();
}

TEST(ComplexPatternPlan, CountedBranchesKeepTheirPrefixAndSuffix) {
  Result<std::optional<ComplexPatternPlan>> r = analyze_complex_anchored_pattern("^xy(ab|c){0,100}z$", 0, std::nullopt);
  ASSERT_TRUE(r.ok() && r->has_value());
  const CountedPatternBranch& b = *(*r)->branches[0].counted;
  auto printed = [](const char* p) { return pattern_node_body_regex(parse_pattern(p)->body.items[0]); };
  EXPECT_EQ(pattern_node_body_regex(b.prefix), printed("xy"));
  EXPECT_EQ(pattern_node_body_regex(b.suffix), printed("z"));
  EXPECT_EQ(decoded_char_bounds(b.repeated), (DecodedCharBounds{1, 2}));
  EXPECT_EQ(decoded_char_bounds(b.prefix), (DecodedCharBounds{2, 2}));
}

}  // namespace
}  // namespace kestrum::json_schema
