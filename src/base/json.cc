#include "base/json.h"

namespace kestrum {

namespace json_internal {

namespace od = simdjson::ondemand;

Error json_error(std::string message) { return Error::serialization(std::move(message)); }

Error simdjson_error(simdjson::error_code code) {
  return json_error(cat("invalid JSON: ", simdjson::error_message(code)));
}

namespace {

std::string_view trim_token(std::string_view raw) {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  return raw;
}

std::string describe_scalar(od::json_type type, std::string_view raw) {
  raw = trim_token(raw);
  switch (type) {
    case od::json_type::string:
      return cat("string ", raw);
    case od::json_type::number: {
      const bool is_float = raw.find_first_of(".eE") != std::string_view::npos;
      return cat(is_float ? "floating point `" : "integer `", raw, "`");
    }
    case od::json_type::boolean:
      return cat("boolean `", raw, "`");
    case od::json_type::null:
      return "null";
    case od::json_type::object:
      return "map";
    case od::json_type::array:
      return "sequence";
  }
  return "unknown value";
}

}  // namespace

std::string describe(od::value& value) {
  od::json_type type;
  if (value.type().get(type)) return "invalid value";
  if (type == od::json_type::object) return "map";
  if (type == od::json_type::array) return "sequence";
  std::string_view raw = value.raw_json_token();
  return describe_scalar(type, raw);
}

Error invalid_type(od::value& value, std::string_view expected) {
  return json_error(cat("invalid type: ", describe(value), ", expected ", expected));
}

std::optional<Error> check_composite_root(od::document& doc, std::string_view expected) {
  od::json_type type;
  if (auto err = doc.type().get(type)) return simdjson_error(err);
  if (type == od::json_type::object || type == od::json_type::array) return std::nullopt;
  std::string_view raw;
  if (auto err = doc.raw_json_token().get(raw)) return simdjson_error(err);
  return json_error(
      cat("invalid type: ", describe_scalar(type, raw), ", expected ", expected));
}

Result<unsigned __int128> read_unsigned(od::value value, unsigned __int128 max,
                                        std::string_view type_name) {
  od::json_type type;
  if (auto err = value.type().get(type)) return simdjson_error(err);
  if (type != od::json_type::number) return invalid_type(value, type_name);
  const std::string_view raw = trim_token(value.raw_json_token());
  if (raw.find_first_of(".eE") != std::string_view::npos)
    return invalid_type(value, type_name);
  if (!raw.empty() && raw.front() == '-') {
    if (raw == "-0") return static_cast<unsigned __int128>(0);
    return json_error(cat("invalid value: integer `", raw, "`, expected ", type_name));
  }
  if (raw.empty() || (raw.size() > 1 && raw.front() == '0'))
    return json_error(cat("invalid number `", raw, "`"));
  unsigned __int128 v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return json_error(cat("invalid number `", raw, "`"));
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10)
      return json_error(cat("invalid value: integer `", raw, "`, expected ", type_name));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace json_internal

}  // namespace kestrum
