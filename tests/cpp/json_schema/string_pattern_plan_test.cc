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
  EXPECT_EQ(decoded_pattern_length_bounds(b.repeated), (DecodedCharBounds{1, 2}));
  EXPECT_EQ(decoded_pattern_length_bounds(b.prefix), (DecodedCharBounds{2, 2}));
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

namespace kestrum::json_schema {
namespace {

TEST(AnchoredPrefixPlan, FixedPrefixThenAFreeDotUnderALongMaxLength) {
  const AnchoredPrefixPlanLimits defaults{50, 64, 8000};
  const std::string seventy(70, 'x');
  struct Case {
    std::string pattern;
    uint64_t min, max;
    AnchoredPrefixPlanLimits limits;
    std::optional<std::pair<uint64_t, uint64_t>> suffix;  // none: no plan
    const char* prefix = "";                              // printed like this pattern's branch
  };
  const Case cases[] = {
      {"^ab.*", 0, 100, defaults, std::pair<uint64_t, uint64_t>{0, 98}, "ab"},
      {"^ab.*", 5, 100, defaults, std::pair<uint64_t, uint64_t>{3, 98}, "ab"},
      {"^(ab).*", 0, 100, defaults, std::pair<uint64_t, uint64_t>{0, 98}, "(ab)"},
      {"^[0-9]{3}-(?:.)*", 0, 80, defaults, std::pair<uint64_t, uint64_t>{0, 76}, "[0-9]{3}-"},
      {"^.*", 0, 70, defaults, std::pair<uint64_t, uint64_t>{0, 70}, ""},
      // A prefix longer than maxLength: no string fits.
      {"^" + seventy + ".*", 0, 65, defaults, std::pair<uint64_t, uint64_t>{1, 0}, nullptr},
      // Short bounds stay one terminal.
      {"^" + seventy + ".*", 0, 64, defaults, std::nullopt},
      {"^ab.*", 0, 100, {50, 200, 8000}, std::nullopt},
      {"^ab.*", 0, 100, {150, 64, 8000}, std::nullopt},
      {"^ab.*", 0, 100, {50, 64, 10}, std::nullopt},
      // Other shapes.
      {"^ab.*$", 0, 100, defaults, std::nullopt},
      {"ab.*", 0, 100, defaults, std::nullopt},
      {"^a.*|^b.*", 0, 100, defaults, std::nullopt},
      {"^a+.*", 0, 100, defaults, std::nullopt},
      {"^ab.+", 0, 100, defaults, std::nullopt},
      {"^ab.{0,5}", 0, 100, defaults, std::nullopt},
      {"^ab[^x]*", 0, 100, defaults, std::nullopt},
      {"^ab", 0, 100, defaults, std::nullopt},
      {"^(ab", 0, 100, defaults, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AnchoredPrefixAnySuffixPlan> got =
        anchored_prefix_any_suffix_bounded_pattern_plan(c.pattern, c.min, c.max, c.limits);
    ASSERT_EQ(got.has_value(), c.suffix.has_value()) << c.pattern << " max " << c.max;
    if (!got) continue;
    EXPECT_EQ(got->min_suffix_chars, c.suffix->first) << c.pattern;
    EXPECT_EQ(got->max_suffix_chars, c.suffix->second) << c.pattern;
    if (c.prefix) {
      const std::string want = *c.prefix ? pattern_node_body_regex(parse_pattern(c.prefix)->body.items[0]) : "";
      EXPECT_EQ(pattern_node_body_regex(got->prefix), want) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

// Positions count character sets, so "ab" is two positions here.
TEST(ArrayRepeatScore, ComplexityUnderTheLongestStringPlusThatLength) {
  struct Case {
    const char* pattern;
    std::optional<uint64_t> max_length;
    std::optional<uint64_t> score;
  };
  const Case cases[] = {
      // Fixed length 3, no variable repeat: 0 + 3 + 3.
      {"^[a-z]{3}$", std::nullopt, 6},
      // Unbounded strings and no maxLength: no score.
      {"^a+$", std::nullopt, std::nullopt},
      // a+ under 10: 10 counts, plus 10 + 3.
      {"^a+$", 10, 23},
      // Two branches, the longest 2: one alternation step, plus 2 + 3.
      {"^(ab|c)$", std::nullopt, 6},
      // Saturates instead of wrapping.
      {"^a+$", UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    Result<ParsedPattern> p = parse_pattern(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(pattern_array_repeat_complexity_score(*p, c.max_length), c.score) << c.pattern;
  }
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

TEST(LengthBoundRegex, BoundedBodyAndTheBoundAPatternStillNeeds) {
  struct Bounded {
    uint64_t min;
    std::optional<uint64_t> max;
    const char* want;
  };
  const Bounded bounded[] = {{0, 0, "(?:C){0}"},       {1, 1, "(?:C){1}"},   {0, 5, "(?:C){0,5}"},
                             {0, std::nullopt, "(?:C)*"}, {1, std::nullopt, "(?:C)+"}, {7, std::nullopt, "(?:C){7,}"}};
  for (const Bounded& b : bounded) EXPECT_EQ(bounded_json_string_body_regex("C", b.min, b.max), b.want) << b.want;
  struct Cheap {
    const char* pattern;
    uint64_t min;
    std::optional<uint64_t> max;
    const char* want;  // nullptr: no bound
  };
  const Cheap cheap[] = {
      {"^[0-9]{3}$", 1, 5, nullptr},         // the pattern keeps inside the window
      {"abc", 0, std::nullopt, nullptr},     // open window
      {"^[0-9]{2,6}$", 3, 5, "(?:C){3,5}"},  // overlapping
      {"abc", 0, 10, "(?:C){0,10}"},         // unanchored: any length around the match
      {"^[0-9]{3}$", 2, std::nullopt, "(?:C){2,}"},
  };
  for (const Cheap& c : cheap) {
    Result<ParsedPattern> p = parse_pattern(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    const std::optional<std::string> got = cheap_pattern_length_bound_body_regex(*p, "C", c.min, c.max);
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.pattern;
    if (got && c.want) EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace kestrum::json_schema
