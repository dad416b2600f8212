// Schema document loading: feature scan, document walks, node loading,
// keyword readers and the two loader rewrites.
#include "json_schema_doc/load.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/diag.h"
#include "base/env.h"
#include "oneapi/tbb/parallel_for.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

Error schema_import_error(std::string_view location, std::string_view message) {
  return Error::grammar_parse(cat(location, ": ", message));
}

namespace {

constexpr size_t kParallelThreshold = 16;

std::string child(const std::string& loc, std::string_view segment) {
  return cat(loc, "/", segment);
}

bool parallel_definitions_enabled() {
  std::optional<std::string> v = env_normalized("KESTRUM_JSON_SCHEMA_PARALLEL_DEFINITIONS");
  if (!v) return true;
  return !(v->empty() || *v == "0" || *v == "no" || *v == "off" || *v == "false");
}

// Runs `f(i)` for i < n and keeps the results in order; in parallel when
// `parallel`. The first failing index (in order) decides the error, so the
// report never depends on scheduling.
template <class T, class F>
Result<std::vector<T>> ordered_map(size_t n, bool parallel, F&& f) {
  std::vector<std::optional<Result<T>>> slots(n);
  if (parallel) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { slots[i].emplace(f(i)); });
  } else {
    for (size_t i = 0; i < n; ++i) {
      slots[i].emplace(f(i));
      if (!slots[i]->ok()) return std::move(*slots[i]).error();
    }
  }
  std::vector<T> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i]->ok()) return std::move(*slots[i]).error();
    out.push_back(std::move(*slots[i]).value());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Feature scan.

void scan_inner(const JsonValue& v, bool root, DocumentFeatures& f) {
  if (v.is_array()) {
    for (const JsonValue& x : v.items()) scan_inner(x, false, f);
    return;
  }
  if (!v.is_object()) return;
  if (v.has("oneOf")) f.has_one_of = true;
  if (v.has("$defs") || v.has("definitions")) f.has_definitions = true;
  if (const JsonValue* r = v.find("$ref"); r && r->is_string()) f.refs.insert(r->as_string());
  const JsonValue* id = v.find("$id");
  if (id == nullptr) id = v.find("id");
  if (id && id->is_string() && !id->as_string().empty()) {
    const std::string& s = id->as_string();
    if (s[0] == '#' || (root && s.back() == '#')) f.has_local_ids = true;
  }
  for (const JsonValue::Member& m : v.members()) scan_inner(m.second, false, f);
}

// ---------------------------------------------------------------------------
// Keyword readers.

Result<std::optional<uint64_t>> read_usize(const JsonValue& obj, const std::string& loc,
                                           std::string_view key) {
  const JsonValue* v = obj.find(key);
  if (v == nullptr) return std::optional<uint64_t>();
  if (v->kind() != JsonValue::Kind::Unsigned)
    return schema_import_error(loc, cat(key, " must be a non-negative integer"));
  return std::optional<uint64_t>(v->as_unsigned());
}

Result<std::optional<double>> read_f64(const JsonValue& obj, const std::string& loc,
                                       std::string_view key) {
  const JsonValue* v = obj.find(key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return schema_import_error(loc, cat(key, " must be a number"));
  return std::optional<double>(v->number_as_double());
}

Result<std::optional<std::string>> read_string_kw(const JsonValue& obj, const std::string& loc,
                                                  std::string_view key) {
  const JsonValue* v = obj.find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return schema_import_error(loc, cat(key, " must be a string"));
  return std::optional<std::string>(v->as_string());
}

Result<std::vector<Schema>> load_schema_array(const JsonValue& obj, const std::string& loc,
                                              std::string_view key) {
  const JsonValue* v = obj.find(key);
  if (v == nullptr) return std::vector<Schema>();
  if (!v->is_array()) return schema_import_error(loc, cat(key, " must be an array"));
  const std::vector<JsonValue>& items = v->items();
  const std::string base = child(loc, key);
  return ordered_map<Schema>(items.size(), items.size() >= kParallelThreshold, [&](size_t i) {
    return load_schema_at(items[i], cat(base, "/", i));
  });
}

Result<std::optional<Schema>> load_schema_member(const JsonValue& obj, const std::string& loc,
                                                 std::string_view key) {
  const JsonValue* v = obj.find(key);
  if (v == nullptr) return std::optional<Schema>();
  KESTRUM_TRY(Schema s, load_schema_at(*v, child(loc, key)));
  return std::optional<Schema>(std::move(s));
}

Result<void> load_property_dependency_array(const std::string& name, const JsonValue& value,
                                            const std::string& entry_loc, ObjectSchema& out) {
  if (!value.is_array()) return schema_import_error(entry_loc, "property dependency must be an array");
  for (size_t i = 0; i < value.items().size(); ++i) {
    const JsonValue& e = value.items()[i];
    if (!e.is_string())
      return schema_import_error(entry_loc,
                                 cat("property dependency[", i, "] must be a string"));
    out.dependent_required[name].insert(e.as_string());
  }
  return {};
}

bool has_any(const JsonValue& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (obj.has(k)) return true;
  return false;
}

bool types_contain(const std::optional<std::vector<SchemaType>>& types, SchemaType t) {
  return types && std::find(types->begin(), types->end(), t) != types->end();
}

Result<ObjectSchema> load_object_keywords(const JsonValue& obj, const std::string& loc) {
  ObjectSchema out;
  // The one case where properties come from an object-valued "items" (a
  // shape some generators write for arrays of records that list their
  // required names beside them).
  const JsonValue* source = &obj;
  std::string source_loc = loc;
  bool from_items = false;
  if (const JsonValue* items = obj.find("items");
      items && items->is_object() && items->has("properties") && !obj.has("properties")) {
    if (const JsonValue* req = obj.find("required"); req && req->is_array()) {
      const bool any_string = std::any_of(req->items().begin(), req->items().end(),
                                          [](const JsonValue& e) { return e.is_string(); });
      if (any_string) {
        source = items;
        source_loc = child(loc, "items");
        from_items = true;
      }
    }
  }
  auto from_source = [&](std::string_view key) -> std::pair<const JsonValue*, std::string> {
    if (const JsonValue* own = obj.find(key)) return {own, loc};
    if (from_items) return {source->find(key), source_loc};
    return {nullptr, loc};
  };

  // properties
  if (auto [props, ploc] = from_source("properties"); props) {
    if (!props->is_object()) return schema_import_error(loc, "properties must be an object");
    const bool only_names = from_items && !obj.has("properties");
    for (const JsonValue::Member& m : props->members()) {
      const std::string ploc_entry =
          cat(ploc, "/properties/", escape_pointer_segment(m.first));
      if (only_names) {
        out.properties.push_back({m.first, Schema::accept_all(ploc_entry)});
      } else {
        KESTRUM_TRY(Schema s, load_schema_at(m.second, ploc_entry));
        out.properties.push_back({m.first, std::move(s)});
      }
    }
  }
  // required
  if (const JsonValue* req = obj.find("required")) {
    if (!req->is_array()) return schema_import_error(loc, "required must be an array");
    for (size_t i = 0; i < req->items().size(); ++i) {
      const JsonValue& e = req->items()[i];
      if (!e.is_string())
        return schema_import_error(loc, cat("required[", i, "] must be a string"));
      out.required.insert(e.as_string());
      out.required_order.push_back(e.as_string());
    }
  }
  // Reordering of properties taken from "items".
  if (from_items && !out.required_order.empty() && out.properties.size() >= 2) {
    auto rank = [&](const std::string& name) {
      auto it = std::find(out.required_order.begin(), out.required_order.end(), name);
      return it == out.required_order.end() ? out.required_order.size()
                                            : static_cast<size_t>(it - out.required_order.begin());
    };
    std::stable_sort(out.properties.begin(), out.properties.end(),
                     [&](const PropertySchema& a, const PropertySchema& b) {
                       return rank(a.name) < rank(b.name);
                     });
  }
  // dependencies
  if (const JsonValue* deps = obj.find("dependencies")) {
    if (!deps->is_object()) return schema_import_error(loc, "dependencies must be an object");
    for (const JsonValue::Member& m : deps->members()) {
      const std::string eloc =
          cat(loc, "/dependencies/", escape_pointer_segment(m.first));
      if (m.second.is_array()) {
        KESTRUM_TRY_VOID(load_property_dependency_array(m.first, m.second, eloc, out));
      } else if (m.second.is_bool() || m.second.is_object()) {
        return schema_import_error(eloc, "schema dependencies are not supported");
      } else {
        return schema_import_error(eloc, "dependencies entries must be arrays or schemas");
      }
    }
  }
  if (const JsonValue* deps = obj.find("dependentRequired")) {
    if (!deps->is_object()) return schema_import_error(loc, "dependentRequired must be an object");
    for (const JsonValue::Member& m : deps->members()) {
      const std::string eloc =
          cat(loc, "/dependentRequired/", escape_pointer_segment(m.first));
      KESTRUM_TRY_VOID(load_property_dependency_array(m.first, m.second, eloc, out));
    }
  }
  // patternProperties
  if (auto [pp, ploc] = from_source("patternProperties"); pp) {
    if (!pp->is_object()) return schema_import_error(loc, "patternProperties must be an object");
    for (const JsonValue::Member& m : pp->members()) {
      KESTRUM_TRY(Schema s,
                  load_schema_at(m.second, cat(ploc, "/patternProperties/",
                                                        escape_pointer_segment(m.first))));
      out.pattern_properties.push_back({m.first, std::move(s)});
    }
  }
  // propertyNames
  KESTRUM_TRY(out.property_names, load_schema_member(obj, loc, "propertyNames"));
  // additionalProperties
  if (auto [ap, ploc] = from_source("additionalProperties"); ap) {
    if (ap->is_bool()) {
      out.additional_properties = ap->as_bool() ? AdditionalProperties::allowed()
                                                : AdditionalProperties::forbidden();
    } else {
      KESTRUM_TRY(Schema s, load_schema_at(*ap, child(ploc, "additionalProperties")));
      out.additional_properties = AdditionalProperties::constrained(std::move(s));
    }
  }
  KESTRUM_TRY(std::optional<uint64_t> minp, read_usize(obj, loc, "minProperties"));
  out.min_properties = minp.value_or(0);
  KESTRUM_TRY(out.max_properties, read_usize(obj, loc, "maxProperties"));
  return out;
}

Result<ArraySchema> load_array_keywords(const JsonValue& obj, const std::string& loc) {
  ArraySchema out;
  bool tuple_items = false;
  if (const JsonValue* items = obj.find("items")) {
    if (items->is_array()) {
      tuple_items = true;
      for (size_t i = 0; i < items->items().size(); ++i) {
        KESTRUM_TRY(Schema s, load_schema_at(items->items()[i], cat(loc, "/items/", i)));
        out.prefix_items.push_back(std::move(s));
      }
    } else {
      KESTRUM_TRY(out.items, load_schema_at(*items, child(loc, "items")));
    }
  }
  bool has_prefix_keyword = false;
  if (const JsonValue* prefix = obj.find("prefixItems")) {
    if (tuple_items)
      return schema_import_error(loc, "cannot use tuple-form items together with prefixItems");
    if (!prefix->is_array()) return schema_import_error(loc, "prefixItems must be an array");
    has_prefix_keyword = true;
    for (size_t i = 0; i < prefix->items().size(); ++i) {
      KESTRUM_TRY(Schema s,
                  load_schema_at(prefix->items()[i], cat(loc, "/prefixItems/", i)));
      out.prefix_items.push_back(std::move(s));
    }
  }
  // "additionalItems" constrains the items after a tuple; an empty tuple
  // ("items": []) has every item after it.
  if (const JsonValue* add = obj.find("additionalItems");
      add && (tuple_items || has_prefix_keyword)) {
    KESTRUM_TRY(out.items, load_schema_at(*add, child(loc, "additionalItems")));
  }
  KESTRUM_TRY(std::optional<uint64_t> mini, read_usize(obj, loc, "minItems"));
  out.min_items = mini.value_or(0);
  KESTRUM_TRY(out.max_items, read_usize(obj, loc, "maxItems"));
  return out;
}

Result<StringSchema> load_string_keywords(const JsonValue& obj, const std::string& loc) {
  StringSchema out;
  KESTRUM_TRY(std::optional<uint64_t> minl, read_usize(obj, loc, "minLength"));
  out.min_length = minl.value_or(0);
  KESTRUM_TRY(out.max_length, read_usize(obj, loc, "maxLength"));
  KESTRUM_TRY(out.pattern, read_string_kw(obj, loc, "pattern"));
  KESTRUM_TRY(out.format, read_string_kw(obj, loc, "format"));
  return out;
}

Result<NumberSchema> load_number_keywords(const JsonValue& obj, const std::string& loc) {
  NumberSchema out;
  KESTRUM_TRY(out.minimum, read_f64(obj, loc, "minimum"));
  KESTRUM_TRY(out.maximum, read_f64(obj, loc, "maximum"));
  KESTRUM_TRY(out.multiple_of, read_f64(obj, loc, "multipleOf"));
  KESTRUM_TRY(out.format, read_string_kw(obj, loc, "format"));
  if (const JsonValue* v = obj.find("exclusiveMinimum")) {
    if (v->is_bool()) {
      out.exclusive_minimum = v->as_bool();
    } else if (v->is_number()) {
      out.minimum = v->number_as_double();
      out.exclusive_minimum = true;
    } else {
      return schema_import_error(loc, "exclusiveMinimum must be a bool or number");
    }
  }
  if (const JsonValue* v = obj.find("exclusiveMaximum")) {
    if (v->is_bool()) {
      out.exclusive_maximum = v->as_bool();
    } else if (v->is_number()) {
      out.maximum = v->number_as_double();
      out.exclusive_maximum = true;
    } else {
      return schema_import_error(loc, "exclusiveMaximum must be a bool or number");
    }
  }
  if (out.multiple_of && !(*out.multiple_of > 0))
    return schema_import_error(loc, "multipleOf must be positive");
  return out;
}

// ---------------------------------------------------------------------------
// Document walks.

Result<void> collect_definitions(const JsonValue& v, const std::string& loc,
                                 std::vector<SchemaDefinition>& out);

Result<std::vector<SchemaDefinition>> definitions_of_entry(const JsonValue::Member& m,
                                                           const std::string& container_loc) {
  std::vector<SchemaDefinition> out;
  const std::string key = cat(container_loc, "/", escape_pointer_segment(m.first));
  KESTRUM_TRY(Schema s, load_schema_at(m.second, key));
  out.push_back({key, std::move(s)});
  KESTRUM_TRY_VOID(collect_definitions(m.second, key, out));
  return out;
}

Result<void> collect_definitions(const JsonValue& v, const std::string& loc,
                                 std::vector<SchemaDefinition>& out) {
  if (v.is_array()) {
    // Definitions inside schema arrays (anyOf, oneOf, allOf, prefixItems,
    // tuple items) are reference targets like any other.
    for (size_t i = 0; i < v.items().size(); ++i)
      KESTRUM_TRY_VOID(collect_definitions(v.items()[i], cat(loc, "/", i), out));
    return {};
  }
  if (!v.is_object()) return {};
  for (std::string_view container : {"$defs", "definitions"}) {
    const JsonValue* defs = v.find(container);
    if (defs == nullptr || !defs->is_object()) continue;
    const std::string cloc = child(loc, escape_pointer_segment(container));
    const std::vector<JsonValue::Member>& ms = defs->members();
    const bool parallel = ms.size() >= kParallelThreshold && parallel_definitions_enabled();
    KESTRUM_TRY(std::vector<std::vector<SchemaDefinition>> parts,
                ordered_map<std::vector<SchemaDefinition>>(
                    ms.size(), parallel, [&](size_t i) { return definitions_of_entry(ms[i], cloc); }));
    for (std::vector<SchemaDefinition>& p : parts)
      for (SchemaDefinition& d : p) out.push_back(std::move(d));
  }
  for (const JsonValue::Member& m : v.members()) {
    if (m.first == "$defs" || m.first == "definitions") continue;
    const std::string cloc = child(loc, escape_pointer_segment(m.first));
    if ((m.first == "properties" || m.first == "patternProperties") && m.second.is_object()) {
      for (const JsonValue::Member& e : m.second.members())
        KESTRUM_TRY_VOID(
            collect_definitions(e.second, child(cloc, escape_pointer_segment(e.first)), out));
    } else {
      KESTRUM_TRY_VOID(collect_definitions(m.second, cloc, out));
    }
  }
  return {};
}

Result<void> collect_local_id_aliases(const JsonValue& v, const std::string& loc,
                                      std::vector<SchemaDefinition>& out) {
  if (!v.is_object()) return {};
  const JsonValue* id = v.find("$id");
  if (id == nullptr) id = v.find("id");
  if (id && id->is_string() && !id->as_string().empty()) {
    const std::string& s = id->as_string();
    if (s[0] == '#' || (loc == "#" && s.back() == '#')) {
      KESTRUM_TRY(Schema node, load_schema_at(v, loc));
      out.push_back({s, std::move(node)});
    }
  }
  for (std::string_view kw : {"properties", "patternProperties", "$defs", "definitions"}) {
    const JsonValue* m = v.find(kw);
    if (m == nullptr || !m->is_object()) continue;
    for (const JsonValue::Member& e : m->members())
      KESTRUM_TRY_VOID(collect_local_id_aliases(
          e.second, cat(loc, "/", kw, "/", escape_pointer_segment(e.first)), out));
  }
  for (std::string_view kw :
       {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"}) {
    if (const JsonValue* m = v.find(kw)) KESTRUM_TRY_VOID(collect_local_id_aliases(*m, child(loc, kw), out));
  }
  if (const JsonValue* items = v.find("items")) {
    if (items->is_array()) {
      for (size_t i = 0; i < items->items().size(); ++i)
        KESTRUM_TRY_VOID(
            collect_local_id_aliases(items->items()[i], cat(loc, "/items/", i), out));
    } else if (items->is_bool() || items->is_object()) {
      KESTRUM_TRY_VOID(collect_local_id_aliases(*items, child(loc, "items"), out));
    }
  }
  for (std::string_view kw : {"prefixItems", "anyOf", "oneOf", "allOf"}) {
    const JsonValue* m = v.find(kw);
    if (m == nullptr || !m->is_array()) continue;
    for (size_t i = 0; i < m->items().size(); ++i)
      KESTRUM_TRY_VOID(
          collect_local_id_aliases(m->items()[i], cat(loc, "/", kw, "/", i), out));
  }
  return {};
}

// The single-type and array-of-items shortcuts give exactly what the general
// path gives; they only skip work for the commonest small schemas.
std::optional<Schema> load_trivial_single_type_schema(const JsonValue& obj,
                                                      const std::string& loc) {
  if (obj.members().size() != 1 || obj.members()[0].first != "type") return std::nullopt;
  const JsonValue& t = obj.members()[0].second;
  if (!t.is_string()) return std::nullopt;
  std::optional<SchemaType> st = parse_schema_type(t.as_string());
  if (!st) return std::nullopt;
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{*st};
  switch (*st) {
    case SchemaType::Object:
      a.object = ObjectSchema();
      break;
    case SchemaType::Array:
      a.array = ArraySchema();
      break;
    case SchemaType::String:
      a.string = StringSchema();
      break;
    case SchemaType::Number:
    case SchemaType::Integer:
      a.number = NumberSchema();
      break;
    default:
      break;
  }
  return Schema::assertions(loc, std::move(a));
}

bool is_local_ref_branch(const Schema& s) {
  return s.is_ref() && !s.ref_text().empty() && s.ref_text()[0] == '#';
}

bool is_null_only_branch(const Schema& s) {
  if (!s.is_assertions()) return false;
  const SchemaAssertions& a = s.assertions();
  return a.types && *a.types == std::vector<SchemaType>{SchemaType::Null} && !a.const_value &&
         !a.enum_values && !a.object && !a.array && !a.string && !a.number && a.any_of.empty() &&
         a.one_of.empty() && a.all_of.empty();
}

}  // namespace

void scan_document_features(const JsonValue& doc, DocumentFeatures& features) {
  scan_inner(doc, true, features);
}

Result<SchemaAssertions> load_assertions(const JsonValue& obj, const std::string& loc) {
  SchemaAssertions a;
  if (const JsonValue* t = obj.find("type")) {
    if (t->is_string()) {
      std::optional<SchemaType> st = parse_schema_type(t->as_string());
      if (!st)
        return schema_import_error(
            loc, cat("unsupported JSON Schema type ", quoted_debug(t->as_string())));
      a.types = std::vector<SchemaType>{*st};
    } else if (t->is_array()) {
      std::vector<SchemaType> ts;
      for (size_t i = 0; i < t->items().size(); ++i) {
        const JsonValue& e = t->items()[i];
        if (!e.is_string())
          return schema_import_error(loc, cat("type[", i, "] must be a string"));
        std::optional<SchemaType> st = parse_schema_type(e.as_string());
        if (!st)
          return schema_import_error(
              loc, cat("unsupported JSON Schema type ", quoted_debug(e.as_string())));
        if (std::find(ts.begin(), ts.end(), *st) == ts.end()) ts.push_back(*st);
      }
      a.types = std::move(ts);
    } else {
      return schema_import_error(loc, "type must be a string or string array");
    }
  }
  if (const JsonValue* c = obj.find("const")) a.const_value = *c;
  if (const JsonValue* e = obj.find("enum")) {
    if (!e->is_array()) return schema_import_error(loc, "enum must be an array");
    a.enum_values = e->items();
  }
  KESTRUM_TRY(a.any_of, load_schema_array(obj, loc, "anyOf"));
  KESTRUM_TRY(a.one_of, load_schema_array(obj, loc, "oneOf"));
  KESTRUM_TRY_VOID(apply_mixed_ref_one_of_rule(a.one_of, loc));
  KESTRUM_TRY(a.all_of, load_schema_array(obj, loc, "allOf"));
  KESTRUM_TRY(a.not_, load_schema_member(obj, loc, "not"));

  // "maxProperties", "dependencies" and "dependentRequired" make the object
  // family due on their own: a bound that is read must also be enforced
  // (or refused), never dropped.
  if (types_contain(a.types, SchemaType::Object) ||
      has_any(obj, {"properties", "required", "patternProperties", "propertyNames",
                    "additionalProperties", "minProperties", "maxProperties", "dependencies",
                    "dependentRequired"})) {
    KESTRUM_TRY(a.object, load_object_keywords(obj, loc));
  }
  if (types_contain(a.types, SchemaType::Array) ||
      has_any(obj, {"items", "prefixItems", "minItems", "maxItems"})) {
    KESTRUM_TRY(a.array, load_array_keywords(obj, loc));
  }
  if (types_contain(a.types, SchemaType::String) ||
      has_any(obj, {"minLength", "maxLength", "pattern", "format"})) {
    KESTRUM_TRY(a.string, load_string_keywords(obj, loc));
  }
  if (types_contain(a.types, SchemaType::Number) || types_contain(a.types, SchemaType::Integer) ||
      has_any(obj, {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"})) {
    KESTRUM_TRY(a.number, load_number_keywords(obj, loc));
  }
  return a;
}

Result<Schema> load_schema_at(const JsonValue& value, const std::string& loc) {
  if (value.is_bool())
    return value.as_bool() ? Schema::accept_all(loc) : Schema::reject_all(loc);
  if (!value.is_object()) return schema_import_error(loc, "schema must be a boolean or object");
  if (std::optional<Schema> s = load_trivial_single_type_schema(value, loc)) return std::move(*s);
  if (value.members().size() == 2) {
    const JsonValue* t = value.find("type");
    const JsonValue* items = value.find("items");
    if (t && items && t->is_string() && t->as_string() == "array" &&
        (items->is_bool() || items->is_object())) {
      SchemaAssertions a;
      a.types = std::vector<SchemaType>{SchemaType::Array};
      ArraySchema arr;
      KESTRUM_TRY(arr.items, load_schema_at(*items, child(loc, "items")));
      a.array = std::move(arr);
      return Schema::assertions(loc, std::move(a));
    }
  }
  std::vector<std::string> unimplemented;
  for (const JsonValue::Member& m : value.members()) {
    static constexpr std::string_view kRefused[] = {"contains",         "minContains",
                                                    "maxContains",      "dependentSchemas",
                                                    "unevaluatedItems", "unevaluatedProperties"};
    if (std::find(std::begin(kRefused), std::end(kRefused), m.first) != std::end(kRefused))
      unimplemented.push_back(quoted_debug(m.first));
    // Keywords that narrow the language and that nothing lowers: refused
    // rather than read as a larger language.
    if ((m.first == "uniqueItems" && m.second.is_bool() && m.second.as_bool()) ||
        m.first == "$dynamicRef" || m.first == "$recursiveRef")
      unimplemented.push_back(quoted_debug(m.first));
  }
  if (!unimplemented.empty())
    return schema_import_error(
        loc, cat("Unimplemented keys: [", absl::StrJoin(unimplemented, ", "), "]"));
  if (const JsonValue* r = value.find("$ref"); r && r->is_string()) {
    KESTRUM_TRY(SchemaAssertions siblings, load_assertions(value, loc));
    if (siblings.is_empty()) return Schema::ref(loc, r->as_string());
    SchemaAssertions wrap;
    wrap.all_of.push_back(Schema::ref(loc, r->as_string()));
    wrap.all_of.push_back(Schema::assertions(child(loc, "<ref-siblings>"), std::move(siblings)));
    return Schema::assertions(loc, std::move(wrap));
  }
  KESTRUM_TRY(SchemaAssertions a, load_assertions(value, loc));
  if (std::optional<std::string> ref = singleton_all_of_ref_without_siblings(a))
    return Schema::ref(loc, std::move(*ref));
  return Schema::assertions(loc, std::move(a));
}

Result<SchemaDocument> load_document_with_features(const JsonValue& doc,
                                                   const DocumentFeatures& features) {
  using Clock = std::chrono::steady_clock;
  const bool timing = env_present("KESTRUM_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  SchemaDocument out;
  auto t = Clock::now();
  if (features.has_definitions) KESTRUM_TRY_VOID(collect_definitions(doc, "#", out.definitions));
  const auto definitions_ms = Clock::now() - t;
  t = Clock::now();
  if (features.has_local_ids) KESTRUM_TRY_VOID(collect_local_id_aliases(doc, "#", out.ref_targets));
  const auto aliases_ms = Clock::now() - t;
  t = Clock::now();
  for (const std::string& r : features.refs) {
    if (r.size() <= 1 || r.compare(0, 2, "#/") != 0) continue;
    const auto same_key = [&](const SchemaDefinition& d) { return d.key == r; };
    if (std::any_of(out.definitions.begin(), out.definitions.end(), same_key) ||
        std::any_of(out.ref_targets.begin(), out.ref_targets.end(), same_key))
      continue;
    const JsonValue* target = json_pointer_get(doc, std::string_view(r).substr(1));
    if (target == nullptr) continue;
    KESTRUM_TRY(Schema s, load_schema_at(*target, r));
    out.ref_targets.push_back({r, std::move(s)});
  }
  const auto refs_ms = Clock::now() - t;
  t = Clock::now();
  KESTRUM_TRY(out.root, load_schema_at(doc, "#"));
  const auto root_ms = Clock::now() - t;
  if (timing) {
    DiagLine(Channel::Profile, "json_schema_load")
        .kv("definitions", out.definitions.size())
        .kv("ref_targets", out.ref_targets.size())
        .ms("definitions_ms", definitions_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("refs_ms", refs_ms)
        .ms("root_ms", root_ms)
        .ms("total_ms", Clock::now() - t0)
        .emit();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loader rewrites.

bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& one_of) {
  if (one_of.size() < 2) return false;
  if (std::none_of(one_of.begin(), one_of.end(), [](const Schema& s) { return s.is_ref(); }))
    return false;
  for (const Schema& s : one_of) {
    if (is_local_ref_branch(s)) continue;
    if (!s.is_assertions()) return false;
    const SchemaAssertions& a = s.assertions();
    const bool plain = !a.object && !a.array && !a.not_ && a.any_of.empty() && a.one_of.empty() &&
                       a.all_of.empty();
    if (plain && a.types && a.types->size() == 1 &&
        ((*a.types)[0] == SchemaType::Boolean || (*a.types)[0] == SchemaType::String ||
         (*a.types)[0] == SchemaType::Number || (*a.types)[0] == SchemaType::Integer))
      continue;
    if (plain && a.const_value &&
        (a.const_value->is_bool() || a.const_value->is_number() || a.const_value->is_string()))
      continue;
    if (a.object || a.array) continue;
    if (a.types && *a.types == std::vector<SchemaType>{SchemaType::Null} && !a.const_value &&
        !a.enum_values && !a.object && !a.array && !a.string && !a.number && a.any_of.empty() &&
        a.one_of.empty() && a.all_of.empty())
      continue;
    return false;
  }
  return true;
}

Result<void> apply_mixed_ref_one_of_rule(std::vector<Schema>& one_of, const std::string& loc) {
  if (one_of.size() < 2) return {};
  const bool any_ref = std::any_of(one_of.begin(), one_of.end(), [](const Schema& s) { return s.is_ref(); });
  const bool any_inline = std::any_of(one_of.begin(), one_of.end(), [](const Schema& s) {
    return !s.is_ref() && !is_null_only_branch(s);
  });
  if (!any_ref || !any_inline) return {};
  const bool rewritable = std::all_of(one_of.begin(), one_of.end(), [](const Schema& s) {
    if (is_local_ref_branch(s)) return true;
    if (is_null_only_branch(s)) return true;
    return s.is_assertions() && (s.assertions().object || s.assertions().array);
  });
  if (rewritable) {
    for (Schema& s : one_of) {
      if (!s.is_ref()) continue;
      SchemaAssertions a;
      a.all_of.push_back(s.clone());
      s = Schema::assertions(child(s.location(), "<mixed-ref-oneof>"), std::move(a));
    }
    return {};
  }
  if (one_of_can_defer_local_ref_disjoint_family_proof(one_of)) return {};
  return schema_import_error(loc,
                             "oneOf constraints with mixed $ref and inline branches are not supported");
}

std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& a) {
  if (a.all_of.size() != 1 || !a.all_of[0].is_ref()) return std::nullopt;
  if (a.types || a.const_value || a.enum_values || a.object || a.array || a.string || a.number ||
      !a.any_of.empty() || !a.one_of.empty() || a.not_)
    return std::nullopt;
  return a.all_of[0].ref_text();
}

}  // namespace kestrum::json_schema
