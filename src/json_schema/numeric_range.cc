// Integer range expressions: digit-by-digit splitting of equal-length
// decimal ranges.
#include "json_schema/numeric_range.h"

#include <charconv>
#include <string>
#include <cmath>
#include <vector>

#include "grammar/expr_nfa.h"
#include "json_schema_doc/load.h"
#include "json_schema_doc/text.h"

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

// Decimal digit strings without leading zeros, a..b (b absent: unbounded).
std::string digits_range(const std::string& sa, const std::optional<std::string>& b) {
  const size_t la = sa.size();
  const size_t lb = b ? b->size() : la;
  std::vector<std::string> parts;
  for (size_t len = la; len <= lb; ++len) {
    const std::string lo = len == la ? sa : (len == 1 ? "0" : cat("1", std::string(len - 1, '0')));
    const std::string hi = (b && len == lb) ? *b : std::string(len, '9');
    parts.push_back(same_length_range(lo, hi));
  }
  if (!b) parts.push_back(cat("[1-9][0-9]{", la, ",}"));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return parts.size() == 1 ? out : cat("(?:", out, ")");
}

// Non-negative magnitudes a..b (b absent: unbounded).
std::string magnitude_range(uint64_t a, std::optional<uint64_t> b) {
  return digits_range(std::to_string(a),
                      b ? std::optional<std::string>(std::to_string(*b)) : std::nullopt);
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

namespace {

// A non-negative decimal: integer digits without leading zeros ("0" for
// zero) and fraction digits without trailing zeros.
struct Decimal {
  std::string int_digits;
  std::string frac;
};

constexpr size_t kMaxDecimalDigits = 60;
constexpr uint64_t kMaxMultipleStates = 4096;

// |v| written out exactly from its shortest round-trip digits.
std::optional<Decimal> decimal_of_abs(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  if (r.ec != std::errc()) return std::nullopt;
  const std::string text(buf, r.ptr);
  const size_t e = text.find('e');
  std::string mantissa;
  for (char c : text.substr(0, e))
    if (c != '.') mantissa.push_back(c);
  const int exponent = std::stoi(text.substr(e + 1));
  // The value is 0.mantissa * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point > int(kMaxDecimalDigits) || -point > int(kMaxDecimalDigits)) return std::nullopt;
  std::string int_digits, frac;
  if (point <= 0) {
    int_digits = "0";
    frac = std::string(size_t(-point), '0') + mantissa;
  } else if (size_t(point) >= mantissa.size()) {
    int_digits = mantissa + std::string(size_t(point) - mantissa.size(), '0');
  } else {
    int_digits = mantissa.substr(0, size_t(point));
    frac = mantissa.substr(size_t(point));
  }
  while (int_digits.size() > 1 && int_digits[0] == '0') int_digits.erase(0, 1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return Decimal{int_digits, frac};
}

std::string increment(std::string d) {
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] != '9') {
      ++d[i];
      return d;
    }
    d[i] = '0';
  }
  return "1" + d;
}

// d >= 1.
std::string decrement(std::string d) {
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] != '0') {
      --d[i];
      break;
    }
    d[i] = '9';
  }
  while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
  return d;
}

constexpr std::string_view kAnyFraction = "(?:\\.[0-9]+)?";

std::string alternatives(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return cat("(?:", out, ")");
}

// Magnitudes m (digits, optional fraction, no sign) with m >= a (m > a).
std::string magnitude_at_least(const Decimal& a, bool strict) {
  std::vector<std::string> parts;
  parts.push_back(cat(digits_range(increment(a.int_digits), std::nullopt), kAnyFraction));
  const std::string& f = a.frac;
  if (f.empty()) {
    parts.push_back(cat(a.int_digits, strict ? "\\.[0-9]*[1-9][0-9]*" : std::string(kAnyFraction)));
  } else {
    std::vector<std::string> fr;
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i] < '9') fr.push_back(cat(f.substr(0, i), digit_class(char(f[i] + 1), '9'), "[0-9]*"));
    fr.push_back(cat(f, strict ? "[0-9]*[1-9][0-9]*" : "[0-9]*"));
    parts.push_back(cat(a.int_digits, "\\.", alternatives(fr)));
  }
  return alternatives(parts);
}

// Magnitudes m with m <= b (m < b); none when nothing qualifies.
std::optional<std::string> magnitude_at_most(const Decimal& b, bool strict) {
  std::vector<std::string> parts;
  if (b.int_digits != "0")
    parts.push_back(cat(digits_range("0", decrement(b.int_digits)), kAnyFraction));
  const std::string& f = b.frac;
  if (f.empty()) {
    if (!strict) parts.push_back(cat(b.int_digits, "(?:\\.0+)?"));
  } else {
    std::vector<std::string> fr;
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i] > '0') fr.push_back(cat(f.substr(0, i), digit_class('0', char(f[i] - 1)), "[0-9]*"));
    for (size_t k = 1; k < f.size(); ++k) fr.push_back(f.substr(0, k));
    if (!strict) fr.push_back(cat(f, "0*"));
    parts.push_back(cat(b.int_digits, "(?:\\.", alternatives(fr), ")?"));
  }
  if (parts.empty()) return std::nullopt;
  return alternatives(parts);
}

// One condition on a magnitude: any, none, or a regex.
struct Condition {
  enum class Kind : uint8_t { Any, None, Regex } kind = Kind::Any;
  std::string regex;
  static Condition any() { return {}; }
  static Condition none() { return {Kind::None, {}}; }
  static Condition of(std::optional<std::string> re) {
    return re ? Condition{Kind::Regex, std::move(*re)} : none();
  }
};

std::optional<grammar::GrammarExpr> both(const Condition& a, const Condition& b) {
  using GE = grammar::GrammarExpr;
  if (a.kind == Condition::Kind::None || b.kind == Condition::Kind::None) return std::nullopt;
  if (a.kind == Condition::Kind::Any && b.kind == Condition::Kind::Any)
    return GE::pattern(cat("(?:0|[1-9][0-9]*)", kAnyFraction));
  if (a.kind == Condition::Kind::Any) return GE::pattern(b.regex);
  if (b.kind == Condition::Kind::Any) return GE::pattern(a.regex);
  return GE::intersect(GE::pattern(a.regex), GE::pattern(b.regex));
}

}  // namespace

Result<std::optional<grammar::GrammarExpr>> number_range_expr(const NumberSchema& n,
                                                             const std::string& location) {
  using GE = grammar::GrammarExpr;
  std::optional<Decimal> lo, hi;
  if (n.minimum) {
    lo = decimal_of_abs(*n.minimum);
    if (!lo) return schema_import_error(location, "minimum is too large or too small to lower exactly");
  }
  if (n.maximum) {
    hi = decimal_of_abs(*n.maximum);
    if (!hi) return schema_import_error(location, "maximum is too large or too small to lower exactly");
  }
  const bool lo_neg = n.minimum && *n.minimum < 0;
  const bool hi_neg = n.maximum && *n.maximum < 0;
  const bool hi_zero = n.maximum && *n.maximum == 0;
  const bool lo_zero = n.minimum && *n.minimum == 0;
  // Numbers without a sign: m >= lo and m <= hi.
  const Condition pos_lo = (!lo || lo_neg) ? Condition::any()
                                           : Condition{Condition::Kind::Regex,
                                                       magnitude_at_least(*lo, n.exclusive_minimum)};
  const Condition pos_hi = !hi ? Condition::any()
                           : hi_neg ? Condition::none()
                                    : Condition::of(magnitude_at_most(*hi, n.exclusive_maximum));
  // Numbers with a minus sign, -m: -m >= lo means m <= |lo|; -m <= hi
  // means m >= |hi| (any m when hi is positive).
  const Condition neg_lo = !lo ? Condition::any()
                           : (!lo_neg && !(lo_zero && !n.exclusive_minimum))
                               ? Condition::none()
                               : Condition::of(magnitude_at_most(*lo, n.exclusive_minimum));
  const Condition neg_hi =
      (!hi || (!hi_neg && !hi_zero) || (hi_zero && !n.exclusive_maximum))
          ? Condition::any()
          : Condition{Condition::Kind::Regex, magnitude_at_least(*hi, n.exclusive_maximum)};
  std::vector<GE> alts;
  if (std::optional<GE> p = both(pos_lo, pos_hi)) alts.push_back(std::move(*p));
  if (std::optional<GE> m = both(neg_lo, neg_hi))
    alts.push_back(GE::sequence({GE::literal("-"), std::move(*m)}));
  if (alts.empty()) return std::optional<GE>();
  if (alts.size() == 1) return std::optional<GE>(std::move(alts[0]));
  return std::optional<GE>(GE::choice(std::move(alts)));
}

Result<grammar::GrammarExpr> multiple_of_expr(double multiple, const std::string& location) {
  using GE = grammar::GrammarExpr;
  std::optional<Decimal> m = decimal_of_abs(multiple);
  if (!m || !(multiple > 0)) return schema_import_error(location, "multipleOf must be positive");
  // multiple = p / 10^d.
  const size_t d = m->frac.size();
  std::string digits = m->int_digits + m->frac;
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  if (digits.size() > 7 || d > 12)
    return schema_import_error(location, "multipleOf with more than 7 significant digits is unsupported");
  const uint64_t p = std::stoull(digits);
  // States: remainder of the digits read so far (as an integer scaled by
  // 10^d) for the integer part, then per fraction position.
  if (p * (d + 3) > kMaxMultipleStates)
    return schema_import_error(location, "multipleOf needs too large an automaton");
  uint64_t pow10_mod[32];
  pow10_mod[0] = 1 % p;
  for (size_t i = 1; i <= d; ++i) pow10_mod[i] = (pow10_mod[i - 1] * 10) % p;
  grammar::ExprNfaBuilder b;
  const uint32_t start = 0;
  const uint32_t after_sign = b.add_state();
  const uint32_t zero = b.add_state();  // integer part "0"
  std::vector<uint32_t> int_state(p), dot_state(p);
  for (uint64_t r = 0; r < p; ++r) int_state[r] = b.add_state();
  for (uint64_t r = 0; r < p; ++r) dot_state[r] = b.add_state();
  // frac_state[j][r]: j fraction digits read (1..d), remainder r; at j == d
  // only zeros may follow.
  std::vector<std::vector<uint32_t>> frac_state(d + 1, std::vector<uint32_t>(p));
  for (size_t j = 1; j <= d; ++j)
    for (uint64_t r = 0; r < p; ++r) frac_state[j][r] = b.add_state();
  std::vector<uint32_t> zeros_state(p);
  for (uint64_t r = 0; r < p; ++r) zeros_state[r] = b.add_state();
  auto digit = [](int c) { return GE::literal(std::string(1, char('0' + c))); };
  b.add_transition(start, GE::literal("-"), after_sign);
  b.add_epsilon(start, after_sign);
  b.add_transition(after_sign, digit(0), zero);
  for (int c = 1; c <= 9; ++c) b.add_transition(after_sign, digit(c), int_state[c % p]);
  for (uint64_t r = 0; r < p; ++r)
    for (int c = 0; c <= 9; ++c) b.add_transition(int_state[r], digit(c), int_state[(r * 10 + c) % p]);
  // "0" takes no further integer digits (no leading zeros).
  b.add_transition(zero, GE::literal("."), dot_state[0]);
  for (uint64_t r = 0; r < p; ++r) b.add_transition(int_state[r], GE::literal("."), dot_state[r]);
  for (uint64_t r = 0; r < p; ++r) {
    for (int c = 0; c <= 9; ++c) {
      if (d == 0) {
        if (c == 0) b.add_transition(dot_state[r], digit(0), zeros_state[r]);
      } else {
        b.add_transition(dot_state[r], digit(c), frac_state[1][(r * 10 + c) % p]);
      }
    }
    for (size_t j = 1; j < d; ++j)
      for (int c = 0; c <= 9; ++c)
        b.add_transition(frac_state[j][r], digit(c), frac_state[j + 1][(r * 10 + c) % p]);
    if (d > 0) b.add_transition(frac_state[d][r], digit(0), zeros_state[r]);
    b.add_transition(zeros_state[r], digit(0), zeros_state[r]);
  }
  // Accepting: the number scaled by 10^d, N = r * 10^(d - j), is a
  // multiple of p.
  auto accept_if = [&](uint32_t state, uint64_t r, size_t j) {
    if ((r * pow10_mod[d - j]) % p == 0) b.nfa().states[state].is_accepting = true;
  };
  accept_if(zero, 0, 0);
  for (uint64_t r = 0; r < p; ++r) {
    accept_if(int_state[r], r, 0);
    for (size_t j = 1; j <= d; ++j) accept_if(frac_state[j][r], r, j);
    accept_if(zeros_state[r], r, d);
  }
  return GE::expr_nfa(std::move(b).build());
}

std::optional<bool> is_multiple_of(double value, double multiple) {
  std::optional<Decimal> v = decimal_of_abs(value), m = decimal_of_abs(multiple);
  if (!v || !m || !(multiple > 0)) return std::nullopt;
  const size_t places = std::max(v->frac.size(), m->frac.size());
  const std::string vs = v->int_digits + v->frac + std::string(places - v->frac.size(), '0');
  std::string ms = m->int_digits + m->frac + std::string(places - m->frac.size(), '0');
  while (ms.size() > 1 && ms[0] == '0') ms.erase(0, 1);
  if (ms.size() > 18) return std::nullopt;
  const uint64_t p = std::stoull(ms);
  uint64_t r = 0;
  for (char c : vs) r = (r * 10 + uint64_t(c - '0')) % p;
  return r == 0;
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
