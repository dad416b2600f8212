// The disjointness test of patternProperties patterns against a brute-force
// search: for patterns over a small alphabet, two patterns overlap exactly
// when some short string contains a match of both (RE2 on the decoded
// regexes the lowering uses).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema/lower.h"
#include "json_schema_string/overlap.h"
#include "json_schema_string/string_pattern.h"

namespace kestrum::json_schema {
namespace {

ParsedPattern parsed(const std::string& p) {
  Result<ParsedPattern> r = parse_pattern(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? std::move(*r) : ParsedPattern{};
}

TEST(PatternOverlap, AgreesWithAllShortStrings) {
  const std::vector<std::string> patterns = {
      "^a",      "^b",     "b$",       "a",        "^ab$",    "^a+$",       "^(ab)*$",  "^[ab]{2}$", "^a{3,}$",
      "^a?b?$",  "^$",     "^(a|bb)$", "^[^a]+$",  "^.b$",    "ba",         "^a.*a$",   "^(a|b)c$",  "c",
      "^a{2}b",  "^\\d$",  "^[0-9]c", "^(a|ab)(c|bcd)$",   "^a*b*c*$",   "^(?:ba)+$",
      // Branches anchored apart.
      "^a|c$",   "^b$|^c", "a$|^cb",
  };
  // Every string over {a, b, c, 1} up to length 6 holds a witness for any
  // overlap of these patterns.
  std::vector<std::string> strings{""};
  for (size_t len = 1, from = 0; len <= 6; ++len) {
    const size_t to = strings.size();
    for (size_t i = from; i < to; ++i)
      for (char ch : {'a', 'b', 'c', '1'}) strings.push_back(strings[i] + ch);
    from = to;
  }
  std::vector<std::unique_ptr<RE2>> res;
  for (const std::string& p : patterns) {
    Result<std::string> re = pattern_decoded_regex(p);
    ASSERT_TRUE(re.ok()) << p;
    res.push_back(std::make_unique<RE2>(*re));
    ASSERT_TRUE(res.back()->ok()) << *re;
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (size_t j = i; j < patterns.size(); ++j) {
      bool both = false;
      for (const std::string& s : strings)
        if (RE2::FullMatch(s, *res[i]) && RE2::FullMatch(s, *res[j])) {
          both = true;
          break;
        }
      const PatternOverlap got = pattern_overlap(parsed(patterns[i]), parsed(patterns[j]));
      EXPECT_EQ(got, both ? PatternOverlap::Overlapping : PatternOverlap::Disjoint)
          << patterns[i] << " / " << patterns[j];
    }
  }
}

TEST(PatternOverlap, RunsOutOfFuelInsteadOfRunningLong) {
  // Far apart counts: the first accepting state is thousands of steps away.
  EXPECT_EQ(pattern_overlap(parsed("^(a{1000}){5}$"), parsed("^a*$"), 100), PatternOverlap::Unknown);
  EXPECT_EQ(pattern_overlap(parsed("^a{3}$"), parsed("^a*$"), 100), PatternOverlap::Overlapping);
  // Large classes cost one step per class of characters, not per range.
  EXPECT_EQ(pattern_overlap(parsed("^\\p{Lu}"), parsed("^\\p{Ll}"), 100), PatternOverlap::Disjoint);
  EXPECT_EQ(pattern_overlap(parsed("\\p{L}"), parsed("\\p{N}"), 100), PatternOverlap::Overlapping);
  // One budget for a whole map: many pairs that each fit their own budget
  // still end.
  uint64_t budget = 50;
  PatternOverlap last = PatternOverlap::Disjoint;
  for (int i = 0; i < 100 && last == PatternOverlap::Disjoint; ++i)
    last = pattern_overlap(parsed("^a{5}$"), parsed("^b{5}$"), 100, budget);
  EXPECT_EQ(last, PatternOverlap::Unknown);
  EXPECT_EQ(budget, 0u);
}

TEST(PatternOverlap, PatternMapsReportTheFirstOverlappingPair) {
  struct Case {
    const char* map;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {R"({"^a": {}, "^b": {}})", ""},
      {R"({"^a": {}})", ""},
      {R"([1, 2])", ""},
      {R"({"^a": {}, "b$": {}})", "patternProperty regexes /^a/ and /b$/ are not disjoint"},
      {R"({"^x$": {}, "^a": {}, "a": {}})", "patternProperty regexes /^a/ and /a/ are not disjoint"},
      {R"({"^\\d": {}, "^[0-9]x": {}})", "patternProperty regexes /^\\d/ and /^[0-9]x/ are not disjoint"},
      {R"({"(": {}, "^a": {}})", "invalid patternProperties regex \"(\": "},
  };
  for (const Case& c : cases) {
    Result<JsonValue> v = parse_json(c.map);
    ASSERT_TRUE(v.ok());
    Result<void> r = check_pattern_properties_object(*v);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.map << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.map;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.map << ": " << r.error().message();
    }
  }
}

TEST(PatternOverlap, OnlyTheCompatibleModeRefusesOverlappingMaps) {
  const char* overlapping = R"({"type": "object", "properties": {"x": {"patternProperties": {"a": {}, "b": {}}}}})";
  {
    ScopedCompatMode compat(JsonStringCompatMode::Llguidance);
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(overlapping);
    ASSERT_FALSE(g.ok());
    EXPECT_NE(g.error().message().find("patternProperty regexes /a/ and /b/ are not disjoint"), std::string::npos)
        << g.error().message();
    // A document describing Kubernetes schema properties skips the check.
    const char* k8s = R"({"type": "object", "properties": {"patternProperties": {"type": "object",
        "additionalProperties": {}}, "x": {"patternProperties": {"a": {}, "b": {}}}}})";
    EXPECT_TRUE(contains_kubernetes_schema_props_pattern_overlap(*parse_json(k8s)));
    Result<grammar::NamedGrammar> k = parse_json_schema_to_named_dynamic(k8s);
    EXPECT_TRUE(k.ok()) << k.error().message();
  }
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(overlapping);
  EXPECT_TRUE(g.ok()) << g.error().message();
}

}  // namespace
}  // namespace kestrum::json_schema
