// Integer range expressions: digit-by-digit splitting of equal-length
// decimal ranges.
#include "json_schema/numeric_range.h"

#include <cmath>
#include <vector>

#include "json_schema/load.h"
#include "json_schema/text.h"

namespace kestrum::json_schema {
namespace {

constexpr double kMaxExactBound = 1e18;

std::string digit_class(char a, char b) {
  if (a == b) return std::string(1, a);
  if (a == '0' && b == '9') return "[0-9]";
  return cat("[", a, "-", b, "]");
}

std::string any_digits(size_t n) {
  if (n == 0) return "";
  if (n == 1) return "[0-9]";
  return cat("[0-9]{", n, "}");
}

// Decimal strings of one length n from a to b (a <= b, both n digits).
// The recursion is at most n <= 20 deep.
std::string same_length_range(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n == 0) return "";
  if (a[0] == b[0]) return cat(std::string(1, a[0]), same_length_range(a.substr(1), b.substr(1)));
  const std::string rest_a = a.substr(1), rest_b = b.substr(1);
  const bool a_floor = rest_a.find_first_not_of('0') == std::string::npos;
  const bool b_ceil = rest_b.find_first_not_of('9') == std::string::npos;
  std::vector<std::string> parts;
  char lo = a[0], hi = b[0];
  if (!a_floor) {
    parts.push_back(cat(std::string(1, a[0]), "(?:",
                        same_length_range(rest_a, std::string(n - 1, '9')), ")"));
    ++lo;
  }
  if (!b_ceil) --hi;
  if (lo <= hi) parts.push_back(cat(digit_class(lo, hi), any_digits(n - 1)));
  if (!b_ceil)
    parts.push_back(cat(std::string(1, b[0]), "(?:",
                        same_length_range(std::string(n - 1, '0'), rest_b), ")"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return parts.size() == 1 ? out : cat("(?:", out, ")");
}

// Non-negative magnitudes a..b (b absent: unbounded).
std::string magnitude_range(uint64_t a, std::optional<uint64_t> b) {
  const std::string sa = std::to_string(a);
  const size_t la = sa.size();
  const size_t lb = b ? std::to_string(*b).size() : la;
  std::vector<std::string> parts;
  for (size_t len = la; len <= lb; ++len) {
    const std::string lo = len == la ? sa : (len == 1 ? "0" : cat("1", std::string(len - 1, '0')));
    const std::string hi = (b && len == lb) ? std::to_string(*b) : std::string(len, '9');
    parts.push_back(same_length_range(lo, hi));
  }
  if (!b) parts.push_back(cat("[1-9][0-9]{", la, ",}"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return parts.size() == 1 ? out : cat("(?:", out, ")");
}

uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

}  // namespace

std::optional<std::string> integer_range_regex(std::optional<int64_t> lo, std::optional<int64_t> hi) {
  if (lo && hi && *lo > *hi) return std::nullopt;
  std::vector<std::string> parts;
  // Negative part: magnitudes max(1, -hi) .. -lo.
  if (!lo || *lo < 0) {
    const uint64_t from = (hi && *hi < 0) ? magnitude(*hi) : 1;
    const std::optional<uint64_t> to = lo ? std::optional<uint64_t>(magnitude(*lo)) : std::nullopt;
    parts.push_back(cat("-", magnitude_range(from, to)));
  }
  // Non-negative part: max(0, lo) .. hi.
  if (!hi || *hi >= 0) {
    const uint64_t from = (lo && *lo > 0) ? uint64_t(*lo) : 0;
    const std::optional<uint64_t> to = hi ? std::optional<uint64_t>(uint64_t(*hi)) : std::nullopt;
    parts.push_back(magnitude_range(from, to));
  }
  if (parts.size() == 1) return parts[0];
  return cat("(?:", parts[0], "|", parts[1], ")");
}

Result<IntegerBounds> integer_bounds(const NumberSchema& n, const std::string& location) {
  IntegerBounds out;
  if (n.minimum) {
    const double m = *n.minimum;
    if (!(std::fabs(m) <= kMaxExactBound))
      return schema_import_error(location, "integer bounds beyond 1e18 are unsupported");
    double c = std::ceil(m);
    if (n.exclusive_minimum && c == m) c += 1;
    out.lo = static_cast<int64_t>(c);
  }
  if (n.maximum) {
    const double m = *n.maximum;
    if (!(std::fabs(m) <= kMaxExactBound))
      return schema_import_error(location, "integer bounds beyond 1e18 are unsupported");
    double f = std::floor(m);
    if (n.exclusive_maximum && f == m) f -= 1;
    out.hi = static_cast<int64_t>(f);
  }
  return out;
}

}  // namespace kestrum::json_schema
