// JsonSchemaConfig: the importer options, read afresh from the environment
// at every import; the string compatibility mode; the process-wide
// split-literal-terminals switch.
//
// String compatibility mode. JSON lets a string body spell one character in
// several ways (raw, short escape, \u escape). `Strict` admits every written
// form; `Llguidance` admits only the forms that tokenizer-level JSON
// grammars of the llguidance family produce: no escaped solidus, and \u
// escapes only for U+0000..U+001F and U+007F. The mode is a per-thread
// cell, filled on the thread's first read from KESTRUM_LLGUIDANCE_COMPAT:
// unset means Llguidance; set, it is Strict for an empty value or exactly
// "0", Llguidance otherwise. (The mode never depends on the name of the
// running program: tests and production compile the same grammars, and
// tests pin the mode they exercise with `set_json_string_compat_mode`.)
//
// The configuration records the calling thread's mode when it is built;
// every lowering step reads the mode from there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::json_schema {

enum class JsonStringCompatMode : uint8_t { Strict = 0, Llguidance = 1 };

// The calling thread's mode (initialised on first read, see above).
JsonStringCompatMode json_string_compat_mode();
// Pins the calling thread's mode (tests, and worker threads that must
// follow their caller).
void set_json_string_compat_mode(JsonStringCompatMode mode);

// Pins the thread's mode for a scope and restores the previous mode.
class ScopedCompatMode {
 public:
  explicit ScopedCompatMode(JsonStringCompatMode mode) : old_(json_string_compat_mode()) {
    set_json_string_compat_mode(mode);
  }
  ~ScopedCompatMode() { set_json_string_compat_mode(old_); }
  ScopedCompatMode(const ScopedCompatMode&) = delete;
  ScopedCompatMode& operator=(const ScopedCompatMode&) = delete;

 private:
  JsonStringCompatMode old_;
};

// Trimmed, ASCII-lowered: "" -> false; 1/true/yes/on -> true;
// 0/false/no/off -> false; anything else -> none.
std::optional<bool> parse_env_bool(std::string_view text);

struct JsonSchemaConfig {
  uint64_t repeat_chunk = 50;
  uint64_t string_repeat_chunk = 64;
  uint64_t terminalize_bounded_string_max = 50;
  uint64_t pattern_max_length_complexity_limit = 8000;
  uint64_t pattern_max_length_hard_complexity_limit = 1000000;
  bool value_merge_open = false;
  bool value_merge_close = true;
  bool literal_value_merge_open = true;
  bool literal_value_merge_close = true;
  bool literal_key_merge_open = true;
  bool literal_key_merge_close = true;
  // Long anchored repeats of a variable-width sub-pattern built from
  // chunk terminals (KESTRUM_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS, on unless
  // set to a false word).
  bool split_complex_patterns = true;
  bool coerce_one_of_to_any_of = true;
  // Objects with listed properties as one member automaton (off: the
  // general member-by-member lowering, which gives the same language).
  bool fixed_object_automata = true;
  JsonStringCompatMode string_compat_mode = JsonStringCompatMode::Llguidance;
  // Most schema nodes one import lowers (anyOf distribution copies
  // subtrees, so nesting can multiply them); beyond it the import fails as
  // a resource limit. Not read from the environment.
  uint64_t max_lower_steps = 100000;
  // The lowering for the run-time mask engine: bounded strings as one
  // bounded terminal instead of chunks, no anchored-prefix plan, no inline
  // bounded string arrays; pattern values several properties share kept
  // apart from their keys. Never read from the environment, and no import
  // entry sets them yet: every compile keeps the chunked forms (see
  // parse_json_schema_to_named_dynamic).
  bool dynamic_compile = false;
  bool dynamic_shared_pattern_values = false;

  bool compat() const { return string_compat_mode == JsonStringCompatMode::Llguidance; }

  // Captures the thread's mode, then reads the KESTRUM_JSON_SCHEMA_*
  // variables; an unset or unreadable value keeps the default.
  static JsonSchemaConfig from_env();
};

// One option reader each: trimmed; 1/on/yes/true, 0/no/off/false; anything
// else (unset included) none.
std::optional<bool> read_config_bool(const char* name);
// Trimmed decimal with an optional "+"; anything else none.
std::optional<uint64_t> read_config_usize(const char* name);

// KESTRUM_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS, read once per process (off
// unless set to something other than empty, 0, no, off, false), unless the
// calling thread holds an override.
bool split_literal_terminals_enabled();
// Per-thread override of that switch (tests); nullopt removes it.
void set_split_literal_terminals_override(std::optional<bool> value);
std::optional<bool> split_literal_terminals_override();

// KESTRUM_JSON_PATTERN_SINGLETONS: on when unset; an invalid value is an
// ordinary internal failure (see json_schema_lower/import.h).
bool json_pattern_singletons_enabled();
// KESTRUM_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS: off when unset; set, off for
// empty and the false words, on otherwise.
bool lower_exact_subtractions_enabled();
// KESTRUM_JSON_SCHEMA_SHARE_AP_ADDBACK: on when unset; set, off for empty
// and the false words, on otherwise.
bool share_additional_addback_choices_enabled();

}  // namespace kestrum::json_schema
