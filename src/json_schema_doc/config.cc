// Importer configuration, the string compatibility mode and the process-wide
// switches of the JSON Schema front end.
#include "json_schema_doc/config.h"

#include <charconv>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/env.h"
#include "base/invariant.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

namespace {

thread_local std::optional<JsonStringCompatMode> t_compat_mode;
thread_local std::optional<bool> t_split_override;

JsonStringCompatMode initial_compat_mode() {
  std::optional<std::string> raw = env_raw("KESTRUM_LLGUIDANCE_COMPAT");
  if (!raw) return JsonStringCompatMode::Llguidance;
  return raw->empty() || *raw == "0" ? JsonStringCompatMode::Strict
                                     : JsonStringCompatMode::Llguidance;
}

// The value trimmed (Unicode whitespace, via the shared normaliser) and
// ASCII-lowered; none when unset or not UTF-8.
std::optional<std::string> normalized(const char* name) { return env_normalized(name); }

}  // namespace

JsonStringCompatMode json_string_compat_mode() {
  if (!t_compat_mode) t_compat_mode = initial_compat_mode();
  return *t_compat_mode;
}

void set_json_string_compat_mode(JsonStringCompatMode mode) { t_compat_mode = mode; }

std::optional<bool> parse_env_bool(std::string_view text) {
  std::optional<std::string> n = normalize_env_value(text);
  if (!n) return std::nullopt;
  if (n->empty()) return false;
  return parse_bool_word(*n);
}

std::optional<bool> read_config_bool(const char* name) {
  std::optional<std::string> v = normalized(name);
  if (!v || v->empty()) return std::nullopt;
  return parse_bool_word(*v);
}

std::optional<uint64_t> read_config_usize(const char* name) {
  std::optional<std::string> v = normalized(name);
  if (!v || v->empty()) return std::nullopt;
  std::string_view s = *v;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

JsonSchemaConfig JsonSchemaConfig::from_env() {
  JsonSchemaConfig c;
  c.string_compat_mode = json_string_compat_mode();
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF"))
    c.coerce_one_of_to_any_of = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_FIXED_OBJECT_AUTOMATA")) c.fixed_object_automata = *v;
  if (auto v = read_config_usize("KESTRUM_JSON_SCHEMA_REPEAT_CHUNK")) c.repeat_chunk = *v ? *v : 1;
  if (auto v = read_config_usize("KESTRUM_JSON_SCHEMA_STRING_REPEAT_CHUNK"))
    c.string_repeat_chunk = *v ? *v : 1;
  if (auto v = read_config_usize("KESTRUM_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX"))
    c.terminalize_bounded_string_max = *v;
  if (auto v = read_config_usize("KESTRUM_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT"))
    c.pattern_max_length_complexity_limit = *v;
  if (auto v = read_config_usize("KESTRUM_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT"))
    c.pattern_max_length_hard_complexity_limit = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS"))
    c.split_complex_patterns = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_VALUE_MERGE_OPEN")) c.value_merge_open = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_VALUE_MERGE_CLOSE")) c.value_merge_close = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN"))
    c.literal_value_merge_open = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE"))
    c.literal_value_merge_close = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN"))
    c.literal_key_merge_open = *v;
  if (auto v = read_config_bool("KESTRUM_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE"))
    c.literal_key_merge_close = *v;
  return c;
}

bool split_literal_terminals_enabled() {
  if (t_split_override) return *t_split_override;
  static const bool enabled = [] {
    std::optional<std::string> v = normalized("KESTRUM_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS");
    if (!v || v->empty()) return false;
    return !(*v == "0" || *v == "no" || *v == "off" || *v == "false");
  }();
  return enabled;
}

void set_split_literal_terminals_override(std::optional<bool> value) { t_split_override = value; }
std::optional<bool> split_literal_terminals_override() { return t_split_override; }

bool json_pattern_singletons_enabled() {
  std::optional<std::string> v = normalized("KESTRUM_JSON_PATTERN_SINGLETONS");
  if (!v) return true;
  if (std::optional<bool> b = parse_bool_word(*v)) return *b;
  fail_internal(cat("invalid KESTRUM_JSON_PATTERN_SINGLETONS=", quoted_debug(*v),
                             "; expected one of 1/0, true/false, yes/no, or on/off"));
}

bool lower_exact_subtractions_enabled() {
  std::optional<std::string> v = normalized("KESTRUM_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS");
  if (!v) return false;
  return !(v->empty() || *v == "0" || *v == "no" || *v == "off" || *v == "false");
}

bool share_additional_addback_choices_enabled() {
  std::optional<std::string> v = normalized("KESTRUM_JSON_SCHEMA_SHARE_AP_ADDBACK");
  if (!v) return true;
  return !(v->empty() || *v == "0" || *v == "no" || *v == "off" || *v == "false");
}

}  // namespace kestrum::json_schema
