// Shape counts and the grammar dump.
#include "json_schema/shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "absl/strings/ascii.h"
#include "grammar_front/kesg_dump.h"
#include "json_schema/lower.h"
#include "json_schema_string/partitions.h"

namespace kestrum::json_schema {
namespace {

uint64_t scalar_length(const std::string& s) {
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

constexpr std::string_view kLegacyRefMembers[] = {
    "$ref",        "$id",         "id",          "$schema",  "$anchor",  "$dynamicAnchor",
    "$comment",    "$defs",       "definitions", "title",    "description", "default",
    "examples",    "readOnly",    "writeOnly",   "deprecated"};

}  // namespace

ShapeCounts auto_json_schema_shape_counts(const JsonValue& doc) {
  ShapeCounts c{};
  bool legacy = false;
  if (const JsonValue* s = doc.is_object() ? doc.find("$schema") : nullptr; s && s->is_string()) {
    const std::string lower = absl::AsciiStrToLower(s->as_string());
    for (const char* d : {"draft-03", "draft-04", "draft-06", "draft-07"})
      if (lower.find(d) != std::string::npos) legacy = true;
  }
  std::vector<const JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    ++c[0];
    if (v->is_array()) {
      ++c[2];
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (!v->is_object()) {
      ++c[3];
      continue;
    }
    ++c[1];
    const JsonValue* ref = v->find("$ref");
    if (legacy && ref && ref->is_string()) {
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it)
        if (std::find(std::begin(kLegacyRefMembers), std::end(kLegacyRefMembers), it->first) !=
            std::end(kLegacyRefMembers))
          stack.push_back(&it->second);
      continue;
    }
    const JsonValue* props = v->find("properties");
    if (props && props->is_object()) {
      c[4] += props->members().size();
      for (const auto& m : props->members()) c[5] += scalar_length(m.first);
    }
    if (const JsonValue* t = v->find("type")) {
      const std::pair<const char*, size_t> kinds[] = {{"string", 6}, {"number", 7}, {"array", 8}};
      for (const auto& [name, index] : kinds) {
        bool hit = t->is_string() && t->as_string() == name;
        if (t->is_array())
          for (const JsonValue& e : t->items()) hit |= e.is_string() && e.as_string() == name;
        if (hit) ++c[index];
      }
    }
    if (const JsonValue* p = v->find("pattern"); p && p->is_string()) c[9] += scalar_length(p->as_string());
    if (const JsonValue* m = v->find("maxLength"); m && m->is_number()) {
      std::optional<uint64_t> value;
      if (m->kind() == JsonValue::Kind::Unsigned) {
        value = m->as_unsigned();
      } else if (m->kind() == JsonValue::Kind::Float && std::isfinite(m->as_float()) &&
                 !(m->as_float() < 0)) {
        const double d = std::trunc(m->as_float());
        value = d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d);
      }
      if (value) c[10] = std::max(c[10], std::min<uint64_t>(*value, 1000000000));
    }
    const JsonValue* pp = v->find("patternProperties");
    const bool skip_properties = pp && pp->is_object() && !pp->members().empty() && props &&
                                 props->is_object() && props->members().empty();
    for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) {
      if (skip_properties && it->first == "properties") continue;
      stack.push_back(&it->second);
    }
  }
  return c;
}

Result<std::string> dump_json_schema_grammar_kesg(std::string_view schema_text) {
  KESTRUM_TRY(grammar::NamedGrammar g, parse_json_schema_to_named_dynamic(schema_text));
  KESTRUM_TRY_VOID(prepare_json_schema_named(g));
  return grammar_front::to_kesg(g);
}

}  // namespace kestrum::json_schema
