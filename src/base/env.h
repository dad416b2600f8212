// Environment switches: the readers every KESTRUM_ variable goes through.
//
// Configuration is environment variables only. Each boolean switch follows
// one fixed rule (below); numeric switches are decimal. A set value is first
// normalised: Unicode whitespace trimmed at both ends, ASCII letters lowered
// (other characters kept). A value that is not valid UTF-8 counts as unset.
//
// Threading: every reader copies the value out of getenv() into a
// std::string at once, so readers may run on any thread (as long as nobody
// calls setenv concurrently, which the library never does). Readers keep no
// state: a change takes effect at the next call. A hot path that must not
// re-read the environment caches once per process with KESTRUM_ENV_ONCE:
//   if (KESTRUM_ENV_ONCE(env_flag_enabled("KESTRUM_DEBUG_X"))) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The variable's raw value, or nullopt when unset.
std::optional<std::string> env_raw(const char* name);
inline std::optional<std::string> env_raw(const std::string& name) {
  return env_raw(name.c_str());
}
// True when the variable is set (to anything, even empty or invalid UTF-8).
bool env_present(const char* name);

// The normalised value (trimmed, ASCII-lowered), or nullopt when unset or
// not valid UTF-8.
std::optional<std::string> env_normalized(const char* name);
// Normalisation on its own, for values from elsewhere. nullopt for invalid
// UTF-8.
std::optional<std::string> normalize_env_value(std::string_view raw);

// "1", "on", "yes", "true" -> true; "0", "no", "off", "false" -> false;
// anything else -> nullopt. Takes a normalised value.
std::optional<bool> parse_bool_word(std::string_view normalized);

// --- Boolean rules -------------------------------------------------------

// True only for 1/on/yes/true; unset and every other value are false.
bool env_true_only(const char* name);
// False only for 0/no/off/false; unset and every other value (empty
// included) are true.
bool env_on_unless_false(const char* name);
// True when set, whatever the value.
bool env_set_means_on(const char* name);

// Compile-pipeline readers:
//  value            env_flag_enabled  env_flag_enabled_by_default  env_flag
//  unset            false             true                         default
//  empty/blank      false             false                        fails
//  0/no/off/false   false             false                        false
//  1/on/yes/true    true              true                         true
//  anything else    true              true                         fails
bool env_flag_enabled(const char* name);
bool env_flag_enabled_by_default(const char* name);
// Strict: a set value outside the eight words stops the caller with an
// internal invariant failure (base/invariant.h) whose message is
// strict_flag_message(name, normalised value).
bool env_flag(const char* name, bool default_value);
// Same check, reporting instead of unwinding: nullopt on a bad value and
// the message in *error (when given).
std::optional<bool> try_env_flag(const char* name, bool default_value,
                                 std::string* error = nullptr);
// "invalid NAME=\"value\"; expected one of 1/0, true/false, yes/no, or
// on/off", the value in quoted, escaped form.
std::string strict_flag_message(std::string_view name,
                                std::string_view normalized);

// --- Numeric rule --------------------------------------------------------

// Decimal unsigned integer: optional single '+', then one or more digits,
// fitting 64 bits, after trimming. Anything else -> nullopt.
std::optional<std::uint64_t> parse_env_u64(std::string_view raw);
// Decimal signed integer ('+' or '-' then digits). nullopt otherwise.
std::optional<std::int64_t> parse_env_i64(std::string_view raw);

enum class EnvZero : std::uint8_t {
  Accept,       // 0 is a value like any other
  UseDefault,   // 0 falls back to the default
};
// The variable as a number; unset or unparsable gives `default_value`.
std::uint64_t env_u64(const char* name, std::uint64_t default_value,
                      EnvZero zero = EnvZero::Accept);
std::int64_t env_i64(const char* name, std::int64_t default_value);
// The parsed number, or nullopt when unset or unparsable (or 0 with
// EnvZero::UseDefault), for callers whose fallback is not a constant.
std::optional<std::uint64_t> env_u64_opt(const char* name,
                                         EnvZero zero = EnvZero::Accept);

}  // namespace kestrum

// Evaluates `expr` once per process (the first time this line runs, on any
// thread; concurrent first callers wait for it) and yields that value ever
// after. Each use site has its own cache.
#define KESTRUM_ENV_ONCE(expr)                  \
  ([]() -> const auto& {                        \
    static const auto kestrum_env_once_ = (expr); \
    return kestrum_env_once_;                   \
  }())
