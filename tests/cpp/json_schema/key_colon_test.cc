// The document scan behind the shared key exclusion, and the rules the
// key-colon builder shares. The languages themselves are checked through
// the compile against a reference validator (api tests).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/key_colon.h"
#include "json_schema_doc/load.h"
#include "json_schema/lower.h"
#include "json_schema/string_lower.h"
#include "support/json_schema_load_support.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;

using test_support::load_schema_text;

// The key-colon of a property-name pattern against RE2 over short names;
// anchors are reported only when asked for and never change the regex.
TEST(PatternKeyColon, MatchesTheNamesThePatternFindsAndReportsAnchors) {
  struct Case {
    const char* pattern;
    bool starts, ends;
    StringPatternTarget target;
  };
  const Case cases[] = {
      {"^a", true, false, StringPatternTarget::PropertyName},
      {"b$", false, true, StringPatternTarget::PropertyName},
      {"^ab?$", true, true, StringPatternTarget::PropertyName},
      {"^a$|^b", true, false, StringPatternTarget::PropertyName},
      {"^a|b$", false, false, StringPatternTarget::PropertyName},
      {"a\\.b", false, false, StringPatternTarget::PropertyName},
      {"", false, false, StringPatternTarget::EmptyPropertyName},
  };
  const std::string any = json_string_char_regex(false);
  std::vector<std::string> names = {""};
  for (size_t begin = 0, len = 1; len <= 3; ++len) {
    const size_t end = names.size();
    for (size_t i = begin; i < end; ++i)
      for (const char* c : {"a", "b", "\"", "."}) names.push_back(names[i] + c);
    begin = end;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Result<PatternKeyColonLowered> plain = pattern_key_colon_lowered(c.pattern, false, any);
    Result<PatternKeyColonLowered> anchored = pattern_key_colon_lowered(c.pattern, true, any);
    ASSERT_TRUE(plain.ok() && anchored.ok());
    EXPECT_EQ(plain->regex, anchored->regex);
    EXPECT_FALSE(plain->starts_anchored || plain->ends_anchored);
    EXPECT_EQ(anchored->starts_anchored, c.starts);
    EXPECT_EQ(anchored->ends_anchored, c.ends);
    EXPECT_EQ(plain->target, c.target);
    const RE2 key_colon(plain->regex), reference(c.pattern);
    ASSERT_TRUE(key_colon.ok() && reference.ok());
    for (const std::string& n : names)
      EXPECT_EQ(RE2::FullMatch(json_string_text(n) + ": ", key_colon), RE2::PartialMatch(n, reference)) << n;
  }
  for (bool anchors : {false, true}) {
    Result<PatternKeyColonLowered> bad = pattern_key_colon_lowered("(a", anchors, any);
    EXPECT_FALSE(bad.ok());
  }
}

TEST(SharedKeyScan, CollectsTheNamesAndPatternsOfOpenObjects) {
  struct Case {
    const char* schema;
    std::set<std::string> names;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      // Closed: nothing of its own, but nested objects are visited.
      {R"({"properties": {"a": {"properties": {"b": {}}}}, "additionalProperties": false})", {"b"}, {}},
      // Closed with a pattern is open; required names count even unlisted.
      {R"({"properties": {"a": {}}, "required": ["r"], "patternProperties": {"z": {}, "^a": {}},
          "additionalProperties": false})",
       {"a", "r"}, {"^a", "z"}},
      // Names dependentRequired mentions are listed names of the object.
      {R"({"dependentRequired": {"d": ["e"]}})", {"d", "e"}, {}},
      // Items, anyOf, allOf and additionalProperties are followed; not and
      // propertyNames are not.
      {R"({"items": {"properties": {"i": {}}}, "anyOf": [{"properties": {"y": {}}}],
          "allOf": [{"properties": {"w": {}}}], "not": {"properties": {"n": {}}},
          "propertyNames": {"properties": {"q": {}}},
          "additionalProperties": {"properties": {"ap": {}}}})",
       {"ap", "i", "w", "y"}, {}},
      // Definitions are scanned where they stand, not where referenced.
      {R"({"properties": {"x": {"$ref": "#/$defs/d"}}, "additionalProperties": false,
          "$defs": {"d": {"properties": {"dd": {}}}}})",
       {"dd"}, {}},
  };
  for (const Case& c : cases) {
    Result<SchemaDocument> doc = load_schema_text(c.schema);
    ASSERT_TRUE(doc.ok()) << c.schema << ": " << doc.error().display();
    const SharedKeyScan scan = scan_shared_keys(*doc);
    EXPECT_EQ(scan.names, c.names) << c.schema;
    EXPECT_EQ(scan.patterns, c.patterns) << c.schema;
  }
}

TEST(SharedKeyScan, CountsPatternKeysOfStringProperties) {
  Result<SchemaDocument> doc = load_schema_text(R"({"properties": {
      "a": {"type": "string", "pattern": "^x", "maxLength": 5},
      "b": {"type": "string", "pattern": "^x", "maxLength": 5},
      "c": {"type": "string", "pattern": "^x", "maxLength": 5, "minLength": 1},
      "d": {"type": "string", "maxLength": 5},
      "e": {"not": {"properties": {"f": {"pattern": "^y"}, "g": {"pattern": "^y"}}}}}})");
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  std::map<JsonPatternPartitionKey, uint64_t> counts;
  collect_pattern_property_key_counts(doc->root, counts);
  const JsonPatternPartitionKey x5{0, 5, "^x", std::nullopt};
  const JsonPatternPartitionKey x15{1, 5, "^x", std::nullopt};
  const JsonPatternPartitionKey y{0, std::nullopt, "^y", std::nullopt};
  EXPECT_EQ(counts, (std::map<JsonPatternPartitionKey, uint64_t>{{x5, 2}, {x15, 1}, {y, 2}}));
  EXPECT_EQ(scan_shared_keys(*doc).shared_pattern_partition_keys, (std::set<JsonPatternPartitionKey>{x5, y}));
}

class RecordingSink final : public StringRuleSink {
 public:
  void add_terminal(const std::string& name, GE body, std::optional<JsonTerminalPartitionClass> p) override {
    EXPECT_FALSE(rules.contains(name)) << name;
    rules.emplace(name, std::move(body));
    partition[name] = p;
  }
  void add_nonterminal(const std::string& name, GE body) override {
    EXPECT_FALSE(rules.contains(name)) << name;
    rules.emplace(name, std::move(body));
  }
  bool has_rule(const std::string& name) const override { return rules.contains(name); }
  std::map<std::string, GE> rules;
  std::map<std::string, std::optional<JsonTerminalPartitionClass>> partition;
};

class KeyColonRules : public ::testing::Test {
 protected:
  KeyColons make(std::set<std::string> names, std::vector<std::string> patterns, bool compat = false) {
    SharedKeyScan scan;
    scan.names = std::move(names);
    scan.patterns = std::move(patterns);
    return KeyColons(sink_, cache_, std::move(scan), "KC", "(?:[a-z])", compat);
  }
  RecordingSink sink_;
  RegexCache cache_;
  ScopedCompatMode mode_{JsonStringCompatMode::Strict};
};

TEST_F(KeyColonRules, PatternOverlapsAreDocumentNamesFoundAnywhere) {
  KeyColons k = make({"Ab", "ba", "c", "xa"}, {});
  Result<std::vector<std::string>> o = k.pattern_overlapping_literal_keys("a");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (std::vector<std::string>{"ba", "xa"}));
  // The object listing every overlapped name gets the pattern terminal
  // alone; one listing none gets the overlap terminal beside it.
  Result<GE> all = k.lower_pattern_key_colon_appearance("a", {"ba", "xa"});
  Result<GE> none = k.lower_pattern_key_colon_appearance("a", {});
  ASSERT_TRUE(all.ok() && none.ok());
  const GE& all_body = sink_.rules.at(all->get_if<GE::Ref>()->name);
  const GE& none_body = sink_.rules.at(none->get_if<GE::Ref>()->name);
  EXPECT_EQ(all_body.kind(), GE::Kind::Ref);
  ASSERT_EQ(none_body.kind(), GE::Kind::Choice);
  EXPECT_EQ(none_body.get_if<GE::Choice>()->alternatives.size(), 2u);
  EXPECT_EQ(sink_.partition.at(all_body.get_if<GE::Ref>()->name), JsonTerminalPartitionClass::Pattern);
  // One terminal per pattern text.
  Result<GE> t1 = k.lower_pattern_key_colon_terminal("a");
  Result<GE> t2 = k.lower_pattern_key_colon_terminal("[a]");
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(*t1, all_body);
  EXPECT_NE(*t1, *t2);
  Result<bool> bad = k.property_name_matches_pattern_cached("(", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("invalid patternProperties regex \"(\"")) << bad.error().message();
}

TEST_F(KeyColonRules, FormsFollowTheDocumentAndTheMode) {
  {
    // Nothing document-wide, nothing listed: the plain key-colon.
    KeyColons k = make({}, {});
    Result<std::optional<GE>> r = k.lower_additional_key_colon({}, {});
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(**r, GE::ref("KC"));
    // A universal pattern leaves no additional key.
    Result<std::optional<GE>> u = k.lower_additional_key_colon({"a"}, {".*"});
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u->has_value());
    Result<std::optional<GE>> e = k.lower_additional_key_colon({}, {""});
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());
  }
  for (size_t n : {size_t{256}, size_t{257}}) {
    RecordingSink sink;
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) names.insert("n" + std::to_string(i));
    SharedKeyScan scan;
    scan.names = names;
    KeyColons k(sink, cache_, scan, "KC", "(?:[a-z])", false);
    Result<std::optional<GE>> a = k.lower_additional_key_colon({"n1", "n2"}, {});
    Result<std::optional<GE>> b = k.lower_additional_key_colon({"n2", "n1"}, {});
    Result<std::optional<GE>> c = k.lower_additional_key_colon({"n3"}, {});
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    size_t local = 0;
    for (const auto& [name, body] : sink.rules) local += name.starts_with("json_additional_key_colon_local");
    if (n == 257) {
      // Equal name sets share one rule; another set gets its own.
      EXPECT_EQ(**a, **b);
      EXPECT_NE(**a, **c);
      EXPECT_EQ(local, 2u);
      EXPECT_TRUE(sink.rules.contains("json_additional_excluded_key_colon_shared"));
    } else {
      EXPECT_EQ(local, 0u);
      // The shared terminal and every other document name as a literal.
      ASSERT_EQ((*a)->kind(), GE::Kind::Choice);
      EXPECT_EQ((*a)->get_if<GE::Choice>()->alternatives.size(), 1 + n - 2);
    }
    EXPECT_TRUE(sink.rules.contains("JSON_ADDITIONAL_KEY_COLON_SHARED"));
    EXPECT_EQ(sink.partition.at("JSON_ADDITIONAL_KEY_COLON_SHARED"), JsonTerminalPartitionClass::Other);
  }
  {
    // The compatible mode subtracts the listed names from the plain
    // key-colon, whatever the document holds.
    KeyColons k = make({"a", "b"}, {"^x"}, true);
    Result<std::optional<GE>> r = k.lower_additional_key_colon({"a"}, {});
    ASSERT_TRUE(r.ok() && *r);
    const GE& body = sink_.rules.at((*r)->get_if<GE::Ref>()->name);
    ASSERT_EQ(body.kind(), GE::Kind::Exclude);
    EXPECT_EQ(*body.get_if<GE::Exclude>()->expr, GE::ref("KC"));
    EXPECT_FALSE(sink_.rules.contains("JSON_ADDITIONAL_KEY_COLON_SHARED"));
  }
}

TEST(SchemaLowering, DocumentsWithOpenObjectsShareOneKeyExclusion) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(
      R"({"type": "array", "prefixItems": [{"type": "object", "properties": {"a": {}}},
          {"type": "object", "properties": {"b": {}}}, {"type": "object", "properties": {"a": {}, "c": {}}}]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  size_t with_exclusion = 0;
  for (const grammar::NamedRule& r : g->rules)
    if (r.is_terminal && !r.is_internal && r.expr.kind() == GE::Kind::Exclude) ++with_exclusion;
  EXPECT_EQ(with_exclusion, 1u);
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

// Pattern terminals start in the family of their string constraints: equal
// constraints share a family, different ones do not, and terminals with
// other constraints stay out of it.
TEST(LexerPartitions, PatternTerminalsStartInTheFamilyOfTheirConstraints) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(
      R"({"type": "array", "prefixItems": [{"type": "string", "pattern": "^a+$"},
          {"type": "string", "pattern": "^b+$"}, {"type": "string", "format": "uuid"},
          {"type": "string", "pattern": "^a+$", "maxLength": 5}, {"type": "string", "maxLength": 5}]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  ASSERT_TRUE(prepare_json_schema_named(*g).ok());
  std::vector<std::string> parts;
  for (const grammar::NamedRule& r : g->rules)
    if (r.is_terminal && !r.is_internal && r.name.starts_with("JSON_STRING_"))
      parts.push_back(r.name + "=" + g->terminal_lexer_partitions.at(r.name));
  // Keys in ascending order: absent max before present, absent pattern
  // (the format) before present ones.
  EXPECT_EQ(parts, (std::vector<std::string>{"JSON_STRING_PATTERN_0=json_pattern_family_1",
                                             "JSON_STRING_PATTERN_1=json_pattern_family_2",
                                             "JSON_STRING_FORMAT_2=json_pattern_family_0",
                                             "JSON_STRING_PATTERN_3=json_pattern_family_3",
                                             "JSON_STRING_LEN_4=json_other"}));
}

}  // namespace
}  // namespace kestrum::json_schema
