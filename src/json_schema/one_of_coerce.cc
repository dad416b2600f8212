// oneOf-to-anyOf rewrite of raw schema documents.
#include "json_schema/one_of_coerce.h"

#include <algorithm>
#include <string_view>

namespace kestrum::json_schema {

namespace {

enum class MemberClass { Schema, SchemaList, SchemaMap, Literal, Other };

MemberClass classify(std::string_view name) {
  static constexpr std::string_view kSchema[] = {
      "if",       "then",          "else",          "not",
      "items",    "contains",      "contentSchema", "propertyNames",
      "additionalItems", "unevaluatedItems", "additionalProperties", "unevaluatedProperties"};
  static constexpr std::string_view kList[] = {"allOf", "anyOf", "prefixItems"};
  static constexpr std::string_view kMap[] = {"$defs",        "definitions",       "properties",
                                              "patternProperties", "dependencies", "dependentSchemas"};
  static constexpr std::string_view kLiteral[] = {"const", "enum", "default", "examples"};
  auto in = [&](auto& arr) { return std::find(std::begin(arr), std::end(arr), name) != std::end(arr); };
  if (in(kSchema)) return MemberClass::Schema;
  if (in(kList)) return MemberClass::SchemaList;
  if (in(kMap)) return MemberClass::SchemaMap;
  if (in(kLiteral)) return MemberClass::Literal;
  return MemberClass::Other;
}

JsonValue coerce_schema_map(const JsonValue& v) {
  if (!v.is_object()) return v;
  JsonValue out = JsonValue::object();
  for (const JsonValue::Member& m : v.members())
    out.members_mut().emplace_back(m.first, coerce_one_of_to_any_of_schema_node(m.second));
  return out;
}

JsonValue coerce_extension_value(const JsonValue& v) {
  if (v.is_object()) return coerce_one_of_to_any_of_schema_node(v);
  if (!v.is_array()) return v;
  JsonValue out = JsonValue::array();
  for (const JsonValue& e : v.items())
    out.items_mut().push_back(e.is_object() ? coerce_one_of_to_any_of_schema_node(e) : e);
  return out;
}

JsonValue coerce_each(const JsonValue& v) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& e : v.items()) out.items_mut().push_back(coerce_one_of_to_any_of_schema_node(e));
  return out;
}

}  // namespace

JsonValue coerce_one_of_to_any_of_schema_node(const JsonValue& node) {
  if (!node.is_object()) return node;
  JsonValue out = JsonValue::object();
  for (const JsonValue::Member& m : node.members()) {
    if (m.first == "oneOf") continue;
    JsonValue v;
    switch (classify(m.first)) {
      case MemberClass::Schema:
        v = m.second.is_object() ? coerce_one_of_to_any_of_schema_node(m.second)
            : m.second.is_array() ? coerce_each(m.second)
                                  : m.second;
        break;
      case MemberClass::SchemaList:
        v = m.second.is_array() ? coerce_each(m.second) : m.second;
        break;
      case MemberClass::SchemaMap:
        v = coerce_schema_map(m.second);
        break;
      case MemberClass::Literal:
        v = m.second;
        break;
      case MemberClass::Other:
        v = coerce_extension_value(m.second);
        break;
    }
    out.members_mut().emplace_back(m.first, std::move(v));
  }
  const JsonValue* one_of = node.find("oneOf");
  if (one_of == nullptr) return out;
  if (!one_of->is_array()) {
    out.members_mut().emplace_back("oneOf", *one_of);
    return out;
  }
  JsonValue branches = coerce_each(*one_of);
  if (!out.has("anyOf")) {
    out.members_mut().emplace_back("anyOf", std::move(branches));
    return out;
  }
  JsonValue wrapper = JsonValue::object();
  wrapper.members_mut().emplace_back("anyOf", std::move(branches));
  if (JsonValue* all = out.find_mut("allOf"); all && all->is_array()) {
    all->items_mut().push_back(std::move(wrapper));
    return out;
  }
  JsonValue list = JsonValue::array();
  list.items_mut().push_back(std::move(wrapper));
  out.set("allOf", std::move(list));
  return out;
}

}  // namespace kestrum::json_schema
