// String formats and value checks of string schemas.
//
// Eight values of the `format` keyword are recognised (exact,
// case-sensitive names): "date", "date-time", "uuid", "ipv4", "ipv6",
// "hostname", "email" and "uri". Each has a validation regex over the
// decoded text; "date" and "date-time" also have a lighter lowering form
// (month and day ranges only, no leap-year check) that string terminals
// use. Other names are annotations and constrain nothing.
//
// Value checks run on RE2 with bounded memory (a compiled program of at
// most kRegexMaxMem bytes); a pattern over that bound is an error, never a
// guess. Patterns are read exactly as the lowering reads them
// (json_schema_string/string_pattern.h), so a literal and the grammar agree.
//
// RegexCache is safe to share between threads; the free functions are
// pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_doc/schema_model.h"

namespace re2 {
class RE2;
}

namespace kestrum::json_schema {

inline constexpr int64_t kRegexMaxMem = 10 * 1024 * 1024;

// The validation text of a recognised format, or none.
std::optional<std::string_view> recognized_string_format_body_regex(
    const std::optional<std::string>& format);
// The text string terminals use: the lighter forms of "date" and
// "date-time", the validation text of the other recognised formats.
std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    const std::optional<std::string>& format);

// Compiled matchers by regex text (RE2 syntax over decoded text, matched
// against whole texts); errors are cached too.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  // Whether the whole of `text` matches `regex`, or the matcher's error.
  Result<bool> full_match(const std::string& regex, std::string_view text);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

// Whether a value satisfies a string schema: non-strings do; a string
// must contain a match of the pattern, have a character count within the
// bounds and match a recognised format whole (its validation text). An
// unreadable pattern is an error.
Result<bool> string_value_satisfies_schema(const JsonValue& value, const StringSchema& schema,
                                           RegexCache& cache);

// Whether a property name contains a match of a patternProperties pattern.
Result<bool> property_name_matches_pattern(std::string_view pattern, std::string_view name,
                                           RegexCache& cache);

// The text between "^" and "$" when the pattern spells one literal of
// letters, digits and ! # % & ' , - / : ; = < > @ _ ` ~ between them.
std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern);

}  // namespace kestrum::json_schema
