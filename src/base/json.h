// JSON reading helpers shared by every JSON wire form (value types, lexer
// expressions and DFAs, grammar documents): simdjson on-demand values,
// error texts in one convention, exact unsigned integers, whole-document
// parsing, and records given either as an object or as an array.
//
// Stateless free functions; safe from any thread.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kestrum {

// Shared readers for the JSON wire forms of the library's value types. Error
// texts follow the wire forms' conventions ("missing field `len`", "invalid
// length 1, expected struct BitSet with 2 elements", "invalid type: string
// \"x\", expected u64").
namespace json_internal {

// Concatenates strings and integers (abseil's StrCat does not take
// std::string_view in every build of it).
inline void append_text(std::string& s, std::string_view v) { s.append(v); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, char> && !std::is_same_v<I, bool>)
void append_text(std::string& s, I v) {
  s += std::to_string(v);
}
template <class... A>
std::string cat(const A&... parts) {
  std::string s;
  (append_text(s, parts), ...);
  return s;
}

// Wraps a JSON reading failure.
Error json_error(std::string message);
// Describes a value for an "invalid type" message ("string \"x\"",
// "integer `5`", "boolean `true`", "null", "map", "sequence", ...).
std::string describe(simdjson::ondemand::value& value);
// "invalid type: {describe}, expected {expected}".
Error invalid_type(simdjson::ondemand::value& value, std::string_view expected);
// An unsigned integer up to `max`, parsed from the number's own text so that
// 128-bit values are read exactly. `type_name` is "u8", "u32", "u64" or
// "u128" and appears in the messages.
Result<unsigned __int128> read_unsigned(simdjson::ondemand::value value, unsigned __int128 max,
                                        std::string_view type_name);
// Pads `text`, parses it as one JSON document and reads it with
// `read(simdjson::ondemand::value)`; a scalar document is an invalid type
// against `expected`, and trailing content is an error.
template <class T, class F>
Result<T> parse_document(std::string_view text, std::string_view expected, F&& read);
// simdjson's error as a message.
Error simdjson_error(simdjson::error_code code);
// The invalid-type error for a document whose root is not an object or
// array, or none when it is one.
std::optional<Error> check_composite_root(simdjson::ondemand::document& doc,
                                          std::string_view expected);

template <class T, class F>
Result<T> parse_document(std::string_view text, std::string_view expected, F&& read) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return simdjson_error(err);
  if (auto bad = check_composite_root(doc, expected)) return std::move(*bad);
  simdjson::ondemand::value value;
  if (auto err = doc.get_value().get(value)) return simdjson_error(err);
  Result<T> out = read(value);
  if (!out.ok()) return out;
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return json_error("trailing characters after JSON value");
  return out;
}

// Reads a record that JSON may give in two shapes: an object with one key
// per field (unknown keys skipped, a repeated field refused, a missing one
// refused: "missing field `len`") or an array with the fields in declaration
// order and exactly that many elements ("invalid length 1, expected struct
// BitSet with 2 elements"). `read_field(i, value)` reads field i and
// returns Result<void>. Any other JSON type is an invalid type against
// "struct {name}".
template <class F>
Result<void> read_struct(simdjson::ondemand::value value, std::string_view name,
                         std::initializer_list<std::string_view> fields, F&& read_field) {
  namespace od = simdjson::ondemand;
  od::json_type type;
  if (auto err = value.type().get(type)) return simdjson_error(err);
  const std::size_t n = fields.size();
  std::uint64_t seen = 0;  // records have far fewer than 64 fields
  if (type == od::json_type::object) {
    od::object obj;
    if (auto err = value.get_object().get(obj)) return simdjson_error(err);
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return simdjson_error(err);
      od::value v;
      if (auto err = field.value().get(v)) return simdjson_error(err);
      std::size_t i = 0;
      for (std::string_view f : fields) {
        if (f == key) break;
        ++i;
      }
      if (i == n) continue;  // the on-demand iterator steps over the value
      if (seen >> i & 1) return json_error(cat("duplicate field `", key, "`"));
      seen |= std::uint64_t{1} << i;
      KESTRUM_TRY_VOID(read_field(i, v));
    }
    std::size_t i = 0;
    for (std::string_view f : fields) {
      if (!(seen >> i & 1)) return json_error(cat("missing field `", f, "`"));
      ++i;
    }
    return {};
  }
  if (type == od::json_type::array) {
    od::array arr;
    if (auto err = value.get_array().get(arr)) return simdjson_error(err);
    std::size_t count = 0;
    for (auto item : arr) {
      od::value v;
      if (auto err = item.get(v)) return simdjson_error(err);
      // Elements past the fields are only counted, for the length message.
      if (count < n) KESTRUM_TRY_VOID(read_field(count, v));
      ++count;
    }
    if (count != n)
      return json_error(cat("invalid length ", count, ", expected struct ", name, " with ", n,
                            n == 1 ? " element" : " elements"));
    return {};
  }
  return invalid_type(value, cat("struct ", name));
}

}  // namespace json_internal

}  // namespace kestrum
