// JsonValue: the JSON document model of the JSON Schema front end, its
// reader and its compact writer.
//
// Schemas arrive as JSON text; the front end needs what a generic reader
// does not keep: object members in document order, numbers in the form they
// were written (non-negative 64-bit integer, negative 64-bit integer, or
// float), and exact member names. The reader is our own so that untrusted
// documents are bounded: nesting deeper than kMaxJsonDepth is refused, and
// every container is built iteratively (no native recursion while parsing).
// Other walks over a value may recurse: a parsed value is never deeper than
// the limit.
//
// Equality (operator==) is the model's structural equality: objects compare
// as unordered maps, numbers only in the same form (1 and 1.0 differ).
// `same_json_value` is the JSON Schema equality used by const and enum:
// numbers compare by mathematical value (1 equals 1.0).
//
// Plain values: copies are deep; any number of threads may read one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrum::json_schema {

// Documents nested deeper than this are refused by the reader.
inline constexpr size_t kMaxJsonDepth = 256;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(uint64_t v);
  // A negative value; 0 and positive values become unsigned.
  static JsonValue signed_int(int64_t v);
  static JsonValue float_value(double v);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const {
    return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float;
  }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return b_; }
  uint64_t as_unsigned() const { return u_; }
  int64_t as_signed() const { return i_; }
  double as_float() const { return f_; }
  // Any number as the nearest double.
  double number_as_double() const;
  const std::string& as_string() const { return s_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items_mut() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members_mut() { return members_; }

  // The member of that name, or null. Objects are small in practice; the
  // lookup is a linear scan.
  const JsonValue* find(std::string_view name) const;
  JsonValue* find_mut(std::string_view name);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Appends a member, or replaces the value of an existing one in place.
  void set(std::string name, JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

  // Feeds the key image: null nothing, booleans one byte, numbers 8 bytes of
  // their stored form (preceded by a form byte), strings and containers
  // counted, objects in document order.
  void append_image(std::string& out) const;

  // "null", "boolean", "number", "string", "array", "object" (for messages).
  const char* type_name() const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses one JSON document (RFC 8259; whitespace around it allowed,
// anything after it refused). A repeated member name keeps its first
// position and takes the last value. Errors are Grammar parse errors whose
// text starts "invalid JSON Schema document: ".
Result<JsonValue> parse_json(std::string_view text);

// JSON Schema equality: same kind, strings byte for byte, arrays element by
// element, objects as maps, and numbers by value whatever their form (1,
// 1.0 and 1e0 are equal; NaN equals nothing).
bool same_json_value(const JsonValue& a, const JsonValue& b);

// A number value's exact integer, when it has one that fits 64 bits signed.
std::optional<int64_t> json_integer_value(const JsonValue& v);
// Whether a number is integral (integers always; floats when finite and
// equal to their truncation).
bool json_number_is_integral(const JsonValue& v);

// --- Compact writer --------------------------------------------------------

// The JSON text of a string (quotes included): the quote and the backslash
// escaped, \b \t \n \f \r for those controls, every other control character
// and DEL as \u00XX with lowercase hex; everything else raw.
std::string json_string_text(std::string_view s);
// The float text: shortest round-trip digits; fixed notation when the
// decimal exponent of the first digit lies in -5..15 (with ".0" for an
// integral value), exponent notation otherwise ("1e+16", "1.5e-7"); -0.0
// and 0.0 for zeros.
std::string json_float_text(double v);
// The same number as Python's repr writes it ("1e-05", "1e+16", "0.0001").
std::string python_float_text(double v);
// Compact JSON text of a value: ", " after item commas and ": " after keys
// (the layout every generated grammar accepts), strings by json_string_text,
// floats by json_float_text.
std::string json_text(const JsonValue& v);

// `text` in double quotes, a backslash before `"` and `\`, \t \r \n \0 for
// those, other controls and DEL as \u{hex}; everything else unchanged.
std::string quoted_debug(std::string_view text);

// RFC 6901 pointer evaluation ("" is the whole document; "/a/0/b~1c").
const JsonValue* json_pointer_get(const JsonValue& doc, std::string_view pointer);

}  // namespace kestrum::json_schema
