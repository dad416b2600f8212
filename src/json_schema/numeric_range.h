// Regular expressions for numeric ranges. Integers are written the way
// JSON writes them: an optional minus, no leading zeros, "0" for zero ("-0"
// is never produced). Used by the lowering of number and integer schemas
// with bounds.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "json_schema_doc/schema_model.h"

namespace kestrum::json_schema {

// The regex of the integers v with lo <= v <= hi (an absent bound is open).
// An empty range gives none.
std::optional<std::string> integer_range_regex(std::optional<int64_t> lo, std::optional<int64_t> hi);

// The terminal body of the JSON numbers within the minimum/maximum of `n`
// (exclusive flags honoured), compared as exact decimals with the bounds'
// shortest round-trip digits. Numbers are matched as written without an
// exponent (the form json.dumps uses from 1e-4 up to 1e16); "-0" counts as
// zero. None when no number fits; an import error for bounds whose
// decimal form is longer than 60 digits.
Result<std::optional<grammar::GrammarExpr>> number_range_expr(const NumberSchema& n,
                                                             const std::string& location);

// The terminal body of the JSON numbers (written without exponent) that
// are whole multiples of `multiple`, compared exactly as decimals: with
// multiple = p / 10^d, the number's digits scaled by 10^d must form an
// integer divisible by p (an automaton over remainders mod p). Refused for
// more than 7 significant digits or an automaton beyond 4096 states.
Result<grammar::GrammarExpr> multiple_of_expr(double multiple, const std::string& location);

// Whether `value` is a whole multiple of `multiple`, compared exactly as
// the decimals their shortest digits write (0.3 is a multiple of 0.1);
// none when either has no exact decimal form here.
std::optional<bool> is_multiple_of(double value, double multiple);

// Integer bounds of a number schema read over the integers (exclusive
// bounds tightened, fractional bounds rounded inwards). Bounds beyond
// +-1e18 are refused: the expressions would no longer be exact.
struct IntegerBounds {
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
};
Result<IntegerBounds> integer_bounds(const NumberSchema& n, const std::string& location);

}  // namespace kestrum::json_schema
