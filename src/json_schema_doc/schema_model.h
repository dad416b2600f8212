// The JSON Schema document model: the tree a schema document is loaded into
// (json_schema_doc/load.h) and that the lowering (json_schema_lower) walks.
//
// Every node owns its children; copies are deep; equality is structural and
// includes locations. The byte image (`append_image`) feeds the lowering's
// structural memo; it is deterministic and complete, never read back.
// Locations are JSON-pointer-like texts ("#", "#/properties/a~1b") or fixed
// texts in angle brackets for nodes the loader or the lowering synthesises.
//
// Plain values; finished trees may be read from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema_doc/json_value.h"

namespace kestrum::json_schema {

enum class SchemaType : uint8_t { Null, Boolean, Object, Array, String, Number, Integer };

// "null", "boolean", ... and back (exact, case-sensitive).
std::string_view schema_type_name(SchemaType t);
std::optional<SchemaType> parse_schema_type(std::string_view name);

struct SchemaAssertions;

class Schema {
 public:
  enum class Kind : uint8_t { AcceptAll = 0, RejectAll = 1, Ref = 2, Assertions = 3 };

  Schema() = default;  // AcceptAll at ""
  Schema(const Schema& o);
  Schema(Schema&&) noexcept = default;
  Schema& operator=(const Schema& o);
  Schema& operator=(Schema&&) noexcept = default;
  ~Schema();

  static Schema accept_all(std::string location);
  static Schema reject_all(std::string location);
  static Schema ref(std::string location, std::string ref_text);
  static Schema assertions(std::string location, SchemaAssertions a);

  Kind kind() const { return kind_; }
  const std::string& location() const { return location_; }
  void set_location(std::string l) { location_ = std::move(l); }
  // Ref only.
  const std::string& ref_text() const { return ref_; }
  // Assertions only (never null then).
  const SchemaAssertions& assertions() const { return *a_; }
  SchemaAssertions& assertions_mut() { return *a_; }
  bool is_assertions() const { return kind_ == Kind::Assertions; }
  bool is_ref() const { return kind_ == Kind::Ref; }

  Schema clone() const { return *this; }

  // Rewrites this node's and every nested node's location relative to
  // `base`: equal to base -> "#"; base followed by "/" -> "#" + the rest;
  // anything else unchanged. Ref texts are never rewritten.
  void normalize_locations_relative_to(std::string_view base);

  void append_image(std::string& out) const;

  friend bool operator==(const Schema& a, const Schema& b);

 private:
  std::string location_;
  Kind kind_ = Kind::AcceptAll;
  std::string ref_;
  std::unique_ptr<SchemaAssertions> a_;
};

struct PropertySchema {
  std::string name;
  Schema schema;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

struct PatternPropertySchema {
  std::string pattern;
  Schema schema;
  friend bool operator==(const PatternPropertySchema&, const PatternPropertySchema&) = default;
};

struct AdditionalProperties {
  enum class Kind : uint8_t { Allowed = 0, Forbidden = 1, Constrained = 2 };
  Kind kind = Kind::Allowed;
  std::optional<Schema> schema;  // Constrained only

  static AdditionalProperties allowed() { return {}; }
  static AdditionalProperties forbidden() { return {Kind::Forbidden, std::nullopt}; }
  static AdditionalProperties constrained(Schema s) { return {Kind::Constrained, std::move(s)}; }
  bool is_allowed() const { return kind == Kind::Allowed; }
  bool is_forbidden() const { return kind == Kind::Forbidden; }
  bool is_constrained() const { return kind == Kind::Constrained; }
  friend bool operator==(const AdditionalProperties&, const AdditionalProperties&) = default;
};

struct ObjectSchema {
  std::vector<PropertySchema> properties;
  std::set<std::string> required;
  std::vector<std::string> required_order;
  std::map<std::string, std::set<std::string>> dependent_required;
  uint64_t min_properties = 0;
  std::optional<uint64_t> max_properties;
  std::vector<PatternPropertySchema> pattern_properties;
  std::optional<Schema> property_names;
  AdditionalProperties additional_properties;

  const PropertySchema* find_property(std::string_view name) const;
  friend bool operator==(const ObjectSchema&, const ObjectSchema&) = default;
};

struct ArraySchema {
  Schema items = Schema::accept_all("<implicit-array-items>");
  std::vector<Schema> prefix_items;
  uint64_t min_items = 0;
  std::optional<uint64_t> max_items;

  static ArraySchema default_schema() { return ArraySchema(); }
  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

struct StringSchema {
  uint64_t min_length = 0;
  std::optional<uint64_t> max_length;
  std::optional<std::string> pattern;
  // Further patterns a string must also match (allOf of several
  // patterns); never set by the loader.
  std::vector<std::string> more_patterns;
  std::optional<std::string> format;
  friend bool operator==(const StringSchema&, const StringSchema&) = default;
  friend auto operator<=>(const StringSchema&, const StringSchema&) = default;
};

struct NumberSchema {
  bool integer = false;
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<double> multiple_of;
  // Further multiples a number must also be (allOf of several multipleOf
  // values); never set by the loader.
  std::vector<double> more_multiples;
  std::optional<std::string> format;
  friend bool operator==(const NumberSchema&, const NumberSchema&) = default;
};

struct SchemaAssertions {
  std::optional<std::vector<SchemaType>> types;
  std::optional<JsonValue> const_value;
  std::optional<std::vector<JsonValue>> enum_values;
  std::optional<ObjectSchema> object;
  std::optional<ArraySchema> array;
  std::optional<StringSchema> string;
  std::optional<NumberSchema> number;
  std::vector<Schema> any_of;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::optional<Schema> not_;

  // Every field absent or empty (a present, empty `types` is not empty).
  bool is_empty() const;
  // A deep copy without anyOf, oneOf, allOf and not.
  SchemaAssertions clone_without_combinators() const;
  // Whether any of the non-combinator fields is present.
  bool has_non_combinator() const;
  bool has_combinators() const {
    return !any_of.empty() || !one_of.empty() || !all_of.empty() || not_.has_value();
  }
  friend bool operator==(const SchemaAssertions&, const SchemaAssertions&) = default;
};

// One reference target: a definition pointer, another pointer target, or a
// local identifier.
struct SchemaDefinition {
  std::string key;
  Schema schema;
};

struct SchemaDocument {
  Schema root;
  std::vector<SchemaDefinition> definitions;
  std::vector<SchemaDefinition> ref_targets;
};

// JSON-pointer segment escaping: "~" -> "~0", then "/" -> "~1".
std::string escape_pointer_segment(std::string_view s);

}  // namespace kestrum::json_schema
