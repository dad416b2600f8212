// String schemas through the compile: lengths count JSON string characters
// (a raw character, a short escape, a \u escape, an escaped surrogate pair)
// whatever form the lowering takes (one terminal, or chunks the grammar
// repeats), checked against a direct count over every length near the
// bounds.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/compile.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/string_format.h"
#include "json_schema_string/string_split.h"
#include "support/json_schema_split_mode.h"
#include "support/json_schema_test_support.h"
#include "support/scoped_env.h"
#include "support/short_strings.h"

namespace kestrum::api {
namespace {

using json_schema::JsonStringCompatMode;
using test_support::ScopedEnv;

using json_schema_test::accepts;
using json_schema_test::compile_schema;

// A quoted string of n characters drawn in turn from `units`.
std::string text_of(const std::vector<std::string>& units, uint64_t n, size_t offset) {
  std::string out = "\"";
  for (uint64_t i = 0; i < n; ++i) out += units[(i + offset) % units.size()];
  return out + "\"";
}

TEST(JsonSchemaStrings, LengthBoundsCountStringCharacters) {
  struct Case {
    const char* chunk;
    uint64_t min, max;
  };
  const Case cases[] = {
      {"64", 0, 40}, {"64", 0, 100}, {"64", 0, 200}, {"64", 10, 200}, {"64", 150, 150},
      {"4", 0, 70},  {"4", 7, 81},   {"1", 2, 66},   {"100", 0, 150},
  };
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    const bool strict = mode == JsonStringCompatMode::Strict;
    // One character each.
    std::vector<std::string> units = {"a", "\xC3\xA9", "\\n", "\xF0\x9F\x98\x80", "\\u001f"};
    if (strict) units.insert(units.end(), {"\\u00e9", "\\ud83d\\ude00", "\\/"});
    for (const Case& c : cases) {
      ScopedEnv chunk("KESTRUM_JSON_SCHEMA_STRING_REPEAT_CHUNK", c.chunk);
      const std::string schema =
          "{\"type\": \"string\", \"minLength\": " + std::to_string(c.min) + ", \"maxLength\": " + std::to_string(c.max) + "}";
      Result<constraint::Constraint> k = compile_schema(schema);
      ASSERT_TRUE(k.ok()) << schema << ": " << k.error().display();
      const std::string what = schema + " chunk " + c.chunk + (strict ? " strict" : " compatible");
      for (uint64_t n = 0; n <= c.max + 2; ++n) {
        const bool want = n >= c.min && n <= c.max;
        EXPECT_EQ(accepts(*k, text_of({"a"}, n, 0)), want) << what << " n=" << n;
        if (n + 3 >= c.min && n <= c.min + 3 || n + 3 >= c.max || n % 17 == 0)
          EXPECT_EQ(accepts(*k, text_of(units, n, n)), want) << what << " mixed n=" << n;
      }
      // A lone surrogate escape is not a character.
      if (strict && c.max > 0) EXPECT_FALSE(accepts(*k, text_of({"\\ud83d"}, 1, 0))) << what;
      EXPECT_FALSE(accepts(*k, "\"a")) << what;
    }
  }
}

TEST(JsonSchemaStrings, VeryLongBoundsAreAResourceLimit) {
  json_schema::ScopedCompatMode pin(JsonStringCompatMode::Strict);
  for (const char* schema : {R"({"type": "string", "maxLength": 4096})", R"({"type": "string", "minLength": 5000})",
                             R"({"type": "string", "maxLength": 100000000})"}) {
    Result<constraint::Constraint> k = compile_schema(schema);
    ASSERT_FALSE(k.ok()) << schema;
    EXPECT_TRUE(k.error().display().starts_with("Compilation error: resource limit exceeded")) << k.error().display();
  }
}

// Patterns alone are split into several terminals unless anchored at both
// ends: the language must stay what RE2 finds in every short string.
TEST(JsonSchemaStrings, SplitPatternsAgreeWithRe2OnEveryShortString) {
  // The last ones anchor their branches apart.
  const char* patterns[] = {"ab",   "a|bc",  "(a|b)c", "^a",    "b$",     "^a$",   "a.b",
                            "^(ab|c)$", "c+", "a?",     "^ab|b", "^a|b$", "a$|^bc", "^ab$|c"};
  const std::string alphabet[] = {"a", "b", "c", "\"", "\\", " "};
  std::vector<std::string> strings = test_support::concatenations_up_to(alphabet, 4);
  // Matches past one or two prefix chunks (8 characters each).
  for (size_t i = 0, n = strings.size(); i < n; i += 3) {
    strings.push_back(std::string(9, 'c') + strings[i]);
    strings.push_back(std::string(17, ' ') + strings[i] + std::string(5, 'b'));
  }
  using json_schema::UnanchoredPatternSplitMode;
  for (auto [mode, split] : {std::pair{JsonStringCompatMode::Strict, UnanchoredPatternSplitMode::OpenMiddle},
                             std::pair{JsonStringCompatMode::Llguidance, UnanchoredPatternSplitMode::OpenMiddle},
                             std::pair{JsonStringCompatMode::Strict, UnanchoredPatternSplitMode::ChunkedPrefixMiddle},
                             std::pair{JsonStringCompatMode::Llguidance, UnanchoredPatternSplitMode::ChunkedPrefixMiddle}}) {
    json_schema::ScopedCompatMode pin(mode);
    test_support::ScopedSplitMode pin_split(split);
    for (const char* p : patterns) {
      SCOPED_TRACE(std::string(p) + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible") +
                   (split == UnanchoredPatternSplitMode::OpenMiddle ? " open-middle" : " chunked"));
      const std::string schema = json_schema_test::string_pattern_schema(p);
      Result<constraint::Constraint> r = compile_schema(schema);
      ASSERT_TRUE(r.ok()) << r.error().display();
      RE2 re(p);
      ASSERT_TRUE(re.ok());
      for (const std::string& s : strings) {
        const std::string text = json_schema::json_string_text(s);
        ASSERT_EQ(accepts(*r, text), RE2::PartialMatch(s, re)) << text;
      }
    }
  }
}

// Long repeats of a variable-width sub-pattern built from chunks (the
// default): every count of repeats around the bound, against RE2.
TEST(JsonSchemaStrings, ChunkedComplexPatternsAgreeWithRe2) {
  json_schema::ScopedCompatMode pin(JsonStringCompatMode::Strict);
  struct Case {
    const char* pattern;
    const char* lengths;  // extra keywords
  };
  const Case cases[] = {{"^x(ab|c){0,50}y$", ""},
                        {"^(?:(ab|c){0,64}|d+)$", ""},
                        {"^(ab|c){0,40}$", ""},
                        {"^(?:x|(ab|c){0,30}y)$", ""},
                        // Bounds the pattern implies: still chunked.
                        {"^x(ab|c){0,30}$", ", \"minLength\": 1, \"maxLength\": 61"},
                        // Bounds it does not: one terminal with the bound.
                        {"^x(ab|c){0,30}$", ", \"maxLength\": 20"}};
  for (const Case& c : cases) {
    const char* p = c.pattern;
    SCOPED_TRACE(std::string(p) + c.lengths);
    std::string schema = json_schema_test::string_pattern_schema(p);
    schema.insert(schema.size() - 1, c.lengths);
    const uint64_t max_length = std::string(c.lengths).find("20") != std::string::npos ? 20 : UINT64_MAX;
    Result<constraint::Constraint> r = compile_schema(schema);
    ASSERT_TRUE(r.ok()) << r.error().display();
    RE2 re(p);
    ASSERT_TRUE(re.ok());
    for (int n = 0; n <= 70; ++n) {
      std::string body;
      for (int i = 0; i < n; ++i) body += (i * 7 % 3 == 0) ? "c" : "ab";
      for (const std::string& s : {"x" + body + "y", body, "x" + body, body + "a", "d" + body, std::string("ddd")}) {
        const std::string text = json_schema::json_string_text(s);
        uint64_t chars = s.size();
        ASSERT_EQ(accepts(*r, text), RE2::FullMatch(s, re) && chars <= max_length) << text;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::api

namespace kestrum::api {
namespace {

using json_schema::JsonValue;

// A reference check of the value keywords these tests use: type, pattern
// (searched by RE2), length in characters, the "date" format (its lowering
// text, whole) and anyOf.
bool reference_valid(const JsonValue& schema, const JsonValue& v) {
  if (const JsonValue* any = schema.find("anyOf")) {
    bool one = false;
    for (const JsonValue& b : any->items()) one = one || reference_valid(b, v);
    if (!one) return false;
  }
  if (const JsonValue* t = schema.find("type")) {
    std::vector<std::string> types;
    if (t->is_string()) types.push_back(t->as_string());
    for (const JsonValue& x : t->items()) types.push_back(x.as_string());
    bool ok = false;
    for (const std::string& n : types)
      ok = ok || (n == "string" && v.is_string()) || (n == "null" && v.is_null()) ||
           (n == "boolean" && v.is_bool()) || (n == "integer" && v.is_number());
    if (!ok) return false;
  }
  if (!v.is_string()) return true;
  const std::string& s = v.as_string();
  uint64_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (const JsonValue* m = schema.find("minLength"); m && chars < m->as_unsigned()) return false;
  if (const JsonValue* m = schema.find("maxLength"); m && chars > m->as_unsigned()) return false;
  if (const JsonValue* p = schema.find("pattern"); p && !RE2::PartialMatch(s, RE2(p->as_string()))) return false;
  if (const JsonValue* f = schema.find("format"); f && f->as_string() == "date") {
    std::optional<std::string_view> text = json_schema::recognized_string_format_body_regex_for_lowering(f->as_string());
    if (!RE2::FullMatch(s, RE2(std::string(*text)))) return false;
  }
  return true;
}

// Members whose key is fused with their value: every object of up to two
// members, "a" alone or after "b", against the reference check, in both
// string modes, through the member automaton, the general lowering and the
// prefix chain of large open objects, and with nothing fused.
TEST(JsonSchemaStrings, FusedMembersAgreeWithAReferenceCheck) {
  const char* values[] = {
      R"({"type": "string", "format": "date"})",
      R"({"type": "string", "format": "date", "maxLength": 10})",
      R"({"type": "string", "pattern": "^[a-z]+$"})",
      R"({"type": "string", "pattern": "b"})",
      R"({"type": "string"})",
      R"({"type": ["string", "null"]})",
      R"({"type": ["integer", "null"]})",
      R"({"type": ["string", "null", "boolean"], "pattern": "^a"})",
      R"({"minLength": 2})",
      R"({"pattern": "^a", "maxLength": 2})",
      R"({"anyOf": [{"type": "string", "maxLength": 2}, {"type": "null"}]})",
      R"({"type": "string", "pattern": "^x", "format": "date"})",
      // A long repeat kept in its chunk terminals, apart from the key.
      R"({"type": "string", "pattern": "^(ab|c){0,30}$"})",
  };
  const std::vector<JsonValue> pool = {
      JsonValue::string("2024-01-31"), JsonValue::string("2024-13-01"), JsonValue::string("abc"),
      JsonValue::string("ab"),         JsonValue::string("a"),          JsonValue::string(""),
      JsonValue::string("x\"b"),       JsonValue::null(),               JsonValue::unsigned_int(7),
      JsonValue::boolean(true)};
  // Filler properties that make the open object large enough for the
  // prefix chain.
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += ", \"f" + std::to_string(i) + "\": {\"type\": \"null\"}";
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (const char* form : {"automaton", "general", "chain", "split"}) {
      ScopedEnv general("KESTRUM_JSON_SCHEMA_FIXED_OBJECT_AUTOMATA", std::string(form) == "general" ? "0" : "1");
      json_schema::set_split_literal_terminals_override(std::string(form) == "split");
      for (const char* value : values) {
        const bool chain = std::string(form) == "chain";
        const std::string schema = std::string(R"({"type": "object", "properties": {"b": {"type": "integer"}, "a": )") +
                                   value + (chain ? filler : "") + "}" +
                                   (chain ? R"(, "additionalProperties": {"type": "boolean"}})"
                                          : R"(, "additionalProperties": false})");
        SCOPED_TRACE(std::string(value) + " " + form + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible"));
        Result<constraint::Constraint> k = compile_schema(schema);
        ASSERT_TRUE(k.ok()) << k.error().display();
        Result<JsonValue> vs = json_schema::parse_json(value);
        ASSERT_TRUE(vs.ok());
        EXPECT_TRUE(accepts(*k, "{}"));
        EXPECT_TRUE(accepts(*k, "{\"b\": 1}"));
        for (const JsonValue& v : pool) {
          const std::string text = json_schema::json_text(v);
          const bool want = reference_valid(*vs, v);
          EXPECT_EQ(accepts(*k, "{\"a\": " + text + "}"), want) << text;
          EXPECT_EQ(accepts(*k, "{\"b\": 1, \"a\": " + text + "}"), want) << text;
          // A key the object does not list, written like a listed one.
          EXPECT_EQ(accepts(*k, "{\"b\": 1, \"ab\": " + text + "}"), chain && v.is_bool()) << text;
        }
      }
    }
  }
  json_schema::set_split_literal_terminals_override(std::nullopt);
}

// A key with characters JSON escapes is fused in its written form.
TEST(JsonSchemaStrings, FusedKeysKeepTheirJsonSpelling) {
  json_schema::ScopedCompatMode pin(JsonStringCompatMode::Strict);
  Result<constraint::Constraint> k = compile_schema(
      R"({"type": "object", "properties": {"n": {"type": "null"}, "k\"\u00e9.+": {"type": ["string", "null"], "format": "date"}}, "additionalProperties": false})");
  ASSERT_TRUE(k.ok()) << k.error().display();
  for (const char* prefix : {"{", "{\"n\": null, "}) {
    const std::string p = prefix;
    EXPECT_TRUE(accepts(*k, p + "\"k\\\"\xC3\xA9.+\": \"2024-02-29\"}"));
    EXPECT_TRUE(accepts(*k, p + "\"k\\\"\xC3\xA9.+\": null}"));
    EXPECT_FALSE(accepts(*k, p + "\"k\\\"\xC3\xA9xx\": null}"));
    EXPECT_FALSE(accepts(*k, p + "\"k\\\"\xC3\xA9.+\": \"2024-02-30x\"}"));
  }
}

}  // namespace
}  // namespace kestrum::api

namespace kestrum::api {
namespace {

// A pattern with length bounds, whichever form the lowering takes (no
// bound when the pattern implies it, the window folded into the pattern's
// one repeat, or the intersection with the bound): every short string,
// against RE2 and a character count.
TEST(JsonSchemaStrings, PatternsWithLengthBoundsAgreeWithRe2) {
  const char* patterns[] = {"^ab[0-9]*$", "^[0-9]{3}$", "^[0-9]{2,6}$", "abc|0", "^(ab|c)*$",
                            "^a{2,10}$",  "^(ab)+c$",   "^a[]b]*$",     "^((a|b)*c)*$"};
  const std::pair<uint64_t, uint64_t> windows[] = {{0, 0}, {0, 3}, {1, 5}, {4, 6}, {4, 9}, {3, 3}};
  const std::string alphabet[] = {"a", "b", "c", "0", "]"};
  std::vector<std::string> strings = test_support::concatenations_up_to(alphabet, 5);
  for (size_t d = 0; d <= 10; ++d) {
    strings.push_back("ab" + std::string(d, '0'));
    strings.push_back(std::string(d, 'a'));
    strings.push_back(std::string(d, '0'));
    strings.push_back("ab" + std::string(d, 'c') + "c");
  }
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (const char* p : patterns) {
      RE2 re(p);
      ASSERT_TRUE(re.ok()) << p;
      for (auto [lo, hi] : windows) {
        // Null beside the string keeps a window no string fits compilable.
        const std::string schema = "{\"type\": [\"string\", \"null\"], \"pattern\": " + json_schema::json_string_text(p) +
                                   ", \"minLength\": " + std::to_string(lo) + ", \"maxLength\": " +
                                   std::to_string(hi) + "}";
        SCOPED_TRACE(schema + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible"));
        Result<constraint::Constraint> k = compile_schema(schema);
        ASSERT_TRUE(k.ok()) << k.error().display();
        for (const std::string& s : strings) {
          const bool want = s.size() >= lo && s.size() <= hi && RE2::PartialMatch(s, re);
          ASSERT_EQ(accepts(*k, json_schema::json_string_text(s)), want) << s;
        }
      }
    }
  }
}

// A pattern and maxLength whose exact product would be too large is
// refused, never lowered without the bound.
TEST(JsonSchemaStrings, PatternLengthProductsOverTheBudgetAreRefused) {
  json_schema::ScopedCompatMode pin(JsonStringCompatMode::Strict);
  Result<constraint::Constraint> k =
      compile_schema(R"({"type": "string", "pattern": "^((a|b)*c)*$", "maxLength": 1000})");
  ASSERT_FALSE(k.ok());
  EXPECT_NE(k.error().display().find("pattern/maxLength requires an exact tokenizer product above the compiler "
                                     "structural budget (estimated complexity "),
            std::string::npos)
      << k.error().display();
  EXPECT_NE(k.error().display().find("limit 1000000); the length constraint was not dropped"), std::string::npos);
  // A pattern that implies the bound needs no product, whatever maxLength.
  EXPECT_TRUE(compile_schema(R"({"type": "string", "pattern": "^[a-z]{3}$", "maxLength": 100000})").ok());
}

}  // namespace
}  // namespace kestrum::api

namespace kestrum::api {
namespace {

// A pattern the lowering splits when alone, with a length bound or a
// format as well: the split pieces serve inside one bounded terminal. Every
// short string, in both split modes and both string modes, against RE2, a
// character count and the format's own text.
TEST(JsonSchemaStrings, SplitPatternsWithBoundsOrFormatsAgreeWithRe2) {
  // The last is anchored at both ends but long enough (512 bytes or more)
  // to be split in the strict mode.
  const std::string long_anchored = "^(?:ab|c|" + std::string(520, 'x') + ")$";
  const std::vector<std::string> patterns = {"ab", "a|bc", "c+", "b$", "^ab|b", "^a|b$", "-0|3$", long_anchored};
  struct Extra {
    const char* keywords;
    uint64_t min;
    std::optional<uint64_t> max;
    bool date;
  };
  const Extra extras[] = {{", \"minLength\": 1, \"maxLength\": 4", 1, 4, false},
                          {", \"minLength\": 3", 3, std::nullopt, false},
                          {", \"maxLength\": 12", 0, 12, false},
                          {", \"format\": \"date\"", 0, std::nullopt, true},
                          {", \"format\": \"date\", \"minLength\": 10", 10, std::nullopt, true}};
  const std::string alphabet[] = {"a", "b", "c", "\"", "\\", " "};
  std::vector<std::string> strings = test_support::concatenations_up_to(alphabet, 4);
  // Matches past one prefix chunk (8 characters), near the bound of 12.
  for (size_t i = 0, n = strings.size(); i < n; i += 5) strings.push_back(std::string(9, 'c') + strings[i]);
  for (const char* d : {"2024-01-30", "2024-01-31", "2024-10-03", "2024-13-01", "2024-1-03", "x2024-01-03"})
    strings.push_back(d);
  const std::optional<std::string_view> date = json_schema::recognized_string_format_body_regex_for_lowering("date");
  ASSERT_TRUE(date);
  const RE2 date_re{std::string(*date)};
  using json_schema::UnanchoredPatternSplitMode;
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (UnanchoredPatternSplitMode split :
         {UnanchoredPatternSplitMode::OpenMiddle, UnanchoredPatternSplitMode::ChunkedPrefixMiddle}) {
      test_support::ScopedSplitMode pin_split(split);
      for (const std::string& p : patterns) {
        RE2 re(p);
        ASSERT_TRUE(re.ok()) << p;
        for (const Extra& x : extras) {
          std::string schema = json_schema_test::string_pattern_schema(p);
          schema.insert(schema.size() - 1, x.keywords);
          SCOPED_TRACE(schema + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible") +
                       (split == UnanchoredPatternSplitMode::OpenMiddle ? " open-middle" : " chunked"));
          Result<constraint::Constraint> k = compile_schema(schema);
          ASSERT_TRUE(k.ok()) << k.error().display();
          for (const std::string& s : strings) {
            const bool want = s.size() >= x.min && (!x.max || s.size() <= *x.max) && RE2::PartialMatch(s, re) &&
                              (!x.date || RE2::FullMatch(s, date_re));
            ASSERT_EQ(accepts(*k, json_schema::json_string_text(s)), want) << s;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::api

namespace kestrum::api {
namespace {

// A fixed prefix then any characters under a long maxLength: the prefix
// terminal and the chunked rest accept exactly what RE2 and a character
// count accept, for every length around the bounds, with characters of
// every spelling, alone and as a listed property's value.
TEST(JsonSchemaStrings, AnchoredPrefixWithAFreeRestAgreesWithRe2) {
  struct Case {
    const char* pattern;
    uint64_t min, max;
  };
  const Case cases[] = {{"^ab.*", 0, 100}, {"^ab.*", 70, 100}, {"^[0-9]{3}-.*", 75, 80},
                        {"^.*", 0, 70},     {"^é\\n.*", 66, 66}, {"^abc.*", 0, 2}};
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (const Case& c : cases) {
      const std::string keywords = "\"pattern\": " + json_schema::json_string_text(c.pattern) +
                                   ", \"minLength\": " + std::to_string(c.min) +
                                   ", \"maxLength\": " + std::to_string(c.max);
      const std::string alone = "{\"type\": [\"string\", \"null\"], " + keywords + "}";
      const std::string member =
          "{\"type\": \"object\", \"properties\": {\"k\": {\"type\": \"string\", " + keywords + "}}}";
      SCOPED_TRACE(alone + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible"));
      Result<constraint::Constraint> a = compile_schema(alone);
      ASSERT_TRUE(a.ok()) << a.error().display();
      Result<constraint::Constraint> m = compile_schema(member);
      ASSERT_TRUE(m.ok()) << m.error().display();
      RE2 re(c.pattern);
      ASSERT_TRUE(re.ok());
      const std::vector<std::string> units = {"a", "\xC3\xA9", "\n", "\xF0\x9F\x98\x80", "\"", "\\", "\r"};
      for (const char* head : {"ab", "123-", "\xC3\xA9\n", "", "a", "12x-"}) {
        for (uint64_t n = 0; n <= c.max + 2; ++n) {
          if (n > 6 && n + 4 < c.min && n % 9 != 0) continue;
          std::string s = head;
          for (uint64_t i = 0; i < n; ++i) s += units[(i * 3 + n) % units.size()];
          uint64_t chars = 0;
          for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
          const bool want = chars >= c.min && chars <= c.max && RE2::PartialMatch(s, re);
          const std::string text = json_schema::json_string_text(s);
          ASSERT_EQ(accepts(*a, text), want) << text;
          ASSERT_EQ(accepts(*m, "{\"k\": " + text + "}"), want) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::api
