// JSON Schema descriptions through the FAST_BUILD compile: the compiled
// constraint must accept the JSON texts (json.dumps layout) of the values a
// schema allows and refuse the others, on a table of schemas and on the
// JSON Schema Test Suite when it is present.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/compile.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/string_format.h"
#include "support/json_schema_test_support.h"
#include "support/short_strings.h"

namespace kestrum::api {
namespace {

using json_schema::JsonValue;

using json_schema_test::accepts;
using json_schema_test::compile_schema;

// Python's json.dumps layout with non-ASCII text written raw.
std::string dumps(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Float:
      return json_schema::python_float_text(v.as_float());
    case JsonValue::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) out += (i ? ", " : "") + dumps(v.items()[i]);
      return out + "]";
    }
    case JsonValue::Kind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < v.members().size(); ++i)
        out += (i ? ", " : "") + json_schema::json_string_text(v.members()[i].first) + ": " +
               dumps(v.members()[i].second);
      return out + "}";
    }
    default:
      return json_schema::json_text(v);
  }
}

class JsonSchemaCompile : public ::testing::Test {
 protected:
  // Tests pin the string mode they exercise.
  json_schema::ScopedCompatMode mode_{json_schema::JsonStringCompatMode::Strict};
};

TEST_F(JsonSchemaCompile, AcceptsExactlyTheAllowedTexts) {
  struct Case {
    const char* schema;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {R"({})", {"null", "true", "-1.5e3", "\"x\"", "[1, {\"a\": []}]", "{}"}, {"[1,2]", " 1", "nul"}},
      {R"({"type": "integer", "minimum": -3, "exclusiveMaximum": 12})",
       {"-3", "0", "11"},
       {"-4", "12", "1.5", "01", "-0"}},
      {R"({"type": "string", "minLength": 2, "maxLength": 3})",
       {"\"ab\"", "\"a\\n\"", "\"\\ud83d\\udca9x\"", "\"\xC3\xA9t\xC3\xA9\""},
       {"\"a\"", "\"abcd\"", "\"\\ud83d\\udca9\"", "\"a\x7f\""}},
      {R"({"const": 1})", {"1", "1.0"}, {"2", "\"1\"", "1.5"}},
      {R"({"const": "a\u007fb"})", {"\"a\\u007fb\""}, {"\"a\x7f" "b\""}},
      {R"({"enum": [1, "a", null], "type": ["string", "null"]})", {"\"a\"", "null"}, {"1"}},
      {R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
           "required": ["b"], "additionalProperties": false})",
       {"{\"b\": \"x\"}", "{\"a\": 1, \"b\": \"x\"}"},
       {"{}", "{\"a\": 1}", "{\"b\": \"x\", \"c\": 1}", "{\"a\": \"s\", \"b\": \"x\"}"}},
      {R"({"properties": {"a": {"type": "null"}}})",
       {"{\"a\": null, \"z\": 1}", "{\"z\": 1}", "3", "\"s\""},
       {"{\"a\": 1}"}},
      {R"({"type": "object", "minProperties": 1, "maxProperties": 2})",
       {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}"},
       {"{}", "{\"a\": 1, \"b\": 2, \"c\": 3}"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false, "type": "array"})",
       {"[]", "[1]", "[1, \"a\"]"},
       {"[\"a\"]", "[1, 2]", "[1, \"a\", 3]"}},
      {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 2, "maxItems": 3})",
       {"[true, false]", "[true, true, true]"},
       {"[]", "[true]", "[true, true, true, true]", "[1, 2]"}},
      {R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}},
           "additionalProperties": false}}, "$ref": "#/$defs/node"})",
       {"{}", "{\"next\": {}}", "{\"next\": {\"next\": {}}}"},
       {"{\"next\": 1}", "{\"other\": {}}"}},
      {R"({"anyOf": [{"type": "string", "maxLength": 1}, {"type": "integer", "maximum": 5}]})",
       {"\"a\"", "5", "-100"},
       {"\"ab\"", "6", "null"}},
      {R"({"oneOf": [{"type": "boolean"}, {"type": "null"}]})", {"true", "null"}, {"1"}},
      // Array and object values whose opening bracket joins the key.
      {R"({"type": "object", "properties": {"n": {"type": "integer"}, "a": {"type": "array", "maxItems": 1},
           "o": {"type": "object", "properties": {"x": {"type": "null"}}, "additionalProperties": false},
           "e": {"const": []}}, "additionalProperties": false})",
       {"{}", "{\"a\": []}", "{\"n\": 1, \"a\": [2]}", "{\"o\": {}}", "{\"n\": 1, \"o\": {\"x\": null}}",
        "{\"a\": [], \"o\": {}, \"e\": []}"},
       {"{\"a\": [1, 2]}", "{\"a\":[]}", "{\"a\": {}}", "{\"o\": []}", "{\"n\": 1,\"a\": []}",
        "{\"e\": [1]}", "{\"o\": {\"x\": 1}}"}},
      {R"({"minimum": 1, "maxLength": 2, "items": {"type": "null"}})",
       {"1", "2.5", "\"ab\"", "[null]", "{}", "true", "null"},
       {"0", "-1", "\"abc\"", "[1]"}},
      {R"({"type": "array", "allOf": [{"prefixItems": [{"type": "integer"}], "items": {"type": "string"}},
           {"prefixItems": [{}, {"maxLength": 1}, {"type": "string"}], "items": false}]})",
       {"[]", "[1]", "[1, \"a\"]", "[1, \"a\", \"bc\"]"},
       {"[\"a\"]", "[1, 2]", "[1, \"ab\"]", "[1, \"a\", 3]", "[1, \"a\", \"b\", \"c\"]"}},
      {R"({"allOf": [{"not": {"type": "null"}}, {"not": {"enum": ["a", 1]}}, {"not": {"type": "array"}}],
           "type": ["null", "string", "integer", "array", "boolean"]})",
       {"\"b\"", "2", "true"},
       {"null", "\"a\"", "1", "[]"}},
      {R"({"not": {"anyOf": [{"type": "boolean"}, {"const": "x"}]}, "type": ["boolean", "string"]})",
       {"\"y\""},
       {"true", "\"x\""}},
      {R"({"type": "object", "properties": {"a": {"type": "integer"}, "\n": {"type": "null"}}})",
       {"{\"a\": 1}", "{\"\\u0062\": \"s\"}", "{\"b\": \"s\"}"},
       {"{\"\\u0061\": \"s\"}", "{\"\\u000a\": 1}", "{\"\\n\": 1}"}},
      {R"({"type": "object", "properties": {"a": {"type": "integer"}}, "patternProperties": {"^b": {}}})",
       {"{\"a\": 1}", "{\"b\": \"s\"}"},
       {"{\"\\u0061\": \"s\"}"}},
      {R"({"type": "string", "not": {"const": "x"}})",
       {"\"y\"", "\"xx\"", "\"\"", "\"\\u0079\""},
       {"\"x\"", "\"\\u0078\"", "1"}},
      {R"({"type": "string", "not": {"enum": ["\u00e9", "\ud83d\ude00", "a\"/"]}})",
       {"\"e\"", "\"\xC3\xA9\xC3\xA9\"", "\"a\\\"\""},
       {"\"\xC3\xA9\"", "\"\\u00e9\"", "\"\\u00E9\"", "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\uDE00\"",
        "\"a\\\"/\"", "\"a\\\"\\/\"", "\"\\u0061\\u0022\\u002f\""}},
      {R"({"not": {"enum": ["a", null, true, 3]}, "type": ["string", "null", "boolean", "integer"]})",
       {"\"b\"", "false", "4", "-3"},
       {"\"a\"", "null", "true", "3", "[]"}},
      {R"({"type": "integer", "not": {"enum": [0, 2.0, 2.5]}, "maximum": 30})",
       {"1", "-2", "20"},
       {"0", "-0", "2", "31"}},
      {R"({"enum": ["a", "b", "c"], "not": {"const": "b"}})", {"\"a\"", "\"c\""}, {"\"b\""}},
      {R"({"not": {"not": {"type": "string", "maxLength": 1}}})", {"\"a\""}, {"1", "\"ab\"", "null"}},
      {R"({"not": {"type": "string", "const": "x"}, "maxLength": 2})",
       {"\"y\"", "1", "[]", "null", "{}"},
       {"\"x\"", "\"xyz\""}},
      {R"({"type": "string", "allOf": [{"pattern": "^a"}, {"pattern": "b$"}]})",
       {"\"ab\"", "\"acb\""},
       {"\"ba\"", "\"a\"", "\"b\""}},
      {R"({"type": "string", "maxLength": 3, "allOf": [{"pattern": "^a"}, {"pattern": "b$"}, {"pattern": "c"}]})",
       {"\"acb\""},
       {"\"ab\"", "\"accb\"", "\"cab\""}},
      {R"({"allOf": [{"pattern": "^a"}, {"pattern": "b$"}], "enum": ["ab", "a", "b", "axb", 7]})",
       {"\"ab\"", "\"axb\"", "7"},
       {"\"a\"", "\"b\""}},
      {R"({"type": "string", "format": "date-time"})",
       {"\"2024-02-29T10:00:00Z\"", "\"2023-02-31t23:59:60.5+01:00\""},
       {"\"2024-02-29 10:00:00Z\"", "\"2024-13-01T00:00:00Z\"", "\"\""}},
      {R"({"type": "string", "format": "uuid", "pattern": "^0", "minLength": 36})",
       {"\"0eb8aa08-aa98-11ea-b4aa-73b441d16380\""},
       {"\"2eb8aa08-aa98-11ea-b4aa-73b441d16380\"", "\"0eb8aa08\"", "\"0\""}},
      {R"({"type": "string", "format": "no-such-format", "maxLength": 1})", {"\"a\"", "\"\""}, {"\"ab\""}},
      {R"({"enum": ["ab", "ba", "abc", 3], "pattern": "^a", "maxLength": 2})",
       {"\"ab\"", "3"},
       {"\"ba\"", "\"abc\""}},
      {R"({"anyOf": [{"const": "2023-02-29", "format": "date"}, {"const": "2024-02-29", "format": "date"}]})",
       {"\"2024-02-29\""},
       {"\"2023-02-29\""}},
      {R"({"type": "string", "pattern": "^\\p{Lu}\\p{Ll}+$"})",
       {"\"Ab\"", "\"\xC3\x89t\xC3\xA9\"", "\"\xCE\xA9\xCF\x89\""},
       {"\"ab\"", "\"A\"", "\"A1\"", "\"\xCF\x89\xCE\xA9\""}},
      {R"({"allOf": [{"type": "integer", "minimum": 0}, {"maximum": 3}], "anyOf": [{"const": 2},
           {"const": 7}]})",
       {"2"},
       {"7", "0", "3"}},
      {R"({"allOf": [{"properties": {"a": {"minimum": 1, "type": "integer"}}},
           {"properties": {"a": {"maximum": 2}}, "required": ["a"]}]})",
       {"{\"a\": 1}", "{\"a\": 2, \"b\": 0}"},
       {"{\"a\": 3}", "{}", "{\"a\": 0}"}},
      {R"({"type": "integer", "multipleOf": 1, "maximum": 1e3})", {"1000", "-5"}, {"1001", "0.5"}},
      {R"({"type": "number", "maximum": 1, "minimum": 1, "multipleOf": 1})", {"1"}, {"2", "0"}},
      {R"({"enum": [0.3, 0.35, 7], "multipleOf": 0.1})", {"0.3", "7", "7.0"}, {"0.35"}},
      {R"({"not": {"type": ["string", "null"]}, "maxItems": 1})",
       {"1", "{}", "[2]", "true"},
       {"\"a\"", "null", "[1, 2]"}},
      {R"({"type": ["integer", "string"], "not": {"$ref": "#/$defs/n"}, "$defs": {"n": {"type": "number"}}})",
       {"\"a\""},
       {"1"}},
      {R"js({"patternProperties": {"^a": {"type": "integer"}, "b$": {"maximum": 5}},
             "additionalProperties": {"type": "null"}, "propertyNames": {"maxLength": 3},
             "type": "object", "maxProperties": 2})js",
       {"{}", "{\"a\": 9}", "{\"ab\": 5, \"zz\": null}", "{\"b\": 1.5}"},
       {"{\"ab\": 6}", "{\"ab\": 1.5}", "{\"zz\": 1}", "{\"abcd\": 1}",
        "{\"a\": 1, \"a\": 2, \"a\": 3}"}},
      {R"js({"type": "string", "pattern": "^[a-c]+\\d{2}$"})js",
       {"\"ab12\"", "\"c00\""},
       {"\"ab1\"", "\"xab12\"", "\"ab123\"", "\"\""}},
      {R"js({"type": "string", "pattern": "x|\"", "maxLength": 3})js",
       {"\"x\"", "\"ax\"", "\"\\\"\"", "\"ab\\\"\""},
       {"\"abc\"", "\"abcx\"", "\"\\\\\""}},
      {R"js({"type": "string", "pattern": "^(ab|c)*$"})js",
       {"\"\"", "\"abcab\""},
       {"\"a\"", "\"abca\""}},
      {R"js({"type": "string", "pattern": "[^a-z]\\s"})js",
       {"\"A \"", "\"xx1\\n\"", "\"\u00e9\\t\"", "\"\u00e9 \"", "\"\\t\\t\""},
       {"\"a \"", "\"A\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<constraint::Constraint> r = compile_schema(c.schema);
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    for (const std::string& t : c.accepted) EXPECT_TRUE(accepts(*r, t)) << t;
    for (const std::string& t : c.refused) EXPECT_FALSE(accepts(*r, t)) << t;
  }
}

TEST_F(JsonSchemaCompile, CompatibleModeRestrictsEscapes) {
  json_schema::ScopedCompatMode compat(json_schema::JsonStringCompatMode::Llguidance);
  Result<constraint::Constraint> r = compile_schema(R"({"type": "string"})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(accepts(*r, "\"a\\u001f\\n\""));
  EXPECT_FALSE(accepts(*r, "\"\\u0041\""));
  EXPECT_FALSE(accepts(*r, "\"\\/\""));
}

TEST_F(JsonSchemaCompile, RefusedSchemasGiveTheirError) {
  struct Case {
    const char* schema;
    const char* error;  // display text
  };
  const Case cases[] = {
      {R"js({"type": "string", "pattern": "a(?=b)"})js",
       "Grammar parse error: #: unsupported pattern \"a(?=b)\": look-around is unsupported"},
      {R"js({"type": "string", "pattern": "(a)\\1"})js",
       "Grammar parse error: #: unsupported pattern \"(a)\\\\1\": back-references are unsupported"},
      {R"js({"type": "string", "pattern": "a^b"})js",
       "Grammar parse error: #: unsupported pattern \"a^b\": anchors inside a pattern are unsupported"},
      {R"({"type": "array", "uniqueItems": true})",
       "Grammar parse error: #: Unimplemented keys: [\"uniqueItems\"]"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
       "Grammar parse error: #: $ref cycle without content through \"#/$defs/a\""},
      {R"({"$ref": "http://example.com/s.json"})",
       "Grammar parse error: #: unsupported $ref \"http://example.com/s.json\": only references "
       "into this document are supported"},
      {R"({"type": "string", "maxLength": 5000})",
       "Compilation error: resource limit exceeded: #: maxLength 5000 needs a bounded repeat of "
       "4096 or more characters"},
      {R"({"type": "object", "patternProperties": {"a": {}, "b": {}, "c": {}, "d": {}}})",
       "Grammar parse error: #: more than 3 patternProperties are unsupported"},
      {R"({"allOf": [{"properties": {"ab": {}}, "additionalProperties": false},
           {"patternProperties": {"^a": {"type": "integer"}}}]})",
       "Grammar parse error: #: allOf where one object lists a name the other's patternProperties "
       "match, beside restricted additional properties, is unsupported"},
      {R"({"type": "number", "minimum": 1e100})",
       "Grammar parse error: #: minimum is too large or too small to lower exactly"},
      {R"({"type": "integer", "multipleOf": 123456789})",
       "Grammar parse error: #: multipleOf with more than 7 significant digits is unsupported"},
      {R"(false)", "Grammar parse error: #: the schema admits no value"},
      {R"({"type": "integer", "not": {"type": "number"}})",
       "Grammar parse error: #: the schema admits no value"},
      {R"({"not": {"type": "integer"}})",
       "Grammar parse error: #: not is only supported for mutually exclusive object-property anyOf "
       "branches"},
      {R"({"type": "number", "not": {"const": 1.5}})",
       "Grammar parse error: #: not of number values beside non-integer numbers is unsupported"},
      {R"({"not": {"const": [1]}})", "Grammar parse error: #: not of object or array values is unsupported"},
  };
  for (const Case& c : cases) {
    Result<constraint::Constraint> r = compile_schema(c.schema);
    ASSERT_FALSE(r.ok()) << c.schema;
    EXPECT_EQ(r.error().display(), c.error) << c.schema;
  }
}

// Number bounds against brute force: every text with up to two integer
// digits and up to two fraction digits, both signs, compared by exact value
// (hundredths).
TEST_F(JsonSchemaCompile, NumberRangesMatchTheirValuesByBruteForce) {
  struct Case {
    const char* bounds;  // schema members besides "type"
    std::optional<int> lo, hi;  // hundredths
    bool ex_lo, ex_hi;
  };
  const Case cases[] = {
      {R"("minimum": 0.5, "maximum": 2.25)", 50, 225, false, false},
      {R"("exclusiveMinimum": 0.5, "exclusiveMaximum": 2.25)", 50, 225, true, true},
      {R"("minimum": -1.5)", -150, std::nullopt, false, false},
      {R"("maximum": -0.05)", std::nullopt, -5, false, false},
      {R"("exclusiveMaximum": 0)", std::nullopt, 0, false, true},
      {R"("minimum": 0)", 0, std::nullopt, false, false},
      {R"("exclusiveMinimum": -10, "maximum": 10)", -1000, 1000, true, false},
      {R"("minimum": 1.1, "exclusiveMaximum": 1.1)", 110, 110, false, true},
      {R"("minimum": -20.5, "maximum": -3.25)", -2050, -325, false, false},
      {R"("minimum": 0.01, "maximum": 99.99)", 1, 9999, false, false},
  };
  std::vector<std::string> fractions = {"", ".0", ".00", ".5", ".50", ".25", ".05", ".1", ".10", ".2",
                                        ".75", ".99", ".01", ".3", ".09", ".9"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bounds);
    Result<constraint::Constraint> r =
        compile_schema(std::string(R"({"type": "number", )") + c.bounds + "}");
    ASSERT_TRUE(r.ok()) << r.error().display();
    for (const char* sign : {"", "-"})
      for (int i = 0; i < 100; ++i)
        for (const std::string& f : fractions) {
          const std::string text = sign + std::to_string(i) + f;
          int hundredths = i * 100;
          if (f.size() >= 2) hundredths += (f[1] - '0') * 10;
          if (f.size() >= 3) hundredths += f[2] - '0';
          if (*sign) hundredths = -hundredths;
          const bool want = (!c.lo || (c.ex_lo ? hundredths > *c.lo : hundredths >= *c.lo)) &&
                            (!c.hi || (c.ex_hi ? hundredths < *c.hi : hundredths <= *c.hi));
          ASSERT_EQ(accepts(*r, text), want) << text;
        }
    EXPECT_FALSE(accepts(*r, "01.5"));
    EXPECT_FALSE(accepts(*r, "1."));
  }
}

// Multiples against brute force over the same texts, alone and beside
// bounds.
TEST_F(JsonSchemaCompile, MultiplesMatchTheirValuesByBruteForce) {
  struct Case {
    const char* schema;
    int step;  // hundredths
    std::optional<int> lo, hi;
    bool integer;
  };
  const Case cases[] = {
      {R"({"type": "number", "multipleOf": 0.25})", 25, std::nullopt, std::nullopt, false},
      {R"({"type": "number", "multipleOf": 1.5, "minimum": -3})", 150, -300, std::nullopt, false},
      {R"({"type": "integer", "multipleOf": 7, "maximum": 50})", 700, std::nullopt, 5000, true},
      {R"({"type": "number", "multipleOf": 0.01})", 1, std::nullopt, std::nullopt, false},
      {R"({"type": "integer", "multipleOf": 0.5})", 50, std::nullopt, std::nullopt, true},
      {R"({"type": "number", "multipleOf": 3})", 300, std::nullopt, std::nullopt, false},
      {R"({"allOf": [{"multipleOf": 0.5}, {"multipleOf": 0.75}], "type": "number"})", 150, std::nullopt,
       std::nullopt, false},
      {R"({"allOf": [{"multipleOf": 4}, {"multipleOf": 6, "minimum": -30}, {"multipleOf": 1}],
           "type": "number"})", 1200, -3000, std::nullopt, true},
  };
  const std::vector<std::string> fractions = {"", ".0", ".00", ".5", ".50", ".25", ".05", ".1",
                                              ".75", ".99", ".01", ".3", ".000"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<constraint::Constraint> r = compile_schema(c.schema);
    ASSERT_TRUE(r.ok()) << r.error().display();
    for (const char* sign : {"", "-"})
      for (int i = 0; i < 100; ++i)
        for (const std::string& f : fractions) {
          const std::string text = sign + std::to_string(i) + f;
          int v = i * 100;
          if (f.size() >= 2) v += (f[1] - '0') * 10;
          if (f.size() >= 3) v += f[2] - '0';
          if (*sign) v = -v;
          bool want = v % c.step == 0 && (!c.lo || v >= *c.lo) && (!c.hi || v <= *c.hi);
          // Integers are written without a fraction; "-0" (zero) may go
          // either way for them.
          if (c.integer && text == "-0") continue;
          if (c.integer && !f.empty()) want = false;
          ASSERT_EQ(accepts(*r, text), want) << text;
        }
  }
}

// Patterns against RE2 as the reference matcher: every string over a small
// alphabet (the quote, the backslash and a control among it) up to length
// 4, written as JSON text, is accepted exactly when RE2 finds the pattern
// in the decoded string.
TEST_F(JsonSchemaCompile, PatternsAgreeWithRe2OnEveryShortString) {
  const char* patterns[] = {"a+b",      "^a*$",       "^(a|b\\\\)+$", "[^ab]",     "^.?\"$",
                            "b{2,3}",   "^\\w\\W", "(\\x01|c)$",        "^(?:ab)?c", "[a-c]{2}$"};
  const std::string alphabet[] = {"a", "b", "c", "\"", "\\", "\x01", " "};
  std::vector<std::string> strings = test_support::concatenations_up_to(alphabet, 4);
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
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

// Arrays of string items, whichever terminals carry them (the whole array,
// a first and a next item, or the general form), against a reference that
// checks every item and the count, over every array of up to four strings
// from a small pool.
TEST_F(JsonSchemaCompile, StringItemArraysMatchAReferenceCheck) {
  struct Case {
    const char* items;
    uint64_t min;
    std::optional<uint64_t> max;
    const char* item_regex;  // RE2, full match of the decoded item
  };
  const Case cases[] = {
      {R"js({"type": "string", "pattern": "^[ab]+$"})js", 0, 3, "[ab]+"},
      {R"js({"type": "string", "pattern": "^[ab]+$"})js", 2, std::nullopt, "[ab]+"},
      {R"js({"type": "string", "pattern": "^[ab]+$"})js", 1, 2, "[ab]+"},
      {R"js({"type": "string", "pattern": "^[ab]+$"})js", 0, 0, "[ab]+"},
      {R"js({"type": "string", "pattern": "b"})js", 0, std::nullopt, ".*b.*"},
      {R"js({"type": "string", "format": "date"})js", 0, std::nullopt, "\\d{4}-\\d{2}-\\d{2}"},
      {R"js({"type": "string", "format": "date"})js", 1, 60, "\\d{4}-\\d{2}-\\d{2}"},
      {R"js({"type": "string", "maxLength": 1})js", 0, 3, ".?"},
      {R"js({"type": "string"})js", 0, std::nullopt, ".*"},
      {R"js({"type": "string", "minLength": 1})js", 0, 2, ".+"},
      {R"js({"type": "string", "pattern": "^[ab]+$", "not": {"const": "a"}})js", 0, 3, "b|[ab]{2,}"},
  };
  const std::vector<std::string> pool = {"", "a", "ab", "b\"", "2024-01-02"};
  std::vector<std::vector<std::string>> arrays = {{}};
  for (size_t begin = 0, len = 1; len <= 4; ++len) {
    const size_t end = arrays.size();
    for (size_t i = begin; i < end; ++i)
      for (const std::string& x : pool) {
        arrays.push_back(arrays[i]);
        arrays.back().push_back(x);
      }
    begin = end;
  }
  for (const Case& c : cases) {
    std::string schema = std::string(R"({"type": "array", "items": )") + c.items + ", \"minItems\": " +
                         std::to_string(c.min);
    if (c.max) schema += ", \"maxItems\": " + std::to_string(*c.max);
    schema += "}";
    SCOPED_TRACE(schema);
    Result<constraint::Constraint> r = compile_schema(schema);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const RE2 item(c.item_regex);
    ASSERT_TRUE(item.ok());
    for (const std::vector<std::string>& a : arrays) {
      bool want = a.size() >= c.min && (!c.max || a.size() <= *c.max);
      std::string text = "[";
      for (size_t i = 0; i < a.size(); ++i) {
        want = want && RE2::FullMatch(a[i], item);
        text += (i ? ", " : "") + json_schema::json_string_text(a[i]);
      }
      text += "]";
      ASSERT_EQ(accepts(*r, text), want) << text;
    }
    // Layouts other than json.dumps are refused.
    EXPECT_FALSE(accepts(*r, "[\"ab\",\"ab\"]"));
    EXPECT_FALSE(accepts(*r, "[ ]"));
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Recognised formats against RE2 on their lowering texts, over the strings
// of the suite's format tests (when present) and a few of our own, in both
// string modes. The suite's own verdicts are printed: they differ where
// the lowering text of a date is lighter than a full date check.
TEST_F(JsonSchemaCompile, FormatsAgreeWithRe2OnTheirTexts) {
  const std::filesystem::path dir =
      "/work/shared/json-schema-test-suite/tests/draft2020-12/optional/format";
  for (const char* format : {"date", "date-time", "uuid", "ipv4", "ipv6", "hostname", "email", "uri"}) {
    SCOPED_TRACE(format);
    std::vector<std::pair<std::string, std::optional<bool>>> strings = {
        {"", std::nullopt}, {"x", std::nullopt}, {"2024-02-30", std::nullopt},
        {"a\"b@c.d", std::nullopt}, {"\xC3\xA9", std::nullopt}};
    const std::filesystem::path file = dir / (std::string(format) + ".json");
    if (std::filesystem::exists(file)) {
      Result<JsonValue> doc = json_schema::parse_json(read_file(file));
      ASSERT_TRUE(doc.ok());
      for (const JsonValue& group : doc->items())
        for (const JsonValue& t : group.find("tests")->items())
          if (t.find("data")->is_string())
            strings.emplace_back(t.find("data")->as_string(), t.find("valid")->as_bool());
    }
    RE2 reference(std::string(*json_schema::recognized_string_format_body_regex_for_lowering(format)));
    for (auto mode : {json_schema::JsonStringCompatMode::Strict, json_schema::JsonStringCompatMode::Llguidance}) {
      json_schema::ScopedCompatMode pin(mode);
      Result<constraint::Constraint> r =
          compile_schema(std::string(R"({"type": "string", "format": ")") + format + "\"}");
      ASSERT_TRUE(r.ok()) << r.error().display();
      int agree = 0, verdicts = 0;
      for (const auto& [s, valid] : strings) {
        const bool got = accepts(*r, json_schema::json_string_text(s));
        ASSERT_EQ(got, RE2::FullMatch(s, reference)) << s;
        if (valid) {
          ++verdicts;
          agree += got == *valid;
        }
      }
      if (mode == json_schema::JsonStringCompatMode::Strict)
        std::printf("format %-10s suite verdicts matched %d/%d\n", format, agree, verdicts);
    }
  }
}

// Object keywords against a reference validator: every object over the
// keys a, b, ab, x with values 1, "s", null (each key at most once),
// written with the explicit names first in schema order and the other keys
// after them, is accepted exactly when the reference finds it valid.
TEST_F(JsonSchemaCompile, ObjectKeywordsAgreeWithAReferenceValidator) {
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
          "minProperties": 2, "maxProperties": 3})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}},
          "patternProperties": {"^a": {"type": "integer"}, "b$": {"type": "null"}},
          "additionalProperties": {"type": "string"}})",
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "dependentRequired": {"a": ["b"], "x": ["ab"]}})",
      R"({"type": "object", "properties": {"ab": {"type": "string"}, "b": {"type": "null"}},
          "propertyNames": {"maxLength": 1}})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "x": {}}, "required": ["a"],
          "additionalProperties": false, "maxProperties": 1})",
      R"({"type": "object", "patternProperties": {"a": {"type": "integer"}}, "properties": {"b": {"type": "integer"}},
          "minProperties": 1, "dependentRequired": {"b": ["x"]}, "propertyNames": {"pattern": "^[abx]"}})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {}, "x": {}}, "required": ["b"],
          "minProperties": 2, "maxProperties": 3, "additionalProperties": {"type": "null"}})",
      R"({"type": "object", "required": ["x", "a"], "dependentRequired": {"b": ["ab"]}, "maxProperties": 3})",
      R"({"type": "object", "allOf": [{"properties": {"a": {"type": "integer"}, "b": {}}, "additionalProperties": false},
          {"properties": {"b": {"type": "string"}, "x": {}}}]})",
      R"({"type": "object", "allOf": [{"properties": {"a": {}}, "additionalProperties": {"type": "null"}},
          {"patternProperties": {"b$": {"type": "integer"}}, "required": ["x"]}]})",
      R"({"type": "object", "allOf": [{"additionalProperties": {"type": "integer"}},
          {"properties": {"a": {}}, "additionalProperties": false}], "minProperties": 1})",
      R"({"type": "object", "allOf": [{"patternProperties": {"^a": {"type": "integer"}}, "additionalProperties": false},
          {"properties": {"b": {}, "x": {}}, "additionalProperties": {"type": "string"}}]})",
      R"({"type": "object", "properties": {"b": {"type": "null"}}, "allOf": [{"additionalProperties": {"type": "string"}},
          {"additionalProperties": {"type": ["string", "null"]}, "propertyNames": {"maxLength": 1}}]})",
  };
  const std::vector<std::string> keys = {"a", "b", "ab", "x"};
  const std::vector<JsonValue> values = {JsonValue::unsigned_int(1), JsonValue::string("s"), JsonValue::null()};
  auto type_ok = [](const JsonValue& schema, const JsonValue& v) {
    const JsonValue* t = schema.find("type");
    if (!t) return true;
    auto one = [&](const std::string& n) {
      return (n == "integer" && v.is_number()) || (n == "string" && v.is_string()) || (n == "null" && v.is_null());
    };
    if (t->is_string()) return one(t->as_string());
    return std::any_of(t->items().begin(), t->items().end(), [&](const JsonValue& x) { return one(x.as_string()); });
  };
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<JsonValue> schema = json_schema::parse_json(text);
    ASSERT_TRUE(schema.ok());
    Result<constraint::Constraint> c = compile_schema(text);
    ASSERT_TRUE(c.ok()) << c.error().display();
    // The schema and its allOf branches, in order.
    std::vector<const JsonValue*> parts = {&*schema};
    if (const JsonValue* all = schema->find("allOf"))
      for (const JsonValue& b : all->items()) parts.push_back(&b);
    // The layout order: listed, required, then dependency names.
    std::vector<std::string> order;
    auto note = [&](const std::string& k) {
      if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
    };
    for (const JsonValue* p : parts)
      if (const JsonValue* props = p->find("properties"))
        for (const auto& m : props->members()) note(m.first);
    for (const JsonValue* p : parts)
      if (const JsonValue* required = p->find("required"))
        for (const JsonValue& r : required->items()) note(r.as_string());
    for (const JsonValue* p : parts)
      if (const JsonValue* deps = p->find("dependentRequired"))
        for (const auto& m : deps->members()) {
          note(m.first);
          for (const JsonValue& d : m.second.items()) note(d.as_string());
        }
    for (const std::string& k : keys) note(k);
    using Members = std::vector<std::pair<std::string, JsonValue>>;
    // One schema's object keywords against the members.
    auto valid_for = [&](const JsonValue& sch, const Members& members) {
      const JsonValue* props = sch.find("properties");
      const JsonValue* patterns = sch.find("patternProperties");
      const JsonValue* additional = sch.find("additionalProperties");
      const JsonValue* required = sch.find("required");
      const JsonValue* deps = sch.find("dependentRequired");
      const JsonValue* names = sch.find("propertyNames");
      const JsonValue* minp = sch.find("minProperties");
      const JsonValue* maxp = sch.find("maxProperties");
      bool valid = true;
      auto present = [&](const std::string& k) {
        return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      };
      for (const auto& [k, v] : members) {
        bool matched = false;
        if (props && props->find(k)) {
          matched = true;
          valid = valid && type_ok(*props->find(k), v);
        }
        if (patterns)
          for (const auto& [p, ps] : patterns->members())
            if (RE2::PartialMatch(k, RE2(p))) {
              matched = true;
              valid = valid && type_ok(ps, v);
            }
        if (!matched && additional)
          valid = valid && (additional->is_bool() ? additional->as_bool() : type_ok(*additional, v));
        if (names) {
          if (const JsonValue* ml = names->find("maxLength")) valid = valid && k.size() <= ml->as_unsigned();
          if (const JsonValue* pt = names->find("pattern")) valid = valid && RE2::PartialMatch(k, RE2(pt->as_string()));
        }
      }
      if (required) for (const JsonValue& r : required->items()) valid = valid && present(r.as_string());
      if (deps)
        for (const auto& [k, ds] : deps->members())
          if (present(k)) for (const JsonValue& d : ds.items()) valid = valid && present(d.as_string());
      if (minp) valid = valid && members.size() >= minp->as_unsigned();
      if (maxp) valid = valid && members.size() <= maxp->as_unsigned();
      return valid;
    };
    int accepted = 0;
    for (int code = 0; code < 256; ++code) {
      const Members members = json_schema_test::pick_members(order, keys, values, code);
      bool valid = true;
      for (const JsonValue* p : parts) valid = valid && valid_for(*p, members);
      std::string out = "{";
      for (size_t i = 0; i < members.size(); ++i)
        out += (i ? ", " : "") + json_schema::json_string_text(members[i].first) + ": " + dumps(members[i].second);
      out += "}";
      ASSERT_EQ(accepts(*c, out), valid) << out;
      accepted += valid;
    }
    EXPECT_GT(accepted, 0);
  }
}

// Excluded strings against the JSON reader: every text of up to three
// spellings from a set of raw forms and escapes is accepted exactly when
// the value the reader decodes is not excluded (strict mode, where any
// character may be written as a \u escape).
TEST_F(JsonSchemaCompile, ExcludedStringsMatchTheirDecodedValues) {
  const char* schema =
      R"({"type": "string", "not": {"enum": ["a", "\n/", "\"", "", "\u00e9\ud83d\ude00"]}, "maxLength": 3})";
  Result<constraint::Constraint> c = compile_schema(schema);
  ASSERT_TRUE(c.ok()) << c.error().display();
  const std::vector<std::string> excluded = {"a", "\n/", "\"", "", "\xC3\xA9\xF0\x9F\x98\x80"};
  const std::string pieces[] = {"a", "\\u0061", "\\u0041", "b", "\\n", "\\u000a", "\\u000A", "/", "\\/",
                                "\\\"", "\\u0022", "\xC3\xA9", "\\u00E9", "\xF0\x9F\x98\x80",
                                "\\ud83d\\ude00", "\\uD83D\\uDE00"};
  std::vector<std::string> bodies = test_support::concatenations_up_to(pieces, 3);
  int refused = 0;
  for (const std::string& body : bodies) {
    const std::string text = "\"" + body + "\"";
    Result<JsonValue> v = json_schema::parse_json(text);
    ASSERT_TRUE(v.ok()) << text;
    const std::string& decoded = v->as_string();
    size_t chars = 0;
    for (unsigned char ch : decoded) chars += (ch & 0xC0) != 0x80;
    const bool want = chars <= 3 && std::find(excluded.begin(), excluded.end(), decoded) == excluded.end();
    ASSERT_EQ(accepts(*c, text), want) << text;
    refused += !want;
  }
  // a twice, "" once, \n/ six ways, the quote twice, é😀 six ways.
  EXPECT_EQ(refused, 17);
}

// --- The JSON Schema Test Suite ------------------------------------------

bool mentions(const JsonValue& v, std::string_view key) {
  if (v.is_array()) {
    for (const JsonValue& x : v.items())
      if (mentions(x, key)) return true;
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.members())
      if (k == key || mentions(x, key)) return true;
  }
  return false;
}

// Relaxations the library documents: oneOf is read as anyOf, if/then/else
// and unrecognised formats are not checked.
bool documented_relaxation(const JsonValue& schema) {
  return mentions(schema, "oneOf") || mentions(schema, "if") || mentions(schema, "format");
}

// A recognised format is checked (by its lowering text) where the suite
// reads formats as annotations: a string outside the format may be refused.
bool outside_checked_format(const JsonValue& schema, const JsonValue& data) {
  const JsonValue* f = schema.is_object() ? schema.find("format") : nullptr;
  if (!f || !f->is_string() || !data.is_string()) return false;
  std::optional<std::string_view> text =
      json_schema::recognized_string_format_body_regex_for_lowering(f->as_string());
  return text && !RE2::FullMatch(data.as_string(), RE2(std::string(*text)));
}

// Whether a valid instance may be refused for the layout the grammars fix:
// object members follow the schema's property order, and integers are
// written without a fraction.
bool layout_dependent(const JsonValue& v) {
  if (v.is_object() && v.members().size() >= 2) return true;
  if (v.kind() == JsonValue::Kind::Float) return true;
  for (const JsonValue& x : v.items())
    if (layout_dependent(x)) return true;
  for (const auto& m : v.members())
    if (layout_dependent(m.second)) return true;
  return false;
}

// A custom metaschema may switch vocabularies off; the importer reads every
// schema with the standard vocabularies (a smaller language).
bool custom_metaschema(const JsonValue& schema) {
  const JsonValue* m = schema.is_object() ? schema.find("$schema") : nullptr;
  return m && m->is_string() && m->as_string() != "https://json-schema.org/draft/2020-12/schema";
}

TEST_F(JsonSchemaCompile, SuiteValidInstancesAcceptedInvalidRefused) {
  const std::filesystem::path dir = "/work/shared/json-schema-test-suite/tests/draft2020-12";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSON Schema Test Suite not found at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Result<JsonValue> doc = json_schema::parse_json(read_file(f));
    ASSERT_TRUE(doc.ok()) << f;
    int compiled = 0, refused = 0, valid = 0, valid_ok = 0, invalid = 0, invalid_ok = 0;
    for (const JsonValue& group : doc->items()) {
      const JsonValue& schema = *group.find("schema");
      const std::string desc = group.find("description")->as_string();
      Result<constraint::Constraint> c = compile_schema(json_schema::json_text(schema));
      if (!c.ok()) {
        ++refused;
        const std::string m = c.error().display();
        EXPECT_TRUE(m.starts_with("Grammar parse error: ") ||
                    m.starts_with("Compilation error: resource limit exceeded"))
            << f.filename() << " / " << desc << ": " << m;
        continue;
      }
      ++compiled;
      for (const JsonValue& t : group.find("tests")->items()) {
        const std::string text = dumps(*t.find("data"));
        const bool want = t.find("valid")->as_bool();
        const bool got = accepts(*c, text);
        const std::string what = std::string(f.filename()) + " / " + desc + " / " +
                                 t.find("description")->as_string() + ": " + text;
        if (want) {
          ++valid;
          valid_ok += got;
          if (!layout_dependent(*t.find("data")) && !custom_metaschema(schema) &&
              !outside_checked_format(schema, *t.find("data")))
            EXPECT_TRUE(got) << "valid refused: " << what;
        } else {
          ++invalid;
          invalid_ok += !got;
          if (!documented_relaxation(schema)) EXPECT_FALSE(got) << "invalid accepted: " << what;
        }
      }
    }
    std::printf("%-28s schemas %3d compiled %3d refused | valid %3d/%3d accepted | invalid %3d/%3d refused\n",
                f.filename().c_str(), compiled, refused, valid_ok, valid, invalid_ok, invalid);
  }
}

}  // namespace
}  // namespace kestrum::api
