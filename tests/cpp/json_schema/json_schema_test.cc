// The JSON Schema front end below the compile: the JSON reader and its
// bounds, value equality, the oneOf rewrite, loading and its refusals,
// integer range expressions against brute force, the lowered grammar's
// shape and the lexer partitions.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/load.h"
#include "json_schema/lower.h"
#include "json_schema/numeric_range.h"
#include "json_schema/one_of_coerce.h"
#include "json_schema/shape.h"
#include "json_schema_string/partitions.h"
#include "json_schema_string/string_pattern.h"
#include "support/json_schema_load_support.h"
#include "support/scoped_env.h"

namespace kestrum::json_schema {
namespace {

JsonValue parse_ok(std::string_view text) {
  Result<JsonValue> r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : JsonValue();
}

TEST(JsonReader, RefusesMalformedAndTooDeepDocuments) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "1 2", "\"\\x\"", "\"\x01\"", "nul",
                       "[1] x", "\"\xff\""};
  for (const char* t : bad) {
    Result<JsonValue> r = parse_json(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_TRUE(r.error().display().starts_with(
        "Grammar parse error: invalid JSON Schema document: "))
        << r.error().display();
  }
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(deep).ok());
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  // A hostile depth far beyond the limit fails without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).ok());
}

TEST(JsonReader, KeepsMemberOrderAndNumberForms) {
  JsonValue v = parse_ok(R"( {"b": 1, "a": -2, "c": 1.0, "b": 3} )");
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].first, "b");
  EXPECT_EQ(v.members()[0].second.as_unsigned(), 3u);  // last value, first position
  EXPECT_EQ(v.members()[1].second.kind(), JsonValue::Kind::Signed);
  EXPECT_EQ(v.members()[2].second.kind(), JsonValue::Kind::Float);
}

TEST(JsonValueEquality, NumbersCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1", "1.0", true},          {"1", "1e0", true},           {"-0", "0.0", true},
      {"1", "1.5", false},         {"\"1\"", "1", false},        {"[1, {\"a\": 2}]", "[1.0, {\"a\": 2.0}]", true},
      {"{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": 1}", true},   {"[1, 2]", "[2, 1]", false},
      {"18446744073709551615", "18446744073709551614", false}, {"true", "1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_json_value(parse_ok(c.a), parse_ok(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(JsonWriter, WritesTheCompactLayout) {
  EXPECT_EQ(json_text(parse_ok(R"({"a":[1,-2,2.5,"x\u007f\n"],"b":null})")),
            R"({"a": [1, -2, 2.5, "x\u007f\n"], "b": null})");
  EXPECT_EQ(python_float_text(1e-5), "1e-05");
  EXPECT_EQ(python_float_text(1e16), "1e+16");
  EXPECT_EQ(python_float_text(0.0001), "0.0001");
}

TEST(OneOfRewrite, ReadsOneOfAsAnyOfAndKeepsLiterals) {
  JsonValue in = parse_ok(
      R"({"oneOf": [{"const": {"oneOf": 1}}], "anyOf": [{}], "properties": {"oneOf": {"oneOf": [true]}}})");
  JsonValue out = coerce_one_of_to_any_of_schema_node(in);
  EXPECT_FALSE(out.has("oneOf"));
  // The existing anyOf stays; the rewritten one moves into allOf.
  ASSERT_TRUE(out.has("anyOf"));
  ASSERT_TRUE(out.has("allOf"));
  const JsonValue& moved = out.find("allOf")->items().back();
  ASSERT_TRUE(moved.has("anyOf"));
  // The const value is a literal, never rewritten; the property named
  // "oneOf" keeps its name, its schema is rewritten.
  EXPECT_TRUE(moved.find("anyOf")->items()[0].find("const")->has("oneOf"));
  const JsonValue& prop = *out.find("properties")->find("oneOf");
  EXPECT_TRUE(prop.has("anyOf"));
  EXPECT_FALSE(prop.has("oneOf"));
}

using test_support::load_schema_text;

TEST(SchemaLoading, RefusesWhatItCannotRead) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "strnig"})", "#: unsupported JSON Schema type \"strnig\""},
      {R"({"minLength": -1})", "#: minLength must be a non-negative integer"},
      {R"({"contains": {}})", "#: Unimplemented keys: [\"contains\"]"},
      {R"({"items": {"uniqueItems": true}})", "#/items: Unimplemented keys: [\"uniqueItems\"]"},
      {R"({"dependencies": {"a": {}}})", "#/dependencies/a: schema dependencies are not supported"},
      {R"({"multipleOf": 0})", "#: multipleOf must be positive"},
      {R"(3)", "#: schema must be a boolean or object"},
  };
  for (const Case& c : cases) {
    Result<SchemaDocument> r = load_schema_text(c.schema);
    ASSERT_FALSE(r.ok()) << c.schema;
    EXPECT_EQ(r.error().display(), std::string("Grammar parse error: ") + c.error) << c.schema;
  }
}

TEST(SchemaLoading, CollectsDefinitionsEverywhere) {
  Result<SchemaDocument> r = load_schema_text(
      R"({"anyOf": [{"$defs": {"x": {"type": "null"}}}], "$defs": {"a": {"$defs": {"b": true}}},
          "properties": {"p": {"$ref": "#/anyOf/0"}}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<std::string> keys;
  for (const SchemaDefinition& d : r->definitions) keys.push_back(d.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"#/$defs/a", "#/$defs/a/$defs/b", "#/anyOf/0/$defs/x"}));
  ASSERT_EQ(r->ref_targets.size(), 1u);
  EXPECT_EQ(r->ref_targets[0].key, "#/anyOf/0");
}

// Integer range expressions against the integers they must match.
TEST(IntegerRange, MatchesExactlyTheRangeByBruteForce) {
  using B = std::optional<int64_t>;
  const std::pair<B, B> ranges[] = {
      {0, 0},      {B(), B()},   {-1, 1},     {7, 7},      {1, 9},      {3, 217},
      {-217, -3},  {-15, 1000},  {100, 999},  {99, 100},   {0, B()},    {B(), -1},
      {123, B()},  {B(), 456},   {-456, B()}, {B(), -10},  {10, 10000}, {-1000, -1000},
      {19, 1201},  {-1201, -19}, {5, 4},
  };
  for (const auto& [lo, hi] : ranges) {
    std::optional<std::string> re = integer_range_regex(lo, hi);
    const std::string label = (lo ? std::to_string(*lo) : "-inf") + ".." + (hi ? std::to_string(*hi) : "inf");
    if (lo && hi && *lo > *hi) {
      EXPECT_FALSE(re.has_value()) << label;
      continue;
    }
    ASSERT_TRUE(re.has_value()) << label;
    RE2 m(*re);
    ASSERT_TRUE(m.ok()) << *re;
    for (int64_t v = -12000; v <= 12000; ++v) {
      const bool want = (!lo || v >= *lo) && (!hi || v <= *hi);
      ASSERT_EQ(RE2::FullMatch(std::to_string(v), m), want) << label << " at " << v << ": " << *re;
    }
    // Never a leading zero, a "-0" or an empty text.
    for (const char* t : {"00", "01", "-0", "-01", "", "-", "1.0"})
      EXPECT_FALSE(RE2::FullMatch(t, m)) << label << " " << t;
  }
  // Bounds at the edges of the exact range.
  std::optional<std::string> big = integer_range_regex(-1'000'000'000'000'000'000, 999'999'999'999'999'999);
  ASSERT_TRUE(big.has_value());
  RE2 m(*big);
  EXPECT_TRUE(RE2::FullMatch("-1000000000000000000", m));
  EXPECT_TRUE(RE2::FullMatch("999999999999999999", m));
  EXPECT_FALSE(RE2::FullMatch("1000000000000000000", m));
  EXPECT_FALSE(RE2::FullMatch("-1000000000000000001", m));
}

TEST(IntegerRange, BoundsRoundInwards) {
  struct Case {
    std::optional<double> min, max;
    bool ex_min, ex_max;
    std::optional<int64_t> lo, hi;
  };
  const Case cases[] = {
      {1.5, 4.5, false, false, 2, 4}, {1, 4, true, true, 2, 3}, {-1.5, -0.5, false, false, -1, -1},
      {1.5, 4.5, true, true, 2, 4},   {std::nullopt, 0, false, true, std::nullopt, -1},
  };
  for (const Case& c : cases) {
    NumberSchema n;
    n.minimum = c.min;
    n.maximum = c.max;
    n.exclusive_minimum = c.ex_min;
    n.exclusive_maximum = c.ex_max;
    Result<IntegerBounds> b = integer_bounds(n, "#");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->lo, c.lo);
    EXPECT_EQ(b->hi, c.hi);
  }
  NumberSchema huge;
  huge.maximum = 1e19;
  EXPECT_FALSE(integer_bounds(huge, "#").ok());
}

Result<grammar::NamedGrammar> lower_text(std::string_view text) {
  return parse_json_schema_to_named_dynamic(text);
}

std::string rules_text(const grammar::NamedGrammar& g) {
  std::string out;
  for (const grammar::NamedRule& r : g.rules)
    out += (r.is_terminal ? (r.is_internal ? "internal " : "t ") : "nt ") + r.name + " = " +
           r.expr.debug_string() + "\n";
  return out;
}

TEST(SchemaLowering, GrammarsKeepOnlyWhatTheStartReaches) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = lower_text(R"({"type": ["integer", "null"]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  EXPECT_EQ(g->start, "start");
  std::vector<std::string> names;
  for (const grammar::NamedRule& r : g->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"JSON_INTEGER", "JSON_NULL", "start"}));
}

TEST(SchemaLowering, SharesReferenceRulesAndRecursion) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = lower_text(
      R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"$ref": "#/$defs/t"}]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  const std::string text = rules_text(*g);
  EXPECT_NE(text.find("nt start = Choice([Ref(\"ref_0\"), Ref(\"ref_0\")])"), std::string::npos) << text;
  EXPECT_NE(text.find("nt ref_0 = Sequence([Literal(\"[\")"), std::string::npos) << text;
  EXPECT_EQ(text.find("ref_1"), std::string::npos) << text;
}

// Rule names and bodies never depend on addresses or hash order: the
// object, combinator and string forms lower to the same grammar twice.
TEST(SchemaLowering, LoweringIsDeterministic) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "integer"}}, "minProperties": 1,
          "maxProperties": 2, "dependentRequired": {"a": ["b"], "c": ["a"]},
          "patternProperties": {"^x": {"type": "null"}}, "propertyNames": {"maxLength": 3}})",
      R"({"allOf": [{"properties": {"a": {"type": "string"}}, "additionalProperties": false},
          {"properties": {"a": {"maxLength": 2}, "b": {}}, "additionalProperties": {"type": "null"}},
          {"not": {"enum": ["x", "yz"]}}, {"not": {"type": "null"}}, {"pattern": "^a"}, {"pattern": "z$"}]})",
      R"({"type": "string", "format": "date", "pattern": "\\p{Nd}", "minLength": 3})",
      R"({"type": "array", "allOf": [{"prefixItems": [{"multipleOf": 3}]}, {"prefixItems": [{"multipleOf": 2},
          {"not": {"not": {"type": "boolean"}}}]}]})",
  };
  for (const char* text : schemas) {
    Result<grammar::NamedGrammar> a = lower_text(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.error().display();
    Result<grammar::NamedGrammar> b = lower_text(text);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(rules_text(*a), rules_text(*b)) << text;
    EXPECT_EQ(a->terminal_lexer_partitions, b->terminal_lexer_partitions) << text;
  }
}

TEST(SchemaLowering, CompatibleModeUsesTheKeyString) {
  for (auto [mode, key] : {std::pair{JsonStringCompatMode::Llguidance, "JSON_KEY_STRING"},
                           std::pair{JsonStringCompatMode::Strict, "JSON_STRING"}}) {
    ScopedCompatMode pin(mode);
    Result<grammar::NamedGrammar> g = lower_text(R"({"type": "object"})");
    ASSERT_TRUE(g.ok());
    const std::string text = rules_text(*g);
    EXPECT_NE(text.find(std::string("Ref(\"") + key + "\"), Ref(\"JSON_KEY_SEPARATOR\")"),
              std::string::npos)
        << text;
  }
}

TEST(SchemaLowering, DeepReferenceChainsDoNotRecurse) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  // 5000 definitions each referring to the next: lowered from a work list.
  std::string defs;
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    if (i) defs += ", ";
    defs += "\"d" + std::to_string(i) + "\": " +
            (i + 1 < n ? "{\"type\": \"array\", \"items\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}}"
                       : std::string("{\"type\": \"null\"}"));
  }
  Result<grammar::NamedGrammar> g = lower_text("{\"$defs\": {" + defs + "}, \"$ref\": \"#/$defs/d0\"}");
  ASSERT_TRUE(g.ok()) << g.error().display();
  // A cycle through allOf inlining is refused, not followed.
  Result<grammar::NamedGrammar> cyc = lower_text(
      R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}], "type": "object"}}, "$ref": "#/$defs/a"})");
  ASSERT_FALSE(cyc.ok());
  EXPECT_NE(cyc.error().display().find("recursive $ref"), std::string::npos) << cyc.error().display();
}

TEST(LexerPartitions, EqualExpressionsShareOnePartition) {
  using grammar::GrammarExpr;
  grammar::NamedGrammar g;
  auto term = [&](std::string name, std::string body, bool internal = false) {
    g.rules.push_back({name, GrammarExpr::pattern(body), true, internal});
  };
  term("lit_a", "ab");
  term("fam_a", "ab");
  term("fam10", "cd");
  term("fam9", "cd");
  term("p_a", "ef");
  term("p_b", "ef");
  term("plain", "gh");
  term("other", "ij");
  term("hidden", "kl", true);
  term("not_family", "mn");
  g.rules.push_back({"start", GrammarExpr::sequence({GrammarExpr::literal("{"), GrammarExpr::ref("lit_a")}),
                     false, false});
  g.start = "start";
  g.terminal_lexer_partitions = {{"lit_a", "json_literals"},
                                 {"fam_a", "json_pattern_family_3"},
                                 {"fam10", "json_pattern_family_10"},
                                 {"fam9", "json_pattern_family_9"},
                                 {"p_a", "json_patterns"},
                                 {"p_b", "json_patterns"},
                                 {"other", "custom"},
                                 {"hidden", "json_literals"},
                                 {"not_family", "json_pattern_x"}};
  grammar::NamedGrammar flag_off = g;
  ASSERT_TRUE(finalize_lexer_partitions_with_options(g, true).ok());
  const std::map<std::string, std::string> want = {
      {"lit_a", "json_pattern_family_3"}, {"fam_a", "json_pattern_family_3"},
      {"fam10", "json_pattern_family_10"}, {"fam9", "json_pattern_family_10"},
      {"p_a", "json_pattern_p_a"},         {"p_b", "json_pattern_p_a"},
      {"plain", "json_other"},             {"other", "json_other"},
      {"not_family", "json_pattern_not_family"}};
  EXPECT_EQ(g.terminal_lexer_partitions, want);
  EXPECT_EQ(g.literal_lexer_partitions, (std::map<std::string, std::string>{{"{", "json_literals"}}));
  EXPECT_FALSE(g.catch_all_lexer_partition.has_value());

  ASSERT_TRUE(finalize_lexer_partitions_with_options(flag_off, false).ok());
  EXPECT_EQ(flag_off.terminal_lexer_partitions.at("lit_a"), "json_patterns");
  EXPECT_EQ(flag_off.terminal_lexer_partitions.at("fam9"), "json_patterns");
  EXPECT_FALSE(flag_off.terminal_lexer_partitions.contains("hidden"));
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

TEST(SchemaShape, CountsTheDocumentShape) {
  struct Case {
    const char* doc;
    ShapeCounts want;
  };
  const Case cases[] = {
      {"{}", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"[]", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"3", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"type": "object", "properties": {"ab": {"type": "string", "maxLength": 5}, "é": {"type": ["number", "null"]}}})",
       {10, 4, 1, 5, 2, 3, 1, 1, 0, 0, 5}},
      {R"({"anyOf": [{"maxLength": 5000000000}, {"maxLength": 12.9}, {"maxLength": -3}], "type": ["string", "string"], "pattern": "a\u00e9"})",
       {12, 4, 2, 6, 0, 0, 1, 0, 0, 2, 1000000000}},
      {R"({"properties": {}, "patternProperties": {"^x": {}}})", {3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"properties": {}, "patternProperties": {}})", {3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"$schema": "Schema Draft-07", "$ref": "#/definitions/a", "type": "string", "definitions": {"a": {"type": "number"}}})",
       {6, 3, 0, 3, 0, 0, 0, 1, 0, 0, 0}},
      {R"({"$ref": "#/definitions/a", "type": "string", "definitions": {"a": {"type": "number"}}})",
       {6, 3, 0, 3, 0, 0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Result<JsonValue> doc = parse_json(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    const ShapeCounts got = auto_json_schema_shape_counts(*doc);
    EXPECT_EQ(got, c.want) << c.doc;
    EXPECT_EQ(got[0], got[1] + got[2] + got[3]) << c.doc;
  }
}

TEST(GrammarDump, WritesTheLoweredGrammarAsKesg) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<std::string> text = dump_json_schema_grammar_kesg(R"({"enum": ["a", 1]})");
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_NE(text->find("start"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"\\\"a\\\"\""), std::string::npos) << *text;
  EXPECT_FALSE(dump_json_schema_grammar_kesg("{\"not\": {}}").ok());
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

using test_support::ScopedEnv;

TEST(SchemaLoading, ParallelLoadingReportsTheFirstFailureInDocumentOrder) {
  std::string defs;
  for (int i = 0; i < 40; ++i) {
    if (i) defs += ", ";
    defs += "\"d" + std::to_string(i) + "\": " +
            (i == 7 || i == 31 ? std::string("{\"type\": \"nope\"}") : std::string("{\"type\": \"null\"}"));
  }
  const std::string doc = "{\"$defs\": {" + defs + "}}";
  for (const char* parallel : {"1", "0"}) {
    ScopedEnv env("KESTRUM_JSON_SCHEMA_PARALLEL_DEFINITIONS", parallel);
    for (int run = 0; run < 5; ++run) {
      Result<SchemaDocument> r = load_schema_text(doc);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(),
                "Grammar parse error: #/$defs/d7: unsupported JSON Schema type \"nope\"")
          << parallel;
    }
  }
}

TEST(SchemaLowering, MultiplyingAnyOfNestingHitsTheBudget) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  // Every level distributes its object keywords over two anyOf branches:
  // 2^60 lowerings without a bound.
  std::string doc = "{\"type\": \"null\"}";
  for (int i = 0; i < 60; ++i)
    doc = "{\"properties\": {\"a\": " + doc + "}, \"anyOf\": [{\"required\": [\"a\"]}, {\"properties\": {\"b\": {\"type\": \"null\"}}}]}";
  Result<JsonValue> parsed = parse_json(doc);
  ASSERT_TRUE(parsed.ok());
  DocumentFeatures f;
  scan_document_features(*parsed, f);
  Result<SchemaDocument> loaded = load_document_with_features(*parsed, f);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  JsonSchemaConfig config;
  config.string_compat_mode = JsonStringCompatMode::Strict;
  config.max_lower_steps = 5000;
  Result<grammar::NamedGrammar> g = lower_schema_document(*loaded, config);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display().rfind("Compilation error: resource limit exceeded: ", 0), 0u)
      << g.error().display();
  EXPECT_NE(g.error().display().find("more than 5000 lowering steps"), std::string::npos);
}

TEST(SchemaLowering, OneOfIsRefusedWhenTheRewriteIsOff) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  ScopedEnv env("KESTRUM_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0");
  Result<grammar::NamedGrammar> g = lower_text(R"({"oneOf": [{"type": "null"}, {"type": "boolean"}]})");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(),
            "Grammar parse error: #: oneOf is only supported as anyOf (coercion is switched off)");
}

TEST(StringPattern, HostileNestingIsRefusedWithoutRecursion) {
  const std::string any = "(?:[a-z])";
  std::string deep(200000, '(');
  deep += "a";
  deep += std::string(200000, ')');
  Result<std::string> r = pattern_body_regex(deep, any);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pattern nests too deeply");
  std::string ok(kMaxPatternGroupDepth, '(');
  ok += "a" + std::string(kMaxPatternGroupDepth, ')');
  EXPECT_TRUE(pattern_body_regex(ok, any).ok());
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"a{2000}", "repeat counts above 1000 are unsupported"},
      {"a{3,2}", "quantifier range out of order"},
      {"[b-a]", "class range out of order"},
      {"[abc", "unterminated character class"},
      {"(a", "unmatched ("},
      {"a)", "unmatched )"},
      {"*a", "quantifier without an item"},
      {"a**", "nested quantifier"},
      {"\\p{sc=Greek}", "the Unicode property sc=Greek is unsupported"},
      {"\\bx", "word boundaries are unsupported"},
      {"a^b", "anchors inside a pattern are unsupported"},
      {"(a$)|b", "anchors inside a pattern are unsupported"},
      {"a$b|c", "anchors inside a pattern are unsupported"},
      // A "]" right after "[" is a member: this class never ends.
      {"[]", "unterminated character class"},
      {"(?<n>a)", "named groups are unsupported"},
      {"(?<=a)b", "look-around is unsupported"},
  };
  for (const Case& c : cases) {
    Result<std::string> e = pattern_body_regex(c.pattern, any);
    ASSERT_FALSE(e.ok()) << c.pattern;
    EXPECT_EQ(e.error().message(), c.error) << c.pattern;
  }
}

}  // namespace
}  // namespace kestrum::json_schema
