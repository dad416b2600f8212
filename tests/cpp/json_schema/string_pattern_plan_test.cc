// The complex anchored pattern analysis on a table of patterns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_schema_string/string_pattern_plan.h"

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

namespace kestrum::json_schema {
namespace {

ParsedPattern parsed(const char* p) {
  Result<ParsedPattern> r = parse_pattern(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : ParsedPattern{};
}

TEST(PatternLengthWindow, EnvelopeRelation) {
  struct Case {
    const char* pattern;
    uint64_t min, max;
    PatternLengthEnvelope want;
  };
  using E = PatternLengthEnvelope;
  const Case cases[] = {
      {"^[0-9]{3}$", 1, 5, E::Contained},    {"^[0-9]{3}$", 4, 9, E::Disjoint},
      {"^[0-9]{2,6}$", 3, 5, E::Overlapping}, {"abc", 0, 2, E::Disjoint},
      {"abc", 0, 10, E::Overlapping},         {"^abc", 0, 10, E::Overlapping},
      {"^a+$", 0, 10, E::Overlapping},        {"^(ab|cde)$", 2, 3, E::Contained},
      {"^(ab|cde)$", 0, 1, E::Disjoint},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_length_envelope_relation(parsed(c.pattern), c.min, c.max), c.want) << c.pattern;
}

TEST(PatternLengthWindow, ClampNarrowsTheOneVariableRepeat) {
  struct Case {
    const char* pattern;
    uint64_t min, max;
    // "declined", "empty", or the clamped pattern as the printed body
    // regex of an equivalent pattern.
    const char* want;
  };
  const Case cases[] = {
      {"^ab[0-9]*$", 4, 6, "^ab[0-9]{2,4}$"},
      {"^ab[0-9]*$", 0, 1, "empty"},
      {"^[0-9]*[a-z]*$", 0, 5, "declined"},
      {"^a{2,10}$", 4, 6, "^a{4,6}$"},
      {"^(ab)+c$", 0, 6, "^(ab){1,2}c$"},
      {"^x(ab){1,2}$", 4, 9, "^x(ab){2,2}$"},
      {"^(ab)+c$", 0, 2, "empty"},
      {"^(ab|c)*$", 0, 4, "declined"},  // variable-width piece
      {"ab*", 0, 4, "declined"},        // not anchored
      {"^[a-z]*$", 0, 5000, "declined"},  // past the parser's repeat limit
  };
  for (const Case& c : cases) {
    const std::optional<ClampedPattern> got = clamp_absolute_single_fixed_width_repetition(parsed(c.pattern), c.min, c.max);
    const std::string want = c.want;
    if (want == "declined") {
      EXPECT_FALSE(got) << c.pattern;
    } else if (want == "empty") {
      ASSERT_TRUE(got) << c.pattern;
      EXPECT_TRUE(got->empty) << c.pattern;
    } else {
      ASSERT_TRUE(got && !got->empty) << c.pattern;
      EXPECT_TRUE(got->pattern.anchored_start && got->pattern.anchored_end);
      const ParsedPattern w = parsed(c.want);
      EXPECT_EQ(pattern_node_body_regex(got->pattern.body), pattern_node_body_regex(w.body)) << c.pattern;
    }
  }
  EXPECT_EQ(fixed_decoded_pattern_length(parsed("^(ab|cd)x{3}$").body), uint64_t{5});
  EXPECT_FALSE(fixed_decoded_pattern_length(parsed("^(ab|c)$").body));
}

TEST(PatternLengthWindow, ComplexityGrowsWithNestedAndSuccessiveRepeats) {
  // Fixed pieces cost nothing; one repeat costs its counts; nesting and
  // repeats one after another multiply by the length.
  EXPECT_EQ(pattern_max_length_complexity_score(parsed("^abc$"), 100), 0u);
  EXPECT_EQ(pattern_max_length_complexity_score(parsed("^a*$"), 100), 101u);
  const uint64_t nested = pattern_max_length_complexity_score(parsed("^((a|b)*c)*$"), 1000);
  EXPECT_GT(nested, 1000000u);
  EXPECT_LT(pattern_max_length_complexity_score(parsed("^((a|b)*c)*$"), 10), 1000u);
  EXPECT_GT(pattern_max_length_complexity_score(parsed("^a*b*$"), 100),
            pattern_max_length_complexity_score(parsed("^a*$"), 100) * 2);
}

}  // namespace
}  // namespace kestrum::json_schema
