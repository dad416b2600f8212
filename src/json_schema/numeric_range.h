// Regular expressions for integer ranges, written the way JSON writes
// integers: an optional minus, no leading zeros, "0" for zero ("-0" is never
// produced). Used by the lowering of integer schemas with bounds.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json_schema/schema_model.h"

namespace kestrum::json_schema {

// The regex of the integers v with lo <= v <= hi (an absent bound is open).
// An empty range gives none.
std::optional<std::string> integer_range_regex(std::optional<int64_t> lo, std::optional<int64_t> hi);

// Integer bounds of a number schema read over the integers (exclusive
// bounds tightened, fractional bounds rounded inwards). Bounds beyond
// +-1e18 are refused: the expressions would no longer be exact.
struct IntegerBounds {
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
};
Result<IntegerBounds> integer_bounds(const NumberSchema& n, const std::string& location);

}  // namespace kestrum::json_schema
