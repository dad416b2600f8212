// The size preflight.
#include "json_schema_doc/preflight.h"

#include <string>
#include <vector>

#include "base/env.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {
namespace {

void add(uint64_t& counter, uint64_t n) { counter = n > UINT64_MAX - counter ? UINT64_MAX : counter + n; }

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void collect_metrics(const JsonValue& value, PreflightMetrics& m) {
  std::vector<const JsonValue*> stack{&value};
  while (!stack.empty()) {
    const JsonValue* v = stack.back();
    stack.pop_back();
    add(m.nodes, 1);
    if (v->is_array()) {
      add(m.arrays, 1);
      for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      add(m.objects, 1);
      for (const auto& [key, x] : v->members()) {
        if ((key == "definitions" || key == "$defs") && x.is_object()) add(m.definitions, x.members().size());
        if (key == "$ref") add(m.refs, 1);
        if (x.is_array()) {
          if (key == "anyOf") add(m.any_of_branches, x.items().size());
          if (key == "oneOf") add(m.one_of_branches, x.items().size());
          if (key == "allOf") add(m.all_of_branches, x.items().size());
        }
      }
      for (auto it = v->members().rbegin(); it != v->members().rend(); ++it) stack.push_back(&it->second);
    }
  }
}

Result<uint64_t> parse_max_nodes_limit(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.empty()) return kDefaultMaxSchemaNodes;
  auto fail = [&]() -> Result<uint64_t> {
    return Error::grammar_parse(
        cat("KESTRUM_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got ", quoted_debug(raw)));
  };
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fail();
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail();
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail();
    v = v * 10 + d;
  }
  if (v == 0) return fail();
  return v;
}

Result<void> check_schema_size(const JsonValue& doc) {
  if (std::optional<std::string> bypass = env_normalized("KESTRUM_JSON_SCHEMA_ALLOW_LARGE")) {
    if (!bypass->empty() && *bypass != "0" && *bypass != "no" && *bypass != "off" && *bypass != "false") return {};
  }
  uint64_t limit = kDefaultMaxSchemaNodes;
  if (std::optional<std::string> raw = env_raw("KESTRUM_JSON_SCHEMA_MAX_NODES");
      raw && normalize_env_value(*raw).has_value()) {
    KESTRUM_TRY(limit, parse_max_nodes_limit(*raw));
  }
  PreflightMetrics m;
  collect_metrics(doc, m);
  if (m.nodes <= limit) return {};
  return Error::compilation(cat(
      "resource limit exceeded: schema too large: nodes=", m.nodes, " limit=", limit, " objects=", m.objects,
      " arrays=", m.arrays, " refs=", m.refs, " definitions=", m.definitions, " anyOf_branches=", m.any_of_branches,
      " oneOf_branches=", m.one_of_branches, " allOf_branches=", m.all_of_branches,
      ". Set KESTRUM_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise KESTRUM_JSON_SCHEMA_MAX_NODES."));
}

}  // namespace kestrum::json_schema
