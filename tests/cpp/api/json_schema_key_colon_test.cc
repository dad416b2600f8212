// Keys of open objects in documents where other open objects declare names
// and patterns (the shared key exclusion and its add-backs): every small
// object built from a key set is accepted exactly when a reference
// validator of the object's keywords accepts it, in both string modes and
// with the add-back sharing switched on and off.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/compile.h"
#include "json_schema_doc/config.h"
#include "json_schema_doc/json_value.h"
#include "support/json_schema_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::api {
namespace {

using json_schema::JsonStringCompatMode;
using json_schema::JsonValue;
using test_support::ScopedEnv;

using json_schema_test::accepts;
using json_schema_test::compile_schema;

bool type_ok(const JsonValue& schema, const JsonValue& v) {
  const JsonValue* t = schema.is_object() ? schema.find("type") : nullptr;
  if (schema.is_bool()) return schema.as_bool();
  if (!t) return true;
  const std::string& n = t->as_string();
  return (n == "integer" && v.is_number()) || (n == "string" && v.is_string()) || (n == "null" && v.is_null());
}

using Members = std::vector<std::pair<std::string, JsonValue>>;

// properties, patternProperties (searched anywhere), additionalProperties.
bool valid_object(const JsonValue& sch, const Members& members) {
  const JsonValue* props = sch.find("properties");
  const JsonValue* patterns = sch.find("patternProperties");
  const JsonValue* additional = sch.find("additionalProperties");
  for (const auto& [k, v] : members) {
    bool matched = false;
    if (props && props->find(k)) {
      matched = true;
      if (!type_ok(*props->find(k), v)) return false;
    }
    if (patterns)
      for (const auto& [p, ps] : patterns->members())
        if (RE2::PartialMatch(k, RE2(p))) {
          matched = true;
          if (!type_ok(ps, v)) return false;
        }
    if (!matched && additional && !type_ok(*additional, v)) return false;
  }
  return true;
}

std::string object_text(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i)
    out += (i ? ", " : "") + json_schema::json_string_text(members[i].first) + ": " + json_schema::json_text(members[i].second);
  return out + "}";
}

// Many document-wide names: the objects with listed names take the
// per-name-list shared rule.
std::string many_names() {
  std::string out = R"({"type": "object", "properties": {)";
  for (int i = 0; i < 300; ++i) out += (i ? ", " : "") + std::string("\"n") + std::to_string(i) + "\": {}";
  return out + "}}";
}

TEST(JsonSchemaKeyColons, OpenObjectKeysAgreeWithAReferenceValidator) {
  // The object under test (at "t"), and what the rest of the document
  // declares.
  const std::vector<std::string> inner = {
      R"({"type": "object"})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}}})",
      R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "null"}},
          "additionalProperties": {"type": "string"}})",
      R"({"type": "object", "patternProperties": {"^x": {"type": "integer"}}})",
      R"({"type": "object", "properties": {"b": {"type": "string"}}, "patternProperties": {"a": {"type": "null"}},
          "additionalProperties": {"type": "integer"}})",
      R"({"type": "object", "patternProperties": {"^[xy]": {"type": "null"}, "^b": {"type": "string"}},
          "additionalProperties": false})",
      R"({"type": "object", "properties": {"n7": {"type": "null"}}, "additionalProperties": {"type": "integer"}})",
  };
  const std::vector<std::string> others = {
      "{}",
      R"({"type": "object", "properties": {"a": {}, "ab": {}}, "required": ["c"]})",
      R"({"type": "object", "properties": {"b": {}}, "patternProperties": {"^x": {"type": "null"}, "^b": {}}})",
      R"({"type": "object", "properties": {"xa": {}}, "patternProperties": {"^[xy]": {}}, "additionalProperties": false})",
      many_names(),
  };
  const std::vector<std::string> keys = {"a", "b", "ab", "xa", "c", "n7"};
  const std::vector<JsonValue> values = {JsonValue::unsigned_int(1), JsonValue::string("s"), JsonValue::null()};
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Strict, JsonStringCompatMode::Llguidance}) {
    json_schema::ScopedCompatMode pin(mode);
    for (const char* share : {"1", "0"}) {
      ScopedEnv sharing("KESTRUM_JSON_SCHEMA_SHARE_AP_ADDBACK", share);
      for (const std::string& o : others) {
        for (const std::string& in : inner) {
          const std::string doc = R"({"type": "object", "properties": {"t": )" + in +
                                  R"(}, "required": ["t"], "additionalProperties": false, "$defs": {"o": )" + o + "}}";
          SCOPED_TRACE(doc.substr(0, 400) + (mode == JsonStringCompatMode::Strict ? " strict" : " compatible") +
                       " share=" + share);
          Result<JsonValue> schema = json_schema::parse_json(in);
          ASSERT_TRUE(schema.ok());
          Result<constraint::Constraint> c = compile_schema(doc);
          ASSERT_TRUE(c.ok()) << c.error().display();
          // Listed names first, in schema order, then the others.
          std::vector<std::string> order;
          if (const JsonValue* props = schema->find("properties"))
            for (const auto& m : props->members()) order.push_back(m.first);
          for (const std::string& k : keys)
            if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
          int accepted = 0;
          for (int code = 0; code < 4096; ++code) {
            const Members members = json_schema_test::pick_members(order, keys, values, code);
            // Three members at most keep the table small.
            if (members.size() > 3) continue;
            const bool want = valid_object(*schema, members);
            const std::string text = "{\"t\": " + object_text(members) + "}";
            ASSERT_EQ(accepts(*c, text), want) << text;
            accepted += want;
          }
          EXPECT_GT(accepted, 0);
          // A listed name in another spelling is never an additional key.
          if (mode == JsonStringCompatMode::Strict && schema->find("properties") &&
              schema->find("properties")->find("a"))
            EXPECT_FALSE(accepts(*c, R"({"t": {"\u0061": "s"}})"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::api
