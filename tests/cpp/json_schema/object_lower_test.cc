// Object member paths in expression automata, and the shape cache of
// fixed-object automata.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grammar/expr_nfa.h"
#include "json_schema_doc/config.h"
#include "json_schema/fragments.h"
#include "json_schema/lower.h"
#include "json_schema/lower_core.h"
#include "json_schema/object_symbol_paths.h"
#include "json_schema/shape.h"
#include "grammar_front/kesg_parse.h"
#include "support/scoped_env.h"
#include <tbb/task_arena.h>

namespace kestrum::json_schema {
namespace {

using grammar::ExprNfaBuilder;
using GE = grammar::GrammarExpr;

GE lit(std::string s) { return GE::literal(std::move(s)); }
GE ref(std::string s) { return GE::ref(std::move(s)); }

// The edges of a built automaton as "from -label-> to" lines (labels as
// symbol debug strings, epsilon as "eps").
std::vector<std::string> edges(const ExprNfaBuilder& b) {
  std::vector<std::string> out;
  const auto& states = b.nfa().states;
  for (size_t s = 0; s < states.size(); ++s) {
    for (uint32_t t : states[s].epsilons) out.push_back(std::to_string(s) + " eps " + std::to_string(t));
    for (const auto& [label, targets] : states[s].transitions)
      for (uint32_t t : targets)
        out.push_back(std::to_string(s) + " " + b.symbols()[size_t(label)].debug_string() + " " + std::to_string(t));
  }
  return out;
}

class SplitSwitch {
 public:
  explicit SplitSwitch(bool on) { set_split_literal_terminals_override(on); }
  ~SplitSwitch() { set_split_literal_terminals_override(std::nullopt); }
};

// A structured key: opening quote, body, key suffix.
GE structured_key(const std::string& body) {
  return GE::sequence({ref("JSON_QUOTE"), lit(body), ref("JSON_KEY_SUFFIX")});
}

TEST(ObjectSymbolPaths, PathsBetweenTwoStates) {
  std::vector<GE> additional32, additional33;
  for (int i = 0; i < 33; ++i) {
    GE alt = i == 0 ? ref("JSON_ADDITIONAL_KEY_COLON_SHARED") : lit("k" + std::to_string(i));
    if (i < 32) additional32.push_back(alt);
    additional33.push_back(alt);
  }
  struct Case {
    const char* what;
    bool split;
    std::vector<GE> symbols;
    size_t new_states;
    size_t edge_count;
  };
  const Case cases[] = {
      {"empty: one epsilon", false, {}, 0, 1},
      {"one symbol: straight edge", false, {lit("v")}, 0, 1},
      {"two symbols: one middle state", false, {lit("k"), lit("v")}, 1, 2},
      {"switch off: a structured key stays whole", false, {structured_key("a"), lit("v")}, 1, 2},
      {"switch on: key parts then value", true, {structured_key("a"), lit("v")}, 3, 4},
      {"switch on: a choice of two keys gives two paths", true,
       {GE::choice({structured_key("a"), structured_key("b")}), lit("v")}, 6, 8},
      {"32 additional alternatives spread", false, {GE::choice(additional32)}, 0, 32},
      {"33 additional alternatives stay one edge", false, {GE::choice(additional33)}, 0, 1},
      {"marker on the right of an exclusion: not spread", false,
       {GE::choice({GE::exclude(lit("k"), ref("json_additional_excluded_key_colon_shared")), lit("j")})}, 0, 1},
      {"marker on the left of an exclusion: spread", false,
       {GE::choice({GE::exclude(ref("json_additional_excluded_key_colon_shared"), lit("k")), lit("j")})}, 0, 2},
      {"empty choice: no edge", false, {GE::choice({})}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SplitSwitch pin(c.split);
    ExprNfaBuilder b;
    const uint32_t to = b.add_state();
    add_expr_nfa_symbol_path(b, 0, c.symbols, to);
    EXPECT_EQ(b.nfa().num_states(), 2 + c.new_states);
    EXPECT_EQ(edges(b).size(), c.edge_count);
  }
  // The parts of a structured key, in order, each on its own edge.
  SplitSwitch on(true);
  ExprNfaBuilder b;
  const uint32_t to = b.add_state();
  add_expr_nfa_symbol_path(b, 0, {structured_key("a"), lit("v")}, to);
  EXPECT_EQ(edges(b), (std::vector<std::string>{"0 Ref(\"JSON_QUOTE\") 2", "2 Literal(\"a\") 3",
                                                "3 Ref(\"JSON_KEY_SUFFIX\") 4", "4 Literal(\"v\") 1"}));
}

TEST(ObjectSymbolPaths, KeysAndPairsSplit) {
  // A structured key wrapped with a prefix: the inner sequence stays one
  // symbol as a path alternative, but flattening opens it.
  const GE wrapped = GE::sequence({GE::sequence({lit(", "), ref("JSON_QUOTE")}), lit("a"), ref("JSON_KEY_SUFFIX")});
  auto paths = structured_literal_key_symbol_paths(wrapped);
  ASSERT_TRUE(paths.has_value());
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths)[0].size(), 3u);
  EXPECT_EQ(split_literal_key_symbol(wrapped).size(), 4u);
  // References only inside an exclusion do not make a structured key.
  EXPECT_FALSE(is_structured_literal_key_symbol(GE::exclude(structured_key("a"), lit("x"))));
  // Literal keys: one byte stays whole, two or more split after the first.
  EXPECT_EQ(split_literal_key_symbol(lit("a")).size(), 1u);
  const std::vector<GE> two = split_literal_key_symbol(lit("\"a\": "));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], lit("\""));
  EXPECT_EQ(two[1], lit("a\": "));
  // Pairs: a sequence cut after its first element, anything else a key
  // with an empty value.
  struct Case {
    GE pair;
    GE key, rest;
  };
  const Case cases[] = {
      {GE::sequence({lit("k"), ref("v")}), lit("k"), ref("v")},
      {GE::sequence({lit("k"), ref("v"), ref("w")}), lit("k"), GE::sequence({ref("v"), ref("w")})},
      {GE::sequence({lit("k")}), GE::sequence({lit("k")}), GE::eps()},
      {ref("fused"), ref("fused"), GE::eps()},
  };
  for (const Case& c : cases) {
    const auto [k, rest] = split_object_pair_symbols(c.pair);
    EXPECT_EQ(k, c.key) << c.pair.debug_string();
    EXPECT_EQ(rest, c.rest) << c.pair.debug_string();
  }
  EXPECT_EQ(split_object_pair_symbol_paths(GE::choice({ref("x"), GE::sequence({lit("k"), ref("v")})})).size(), 2u);
}

// Two closed objects of one shape (same required flags, same pattern of
// equal symbols) share one automaton, each with its own symbols; an object
// with additional members is built on its own.
TEST(FixedObjectAutomata, SameShapesShareOneAutomaton) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(R"({"type": "array", "prefixItems": [
      {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"],
       "additionalProperties": false},
      {"type": "object", "properties": {"c": {"type": "null"}, "d": {"type": "boolean"}}, "required": ["c"],
       "additionalProperties": false},
      {"type": "object", "properties": {"c": {"type": "null"}, "d": {"type": "boolean"}}, "required": ["d"],
       "additionalProperties": false}]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  std::vector<const grammar::ExprNFA*> bodies;
  for (const grammar::NamedRule& r : g->rules)
    if (r.name.starts_with("json_closed_object_body_")) {
      const auto* e = r.expr.get_if<GE::ExprNFA>();
      ASSERT_NE(e, nullptr) << r.name;
      bodies.push_back(e->nfa.get());
    }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]->nfa, bodies[1]->nfa);
  EXPECT_NE(bodies[0]->symbols, bodies[1]->symbols);
  EXPECT_TRUE(bodies[1]->determinized);
  // Another required member: another shape.
  EXPECT_NE(bodies[1]->nfa, bodies[2]->nfa);
}

// Which object form a schema takes: the rule names each form leaves (the
// languages are compared with the general lowering in the api tests).
TEST(FixedObjectAutomata, PatternAndLargeObjectsTakeTheirForms) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  auto listed = [](int n, const char* value) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": " + value;
    return out;
  };
  struct Case {
    std::string schema;
    const char* rule_prefix;  // empty: no rule of the pattern forms
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {)" + listed(3, "{}") + R"(}, "required": ["p0", "p1"],
          "patternProperties": {"^x": {}}, "additionalProperties": {"type": "null"}, "propertyNames": {}})" +
           "", "json_pattern_key_colon_appearance_"},
      {R"({"type": "object", "properties": {)" + listed(20, "{}") + R"(}, "required": ["p0", "p1"],
          "patternProperties": {"^x": {}}})", "json_open_object_free_nonempty_"},
      {R"({"type": "object", "properties": {)" + listed(64, "{}") + R"(}, "patternProperties": {"^x": {}},
          "additionalProperties": false})", "json_closed_object_body_"},
      // Key pattern beside listed members: the pattern's key-colon is the
      // additional key.
      {R"({"type": "object", "properties": {"a": {}}, "propertyNames": {"pattern": "^[ab]"}})",
       "json_pattern_key_colon_appearance_"},
      // One pattern whose values are an anyOf of objects: the pattern map.
      {R"({"type": "object", "additionalProperties": false, "minProperties": 2, "patternProperties": {"^[abc]$":
          {"anyOf": [{"properties": {"k": {}}, "additionalProperties": false}, {"required": ["k"]}]}}})",
       "json_pattern_map_body_"},
      // Four disjoint patterns (the general lowering stops at three).
      {R"({"type": "object", "patternProperties": {"^a": {}, "^b": {"type": "integer"}, "^c": {}, "^d": {}},
          "additionalProperties": false})",
       "json_pattern_key_colon_appearance_"},
      // Overlapping patterns: the general lowering's intersections.
      {R"({"type": "object", "patternProperties": {"a": {}, "b": {}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(c.schema);
    ASSERT_TRUE(g.ok()) << g.error().display();
    bool appearance = false, found = false;
    for (const grammar::NamedRule& r : g->rules) {
      appearance = appearance || r.name.starts_with("json_pattern_key_colon_appearance_");
      found = found || (*c.rule_prefix && r.name.starts_with(c.rule_prefix));
    }
    if (*c.rule_prefix) {
      EXPECT_TRUE(found) << c.rule_prefix;
    } else {
      EXPECT_FALSE(appearance);
    }
  }
}

// Branches alike but for one string below a required object property
// (through a reference and an allOf) become one object: one body for the
// outer object and one for the inner; a second differing string keeps the
// branches apart. With object keywords beside the anyOf, the closed
// variants with those keywords merged in are still one automaton.
TEST(FixedObjectAutomata, MergedAndDistributedObjectChoicesAreOneBody) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  auto count = [](const std::string& schema, bool any_of_only) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
    EXPECT_TRUE(g.ok()) << g.error().display();
    int n = 0;
    if (g.ok())
      for (const grammar::NamedRule& r : g->rules)
        n += (!any_of_only && r.name.starts_with("json_closed_object_body_")) ||
             r.name.starts_with("json_anyof_object_body_");
    return n;
  };
  auto bodies = [&](const std::string& schema) { return count(schema, false); };
  auto any_of_bodies = [&](const std::string& schema) { return count(schema, true); };
  auto branch = [](const char* kind, const char* r) {
    return std::string(R"({"type": "object", "properties": {"meta": {"type": "object", "properties": {"kind": )") +
           kind + R"(}, "required": ["kind"], "additionalProperties": false}, "r": )" + r +
           R"(}, "required": ["meta"], "additionalProperties": false})";
  };
  EXPECT_EQ(bodies(R"({"$defs": {"b": )" + branch(R"({"allOf": [{"const": "b"}, {"type": "string"}]})", "{}") +
                   R"(}, "anyOf": [)" + branch(R"({"const": "a"})", "{}") + R"(, {"$ref": "#/$defs/b"}, {"allOf": [)" +
                   branch(R"({"enum": ["c"]})", "{}") + "]}]}"),
            2);
  EXPECT_GT(bodies(R"({"anyOf": [)" + branch(R"({"const": "a"})", R"({"const": "a"})") + ", " +
                   branch(R"({"const": "b"})", R"({"const": "b"})") + "]}"),
            2);
  // Open variants: one automaton; a branch with a count bound: none.
  EXPECT_EQ(any_of_bodies(R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
      {"properties": {"b": {}}, "required": ["b"], "additionalProperties": {"type": "null"}}]})"),
            1);
  EXPECT_EQ(any_of_bodies(R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"],
      "maxProperties": 3}, {"properties": {"b": {}}, "required": ["b"]}]})"),
            0);
  EXPECT_EQ(bodies(R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"], "anyOf": [
      {"properties": {"a": {}, "b": {}}, "additionalProperties": false},
      {"properties": {"a": {}, "c": {"type": "null"}}, "additionalProperties": false}]})"),
            1);
}

// Two open variants that require a and then b, their values given per
// case: one-string enums on a alone, pairwise distinct, take the
// discriminator choice (no automaton); enums on b, on both members, a
// repeated value, or the switch that turns the shortcut off take the
// variant automaton.
TEST(FixedObjectAutomata, OneStringEnumDiscriminatorTakesTheShortcut) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* a1;
    const char* b1;
    const char* a2;
    const char* b2;
    bool switched_off;
    const char* body;
  };
  const char* const kShortcut = "json_discriminator_anyof_object_body_";
  const char* const kAutomaton = "json_anyof_object_body_";
  const Case cases[] = {
      {R"({"enum": ["x"]})", R"({"type": "integer"})", R"({"enum": ["y"]})", R"({"type": "null"})", false, kShortcut},
      {R"({"enum": ["x"]})", R"({"type": "integer"})", R"({"enum": ["y"]})", R"({"type": "null"})", true, kAutomaton},
      {R"({"type": "integer"})", R"({"enum": ["x"]})", R"({"type": "null"})", R"({"enum": ["y"]})", false, kAutomaton},
      {R"({"enum": ["x"]})", R"({"enum": ["p"]})", R"({"enum": ["y"]})", R"({"enum": ["q"]})", false, kAutomaton},
      {R"({"enum": ["x"]})", R"({"type": "integer"})", R"({"enum": ["x"]})", R"({"type": "null"})", false, kAutomaton},
  };
  for (const Case& c : cases) {
    const std::string schema = std::string(R"({"type": "object", "anyOf": [{"properties": {"a": )") + c.a1 +
                               R"(, "b": )" + c.b1 + R"(}, "required": ["a", "b"]}, {"properties": {"a": )" + c.a2 +
                               R"(, "b": )" + c.b2 + R"(}, "required": ["a", "b"]}]})";
    SCOPED_TRACE(schema + (c.switched_off ? " (switched off)" : ""));
    std::optional<test_support::ScopedEnv> off;
    if (c.switched_off) off.emplace("KESTRUM_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "1");
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
    ASSERT_TRUE(g.ok()) << g.error().display();
    std::vector<std::string> bodies;
    for (const grammar::NamedRule& r : g->rules)
      if (r.name.starts_with(kShortcut) || r.name.starts_with(kAutomaton)) bodies.push_back(r.name);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0].starts_with(c.body)) << bodies[0];
  }
}

// With the profile switch, the open-variant build writes its line before
// the entry point's; the two-member discriminator choice builds no
// automaton and writes the entry line only.
TEST(FixedObjectAutomata, OpenVariantProfileLines) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  test_support::ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
  auto lines = [](const char* schema) {
    testing::internal::CaptureStderr();
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g.ok()) << g.error().display();
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = err.find("[kestrum/profile][json_schema_open_anyof", at)) != std::string::npos) {
      const size_t end = err.find('\n', at);
      out.push_back(err.substr(at, end - at));
      at = end;
    }
    return out;
  };
  std::vector<std::string> built = lines(R"({"type": "object", "anyOf": [
      {"properties": {"a": {"type": "integer"}}, "required": ["a"]},
      {"properties": {"b": {}}, "required": ["b"], "additionalProperties": {"type": "null"}}]})");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_TRUE(built[0].starts_with("[kestrum/profile][json_schema_open_anyof_build] graph_ms=")) << built[0];
  EXPECT_TRUE(built[1].starts_with("[kestrum/profile][json_schema_open_anyof] branches=2 recursive_check_ms="))
      << built[1];
  EXPECT_TRUE(built[1].ends_with(" success=true")) << built[1];
  std::vector<std::string> fast = lines(R"({"type": "object", "anyOf": [
      {"properties": {"k": {"enum": ["a"]}, "v": {"type": "integer"}}, "required": ["k", "v"]},
      {"properties": {"k": {"enum": ["b"]}, "v": {"type": "null"}}, "required": ["k", "v"]}]})");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_TRUE(fast[0].ends_with(" success=true")) << fast[0];
}

// The profile lines of one kind ("[kestrum/profile][<tag>] ...") written
// while lowering `schema`.
std::vector<std::string> profile_lines(const std::string& schema, const std::string& tag) {
  testing::internal::CaptureStderr();
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g.ok()) << g.error().display();
  std::vector<std::string> out;
  const std::string start = "[kestrum/profile][" + tag + "] ";
  for (size_t at = 0; (at = err.find(start, at)) != std::string::npos;) {
    const size_t end = err.find('\n', at);
    out.push_back(err.substr(at, end - at));
    at = end;
  }
  return out;
}

// An anyOf of closed objects, one branch per distinct member "m<i>".
std::string closed_variants(int n) {
  std::string out = R"({"anyOf": [)";
  for (int i = 0; i < n; ++i)
    out += (i ? ", " : "") + std::string(R"({"type": "object", "properties": {"m)") + std::to_string(i) +
           R"(": {"type": "integer"}}, "additionalProperties": false})";
  return out + "]}";
}

// With a profile switch, the closed-variant lowering of 32 or more
// branches writes one line; below 32 branches it writes none.
TEST(FixedObjectAutomata, ClosedVariantProfileLine) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  test_support::ScopedEnv profile("KESTRUM_PROFILE_COMPILE_SUMMARY", "");
  EXPECT_TRUE(profile_lines(closed_variants(31), "json_schema_closed_anyof").empty());
  const std::vector<std::string> lines = profile_lines(closed_variants(32), "json_schema_closed_anyof");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[kestrum/profile][json_schema_closed_anyof] branches=32 variants=32 "
                                   "outcome=true collect_ms="))
      << lines[0];
  for (const char* k : {" property_lower_ms=", " identity_ms=", " schema_clone_ms=", " nfa_build_ms=", " elapsed_ms="})
    EXPECT_NE(lines[0].find(k), std::string::npos) << k;
}

// Two branches that are one recursive reference leave the closed and the
// open variant forms; a repeated reference that does not come back to
// itself does not.
TEST(FixedObjectAutomata, DuplicateRecursiveReferencesDeclineTheVariantForms) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  test_support::ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "1");
  struct Case {
    const char* schema;
    const char* tag;
    bool built;
  };
  const Case cases[] = {
      {R"({"$defs": {"n": {"type": "object", "properties": {"next": {"$ref": "#/$defs/n"}},
          "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/n"}, {"type": "object", "properties": {"a": {"type": "integer"}},
          "additionalProperties": false}, {"$ref": "#/$defs/n"}]})",
       "json_schema_closed_anyof", false},
      {R"({"$defs": {"n": {"type": "object", "properties": {"next": {"type": "integer"}},
          "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/n"}, {"type": "object", "properties": {"a": {"type": "integer"}},
          "additionalProperties": false}, {"$ref": "#/$defs/n"}]})",
       "json_schema_closed_anyof", true},
      // The open form under a pattern map, whose choice keeps repeated
      // branches; "m" refers on to "n".
      {R"({"$defs": {"n": {"type": "object", "properties": {"next": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/n"}]}},
          "required": ["next"]}, "m": {"$ref": "#/$defs/n"}},
          "type": "object", "patternProperties": {"^k": {"anyOf": [{"$ref": "#/$defs/n"}, {"$ref": "#/$defs/m"}]}},
          "additionalProperties": false})",
       "json_schema_open_anyof", false},
      {R"({"$defs": {"n": {"type": "object", "properties": {"next": {"type": "null"}}, "required": ["next"]},
          "m": {"$ref": "#/$defs/n"}},
          "type": "object", "patternProperties": {"^k": {"anyOf": [{"$ref": "#/$defs/n"}, {"$ref": "#/$defs/m"}]}},
          "additionalProperties": false})",
       "json_schema_open_anyof", true},
  };
  for (const Case& c : cases) {
    // The closed form writes its line from 32 branches on: pad the choice
    // with distinct closed objects.
    std::string schema = c.schema;
    if (std::string(c.tag) == "json_schema_closed_anyof") {
      std::string pad;
      for (int i = 0; i < 30; ++i)
        pad += R"(, {"type": "object", "properties": {"p)" + std::to_string(i) +
               R"(": {"type": "null"}}, "additionalProperties": false})";
      schema.insert(schema.rfind("]}"), pad);
    }
    const std::vector<std::string> lines = profile_lines(schema, c.tag);
    EXPECT_EQ(!lines.empty(), c.built) << schema;
  }
}

// A discriminated anyOf is one automaton rule; the names of the rules do
// not depend on anything but the document.
TEST(FixedObjectAutomata, DiscriminatedAnyOfIsOneAutomaton) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  const char* text = R"({"anyOf": [
      {"type": "object", "properties": {"t": {"type": "string", "enum": ["a"]}, "v": {"type": "integer"}},
       "required": ["t", "v"], "additionalProperties": false},
      {"type": "object", "properties": {"t": {"type": "string", "enum": ["b"]}, "v": {"type": "string"}},
       "required": ["t", "v"], "additionalProperties": false}]})";
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(text);
  ASSERT_TRUE(g.ok()) << g.error().display();
  std::vector<std::string> bodies;
  for (const grammar::NamedRule& r : g->rules)
    if (r.expr.kind() == GE::Kind::ExprNFA) bodies.push_back(r.name);
  EXPECT_EQ(bodies, (std::vector<std::string>{"json_anyof_object_body_0"}));
  Result<grammar::NamedGrammar> again = parse_json_schema_to_named_dynamic(text);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(g->rules.size(), again->rules.size());
  for (size_t i = 0; i < g->rules.size(); ++i) {
    EXPECT_EQ(g->rules[i].name, again->rules[i].name);
    EXPECT_EQ(g->rules[i].expr, again->rules[i].expr) << g->rules[i].name;
  }
}

// An anyOf of `n` branches told apart by "t", each payload an object
// of its own shape (a bound, a pattern); `ref_at` names a branch whose
// payload is a reference instead.
std::string discriminated_any_of(int n, int ref_at = -1) {
  std::string out = R"({"$defs": {"p": {"type": "integer"}}, "anyOf": [)";
  for (int i = 0; i < n; ++i) {
    const std::string payload =
        i == ref_at ? R"({"$ref": "#/$defs/p"})"
                    : R"({"type": "object", "properties": {"n": {"type": "integer", "minimum": )" + std::to_string(i) +
                          R"(}, "s": {"type": "string", "pattern": "^a{)" + std::to_string(i % 7 + 1) +
                          R"(}$"}}, "required": ["n"], "additionalProperties": false})";
    out += (i ? ", " : "") + std::string(R"({"type": "object", "properties": {"t": {"type": "string", "enum": ["v)") +
           std::to_string(i) + R"("]}, "v": )" + payload + R"(}, "required": ["t", "v"], "additionalProperties": false})";
  }
  return out + "]}";
}

uint64_t name_number(const std::string& name) {
  const size_t at = name.rfind('_');
  if (at == std::string::npos || at + 1 == name.size()) return 0;
  for (size_t i = at + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return std::stoull(name.substr(at + 1));
}

// Many payloads without references are lowered in four isolated chunks,
// each naming its rules in a namespace of its own; the grammar is the same
// whatever the number of threads. Fewer payloads, or a reference in any,
// stay in the main lowering.
TEST(FixedObjectAutomata, ManyDiscriminatedPayloadsLowerInFixedChunks) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  auto lowered = [](const std::string& text, int threads) {
    tbb::task_arena arena(threads);
    Result<grammar::NamedGrammar> g = Error::internal_invariant("not run");
    arena.execute([&] { g = parse_json_schema_to_named_dynamic(text); });
    return g;
  };
  const std::string many = discriminated_any_of(70);
  Result<grammar::NamedGrammar> one = lowered(many, 1);
  Result<grammar::NamedGrammar> four = lowered(many, 4);
  ASSERT_TRUE(one.ok()) << one.error().display();
  ASSERT_TRUE(four.ok()) << four.error().display();
  ASSERT_EQ(one->rules.size(), four->rules.size());
  for (size_t i = 0; i < one->rules.size(); ++i) {
    EXPECT_EQ(one->rules[i].name, four->rules[i].name);
    EXPECT_EQ(one->rules[i].expr, four->rules[i].expr) << one->rules[i].name;
  }
  // Chunks of 18, 18, 18 and 16 payloads: names in each namespace.
  std::vector<int> per_chunk(4, 0);
  for (const grammar::NamedRule& r : one->rules) {
    const uint64_t k = name_number(r.name);
    if (k < 1000000000) continue;
    ASSERT_LT(k, 1004000000u) << r.name;
    ++per_chunk[(k - 1000000000) / 1000000];
  }
  for (int c : per_chunk) EXPECT_GT(c, 0);
  for (const std::string& text : {discriminated_any_of(63), discriminated_any_of(70, 40)}) {
    Result<grammar::NamedGrammar> g = lowered(text, 4);
    ASSERT_TRUE(g.ok()) << g.error().display();
    for (const grammar::NamedRule& r : g->rules) EXPECT_LT(name_number(r.name), 1000000000u) << r.name;
  }
}

// anyOf forms over objects lowered as one object body each: the
// required-name choice (also through allOf and a reference), the
// exclusive-property pair and closed variants.
TEST(FixedObjectAutomata, FactoredAnyOfIsOneObjectBody) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  const char* schemas[] = {
      R"({"$defs": {"o": {"type": "object", "properties": {"a": {}, "b": {"type": "integer"}}}},
          "allOf": [{"$ref": "#/$defs/o"}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
          {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {}, "b": {}}, "additionalProperties": false},
          {"properties": {"a": {}, "c": {}}, "additionalProperties": false}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {}, "b": {}}, "required": ["a"], "additionalProperties": false},
          {"properties": {"a": {}, "c": {}}, "required": ["c"], "additionalProperties": false}]})",
      R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
          {"type": "object", "properties": {"c": {}}, "additionalProperties": false}, {"type": "null"}]})",
  };
  for (const char* text : schemas) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(text);
    ASSERT_TRUE(g.ok()) << text << ": " << g.error().display();
    int bodies = 0;
    for (const grammar::NamedRule& r : g->rules) bodies += r.expr.kind() == GE::Kind::ExprNFA;
    EXPECT_EQ(bodies, 1) << text;
  }
}

// The KESG dump writes object automata in a form its reader takes back.
TEST(FixedObjectAutomata, DumpReadsBack) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  Result<std::string> text = dump_json_schema_grammar_kesg(
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"],
          "additionalProperties": false})");
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_NE(text->find("json_closed_object_body_0"), std::string::npos) << *text;
  auto parsed = grammar_front::parse_kesg_scope(*text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().display() << "\n" << *text;
}

TEST(Fragments, RawRegexesOnAutomatonEdgesBecomeTerminals) {
  ExprNfaBuilder b;
  const uint32_t to = b.add_state();
  b.add_transition(0, GE::sequence({lit("a"), GE::pattern("[0-9]+")}), to);
  b.add_transition(0, GE::choice({GE::pattern("x+"), GE::pattern("x+")}), to);
  b.add_transition(0, ref("kept"), to);
  grammar::ExprNFA nfa = std::move(b).build().into_determinized_and_minimized();
  ASSERT_TRUE(nfa.determinized);
  const fa::NFA edges = nfa.nfa;
  std::vector<std::string> made;
  auto add = [&](GE regex) {
    made.push_back(std::get<GE::Pattern>(regex.variant()).pattern);
    return "t" + std::to_string(made.size());
  };
  hoist_raw_regexes_out_of_expr_nfa_symbols(nfa, add);
  // One terminal per occurrence, in symbol and child order.
  EXPECT_EQ(made, (std::vector<std::string>{"[0-9]+", "x+", "x+"}));
  for (const GE& s : nfa.symbols) EXPECT_FALSE(expr_contains_raw_regex(s)) << s.debug_string();
  EXPECT_EQ(nfa.nfa, edges);
  EXPECT_FALSE(nfa.determinized);
  EXPECT_FALSE(nfa.minimized_dfa.has_value());
  // Nothing to hoist: the automaton stays as it was.
  ExprNfaBuilder c;
  c.add_transition(0, ref("x"), c.add_state());
  grammar::ExprNFA plain = std::move(c).build().into_determinized_and_minimized();
  hoist_raw_regexes_out_of_expr_nfa_symbols(plain, add);
  EXPECT_TRUE(plain.determinized);
  EXPECT_EQ(made.size(), 3u);
  // Raw regexes are found inside every compound form.
  EXPECT_TRUE(expr_contains_raw_regex(GE::exclude(lit("a"), GE::repeat(GE::pattern("b"), grammar::Quantifier::optional()))));
  EXPECT_FALSE(expr_contains_raw_regex(GE::exclude(lit("a"), GE::char_class("b", false, false))));
}

TEST(Fragments, MergingKeepsEqualRulesAndRefusesConflicts) {
  auto rule = [](std::string name, GE e, bool terminal) {
    return grammar::NamedRule{std::move(name), std::move(e), terminal, false};
  };
  std::vector<grammar::NamedRule> rules = {rule("JSON_NULL", lit("null"), true), rule("a", ref("JSON_NULL"), false)};
  ASSERT_TRUE(append_isolated_rules(rules, {rule("JSON_NULL", lit("null"), true), rule("b", lit("x"), false)}).ok());
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].name, "b");
  for (auto conflicting : {rule("JSON_NULL", lit("nil"), true), rule("a", ref("JSON_NULL"), true)}) {
    Result<void> r = append_isolated_rules(rules, {conflicting});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("conflicting rule \"" + conflicting.name + "\""), std::string::npos)
        << r.error().display();
  }
}

// The states reached from `from` by reading `labels` in order (no epsilon
// moves).
std::set<uint32_t> after(const grammar::ExprNFA& a, uint32_t from, const std::vector<GE>& labels) {
  std::set<uint32_t> at{from};
  for (const GE& l : labels) {
    std::set<uint32_t> next;
    for (uint32_t s : at)
      for (const auto& [label, targets] : a.nfa.states[s].transitions)
        if (a.symbols[size_t(label)] == l) next.insert(targets.begin(), targets.end());
    at = std::move(next);
  }
  return at;
}

// A free variant (open, nothing required) shadows the one open variant
// that requires string members: where the members read so far are exactly
// an owner object that may end, the free variant's path does not end too;
// an owner key read as another key takes the owner's value (followed on)
// or the values it rejects (left). A listed key the free variant takes
// with any value is split the same way. Nothing else changes.
TEST(FixedObjectAutomata, FreeVariantFollowsItsShadowOwner) {
  const GE key = ref("KEY"), value = ref("JSON_STRING"), rejected = ref("NON_STRING");
  auto item = [](GE pair, bool required) {
    ObjectItem i;
    i.name = "k";
    i.pair = pair;
    i.separated_pair = GE::sequence({ref("JSON_ITEM_SEPARATOR"), pair});
    i.required = required;
    return i;
  };
  AnyOfObjectVariant owner;
  owner.items = {item(GE::sequence({key, value}), true)};
  owner.item_enum_values = {std::nullopt};
  owner.item_string_values = {value};
  owner.additional_key = ref("OTHER_KEY");
  owner.additional_value = ref("json_value");
  owner.property_names = {"k"};
  owner.owner_key_colons = {key};
  owner.owner_residual_pairs = {GE::sequence({key, rejected})};
  AnyOfObjectVariant free = owner;
  free.items.clear();
  free.item_enum_values.clear();
  free.item_string_values.clear();
  free.property_names.clear();
  // The same free variant listing k with any value.
  AnyOfObjectVariant listing = free;
  listing.items = {item(GE::sequence({key, ref("json_value")}), false)};
  listing.item_enum_values = {std::nullopt};
  listing.item_string_values = {std::nullopt};
  listing.property_names = {"k"};

  for (const AnyOfObjectVariant* f : {&free, &listing}) {
    const std::vector<AnyOfObjectVariant> variants = {*f, owner};
    EXPECT_EQ(select_shadow_owner_for_variant(variants, 0), std::optional<size_t>(1));
    EXPECT_EQ(select_shadow_owner_for_variant(variants, 1), std::nullopt);
    std::optional<grammar::ExprNFA> a = any_of_object_variant_nfa(variants, {1, std::nullopt});
    ASSERT_TRUE(a.has_value());
    const uint32_t accept = 1;
    auto closes = [&](uint32_t s) {
      const auto& e = a->nfa.states[s].epsilons;
      return std::find(e.begin(), e.end(), accept) != e.end();
    };
    ASSERT_EQ(a->nfa.states[0].epsilons.size(), 2u);
    const uint32_t f0 = a->nfa.states[0].epsilons[0], o0 = a->nfa.states[0].epsilons[1];
    // The owner still needs k: the free variant ends on its own here.
    EXPECT_TRUE(closes(f0));
    // k with a string: an owner object that may end; the free path may not.
    const std::set<uint32_t> followed = after(*a, f0, {key, value});
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_FALSE(closes(*followed.begin()));
    // k with any other value: the owner rejects it, the free path ends.
    const std::set<uint32_t> left = after(*a, f0, {key, rejected});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(closes(*left.begin()));
    // The owner itself is not followed.
    const std::set<uint32_t> owned = after(*a, o0, {key, value});
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_TRUE(closes(*owned.begin()));
    if (f == &listing) {
      // The listed key's any-value edge is replaced by the two.
      EXPECT_TRUE(after(*a, f0, {key, ref("json_value")}).empty());
    } else {
      // Any other key with any value leaves the tracking too.
      const std::set<uint32_t> other = after(*a, f0, {ref("OTHER_KEY"), ref("json_value")});
      ASSERT_EQ(other.size(), 1u);
      EXPECT_TRUE(closes(*other.begin()));
    }
  }
  // Untracked: no owner edges, and every other key may end the object.
  std::optional<grammar::ExprNFA> plain = any_of_object_variant_nfa({free, owner}, {std::nullopt, std::nullopt});
  ASSERT_TRUE(plain.has_value());
  const uint32_t plain_f0 = plain->nfa.states[0].epsilons[0];
  EXPECT_TRUE(after(*plain, plain_f0, {key, value}).empty());
  const std::set<uint32_t> read = after(*plain, plain_f0, {ref("OTHER_KEY"), ref("json_value")});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(plain->nfa.states[*read.begin()].epsilons, std::vector<uint32_t>{1});
  // Two variants that could own it: none does.
  AnyOfObjectVariant second = owner;
  second.items[0].name = "j";
  second.property_names = {"j"};
  EXPECT_EQ(select_shadow_owner_for_variant({free, owner, second}, 0), std::nullopt);
}

// The variant automaton gives up past 4096 states instead of growing on:
// a chain of required members makes one state per member.
TEST(FixedObjectAutomata, VariantAutomatonDeclinesPastItsStateBudget) {
  auto chain = [](size_t n) {
    AnyOfObjectVariant v;
    for (size_t i = 0; i < n; ++i) {
      ObjectItem item;
      item.name = "k" + std::to_string(i);
      item.pair = GE::sequence({lit("\"" + item.name + "\": "), ref("JSON_NULL")});
      item.required = true;
      v.items.push_back(std::move(item));
      v.property_names.push_back(v.items.back().name);
    }
    v.item_enum_values.resize(n);
    v.item_string_values.resize(n);
    return std::vector<AnyOfObjectVariant>{v};
  };
  EXPECT_TRUE(any_of_object_variant_nfa(chain(4000), {std::nullopt}).has_value());
  EXPECT_FALSE(any_of_object_variant_nfa(chain(5000), {std::nullopt}).has_value());
}

}  // namespace
}  // namespace kestrum::json_schema
