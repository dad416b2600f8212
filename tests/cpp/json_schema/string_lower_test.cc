// Member terminals that fuse a listed key with its value, and the prefix
// in front of a terminal body.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema/lower.h"
#include "json_schema/string_lower.h"
#include "support/json_schema_split_mode.h"

namespace kestrum::json_schema {
namespace {

using GE = grammar::GrammarExpr;

// The names of the generated fused terminals and the literals holding the
// key of "a" outside terminal bodies, in an object that lists "b" first.
struct Fused {
  std::vector<std::string> terminals;  // name stems
  std::vector<std::string> literals;   // literal bytes containing the key of "a"
};

void collect_literals(const GE& e, std::vector<std::string>& out) {
  if (const auto* l = e.get_if<GE::Literal>()) {
    if (l->bytes.find("\"a\": ") != std::string::npos) out.push_back(l->bytes);
    return;
  }
  if (const auto* s = e.get_if<GE::Sequence>())
    for (const GE& x : s->items) collect_literals(x, out);
  if (const auto* c = e.get_if<GE::Choice>())
    for (const GE& x : c->alternatives) collect_literals(x, out);
  if (const auto* n = e.get_if<GE::ExprNFA>())
    for (const GE& x : n->nfa->symbols) collect_literals(x, out);
}

// Through the member automaton of the object, which puts the separator
// terminal in front of a later member.
Fused fused_parts(const std::string& value_schema) {
  const std::string schema = R"({"type": "object", "properties": {"b": {"type": "integer"}, "a": )" + value_schema +
                             R"(}, "additionalProperties": false})";
  Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
  EXPECT_TRUE(g.ok()) << schema << ": " << (g.ok() ? "" : g.error().display());
  Fused out;
  if (!g.ok()) return out;
  for (const grammar::NamedRule& r : g->rules) {
    if (r.name.starts_with("json_property_")) out.terminals.push_back(r.name.substr(0, r.name.rfind('_')));
    if (!r.is_terminal) collect_literals(r.expr, out.literals);
  }
  std::sort(out.terminals.begin(), out.terminals.end());
  std::sort(out.literals.begin(), out.literals.end());
  out.literals.erase(std::unique(out.literals.begin(), out.literals.end()), out.literals.end());
  return out;
}

TEST(FusedMembers, KeyAndValueBecomeOneTerminalWhereTheValueAllows) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* value;
    std::vector<std::string> terminals;
    std::vector<std::string> literals;
  };
  const Case cases[] = {
      // A recognised format or a pattern: one fused terminal.
      {R"({"type": "string", "format": "date"})", {"json_property_string_value"}, {}},
      {R"({"type": "string", "format": "date", "maxLength": 12})", {"json_property_string_value_bounded"}, {}},
      {R"({"type": "string", "pattern": "b"})", {"json_property_string_value"}, {}},
      // An unconstrained string stays apart from its key.
      {R"({"type": "string"})", {}, {"\"a\": "}},
      {R"({"type": "string", "maxLength": 3})", {}, {"\"a\": "}},
      // Any string and null beside it: both fused.
      {R"({"type": ["string", "null"]})", {"json_property_json_string"}, {"\"a\": null"}},
      // Null beside another value: null fused, the rest after the key.
      {R"({"type": ["integer", "null"]})", {}, {"\"a\": ", "\"a\": null"}},
      // A typed list with a constrained string: string and null fused,
      // other types after the key.
      {R"({"type": ["string", "null", "boolean"], "pattern": "^x"})",
       {"json_property_string_value"},
       {"\"a\": ", "\"a\": null"}},
      // An array or object value: its opening bracket joins the key.
      {R"({"type": "array", "items": {"type": "integer"}})", {}, {"\"a\": ["}},
      {R"({"type": "object", "properties": {"z": {"type": "integer"}}})", {}, {"\"a\": {"}},
      // An array or object beside another value keeps the key apart.
      {R"({"type": ["array", "integer"]})", {}, {"\"a\": "}},
      {R"({"type": "object", "properties": {"x": {"type": "integer"}}, "additionalProperties": false})",
       {},
       {"\"a\": {"}},
      // A reference is never fused.
      {R"({"$ref": "#/$defs/s"})", {}, {}},
  };
  for (const Case& c : cases) {
    std::string value = c.value;
    if (value.find("$ref") != std::string::npos) {
      // The reference needs its definition at the root.
      const std::string schema = R"({"type": "object", "properties": {"b": {"type": "integer"}, "a": )" + value +
                                 R"(}, "additionalProperties": false, "$defs": {"s": {"type": "string", "format": "date"}}})";
      Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
      ASSERT_TRUE(g.ok()) << g.error().display();
      for (const grammar::NamedRule& r : g->rules) EXPECT_FALSE(r.name.starts_with("json_property_")) << r.name;
      continue;
    }
    const Fused f = fused_parts(value);
    EXPECT_EQ(f.terminals, c.terminals) << value;
    EXPECT_EQ(f.literals, c.literals) << value;
  }
}

TEST(FusedMembers, SplitLiteralTerminalsFuseNothing) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  set_split_literal_terminals_override(true);
  for (const char* value : {R"({"type": "string", "format": "date"})", R"({"type": ["string", "null"]})"}) {
    const Fused f = fused_parts(value);
    EXPECT_TRUE(f.terminals.empty()) << value;
    for (const std::string& l : f.literals) EXPECT_EQ(l.find("null"), std::string::npos) << value;
  }
  set_split_literal_terminals_override(std::nullopt);
}

// Which terminals carry an array of string items: the whole array, a first
// and a next item, or none (the general form over the item's terminal).
TEST(StringItemArrays, TheWholeArrayBecomesATerminalWhileItStaysSmall) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* schema;
    std::vector<std::string> stems;  // generated array terminals, sorted
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "maxItems": 3})",
       {"bounded_scalar_array"}},
      {R"({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "minItems": 2})",
       {"unbounded_scalar_array"}},
      {R"({"type": "array", "items": {"type": "string", "format": "date"}, "maxItems": 60})",
       {"contextual_array_first_item", "contextual_array_next_item"}},
      {R"({"type": "array", "items": {"type": "string", "maxLength": 4}, "maxItems": 3})", {"bounded_scalar_array"}},
      {R"({"type": "array", "items": {"type": "string"}})", {"unbounded_scalar_array"}},
      // maxItems 0 is the empty array alone.
      {R"({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "maxItems": 0})", {}},
      // A format item with a length bound, an exclusion beside the string,
      // a tuple and an item that is not only a string keep the general form.
      {R"({"type": "array", "items": {"type": "string", "format": "date", "maxLength": 12}, "minItems": 1})", {}},
      {R"({"type": "array", "items": {"type": "string", "not": {"const": "a"}}})", {}},
      {R"({"type": "array", "prefixItems": [{"type": "string", "pattern": "^a+$"}]})", {}},
      {R"({"type": "array", "items": {"type": ["string", "null"], "pattern": "^a+$"}})", {}},
      // Too many items required for one terminal.
      {R"({"type": "array", "items": {"type": "string", "pattern": "^a+$"}, "minItems": 500})", {}},
  };
  for (const Case& c : cases) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(c.schema);
    ASSERT_TRUE(g.ok()) << c.schema << ": " << g.error().display();
    std::vector<std::string> stems;
    for (const grammar::NamedRule& r : g->rules)
      if (r.name.find("scalar_array") != std::string::npos || r.name.starts_with("contextual_array_"))
        stems.push_back(r.name.substr(0, r.name.rfind('_')));
    std::sort(stems.begin(), stems.end());
    EXPECT_EQ(stems, c.stems) << c.schema;
  }
}

TEST(FusedMembers, PrefixJoinsTheFrontOfABody) {
  const GE x = GE::pattern("x");
  struct Case {
    GE in;
    std::string want;  // debug rendering
  };
  const Case cases[] = {
      {GE::literal("x"), GE::literal(", x").debug_string()},
      {GE::sequence({GE::literal("\""), x}), GE::sequence({GE::literal(", \""), x}).debug_string()},
      {GE::sequence({x, GE::literal("\"")}), GE::sequence({GE::literal(", "), x, GE::literal("\"")}).debug_string()},
      {GE::intersect(GE::literal("a"), x),
       GE::intersect(GE::literal(", a"), GE::sequence({GE::literal(", "), x})).debug_string()},
      {x, GE::sequence({GE::literal(", "), x}).debug_string()},
  };
  for (const Case& c : cases) EXPECT_EQ(prepend_literal_prefix_to_expr(", ", c.in).debug_string(), c.want);
  EXPECT_EQ(prepend_literal_prefix_to_expr("", x).debug_string(), x.debug_string());
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

// A pattern split when alone keeps its pieces inside the one terminal that
// also holds the length bound or format: the pieces are internal (never
// lexed alone), the bounded terminal is the only emitting one among them.
TEST(SplitPatterns, PiecesStayInternalInsideABoundedTerminal) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  test_support::ScopedSplitMode open_middle(UnanchoredPatternSplitMode::OpenMiddle);
  struct Case {
    const char* keywords;
    bool internal;  // pieces internal (bounded) or emitting (pattern alone)
  };
  const Case cases[] = {{R"("maxLength": 5)", true},
                        {R"("minLength": 2)", true},
                        {R"("format": "date")", true},
                        {R"("minLength": 0)", false}};
  for (const Case& c : cases) {
    const std::string schema = std::string(R"({"type": "string", "pattern": "ab", )") + c.keywords + "}";
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(schema);
    ASSERT_TRUE(g.ok()) << schema << ": " << g.error().display();
    int pieces = 0;
    for (const grammar::NamedRule& r : g->rules) {
      if (!r.name.starts_with("json_string_pattern_")) continue;
      ++pieces;
      EXPECT_TRUE(r.is_terminal) << r.name;
      EXPECT_EQ(r.is_internal, c.internal) << schema << " " << r.name;
    }
    // Body, open middle and end.
    EXPECT_EQ(pieces, 3) << schema;
  }
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

// The anchored prefix with a free rest: a prefix terminal and a rule over
// chunks under a long maxLength; one terminal under a short one.
TEST(AnchoredPrefixStrings, PrefixTerminalAndChunkedRestUnderALongMaxLength) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* schema;
    bool planned;
  };
  const Case cases[] = {
      {R"({"type": "string", "pattern": "^ab.*", "maxLength": 100})", true},
      {R"({"type": "string", "pattern": "^ab.*", "maxLength": 64})", false},
      {R"({"type": "string", "pattern": "^ab.*", "maxLength": 100, "format": "email"})", false},
      // A listed property's value stays apart from its key.
      {R"({"type": "object", "properties": {"k": {"type": "string", "pattern": "^ab.*", "maxLength": 100}}})", true},
  };
  for (const Case& c : cases) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(c.schema);
    ASSERT_TRUE(g.ok()) << c.schema << ": " << g.error().display();
    bool open = false, rule = false, fused = false;
    for (const grammar::NamedRule& r : g->rules) {
      open = open || (r.name.starts_with("json_string_anchored_prefix_open_") && r.is_terminal && !r.is_internal);
      rule = rule || (r.name.starts_with("json_string_constrained_bounded_") && !r.is_terminal);
      fused = fused || r.name.starts_with("json_property_string_value");
    }
    EXPECT_EQ(open, c.planned) << c.schema;
    EXPECT_EQ(rule, c.planned) << c.schema;
    if (c.planned) EXPECT_FALSE(fused) << c.schema;
  }
}

}  // namespace
}  // namespace kestrum::json_schema

namespace kestrum::json_schema {
namespace {

// Terminals that carry a piece of one constrained string join that
// string's pattern family; split pieces of a plain unanchored pattern stay
// in the shared pattern partition.
TEST(PatternFamilies, PiecesOfOneStringShareItsFamily) {
  ScopedCompatMode strict(JsonStringCompatMode::Strict);
  struct Case {
    const char* schema;
    const char* stem;
    bool family;
  };
  const Case cases[] = {
      {R"({"type": "string", "pattern": "^x(ab|c){0,50}y$"})", "json_string_complex_pattern_", true},
      {R"({"type": "string", "pattern": "^ab.*", "maxLength": 100})", "json_string_anchored_prefix_open_", true},
      {R"({"type": "string", "pattern": "ab"})", "json_string_pattern_open_middle_", false},
  };
  for (const Case& c : cases) {
    Result<grammar::NamedGrammar> g = parse_json_schema_to_named_dynamic(c.schema);
    ASSERT_TRUE(g.ok()) << c.schema << ": " << g.error().display();
    int seen = 0;
    for (const auto& [name, partition] : g->terminal_lexer_partitions) {
      if (!name.starts_with(c.stem)) continue;
      ++seen;
      EXPECT_EQ(partition.starts_with("json_pattern_family_"), c.family) << c.schema << " " << name << " " << partition;
    }
    EXPECT_GT(seen, 0) << c.schema;
  }
}

}  // namespace
}  // namespace kestrum::json_schema
