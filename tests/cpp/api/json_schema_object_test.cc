// Objects with listed properties lowered as one member automaton, checked
// two ways over every small object: against the general member-by-member
// lowering (same language, any member order) and against a reference
// validator of the object keywords (members in schema order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "api/compile.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "json_schema/shape.h"
#include "support/json_schema_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::api {
namespace {

using json_schema::JsonValue;

using json_schema_test::accepts;
using json_schema_test::byte_vocab;

// The schema compiled with the fixed-object member automaton switched on
// or off.
Result<constraint::Constraint> compile_schema(const std::string& schema, bool automata) {
  test_support::ScopedEnv env("KESTRUM_JSON_SCHEMA_FIXED_OBJECT_AUTOMATA", automata ? "1" : "0");
  return json_schema_test::compile_schema(schema);
}

using Members = std::vector<std::pair<std::string, int>>;  // key, value index
const char* const kValueTexts[] = {"1", "\"s\"", "null"};

// A value keyword check for the scalar values the tests write: type, enum,
// anyOf, and the string's length and pattern (object keywords do not apply
// to them).
bool type_ok(const JsonValue& schema, int value) {
  if (schema.is_bool()) return schema.as_bool();
  if (const JsonValue* any = schema.find("anyOf"))
    if (std::none_of(any->items().begin(), any->items().end(), [&](const JsonValue& b) { return type_ok(b, value); }))
      return false;
  if (const JsonValue* e = schema.find("enum")) {
    if (std::none_of(e->items().begin(), e->items().end(),
                     [&](const JsonValue& v) { return json_schema::json_text(v) == kValueTexts[value]; }))
      return false;
  }
  // The string "s": length 1, and the pattern searches it.
  if (value == 1) {
    if (const JsonValue* m = schema.find("maxLength"); m && m->as_unsigned() < 1) return false;
    if (const JsonValue* re = schema.find("pattern"); re && !std::regex_search("s", std::regex(re->as_string())))
      return false;
  }
  const JsonValue* t = schema.find("type");
  if (!t) return true;
  const char* names[] = {"integer", "string", "null"};
  return t->as_string() == names[value];
}

// The object keywords the table uses, read from the schema text directly.
bool reference_valid(const JsonValue& sch, const Members& members) {
  if (sch.is_bool()) return sch.as_bool();
  if (const JsonValue* any = sch.find("anyOf"))
    if (std::none_of(any->items().begin(), any->items().end(),
                     [&](const JsonValue& b) { return reference_valid(b, members); }))
      return false;
  if (const JsonValue* n = sch.find("not"); n && reference_valid(*n, members)) return false;
  const JsonValue* props = sch.find("properties");
  const JsonValue* additional = sch.find("additionalProperties");
  auto present = [&](const std::string& k) {
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
  };
  const JsonValue* patterns = sch.find("patternProperties");
  for (const auto& [k, v] : members) {
    bool covered = false;
    if (props && props->find(k)) {
      if (!type_ok(*props->find(k), v)) return false;
      covered = true;
    }
    // Patterns search the name (ECMAScript regex, as the keywords say).
    if (patterns)
      for (const auto& [re, s] : patterns->members())
        if (std::regex_search(k, std::regex(re))) {
          if (!type_ok(s, v)) return false;
          covered = true;
        }
    if (!covered && additional && !type_ok(*additional, v)) return false;
    if (const JsonValue* names = sch.find("propertyNames"))
      if (const JsonValue* re = names->find("pattern"); re && !std::regex_search(k, std::regex(re->as_string())))
        return false;
  }
  if (const JsonValue* required = sch.find("required"))
    for (const JsonValue& r : required->items())
      if (!present(r.as_string())) return false;
  if (const JsonValue* deps = sch.find("dependentRequired"))
    for (const auto& [k, ds] : deps->members())
      if (present(k))
        for (const JsonValue& d : ds.items())
          if (!present(d.as_string())) return false;
  if (const JsonValue* m = sch.find("minProperties"); m && members.size() < m->as_unsigned()) return false;
  if (const JsonValue* m = sch.find("maxProperties"); m && members.size() > m->as_unsigned()) return false;
  return true;
}

std::string object_text(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i)
    out += (i ? ", " : "") + json_schema::json_string_text(members[i].first) + ": " + kValueTexts[members[i].second];
  return out + "}";
}

// Every object over distinct keys of {a, b, c, x} in every order, each
// value one of 1, "s", null.
std::vector<Members> all_small_objects() {
  const std::vector<std::string> keys = {"a", "b", "c", "x"};
  std::vector<Members> out{{}};
  for (size_t len = 1; len <= keys.size(); ++len) {
    std::vector<Members> next;
    for (const Members& m : out) {
      if (m.size() + 1 != len) continue;
      for (const std::string& k : keys) {
        if (std::any_of(m.begin(), m.end(), [&](const auto& p) { return p.first == k; })) continue;
        for (int v = 0; v < 3; ++v) {
          Members more = m;
          more.emplace_back(k, v);
          next.push_back(std::move(more));
        }
      }
    }
    out.insert(out.end(), next.begin(), next.end());
  }
  return out;
}

// Whether the members come in the layout order: listed properties in
// schema order (the schema's, then its anyOf branches'), then the others.
bool in_layout_order(const JsonValue& sch, const Members& members) {
  std::vector<std::string> order;
  std::vector<const JsonValue*> parts = {&sch};
  if (const JsonValue* any = sch.find("anyOf"))
    for (const JsonValue& b : any->items()) parts.push_back(&b);
  for (const JsonValue* part : parts)
    if (const JsonValue* props = part->find("properties"))
      for (const auto& m : props->members())
        if (std::find(order.begin(), order.end(), m.first) == order.end()) order.push_back(m.first);
  if (const JsonValue* required = sch.find("required"))
    for (const JsonValue& r : required->items())
      if (std::find(order.begin(), order.end(), r.as_string()) == order.end()) order.push_back(r.as_string());
  size_t last = 0;
  for (const auto& [k, v] : members) {
    const size_t i = std::find(order.begin(), order.end(), k) - order.begin();
    if (i < last) return false;
    last = i;
  }
  return true;
}

// Valid, with the members in the layout order of the schema's listed
// properties followed by one anyOf branch's.
bool valid_in_a_branch_layout(const JsonValue& sch, const Members& members) {
  if (!reference_valid(sch, members)) return false;
  const JsonValue* any = sch.find("anyOf");
  if (!any) return in_layout_order(sch, members);
  for (const JsonValue& b : any->items()) {
    if (!reference_valid(b, members)) continue;
    std::vector<std::string> order;
    for (const JsonValue* part : {&sch, &b})
      if (const JsonValue* props = part->find("properties"))
        for (const auto& m : props->members()) order.push_back(m.first);
    size_t last = 0;
    bool ordered = true;
    for (const auto& [k, v] : members) {
      const size_t i = std::find(order.begin(), order.end(), k) - order.begin();
      ordered = ordered && i >= last;
      last = std::max(last, i);
    }
    if (ordered) return true;
  }
  return false;
}

// An anyOf of objects: never an invalid object, in any member order;
// every object valid through a branch whose layout order it follows;
// everything the general lowering accepts.
void expect_object_any_of_agrees(const char* text) {
  SCOPED_TRACE(text);
  Result<JsonValue> schema = json_schema::parse_json(text);
  ASSERT_TRUE(schema.ok());
  Result<constraint::Constraint> automaton = compile_schema(text, true);
  Result<constraint::Constraint> general = compile_schema(text, false);
  ASSERT_TRUE(automaton.ok()) << automaton.error().display();
  // The general lowering refuses the exclusive-property form.
  if (!general.ok()) {
    EXPECT_TRUE(general.error().display().starts_with("Grammar parse error: ")) << text;
  }
  int accepted = 0;
  for (const Members& m : all_small_objects()) {
    const std::string out = object_text(m);
    const bool got = accepts(*automaton, out);
    if (got) {
      ASSERT_TRUE(reference_valid(*schema, m)) << out;
    } else {
      ASSERT_FALSE(valid_in_a_branch_layout(*schema, m)) << out;
      if (general.ok()) {
        ASSERT_FALSE(accepts(*general, out)) << out;
      }
    }
    accepted += got;
  }
  EXPECT_GT(accepted, 0);
}

class FixedObjects : public ::testing::Test {
 protected:
  json_schema::ScopedCompatMode mode_{json_schema::JsonStringCompatMode::Strict};
};

TEST_F(FixedObjects, AgreeWithTheGeneralLoweringAndAReferenceValidator) {
  const char* schemas[] = {
      // Plain automaton, closed: direct construction (cached shape).
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}, "c": {}},
          "required": ["b"], "additionalProperties": false})",
      // Additional members: the epsilon construction, with and without
      // optional members before them.
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {}}})",
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "null"}}, "required": ["a"],
          "additionalProperties": {"type": "null"}})",
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "required": ["a", "b"],
          "additionalProperties": {"type": "string"}})",
      // Count bounds: only the required members; at most one, at least
      // one, exactly one optional member.
      R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {}}, "required": ["a"], "maxProperties": 1})",
      R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {}}, "required": ["a"], "maxProperties": 1,
          "additionalProperties": {"type": "integer"}})",
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "null"}, "c": {}}, "required": ["a"],
          "maxProperties": 2, "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {"type": "integer"}}, "required": ["b"],
          "minProperties": 2, "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {}}, "minProperties": 1, "maxProperties": 1,
          "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "maxProperties": 5, "additionalProperties": false})",
      // An optional member that admits no value cannot meet the minimum.
      R"({"type": "object", "properties": {"a": false, "b": {"type": "null"}}, "minProperties": 1,
          "additionalProperties": false})",
      // Dependencies: a listed dependency, and one on an unlisted name
      // (its trigger can never appear).
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "integer"}, "c": {}},
          "dependentRequired": {"a": ["b"], "c": ["x"], "x": ["a"]}, "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "required": ["b"],
          "dependentRequired": {"b": ["a"]}, "additionalProperties": false})",
      // Required names the object does not list take additionalProperties.
      R"({"type": "object", "properties": {"a": {}}, "required": ["x", "a"],
          "additionalProperties": {"type": "integer"}})",
      R"({"type": "object", "properties": {"b": {"type": "string"}}, "required": ["c"]})",
      // Bounds this form does not keep: the general lowering takes them.
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "maxProperties": 2})",
      R"({"type": "object", "properties": {"a": {}, "b": {}, "c": {}}, "minProperties": 2,
          "additionalProperties": false})",
  };
  const std::vector<Members> objects = all_small_objects();
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<JsonValue> schema = json_schema::parse_json(text);
    ASSERT_TRUE(schema.ok());
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const Members& m : objects) {
      const std::string out = object_text(m);
      const bool got = accepts(*automaton, out);
      ASSERT_EQ(got, accepts(*general, out)) << out;
      if (in_layout_order(*schema, m)) {
        ASSERT_EQ(got, reference_valid(*schema, m)) << out;
      }
      accepted += got;
    }
    EXPECT_GT(accepted, 0);
  }
}

// anyOf of objects: factored into one object with a presence group, or
// pruned of branches another one accepts in full; the general lowering
// and the reference validator must agree.
TEST_F(FixedObjects, ObjectAnyOfFormsAgreeWithTheGeneralLowering) {
  const char* schemas[] = {
      // At least one of the listed properties.
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "integer"}},
          "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "integer"}, "c": {}}, "required": ["c"],
          "additionalProperties": false, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
      // A branch that says more than one required name is not factored.
      R"({"type": "object", "properties": {"a": {}, "b": {}},
          "anyOf": [{"required": ["a"], "maxProperties": 1}, {"required": ["b"]}]})",
      // At most one of two properties, each forbidding the other.
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
          {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]})",
      // Closed variants adding one property each to a common part: the
      // common part alone is allowed too.
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"type": "integer"}, "b": {}}, "additionalProperties": false},
          {"properties": {"a": {"type": "integer"}, "c": {"type": "null"}}, "additionalProperties": false}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {}}, "additionalProperties": false},
          {"properties": {"a": {}, "b": {"type": "string"}}, "additionalProperties": false}]})",
      // Common properties with different schemas: not factored.
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"type": "integer"}, "b": {}}, "additionalProperties": false},
          {"properties": {"a": {"type": "null"}, "c": {}}, "additionalProperties": false}]})",
      // Closed variants read by one automaton (required members, so not
      // factored); untyped branches admit every other type as well; a
      // variant bound the automaton does not read leaves the anyOf to the
      // general lowering.
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["a"], "additionalProperties": false},
          {"properties": {"a": {"type": "integer"}, "c": {"type": "null"}}, "required": ["a", "c"],
           "additionalProperties": false},
          {"properties": {"x": {"type": "string"}, "b": false}, "additionalProperties": false}]})",
      R"({"anyOf": [{"properties": {"a": {}}, "additionalProperties": false},
          {"properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false}]})",
      // Closed variants that all read a first with one value (one shared
      // edge), then their own members; a value that differs in one
      // variant, or a key only some variants have, splits the edge.
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["a", "b"], "additionalProperties": false},
          {"properties": {"a": {"type": "integer"}, "c": {"type": "null"}}, "required": ["a"],
           "additionalProperties": false},
          {"properties": {"x": {}, "a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a", "b"],
           "additionalProperties": false}]})",
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"enum": ["s"]}, "b": {}}, "required": ["a"], "additionalProperties": false},
          {"properties": {"a": {"enum": ["s"]}, "b": {"type": "null"}, "c": {}}, "required": ["a", "c"],
           "additionalProperties": false},
          {"properties": {"a": {"type": "null"}, "x": {}}, "required": ["x"], "additionalProperties": false}]})",
      R"({"anyOf": [{"properties": {"a": {}, "b": {}}, "additionalProperties": false, "maxProperties": 1},
          {"properties": {"c": {}}, "additionalProperties": false}]})",
      // Closed variants with no key in common: each walks its own members
      // (the open-variant automaton without other keys).
      R"({"type": "object", "anyOf": [
          {"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["b"], "additionalProperties": false},
          {"properties": {"c": {"type": "null"}, "x": {}}, "additionalProperties": false},
          {"properties": {"x": {"type": "string"}, "c": {}}, "required": ["x", "c"], "additionalProperties": false}]})",
      // Pruning: an open object drops the branches it accepts in full.
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "string"}}}, {}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
          {"properties": {"a": {"type": "integer"}, "b": {"type": "null"}}, "required": ["a", "b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "string", "maxLength": 3}}},
          {"properties": {"a": {"enum": ["s"]}}, "required": ["a"]}]})",
      // Every object: a branch whose listed properties take any value.
      // Branches that each leave a name unlisted do not cover {"a": 1,
      // "b": 1} when both constrain their property.
      R"({"type": "object", "anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {"type": "string"}},
          "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "string"}}},
          {"properties": {"b": {"type": "string"}}}]})",
      // Object keywords beside an anyOf of objects: distributed into the
      // branches, whose closed variants then take one automaton; an
      // untyped branch beside typed siblings.
      R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"], "anyOf": [
          {"properties": {"a": {}, "b": {}}, "additionalProperties": false},
          {"properties": {"a": {}, "c": {"type": "null"}}, "additionalProperties": false}]})",
      R"({"properties": {"a": {"type": "string"}}, "anyOf": [
          {"type": "object", "properties": {"a": {}, "b": {"type": "integer"}}, "required": ["b"],
           "additionalProperties": false},
          {"properties": {"c": {}}, "required": ["c"]}]})",
      R"({"type": "object", "maxProperties": 2, "anyOf": [{"required": ["a", "b"]}, {"properties": {"x": false}}]})",
      // Open variants: listed members in order, then pattern and other
      // keys; untyped branches keep the other types; two required members
      // told apart by a one-string enum on the first.
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
          {"properties": {"b": {"type": "string"}, "c": {}}, "required": ["b"], "additionalProperties": {"type": "null"}}]})",
      R"({"anyOf": [{"properties": {"a": {"type": "integer"}, "b": {}}, "required": ["a"]},
          {"properties": {"c": {}}, "required": ["c"], "additionalProperties": false}]})",
      R"({"type": "object", "anyOf": [{"patternProperties": {"^[ab]$": {"type": "integer"}}, "additionalProperties": false},
          {"properties": {"c": {"type": "null"}}, "patternProperties": {"^x": {"type": "string"}}, "required": ["c"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"enum": ["s"]}, "b": {"type": "integer"}}, "required": ["a", "b"]},
          {"properties": {"a": {"enum": ["x"]}, "b": {"type": "null"}}, "required": ["a", "b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"], "maxProperties": 2},
          {"properties": {"b": {}}, "required": ["b"]}]})",
      // Not subsumed: a dependency or a closed object on the wider side.
      R"({"type": "object", "anyOf": [{"dependentRequired": {"a": ["b"]}}, {"properties": {"a": {}}}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {}}, "additionalProperties": false},
          {"properties": {"a": {"type": "integer"}}}]})",
  };
  for (const char* text : schemas) expect_object_any_of_agrees(text);
}

// A free open variant beside the one open variant that requires string
// members follows that owner; its paths do not end where the owner's
// object may, and owner keys read as other keys split into owner values
// and the values the owner rejects. The language stays the union's, in
// both string modes: listed keys taken with any value, owner keys out of
// the owner's order, constrained owner strings, optional owner members
// before the required one, and two possible owners (none is followed).
TEST(ObjectAnyOfShadowOwner, FreeVariantsKeepTheirLanguage) {
  const char* schemas[] = {
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"b": {}, "c": {"type": "integer"}}},
          {"properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"b": {}, "c": {"type": "integer"}}},
          {"properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string", "maxLength": 0}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string", "pattern": "^x$"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"c": {"type": "string"}, "b": {"type": "string"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {}, "x": {"type": "integer"}}},
          {"properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"b": {}, "c": {"type": "null"}}},
          {"properties": {"b": {}, "a": {"type": "string"}}, "required": ["a"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string"}}, "required": ["b"]},
          {"properties": {"c": {"type": "string"}}, "required": ["c"]}]})",
      // Owner strings built from several terminals (a chunked long bound,
      // an anchored prefix with a chunked rest): not followed.
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string", "maxLength": 300}}, "required": ["b"]}]})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}},
          {"properties": {"b": {"type": "string", "pattern": "^ab.*", "maxLength": 100}}, "required": ["b"]}]})",
  };
  for (json_schema::JsonStringCompatMode mode :
       {json_schema::JsonStringCompatMode::Strict, json_schema::JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode scoped(mode);
    for (const char* text : schemas) expect_object_any_of_agrees(text);
  }
}

// Random free variants beside random owners (open, requiring string
// members, plain, bounded or patterned), sometimes with a third variant:
// the same checks as above, in both string modes.
TEST(ObjectAnyOfShadowOwner, RandomFreeVariantsKeepTheirLanguage) {
  std::mt19937 rng(53131);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const char* keys[] = {"a", "b", "c", "x"};
  const char* values[] = {"{}", R"({"type": "integer"})", R"({"type": "string"})", R"({"type": "null"})", "false"};
  const char* strings[] = {R"({"type": "string"})", R"({"type": "string", "maxLength": 0})",
                           R"({"type": "string", "pattern": "^x$"})"};
  auto object = [&](bool owner) {
    std::string props, required;
    for (const char* k : keys) {
      if (!pick(2)) continue;
      const bool req = owner && pick(2);
      props += (props.empty() ? "\"" : ", \"") + std::string(k) + "\": " + (req ? strings[pick(3)] : values[pick(5)]);
      if (req) required += (required.empty() ? "\"" : ", \"") + std::string(k) + "\"";
    }
    if (owner && required.empty()) {
      props += (props.empty() ? "\"" : ", \"") + std::string("x\": ") + strings[pick(3)];
      required = "\"x\"";
    }
    std::string out = "{\"properties\": {" + props + "}";
    if (!required.empty()) out += ", \"required\": [" + required + "]";
    return out + "}";
  };
  for (int round = 0; round < 32; ++round) {
    std::string schema = R"({"type": "object", "anyOf": [)" + object(false) + ", " + object(true);
    if (pick(3) == 0) schema += ", " + object(pick(2));
    schema += "]}";
    json_schema::ScopedCompatMode mode(round % 4 == 3 ? json_schema::JsonStringCompatMode::Llguidance
                                                      : json_schema::JsonStringCompatMode::Strict);
    expect_object_any_of_agrees(schema.c_str());
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Objects whose other keys come from patterns, a propertyNames pattern or
// additionalProperties alone: the pattern forms, the general lowering and
// the reference validator agree on every small object. Overlapping
// patterns, key schemas beside patterns and count bounds beside listed
// members decline to the general lowering, which must still agree.
TEST_F(FixedObjects, PatternAndPairListObjectsAgreeWithTheGeneralLowering) {
  const char* schemas[] = {
      // Pair lists: closed pattern maps, with count bounds.
      R"({"type": "object", "patternProperties": {"^[ab]$": {"type": "integer"}}, "additionalProperties": false})",
      R"({"type": "object", "patternProperties": {"^[abc]$": {"type": "integer"}}, "additionalProperties": false,
          "minProperties": 2, "maxProperties": 3})",
      R"({"type": "object", "patternProperties": {"^[abc]$": {}}, "additionalProperties": false, "minProperties": 3})",
      // Disjoint patterns beside additional keys.
      R"({"type": "object", "patternProperties": {"^a": {"type": "integer"}, "^x": {"type": "null"}}})",
      R"({"type": "object", "patternProperties": {"^a": {"type": "integer"}}, "additionalProperties": {"type": "string"},
          "maxProperties": 2})",
      // Overlapping patterns: a key matching both takes both schemas.
      R"({"type": "object", "patternProperties": {"a|b": {"type": "integer"}, "b|c": {"enum": [1, null]}},
          "additionalProperties": false})",
      // Listed members beside patterns: a listed name a pattern matches
      // takes both schemas; a required name only a pattern gives.
      R"({"type": "object", "properties": {"a": {"type": "string"}}, "patternProperties": {"^[ax]$": {"type": "string"}},
          "required": ["a"], "additionalProperties": {"type": "null"}})",
      R"({"type": "object", "properties": {"a": {}, "c": {"type": "integer"}}, "patternProperties": {"^b": {"type": "null"}},
          "additionalProperties": false})",
      R"({"type": "object", "patternProperties": {"^b": {"type": "string"}}, "required": ["b"]})",
      R"({"type": "object", "properties": {"a": {}}, "patternProperties": {"^b": {}}, "maxProperties": 1})",
      // Key patterns: alone, with bounds, beside listed members and an
      // additional schema; a listed name outside the pattern.
      R"({"type": "object", "propertyNames": {"pattern": "^[abc]$"}})",
      R"({"type": "object", "propertyNames": {"pattern": "^[abc]$"}, "minProperties": 1, "maxProperties": 2})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}}, "propertyNames": {"pattern": "^[ab]"},
          "additionalProperties": {"type": "string"}})",
      R"({"type": "object", "properties": {"a": {}, "b": {"type": "null"}}, "required": ["a"],
          "propertyNames": {"pattern": "^[ab]"}, "additionalProperties": false})",
      R"({"type": "object", "properties": {"x": {}}, "propertyNames": {"pattern": "^[ab]"}})",
      R"({"type": "object", "patternProperties": {"^a": {"type": "integer"}}, "propertyNames": {"pattern": "^[ax]"}})",
      // One pattern whose values are an anyOf of objects: the pattern map,
      // with and without bounds (values 1 and null are no objects).
      R"({"type": "object", "additionalProperties": false, "patternProperties": {"^[abc]$": {"anyOf": [
          {"type": "object", "properties": {"k": {}}, "additionalProperties": false}, {"type": "null"}]}}})",
      R"({"type": "object", "additionalProperties": false, "minProperties": 2, "patternProperties": {"^[abc]$":
          {"anyOf": [{"properties": {"k": {}}, "additionalProperties": false}, {"required": ["k"]}]}}})",
      R"({"type": "object", "additionalProperties": false, "maxProperties": 1, "patternProperties": {"^[ab]$":
          {"anyOf": [{"properties": {"k": {}}, "additionalProperties": false}, {"required": ["k"]}]}}})",
      // Other keys only, with bounds; the closed empty object.
      R"({"type": "object", "additionalProperties": {"type": "integer"}, "minProperties": 1, "maxProperties": 2})",
      R"({"type": "object", "minProperties": 3})",
      R"({"type": "object", "additionalProperties": false})",
  };
  const std::vector<Members> objects = all_small_objects();
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<JsonValue> schema = json_schema::parse_json(text);
    ASSERT_TRUE(schema.ok());
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const Members& m : objects) {
      const std::string out = object_text(m);
      const bool got = accepts(*automaton, out);
      ASSERT_EQ(got, accepts(*general, out)) << out;
      if (in_layout_order(*schema, m)) {
        ASSERT_EQ(got, reference_valid(*schema, m)) << out;
      }
      accepted += got;
    }
    EXPECT_GT(accepted, 0);
  }
  // Objects no value satisfies: a count no pattern key set can reach.
  for (const char* text : {R"({"type": "object", "additionalProperties": false, "minProperties": 1})",
                           R"({"type": "object", "propertyNames": {"pattern": "^a$"}, "minProperties": 2,
                               "additionalProperties": {"type": "integer"}, "maxProperties": 1})"}) {
    for (bool automata : {true, false}) EXPECT_FALSE(compile_schema(text, automata).ok()) << text;
  }
}

// The pattern, pair-list, open-variant and pattern-map forms in the
// compatible string mode: the same answers as the general lowering on
// every small object.
TEST(FixedObjectsCompatible, PatternFormsAgreeWithTheGeneralLowering) {
  json_schema::ScopedCompatMode compat(json_schema::JsonStringCompatMode::Llguidance);
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {"type": "string"}}, "patternProperties": {"^[bc]$": {"type": "integer"}},
          "additionalProperties": {"type": "null"}})",
      R"({"type": "object", "patternProperties": {"^[abc]$": {"type": "integer"}}, "additionalProperties": false,
          "minProperties": 2})",
      R"({"type": "object", "propertyNames": {"pattern": "^[ab]"}, "properties": {"a": {"type": "integer"}}})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
          {"properties": {"b": {}}, "required": ["b"], "additionalProperties": {"type": "null"}}]})",
      R"({"type": "object", "additionalProperties": false, "patternProperties": {"^[abc]$":
          {"anyOf": [{"properties": {"k": {}}, "additionalProperties": false}, {"required": ["k"]}]}}})",
      R"({"type": "object", "additionalProperties": {"type": "integer"}, "maxProperties": 2})",
  };
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const Members& m : all_small_objects()) {
      const std::string out = object_text(m);
      const bool got = accepts(*automaton, out);
      ASSERT_EQ(got, accepts(*general, out)) << out;
      accepted += got;
    }
    EXPECT_GT(accepted, 0);
  }
}

// More than three patterns, pairwise disjoint: each key takes its own
// pattern's schema; overlapping ones beyond three stay refused.
TEST_F(FixedObjects, ManyDisjointPatternsCompile) {
  Result<constraint::Constraint> c = compile_schema(
      R"({"type": "object", "patternProperties": {"^a": {"type": "integer"}, "^b": {"type": "string"},
          "^c": {"type": "null"}, "^x": {"type": "integer"}}, "additionalProperties": false})",
      true);
  ASSERT_TRUE(c.ok()) << c.error().display();
  const std::pair<const char*, bool> cases[] = {
      {R"({"a": 1, "b": "s", "c": null, "x": 2})", true}, {R"({"b": 1})", false},
      {R"({"c": null, "a1": 3})", true},                   {R"({"y": 1})", false},
      {"{}", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(accepts(*c, text), want) << text;
  EXPECT_FALSE(compile_schema(R"({"type": "object", "patternProperties": {"a": {}, "ab": {}, "c": {}, "d": {}}})", true)
                   .ok());
}

// The large forms: required members then many optional ones and pattern
// members (required-prefix chain), a closed object of 64 optional members
// and a pattern (key trie). Random member lists, in order or not, some
// wrongly typed, with extra keys: the same answer as the general lowering.
TEST_F(FixedObjects, LargePatternObjectsAgreeWithTheGeneralLowering) {
  struct Case {
    int listed, required;
    const char* tail;  // after the listed properties
  };
  const Case cases[] = {
      {20, 2, R"(, "patternProperties": {"^x": {"type": "integer"}}, "additionalProperties": {"type": "null"})"},
      {64, 0, R"(, "patternProperties": {"^x": {"type": "integer"}}, "additionalProperties": false)"},
  };
  for (const Case& c : cases) {
    std::string schema = R"({"type": "object", "properties": {)";
    for (int i = 0; i < c.listed; ++i)
      schema += (i ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": " +
                (i % 2 ? R"({"type": "string"})" : R"({"type": "integer"})");
    schema += "}";
    if (c.required > 0) {
      schema += R"(, "required": [)";
      for (int i = 0; i < c.required; ++i) schema += (i ? ", " : "") + std::string("\"p") + std::to_string(i) + "\"";
      schema += "]";
    }
    schema += std::string(c.tail) + "}";
    SCOPED_TRACE(schema);
    Result<constraint::Constraint> fast = compile_schema(schema, true);
    Result<constraint::Constraint> general = compile_schema(schema, false);
    ASSERT_TRUE(fast.ok()) << fast.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    std::mt19937 rng(11);
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> members;
      for (int i = 0; i < c.listed; ++i) {
        if (i >= c.required && rng() % 3) continue;
        if (i < c.required && rng() % 30 == 0) continue;
        const bool right = rng() % 40 != 0;
        members.push_back("\"p" + std::to_string(i) + "\": " + ((i % 2 == 0) == right ? "1" : "\"s\""));
      }
      if (!members.empty() && rng() % 8 == 0) std::swap(members.front(), members.back());
      for (int extra = int(rng() % 3); extra > 0; --extra) {
        const char* others[] = {"\"x1\": 2", "\"x2\": \"s\"", "\"y\": null", "\"y\": 1"};
        members.push_back(others[rng() % 4]);
      }
      std::string text = "{";
      for (size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
      text += "}";
      const bool got = accepts(*fast, text);
      ASSERT_EQ(got, accepts(*general, text)) << text;
      accepted += got;
    }
    EXPECT_GT(accepted, 30);
  }
}

// Array and object values whose opening bracket joins the key terminal,
// first and later in the object, in the member automaton, the pattern and
// open-variant forms: the same answers as the general lowering, which
// keeps every key apart, on every object over "a" and "b" with values of
// each kind.
TEST_F(FixedObjects, BracketValuesJoinedToTheirKeyAgreeWithTheGeneralLowering) {
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {"type": "array", "items": {"type": "integer"}, "maxItems": 1},
          "b": {"type": "object", "properties": {"z": {"type": "integer"}}, "additionalProperties": false}},
          "required": ["b"], "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {"type": "object"}, "b": {"type": "array", "maxItems": 0}},
          "additionalProperties": {"type": "array"}})",
      R"({"type": "object", "properties": {"a": {"type": "array", "minItems": 1}},
          "patternProperties": {"^b$": {"type": "object", "required": ["z"]}}, "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {"type": "array"}, "b": {"type": "object"}},
          "dependentRequired": {"a": ["b"]}, "additionalProperties": false})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "array"}}, "required": ["a"]},
          {"properties": {"b": {"type": "object"}}, "required": ["b"], "additionalProperties": false}]})",
  };
  const char* values[] = {"[]", "[1]", "[1, 2]", "{}", "{\"z\": 1}", "{\"z\": \"s\"}", "null", "1"};
  std::vector<std::string> objects = {"{}"};
  for (const char* a : values) {
    objects.push_back(std::string("{\"a\": ") + a + "}");
    objects.push_back(std::string("{\"b\": ") + a + "}");
    for (const char* b : values) {
      objects.push_back(std::string("{\"a\": ") + a + ", \"b\": " + b + "}");
      objects.push_back(std::string("{\"b\": ") + b + ", \"a\": " + a + "}");
    }
  }
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const std::string& out : objects) {
      const bool got = accepts(*automaton, out);
      ASSERT_EQ(got, accepts(*general, out)) << out;
      accepted += got;
    }
    EXPECT_GT(accepted, 2);
  }
}

// Object automata survive the KESG dump: the dumped grammar compiles to
// the same language as the schema.
TEST_F(FixedObjects, DumpedAutomataCompileToTheSameLanguage) {
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"],
          "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {}}, "minProperties": 1,
          "additionalProperties": false})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"],
          "additionalProperties": false}, {"properties": {"b": {"type": "null"}}, "additionalProperties": false}]})",
      // Pattern and pair-list forms, open variants, a pattern map.
      R"({"type": "object", "properties": {"a": {"type": "string"}}, "patternProperties": {"^[bc]$": {"type": "integer"}},
          "additionalProperties": false})",
      R"({"type": "object", "propertyNames": {"pattern": "^[abc]$"}, "minProperties": 1, "maxProperties": 2})",
      R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "integer"}}, "required": ["a"]},
          {"properties": {"b": {}}, "required": ["b"], "additionalProperties": {"type": "null"}}]})",
      R"({"type": "object", "additionalProperties": false, "minProperties": 2, "patternProperties": {"^[abc]$":
          {"anyOf": [{"properties": {"k": {}}, "additionalProperties": false}, {"required": ["k"]}]}}})",
  };
  const std::vector<Members> objects = all_small_objects();
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<std::string> dump = json_schema::dump_json_schema_grammar_kesg(text);
    ASSERT_TRUE(dump.ok()) << dump.error().display();
    BuildOptions o;
    o.optimization = Optimization::FastBuild;
    Result<constraint::Constraint> from_dump = compile_with(Grammar::from_kesg(*dump), byte_vocab(), o);
    ASSERT_TRUE(from_dump.ok()) << from_dump.error().display() << "\n" << *dump;
    Result<constraint::Constraint> direct = compile_schema(text, true);
    ASSERT_TRUE(direct.ok());
    for (const Members& m : objects) {
      const std::string out = object_text(m);
      ASSERT_EQ(accepts(*from_dump, out), accepts(*direct, out)) << out;
    }
  }
}

// A large open object of optional members with an additional schema
// takes prefix rules: the same language as the general lowering on
// random objects of its members (in order, some left out, some wrongly
// typed) and extra keys.
TEST_F(FixedObjects, LargeOpenObjectsAgreeWithTheGeneralLowering) {
  std::string schema = R"({"type": "object", "additionalProperties": {"type": "integer"}, "properties": {)";
  const int n = 17;
  for (int i = 0; i < n; ++i)
    schema += (i ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": {\"type\": \"" +
              (i % 2 ? "string" : "integer") + "\"}";
  schema += "}}";
  Result<constraint::Constraint> chain = compile_schema(schema, true);
  Result<constraint::Constraint> general = compile_schema(schema, false);
  ASSERT_TRUE(chain.ok()) << chain.error().display();
  ASSERT_TRUE(general.ok()) << general.error().display();
  std::mt19937 rng(7);
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> members;
    for (int i = 0; i < n; ++i) {
      if (rng() % 3) continue;
      const bool right = rng() % 8 != 0;
      members.push_back("\"p" + std::to_string(i) + "\": " + ((i % 2 == 0) == right ? "1" : "\"s\""));
    }
    if (rng() % 4 == 0) std::swap(members.front(), members.back());
    for (int extra = int(rng() % 3); extra > 0; --extra) members.push_back(rng() % 5 ? "\"x\": 2" : "\"y\": null");
    std::string text = "{";
    for (size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
    text += "}";
    const bool got = accepts(*chain, text);
    ASSERT_EQ(got, accepts(*general, text)) << text;
    accepted += got;
  }
  EXPECT_GT(accepted, 50);
}

// The at-least-one form reached through allOf and a reference: the same
// language as the general lowering on every small object.
TEST_F(FixedObjects, RequiredNameChoiceThroughAllOfAgreesWithTheGeneralLowering) {
  const char* text = R"({"$defs": {"o": {"type": "object", "properties": {"a": {}, "b": {"type": "integer"}},
      "additionalProperties": false}},
      "allOf": [{"$ref": "#/$defs/o"}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]})";
  Result<constraint::Constraint> automaton = compile_schema(text, true);
  Result<constraint::Constraint> general = compile_schema(text, false);
  ASSERT_TRUE(automaton.ok()) << automaton.error().display();
  ASSERT_TRUE(general.ok()) << general.error().display();
  int accepted = 0;
  for (const Members& m : all_small_objects()) {
    const std::string out = object_text(m);
    const bool got = accepts(*automaton, out);
    ASSERT_EQ(got, accepts(*general, out)) << out;
    accepted += got;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_FALSE(accepts(*automaton, "{}"));
}

// Forty random schemas, one object or (one time in `anyof_one_in`) an anyOf
// of two or three: the object forms accept only valid objects and every
// text the general lowering accepts, and agree with it on other types.
// With `exact_single`, one object accepts exactly the valid objects in
// layout order.
void agree_on_random_object_schemas(const std::function<int(int)>& pick, int anyof_one_in,
                                    const std::function<std::string(bool)>& object, bool exact_single) {
  const std::vector<Members> objects = all_small_objects();
  int compiled = 0;
  for (int round = 0; round < 40; ++round) {
    std::string schema;
    if (pick(anyof_one_in) == 0) {
      const bool typed_top = pick(2);
      schema = typed_top ? R"({"type": "object", "anyOf": [)" : R"({"anyOf": [)";
      const int n = 2 + pick(2);
      for (int i = 0; i < n; ++i) schema += (i ? ", " : "") + object(!typed_top && pick(2));
      schema += "]}";
    } else {
      schema = object(true);
    }
    SCOPED_TRACE(schema);
    Result<constraint::Constraint> automaton = compile_schema(schema, true);
    Result<constraint::Constraint> general = compile_schema(schema, false);
    ASSERT_EQ(automaton.ok(), general.ok()) << (automaton.ok() ? general : automaton).error().display();
    if (!automaton.ok()) continue;
    ++compiled;
    const JsonValue parsed = *json_schema::parse_json(schema);
    const bool single = exact_single && parsed.find("anyOf") == nullptr;
    for (const Members& m : objects) {
      const std::string out = object_text(m);
      const bool got = accepts(*automaton, out);
      if (got) {
        ASSERT_TRUE(reference_valid(parsed, m)) << out;
      } else {
        ASSERT_FALSE(accepts(*general, out)) << out;
      }
      if (single && in_layout_order(parsed, m)) {
        ASSERT_EQ(got, reference_valid(parsed, m)) << out;
      }
    }
    // Untyped branches keep the other types open.
    for (const char* other : {"1", "\"s\"", "null", "[]", "false"})
      ASSERT_EQ(accepts(*automaton, other), accepts(*general, other)) << other;
  }
  EXPECT_GT(compiled, 25);
}

// Random object schemas over the keys a, b, c (listed properties with a
// type or none or false, required names, additionalProperties, count
// bounds, dependencies, anyOf of such objects): the object forms accept
// only valid objects, and every text the general lowering accepts.
TEST_F(FixedObjects, RandomObjectSchemasAgreeWithTheGeneralLowering) {
  std::mt19937 rng(2026);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const char* keys[] = {"a", "b", "c"};
  const char* value_schemas[] = {"{}", R"({"type": "integer"})", R"({"type": "string"})", R"({"type": "null"})",
                                 "false"};
  auto object = [&](bool typed) {
    std::string out = typed ? R"({"type": "object", "properties": {)" : R"({"properties": {)";
    std::vector<std::string> listed;
    for (const char* k : keys)
      if (pick(3)) {
        out += (listed.empty() ? "\"" : ", \"") + std::string(k) + "\": " + value_schemas[pick(5)];
        listed.push_back(k);
      }
    out += "}";
    std::string required;
    for (const char* k : keys)
      if (pick(3) == 0) required += (required.empty() ? "\"" : ", \"") + std::string(k) + "\"";
    if (!required.empty()) out += ", \"required\": [" + required + "]";
    const char* additional[] = {"", R"(, "additionalProperties": false)", R"(, "additionalProperties": {"type": "integer"})"};
    out += additional[pick(3)];
    if (pick(4) == 0) out += ", \"minProperties\": " + std::to_string(pick(3));
    if (pick(4) == 0) out += ", \"maxProperties\": " + std::to_string(pick(4));
    if (pick(6) == 0) out += R"(, "dependentRequired": {"a": ["b"]})";
    return out + "}";
  };
  agree_on_random_object_schemas(pick, 3, object, false);
}

// Random object schemas with pattern members, key patterns, additional
// keys and count bounds, alone or as anyOf branches (open variants): the
// object forms accept only valid objects, and every text the general
// lowering accepts.
TEST_F(FixedObjects, RandomPatternObjectSchemasAgreeWithTheGeneralLowering) {
  std::mt19937 rng(4242);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const char* keys[] = {"a", "b", "c"};
  const char* value_schemas[] = {"{}", R"({"type": "integer"})", R"({"type": "string"})", R"({"type": "null"})",
                                 "false"};
  const char* patterns[] = {R"({"^[ab]$": {"type": "integer"}})", R"({"^x": {"type": "null"}})",
                            R"({"^a": {"type": "string"}, "^x": {}})", R"({"a|b": {"type": "integer"}, "b|x": {}})",
                            R"({"c|x": {"enum": [1, "s"]}})"};
  auto object = [&](bool typed) {
    std::string out = typed ? R"({"type": "object")" : R"({"title": "o")";
    std::string props;
    for (const char* k : keys)
      if (pick(3) == 0) props += (props.empty() ? "\"" : ", \"") + std::string(k) + "\": " + value_schemas[pick(5)];
    if (!props.empty()) out += ", \"properties\": {" + props + "}";
    if (pick(2)) out += ", \"patternProperties\": " + std::string(patterns[pick(5)]);
    if (pick(5) == 0) out += R"(, "propertyNames": {"pattern": "^[abx]"})";
    std::string required;
    for (const char* k : keys)
      if (pick(5) == 0) required += (required.empty() ? "\"" : ", \"") + std::string(k) + "\"";
    if (!required.empty()) out += ", \"required\": [" + required + "]";
    const char* additional[] = {"", R"(, "additionalProperties": false)", R"(, "additionalProperties": {"type": "integer"})"};
    out += additional[pick(3)];
    if (pick(5) == 0) out += ", \"minProperties\": " + std::to_string(pick(3));
    if (pick(5) == 0) out += ", \"maxProperties\": " + std::to_string(1 + pick(3));
    return out + "}";
  };
  agree_on_random_object_schemas(pick, 2, object, true);
}

// Untyped closed variants leave every other type open; typed ones beside
// branches of other types admit exactly those.
TEST_F(FixedObjects, UntypedVariantsAdmitOtherTypes) {
  Result<constraint::Constraint> mixed = compile_schema(
      R"({"anyOf": [{"type": "object", "properties": {"a": {}}, "additionalProperties": false},
          {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false},
          {"type": "null"}, {"type": ["string", "integer"], "maxLength": 1}]})",
      true);
  ASSERT_TRUE(mixed.ok()) << mixed.error().display();
  for (const auto& [t, want] : {std::pair{"null", true}, std::pair{"\"s\"", true}, std::pair{"1", true},
                                std::pair{"\"st\"", false}, std::pair{"true", false}, std::pair{"[]", false},
                                std::pair{"{}", true}, std::pair{"{\"b\": 2}", true}, std::pair{"{\"b\": null}", false},
                                std::pair{"{\"a\": 1, \"b\": 2}", false}})
    EXPECT_EQ(accepts(*mixed, t), want) << t;
  Result<constraint::Constraint> c = compile_schema(
      R"({"anyOf": [{"properties": {"a": {}}, "additionalProperties": false},
          {"properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false}]})",
      true);
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (const char* t : {"1", "\"s\"", "null", "[1]", "true", "{}", "{\"b\": 2}"}) EXPECT_TRUE(accepts(*c, t)) << t;
  EXPECT_FALSE(accepts(*c, "{\"b\": null}"));
  EXPECT_FALSE(accepts(*c, "{\"c\": 1}"));
}

// Subsumption follows references with a visited set: recursive object
// schemas compare without endless recursion, and a reference cycle
// without content stays an import error.
TEST_F(FixedObjects, ReferenceCyclesEndInSubsumption) {
  Result<constraint::Constraint> rec = compile_schema(
      R"({"$defs": {"o": {"type": "object", "properties": {"a": {"$ref": "#/$defs/o"}}}},
          "anyOf": [{"$ref": "#/$defs/o"}, {"type": "object", "properties": {"a": {"$ref": "#/$defs/o"}}}]})",
      true);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_TRUE(accepts(*rec, R"({"a": {"a": {}}})"));
  EXPECT_FALSE(accepts(*rec, R"({"a": 1})"));
  Result<constraint::Constraint> cyc = compile_schema(
      R"({"$defs": {"x": {"$ref": "#/$defs/y"}, "y": {"$ref": "#/$defs/x"}},
          "anyOf": [{"$ref": "#/$defs/x"}, {"type": "object"}]})",
      true);
  ASSERT_FALSE(cyc.ok());
  EXPECT_NE(cyc.error().display().find("$ref cycle"), std::string::npos) << cyc.error().display();
}

// Objects told apart by a discriminator value: every text of up to three
// members from a set of keys and values, in every order, is accepted by the
// discriminator automaton exactly when the general lowering accepts it.
TEST_F(FixedObjects, DiscriminatedObjectsAgreeWithTheGeneralLowering) {
  const char* schemas[] = {
      R"({"anyOf": [
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["circle"]}, "r": {"type": "integer"}},
           "required": ["kind", "r"], "additionalProperties": false},
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["square"]}, "r": {"type": "string"}},
           "required": ["r", "kind"], "additionalProperties": false},
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["dot"]}, "r": false},
           "required": ["kind", "r"], "additionalProperties": false}]})",
      // One object but for the discriminator's string: merged into one
      // object with an enum; not when another property differs too.
      R"({"anyOf": [
          {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "integer"}}, "required": ["kind"]},
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["square"]}, "r": {"type": "integer"}},
           "required": ["kind"]},
          {"type": "object", "properties": {"kind": {"const": "dot"}, "r": {"type": "integer"}}, "required": ["kind"]}]})",
      R"({"type": "object", "anyOf": [
          {"properties": {"kind": {"const": "circle"}, "r": {"type": "integer"}}, "required": ["kind"]},
          {"properties": {"kind": {"const": "square"}, "r": {"type": "null"}}, "required": ["kind"]}]})",
      // Not this shape (a repeated value, a const discriminator): the
      // general lowering either way.
      R"({"anyOf": [
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["circle"]}, "r": {"type": "integer"}},
           "required": ["kind", "r"], "additionalProperties": false},
          {"type": "object", "properties": {"kind": {"type": "string", "enum": ["circle"]}, "r": {"type": "null"}},
           "required": ["kind", "r"], "additionalProperties": false}]})",
      R"({"anyOf": [
          {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "integer"}},
           "required": ["kind", "r"], "additionalProperties": false},
          {"type": "object", "properties": {"kind": {"const": "square"}, "r": {"type": "null"}},
           "required": ["kind", "r"], "additionalProperties": false}]})",
  };
  const std::vector<std::string> keys = {"kind", "r", "x"};
  const std::vector<std::string> values = {"\"circle\"", "\"square\"", "\"dot\"", "1", "null"};
  std::vector<std::string> texts = {"{}"};
  for (const std::string& k1 : keys)
    for (const std::string& v1 : values) {
      texts.push_back("{\"" + k1 + "\": " + v1 + "}");
      for (const std::string& k2 : keys)
        for (const std::string& v2 : values)
          if (k2 != k1) texts.push_back("{\"" + k1 + "\": " + v1 + ", \"" + k2 + "\": " + v2 + "}");
    }
  texts.push_back(R"({"kind": "circle", "r": 1, "x": 1})");
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const std::string& t : texts) {
      const bool got = accepts(*automaton, t);
      ASSERT_EQ(got, accepts(*general, t)) << t;
      accepted += got;
    }
    EXPECT_GT(accepted, 0);
  }
  Result<constraint::Constraint> c = compile_schema(schemas[0], true);
  ASSERT_TRUE(c.ok());
  for (const auto& [t, want] : {std::pair{R"({"kind": "circle", "r": 1})", true},
                                std::pair{R"({"kind": "square", "r": "s"})", true},
                                std::pair{R"({"kind": "circle", "r": "s"})", false},
                                std::pair{R"({"kind": "dot", "r": 1})", false}})
    EXPECT_EQ(accepts(*c, t), want) << t;
}

// Seventy discriminated branches, payloads lowered in isolated chunks in
// parallel and merged back: the same answers as the general lowering
// (the one-automaton path switched off) and as the schema says, for
// payloads at the edges of every chunk.
TEST_F(FixedObjects, ManyDiscriminatedPayloadsAgreeWithTheGeneralLowering) {
  const int n = 70;
  std::string schema = R"({"anyOf": [)";
  for (int i = 0; i < n; ++i)
    schema += (i ? ", " : "") + std::string(R"({"type": "object", "properties": {"t": {"type": "string", "enum": ["v)") +
              std::to_string(i) + R"("]}, "v": {"type": "object", "properties": {"n": {"type": "integer", "minimum": )" +
              std::to_string(i) + R"(}, "s": {"type": "string", "pattern": "^a{)" + std::to_string(i % 7 + 1) +
              R"(}$"}}, "required": ["n"], "additionalProperties": false}}, "required": ["t", "v"],
              "additionalProperties": false})";
  schema += "]}";
  Result<constraint::Constraint> fast = compile_schema(schema, true);
  ASSERT_TRUE(fast.ok()) << fast.error().display();
  Result<constraint::Constraint> general = [&] {
    test_support::ScopedEnv off("KESTRUM_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "1");
    return compile_schema(schema, true);
  }();
  ASSERT_TRUE(general.ok()) << general.error().display();
  for (int i : {0, 1, 17, 18, 35, 36, 53, 54, 69}) {
    const std::string t = "\"t\": \"v" + std::to_string(i) + "\"";
    const std::string as = std::string(size_t(i % 7 + 1), 'a');
    const std::pair<std::string, bool> cases[] = {
        {"{" + t + ", \"v\": {\"n\": " + std::to_string(i) + "}}", true},
        {"{" + t + ", \"v\": {\"n\": " + std::to_string(i + 5) + ", \"s\": \"" + as + "\"}}", true},
        {"{" + t + ", \"v\": {\"n\": " + std::to_string(i - 1) + "}}", false},
        {"{" + t + ", \"v\": {\"n\": " + std::to_string(i) + ", \"s\": \"" + as + "a\"}}", false},
        {"{" + t + ", \"v\": {\"s\": \"" + as + "\"}}", false},
        {"{\"t\": \"v" + std::to_string(n + i) + "\", \"v\": {\"n\": 100}}", false},
    };
    for (const auto& [text, want] : cases) {
      EXPECT_EQ(accepts(*fast, text), want) << text;
      EXPECT_EQ(accepts(*general, text), want) << text;
    }
  }
}

// Branches alike but for one required string somewhere below required
// object properties (given by const, a one-string enum, an allOf of a
// const and string keywords that say nothing; branches behind references
// or as allOf): merged into one object; other differences keep the
// branches apart. Every text from a set of nested members agrees with
// the general lowering.
TEST_F(FixedObjects, NestedDiscriminatorsAgreeWithTheGeneralLowering) {
  const char* schemas[] = {
      R"({"$defs": {"b": {"type": "object", "properties": {"meta": {"type": "object",
          "properties": {"kind": {"allOf": [{"const": "b"}, {"type": "string"}]}, "v": {"type": "integer"}},
          "required": ["kind"], "additionalProperties": false}, "r": {"type": "null"}}, "required": ["meta"],
          "additionalProperties": false}},
          "anyOf": [
          {"type": "object", "properties": {"meta": {"type": "object",
           "properties": {"kind": {"const": "a"}, "v": {"type": "integer"}}, "required": ["kind"],
           "additionalProperties": false}, "r": {"type": "null"}}, "required": ["meta"], "additionalProperties": false},
          {"$ref": "#/$defs/b"},
          {"allOf": [{"type": "object", "properties": {"meta": {"type": "object",
           "properties": {"kind": {"enum": ["c"]}, "v": {"type": "integer"}}, "required": ["kind"],
           "additionalProperties": false}, "r": {"type": "null"}}, "required": ["meta"],
           "additionalProperties": false}]}]})",
      // The nested object is optional: no discriminator there.
      R"({"anyOf": [
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"kind": {"const": "a"}},
           "required": ["kind"]}}},
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"kind": {"const": "b"}},
           "required": ["kind"]}}}]})",
      // Two discriminators: not merged.
      R"({"anyOf": [
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"kind": {"const": "a"}},
           "required": ["kind"]}, "r": {"const": "a"}}, "required": ["meta", "r"]},
          {"type": "object", "properties": {"meta": {"type": "object", "properties": {"kind": {"const": "b"}},
           "required": ["kind"]}, "r": {"const": "b"}}, "required": ["meta", "r"]}]})",
      // Untyped nested objects keep admitting other values.
      R"({"anyOf": [
          {"type": "object", "properties": {"meta": {"properties": {"kind": {"const": "a"}},
           "required": ["kind"]}}, "required": ["meta"]},
          {"type": "object", "properties": {"meta": {"properties": {"kind": {"const": "b"}},
           "required": ["kind"]}}, "required": ["meta"]}]})",
  };
  const std::vector<std::string> kinds = {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "1"};
  std::vector<std::string> metas = {"1", "null", "{}"};
  for (const std::string& k : kinds) {
    metas.push_back("{\"kind\": " + k + "}");
    metas.push_back("{\"kind\": " + k + ", \"v\": 2}");
    metas.push_back("{\"kind\": " + k + ", \"v\": \"s\"}");
    metas.push_back("{\"v\": 2, \"kind\": " + k + "}");
  }
  std::vector<std::string> texts = {"{}", "{\"r\": null}"};
  for (const std::string& m : metas) {
    texts.push_back("{\"meta\": " + m + "}");
    for (const std::string& r : {"null", "\"a\"", "\"b\"", "1"}) {
      texts.push_back("{\"meta\": " + m + ", \"r\": " + r + "}");
      texts.push_back("{\"r\": " + r + ", \"meta\": " + m + "}");
    }
  }
  for (const char* text : schemas) {
    SCOPED_TRACE(text);
    Result<constraint::Constraint> automaton = compile_schema(text, true);
    Result<constraint::Constraint> general = compile_schema(text, false);
    ASSERT_TRUE(automaton.ok()) << automaton.error().display();
    ASSERT_TRUE(general.ok()) << general.error().display();
    int accepted = 0;
    for (const std::string& t : texts) {
      const bool got = accepts(*automaton, t);
      ASSERT_EQ(got, accepts(*general, t)) << t;
      accepted += got;
    }
    EXPECT_GT(accepted, 2);
  }
}

TEST_F(FixedObjects, UnsatisfiableObjectsAreRefusedByBothForms) {
  const char* schemas[] = {
      R"({"type": "object", "properties": {"a": {}}, "required": ["x"], "additionalProperties": false})",
      R"({"type": "object", "properties": {"a": false}, "required": ["a"]})",
      R"({"type": "object", "properties": {"a": {}, "b": {}}, "required": ["a", "b"], "maxProperties": 1})",
      // At least one optional member, and none admits a value.
      R"({"type": "object", "properties": {"a": false, "b": false}, "minProperties": 1,
          "additionalProperties": false})",
  };
  for (const char* text : schemas) {
    for (bool automata : {true, false}) {
      Result<constraint::Constraint> c = compile_schema(text, automata);
      ASSERT_FALSE(c.ok()) << text;
      EXPECT_NE(c.error().display().find("admits no value"), std::string::npos) << c.error().display();
    }
  }
}

// Objects of one shape share one automaton: each must still read its own
// keys and values.
TEST_F(FixedObjects, SameShapedObjectsKeepTheirOwnMembers) {
  const char* schema = R"({"type": "object", "additionalProperties": false, "properties": {
      "p": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
            "required": ["a"], "additionalProperties": false},
      "q": {"type": "object", "properties": {"c": {"type": "null"}, "d": {"type": "integer"}},
            "required": ["c"], "additionalProperties": false}}})";
  Result<constraint::Constraint> c = compile_schema(schema, true);
  ASSERT_TRUE(c.ok()) << c.error().display();
  const std::pair<const char*, bool> cases[] = {
      {R"({"p": {"a": 1, "b": "s"}, "q": {"c": null, "d": 2}})", true},
      {R"({"p": {"a": 1}, "q": {"c": null}})", true},
      {R"({"p": {"c": null}})", false},
      {R"({"q": {"a": 1}})", false},
      {R"({"q": {"c": 1}})", false},
      {R"({"p": {"b": "s"}})", false},
      {R"({"q": {"d": 2, "c": null}})", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(accepts(*c, text), want) << text;
}

}  // namespace
}  // namespace kestrum::api
