// Schema document model: copies, equality, byte image, location rewriting.
#include "json_schema_doc/schema_model.h"

#include <cstring>

namespace kestrum::json_schema {

namespace {

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}
void put_f64(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_u64(out, bits);
}
template <class T, class F>
void put_opt(std::string& out, const std::optional<T>& o, F&& f) {
  out.push_back(o ? 1 : 0);
  if (o) f(*o);
}

}  // namespace

std::string_view schema_type_name(SchemaType t) {
  switch (t) {
    case SchemaType::Null:
      return "null";
    case SchemaType::Boolean:
      return "boolean";
    case SchemaType::Object:
      return "object";
    case SchemaType::Array:
      return "array";
    case SchemaType::String:
      return "string";
    case SchemaType::Number:
      return "number";
    case SchemaType::Integer:
      return "integer";
  }
  return "null";
}

std::optional<SchemaType> parse_schema_type(std::string_view name) {
  static constexpr SchemaType kAll[] = {SchemaType::Null,   SchemaType::Boolean, SchemaType::Object,
                                        SchemaType::Array,  SchemaType::String,  SchemaType::Number,
                                        SchemaType::Integer};
  for (SchemaType t : kAll)
    if (schema_type_name(t) == name) return t;
  return std::nullopt;
}

Schema::Schema(const Schema& o) : location_(o.location_), kind_(o.kind_), ref_(o.ref_) {
  if (o.a_) a_ = std::make_unique<SchemaAssertions>(*o.a_);
}
Schema& Schema::operator=(const Schema& o) {
  if (this == &o) return *this;
  Schema tmp(o);
  *this = std::move(tmp);
  return *this;
}
Schema::~Schema() = default;

Schema Schema::accept_all(std::string location) {
  Schema s;
  s.location_ = std::move(location);
  s.kind_ = Kind::AcceptAll;
  return s;
}
Schema Schema::reject_all(std::string location) {
  Schema s;
  s.location_ = std::move(location);
  s.kind_ = Kind::RejectAll;
  return s;
}
Schema Schema::ref(std::string location, std::string ref_text) {
  Schema s;
  s.location_ = std::move(location);
  s.kind_ = Kind::Ref;
  s.ref_ = std::move(ref_text);
  return s;
}
Schema Schema::assertions(std::string location, SchemaAssertions a) {
  Schema s;
  s.location_ = std::move(location);
  s.kind_ = Kind::Assertions;
  s.a_ = std::make_unique<SchemaAssertions>(std::move(a));
  return s;
}

bool operator==(const Schema& a, const Schema& b) {
  if (a.location_ != b.location_ || a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Schema::Kind::AcceptAll:
    case Schema::Kind::RejectAll:
      return true;
    case Schema::Kind::Ref:
      return a.ref_ == b.ref_;
    case Schema::Kind::Assertions:
      return *a.a_ == *b.a_;
  }
  return false;
}

void Schema::normalize_locations_relative_to(std::string_view base) {
  if (location_ == base) {
    location_ = "#";
  } else if (location_.size() > base.size() && location_.compare(0, base.size(), base) == 0 &&
             location_[base.size()] == '/') {
    location_ = "#" + location_.substr(base.size());
  }
  if (kind_ != Kind::Assertions) return;
  SchemaAssertions& a = *a_;
  for (Schema& s : a.any_of) s.normalize_locations_relative_to(base);
  for (Schema& s : a.one_of) s.normalize_locations_relative_to(base);
  for (Schema& s : a.all_of) s.normalize_locations_relative_to(base);
  if (a.not_) a.not_->normalize_locations_relative_to(base);
  if (a.object) {
    for (PropertySchema& p : a.object->properties) p.schema.normalize_locations_relative_to(base);
    for (PatternPropertySchema& p : a.object->pattern_properties)
      p.schema.normalize_locations_relative_to(base);
    if (a.object->property_names) a.object->property_names->normalize_locations_relative_to(base);
    if (a.object->additional_properties.schema)
      a.object->additional_properties.schema->normalize_locations_relative_to(base);
  }
  if (a.array) {
    a.array->items.normalize_locations_relative_to(base);
    for (Schema& s : a.array->prefix_items) s.normalize_locations_relative_to(base);
  }
}

void Schema::append_image(std::string& out) const {
  put_text(out, location_);
  put_u32(out, static_cast<uint32_t>(kind_));
  if (kind_ == Kind::Ref) put_text(out, ref_);
  if (kind_ != Kind::Assertions) return;
  const SchemaAssertions& a = *a_;
  put_opt(out, a.types, [&](const std::vector<SchemaType>& ts) {
    put_u64(out, ts.size());
    for (SchemaType t : ts) put_u32(out, static_cast<uint32_t>(t));
  });
  put_opt(out, a.const_value, [&](const JsonValue& v) { v.append_image(out); });
  put_opt(out, a.enum_values, [&](const std::vector<JsonValue>& vs) {
    put_u64(out, vs.size());
    for (const JsonValue& v : vs) v.append_image(out);
  });
  put_opt(out, a.object, [&](const ObjectSchema& o) {
    put_u64(out, o.properties.size());
    for (const PropertySchema& p : o.properties) {
      put_text(out, p.name);
      p.schema.append_image(out);
    }
    put_u64(out, o.required.size());
    for (const std::string& r : o.required) put_text(out, r);
    put_u64(out, o.required_order.size());
    for (const std::string& r : o.required_order) put_text(out, r);
    put_u64(out, o.dependent_required.size());
    for (const auto& [k, vs] : o.dependent_required) {
      put_text(out, k);
      put_u64(out, vs.size());
      for (const std::string& v : vs) put_text(out, v);
    }
    put_u64(out, o.min_properties);
    put_opt(out, o.max_properties, [&](uint64_t m) { put_u64(out, m); });
    put_u64(out, o.pattern_properties.size());
    for (const PatternPropertySchema& p : o.pattern_properties) {
      put_text(out, p.pattern);
      p.schema.append_image(out);
    }
    put_opt(out, o.property_names, [&](const Schema& s) { s.append_image(out); });
    put_u32(out, static_cast<uint32_t>(o.additional_properties.kind));
    if (o.additional_properties.schema) o.additional_properties.schema->append_image(out);
  });
  put_opt(out, a.array, [&](const ArraySchema& ar) {
    ar.items.append_image(out);
    put_u64(out, ar.prefix_items.size());
    for (const Schema& s : ar.prefix_items) s.append_image(out);
    put_u64(out, ar.min_items);
    put_opt(out, ar.max_items, [&](uint64_t m) { put_u64(out, m); });
  });
  put_opt(out, a.string, [&](const StringSchema& s) {
    put_u64(out, s.min_length);
    put_opt(out, s.max_length, [&](uint64_t m) { put_u64(out, m); });
    put_opt(out, s.pattern, [&](const std::string& p) { put_text(out, p); });
    put_u64(out, s.more_patterns.size());
    for (const std::string& p : s.more_patterns) put_text(out, p);
    put_opt(out, s.format, [&](const std::string& p) { put_text(out, p); });
  });
  put_opt(out, a.number, [&](const NumberSchema& n) {
    out.push_back(n.integer ? 1 : 0);
    put_opt(out, n.minimum, [&](double d) { put_f64(out, d); });
    put_opt(out, n.maximum, [&](double d) { put_f64(out, d); });
    out.push_back(n.exclusive_minimum ? 1 : 0);
    out.push_back(n.exclusive_maximum ? 1 : 0);
    put_opt(out, n.multiple_of, [&](double d) { put_f64(out, d); });
    put_u64(out, n.more_multiples.size());
    for (double d : n.more_multiples) put_f64(out, d);
    put_opt(out, n.format, [&](const std::string& p) { put_text(out, p); });
  });
  for (const std::vector<Schema>* list : {&a.any_of, &a.one_of, &a.all_of}) {
    put_u64(out, list->size());
    for (const Schema& s : *list) s.append_image(out);
  }
  put_opt(out, a.not_, [&](const Schema& s) { s.append_image(out); });
}

const PropertySchema* ObjectSchema::find_property(std::string_view name) const {
  for (const PropertySchema& p : properties)
    if (p.name == name) return &p;
  return nullptr;
}

bool SchemaAssertions::is_empty() const {
  return !types && !const_value && !enum_values && !object && !array && !string && !number &&
         any_of.empty() && one_of.empty() && all_of.empty() && !not_;
}

bool SchemaAssertions::has_non_combinator() const {
  return types || const_value || enum_values || object || array || string || number;
}

SchemaAssertions SchemaAssertions::clone_without_combinators() const {
  SchemaAssertions out;
  out.types = types;
  out.const_value = const_value;
  out.enum_values = enum_values;
  out.object = object;
  out.array = array;
  out.string = string;
  out.number = number;
  return out;
}

std::string escape_pointer_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrum::json_schema
