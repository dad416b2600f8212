// Unicode property classes of patterns against RE2's own tables, the
// decoded-text reading of patterns against RE2 on the original pattern,
// format texts and the value checks of string schemas.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_schema_doc/json_value.h"
#include "json_schema_string/string_format.h"
#include "json_schema_string/string_pattern.h"
#include "support/short_strings.h"

namespace kestrum::json_schema {
namespace {

std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
  return out;
}

// The general categories from utf8proc agree with RE2's tables on every
// code point both versions of Unicode have assigned alike. The two
// libraries may follow different Unicode versions, so a handful of code
// points assigned in one and not the other may differ; the test bounds
// that number instead of naming them.
TEST(UnicodeProperty, CategoriesAgreeWithRe2) {
  const char* names[] = {"L", "Lu", "Ll", "Lt", "Lm", "Lo", "M", "Mn", "Nd", "N", "P",
                         "Pd", "S", "Sc", "Z", "Zs", "Cc", "Cf", "Co"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    const std::string p = std::string("^\\p{") + n + "}$";
    Result<std::string> ours = pattern_decoded_regex(p);
    ASSERT_TRUE(ours.ok()) << ours.error().display();
    RE2 mine(*ours), theirs(p);
    ASSERT_TRUE(mine.ok()) << mine.error();
    ASSERT_TRUE(theirs.ok());
    size_t differ = 0, members = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += cp < 0x10000 ? 1 : 7) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const std::string s = utf8(cp);
      const bool want = RE2::FullMatch(s, theirs);
      members += want;
      if (RE2::FullMatch(s, mine) != want) ++differ;
    }
    EXPECT_GT(members, 0u);
    EXPECT_LE(differ * 50, members) << differ << " of " << members << " differ";
  }
}

TEST(UnicodeProperty, LongNamesAndNegationAndRefusals) {
  struct Same {
    const char* a;
    const char* b;
  };
  const Same same[] = {{"\\p{Letter}", "\\p{L}"},
                       {"\\p{gc=Lu}", "\\p{Lu}"},
                       {"\\p{General_Category=Decimal_Number}", "\\p{Nd}"},
                       {"\\p{digit}", "\\p{Nd}"},
                       {"[\\p{Lu}\\p{Ll}\\p{Lt}]", "\\p{LC}"}};
  for (const Same& s : same) {
    RE2 a(*pattern_decoded_regex(s.a)), b(*pattern_decoded_regex(s.b));
    for (uint32_t cp : {0x41u, 0x61u, 0x1C5u, 0x30u, 0x661u, 0x20u, 0x3A9u, 0x3C9u, 0x4E2Du})
      EXPECT_EQ(RE2::FullMatch(utf8(cp), a), RE2::FullMatch(utf8(cp), b)) << s.a << " " << cp;
  }
  RE2 not_letter(*pattern_decoded_regex("^\\P{L}$"));
  RE2 in_class(*pattern_decoded_regex("^[^\\p{L}\\d]$"));
  EXPECT_FALSE(RE2::FullMatch("a", not_letter));
  EXPECT_TRUE(RE2::FullMatch("1", not_letter));
  EXPECT_FALSE(RE2::FullMatch("1", in_class));
  EXPECT_TRUE(RE2::FullMatch("-", in_class));
  EXPECT_FALSE(RE2::FullMatch("\xC3\xA9", in_class));
  for (const char* bad : {"\\p{Script=Greek}", "\\p{Greek}", "\\p{Lx}", "\\p{L", "\\pL", "\\p{}"})
    EXPECT_FALSE(pattern_decoded_regex(bad).ok()) << bad;
  // Both readings of one pattern come from one parser.
  EXPECT_TRUE(pattern_body_regex("\\p{Lu}", "(?:.)").ok());
}

// The decoded-text reading agrees with RE2 on the pattern itself, over
// every short string of a small alphabet (patterns in the dialect both
// read alike).
TEST(DecodedPattern, AgreesWithRe2OnShortStrings) {
  const char* patterns[] = {"a+b", "^a*$", "^(a|b\\\\)+$", "[^ab]", "^.?\"$", "b{2,3}", "^\\w\\W",
                            "(\\x01|c)$", "^(?:ab)?c", "[a-c]{2}$", "^[\\]a]", "\\d|\xC3\xA9",
                            // A "]" right after "[" is a member.
                            "[]a]+", "^[]b-c]$",
                            // Branches anchored apart.
                            "^a|b$", "a$|^c|b", "^(ab|c)$|7"};
  const std::string alphabet[] = {"a", "b", "c", "\"", "\\", "\x01", "]", "7", "\xC3\xA9"};
  std::vector<std::string> strings = test_support::concatenations_up_to(alphabet, 3);
  RegexCache cache;
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    RE2 ref(p);
    ASSERT_TRUE(ref.ok());
    for (const std::string& s : strings) {
      Result<bool> got = property_name_matches_pattern(p, s, cache);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_EQ(*got, RE2::PartialMatch(s, ref)) << s;
    }
  }
}

TEST(StringValue, SatisfiesTheStringSchema) {
  auto schema = [](std::optional<std::string> pattern, uint64_t min, std::optional<uint64_t> max,
                   std::optional<std::string> format) {
    StringSchema s;
    s.pattern = std::move(pattern);
    s.min_length = min;
    s.max_length = max;
    s.format = std::move(format);
    return s;
  };
  struct Case {
    JsonValue value;
    StringSchema schema;
    bool want;
  };
  const Case cases[] = {
      {JsonValue::unsigned_int(5), schema("^x$", 9, 0, "date"), true},
      {JsonValue::string("abc"), schema({}, 4, {}, {}), false},
      {JsonValue::string("\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"), schema({}, 0, 3, {}), true},
      {JsonValue::string("abc"), schema("b", 0, {}, {}), true},
      {JsonValue::string("abc"), schema("^b$", 0, {}, {}), false},
      {JsonValue::string("abc"), schema("a", 0, 2, {}), false},
      {JsonValue::string("ab"), schema("a", 0, 2, {}), true},
      {JsonValue::string("2023-02-29"), schema({}, 0, {}, "date"), false},
      {JsonValue::string("2024-02-29"), schema({}, 0, {}, "date"), true},
      {JsonValue::string("1900-02-29"), schema({}, 0, {}, "date"), false},
      {JsonValue::string("2000-02-29"), schema({}, 0, {}, "date"), true},
      {JsonValue::string("anything"), schema({}, 0, {}, "Date"), true},
      {JsonValue::string("anything"), schema({}, 0, {}, "time"), true},
      {JsonValue::string("1963-06-19T08:30:06.283185Z"), schema({}, 0, {}, "date-time"), true},
      {JsonValue::string("1963-06-19 08:30:06Z"), schema({}, 0, {}, "date-time"), false},
      {JsonValue::string("2eb8aa08-aa98-11ea-b4aa-73b441d16380"), schema({}, 0, {}, "uuid"), true},
      {JsonValue::string("2eb8aa08-aa98-11ea-b4aa-73b441d1638"), schema({}, 0, {}, "uuid"), false},
      {JsonValue::string("192.168.0.1"), schema({}, 0, {}, "ipv4"), true},
      {JsonValue::string("256.0.0.1"), schema({}, 0, {}, "ipv4"), false},
      {JsonValue::string("::1"), schema({}, 0, {}, "ipv6"), true},
      {JsonValue::string("12345::"), schema({}, 0, {}, "ipv6"), false},
      {JsonValue::string("joe.bloggs@example.com"), schema({}, 0, {}, "email"), true},
      {JsonValue::string("2962"), schema({}, 0, {}, "email"), false},
      {JsonValue::string("-a-host"), schema({}, 0, {}, "hostname"), false},
      {JsonValue::string("http://foo.bar/?baz=qux#quux"), schema({}, 0, {}, "uri"), true},
      {JsonValue::string("\xC3\xA9\xC3\xA9"), schema("^\\p{Ll}+$", 0, {}, {}), true},
      {JsonValue::string("\xC3\x89"), schema("^\\p{Ll}+$", 0, {}, {}), false},
  };
  RegexCache cache;
  for (const Case& c : cases) {
    Result<bool> got = string_value_satisfies_schema(c.value, c.schema, cache);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, c.want) << json_text(c.value) << " " << c.schema.pattern.value_or("")
                            << " " << c.schema.format.value_or("");
  }
  // The pattern is read before the length bounds.
  Result<bool> bad = string_value_satisfies_schema(JsonValue::string(""), schema("a(?=b)", 5, {}, {}), cache);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid string pattern \"a(?=b)\": ")) << bad.error().message();
}

TEST(StringValue, LoweringTextsOfDatesCheckRangesOnly) {
  RE2 date(std::string(*recognized_string_format_body_regex_for_lowering(std::string("date"))));
  for (const char* d : {"2023-02-29", "2024-02-29", "2023-04-31"}) EXPECT_TRUE(RE2::FullMatch(d, date)) << d;
  for (const char* d : {"2023-13-01", "2023-00-10", "2023-01-32"}) EXPECT_FALSE(RE2::FullMatch(d, date)) << d;
  EXPECT_FALSE(recognized_string_format_body_regex(std::nullopt));
  EXPECT_FALSE(recognized_string_format_body_regex(std::string("regex")));
}

TEST(StringValue, PatternsOverTheMatcherMemoryAreAResourceLimit) {
  RegexCache cache;
  // Each count is within the dialect; nested they need a program far
  // beyond the matcher's memory bound.
  Result<bool> r = property_name_matches_pattern("[\\p{L}\\p{N}]{1000}", "a", cache);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().find("Compiled regex exceeds size limit") != std::string::npos)
      << r.error().display();
  Result<bool> bad = property_name_matches_pattern("(a", "a", cache);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid patternProperties regex \"(a\": "))
      << bad.error().message();
}

TEST(StringValue, PlainAnchoredLiterals) {
  EXPECT_EQ(plain_fully_anchored_ascii_literal("^a-b$"), "a-b");
  EXPECT_EQ(plain_fully_anchored_ascii_literal("^$"), "");
  for (const char* p : {"^a.b$", "^a b$", "a$", "^a", "^\"$", "^\xC3\xA9$"})
    EXPECT_FALSE(plain_fully_anchored_ascii_literal(p)) << p;
}

}  // namespace
}  // namespace kestrum::json_schema

#include "json_schema/lower.h"
#include "json_schema_doc/preflight.h"
#include "support/scoped_env.h"

namespace kestrum::json_schema {
namespace {

TEST(Preflight, CountsTheDocumentTree) {
  Result<JsonValue> doc = parse_json(R"({"$defs": {"a": {}, "b": {}}, "anyOf": [{"$ref": "#/$defs/a"}, true]})");
  ASSERT_TRUE(doc.ok());
  PreflightMetrics m;
  collect_metrics(*doc, m);
  EXPECT_EQ(m.nodes, 8u);
  EXPECT_EQ(m.objects, 5u);
  EXPECT_EQ(m.arrays, 1u);
  EXPECT_EQ(m.refs, 1u);
  EXPECT_EQ(m.definitions, 2u);
  EXPECT_EQ(m.any_of_branches, 2u);
  EXPECT_EQ(m.all_of_branches, 0u);
}

TEST(Preflight, NodeLimitFromTheEnvironment) {
  struct Case {
    const char* raw;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{" 7 ", 7},     {"+16", 16},          {"", kDefaultMaxSchemaNodes},
                        {"0", {}},      {"-4", {}},           {"+", {}},
                        {"x1", {}},     {"99999999999999999999", {}}};
  for (const Case& c : cases) {
    Result<uint64_t> r = parse_max_nodes_limit(c.raw);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.raw;
    if (r.ok()) EXPECT_EQ(*r, *c.want) << c.raw;
  }
  const std::string schema = R"({"type": "array", "items": {"type": "integer"}})";  // 4 values
  {
    test_support::ScopedEnv limit("KESTRUM_JSON_SCHEMA_MAX_NODES", "4");
    EXPECT_TRUE(parse_json_schema_to_named_dynamic(schema).ok());
  }
  {
    test_support::ScopedEnv limit("KESTRUM_JSON_SCHEMA_MAX_NODES", "3");
    Result<grammar::NamedGrammar> r = parse_json_schema_to_named_dynamic(schema);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().display().starts_with(
        "Compilation error: resource limit exceeded: schema too large: nodes=4 limit=3 objects=2 arrays=0"))
        << r.error().display();
    test_support::ScopedEnv bypass("KESTRUM_JSON_SCHEMA_ALLOW_LARGE", "yes");
    EXPECT_TRUE(parse_json_schema_to_named_dynamic(schema).ok());
  }
  {
    test_support::ScopedEnv limit("KESTRUM_JSON_SCHEMA_MAX_NODES", "lots");
    Result<grammar::NamedGrammar> r = parse_json_schema_to_named_dynamic(schema);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("must be a positive integer node limit, got \"lots\""), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum::json_schema
