// JSON document model: reader (iterative, depth-bounded), equality, image
// bytes, compact writer and pointer evaluation.
#include "json_schema_doc/json_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/utf8.h"
#include "json_schema_doc/text.h"

namespace kestrum::json_schema {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
JsonValue JsonValue::unsigned_int(uint64_t x) {
  JsonValue v;
  v.kind_ = Kind::Unsigned;
  v.u_ = x;
  return v;
}
JsonValue JsonValue::signed_int(int64_t x) {
  if (x >= 0) return unsigned_int(static_cast<uint64_t>(x));
  JsonValue v;
  v.kind_ = Kind::Signed;
  v.i_ = x;
  return v;
}
JsonValue JsonValue::float_value(double x) {
  JsonValue v;
  v.kind_ = Kind::Float;
  v.f_ = x;
  return v;
}
JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

double JsonValue::number_as_double() const {
  switch (kind_) {
    case Kind::Unsigned:
      return static_cast<double>(u_);
    case Kind::Signed:
      return static_cast<double>(i_);
    case Kind::Float:
      return f_;
    default:
      return 0;
  }
}

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const Member& m : members_)
    if (m.first == name) return &m.second;
  return nullptr;
}
JsonValue* JsonValue::find_mut(std::string_view name) {
  for (Member& m : members_)
    if (m.first == name) return &m.second;
  return nullptr;
}
void JsonValue::set(std::string name, JsonValue value) {
  if (JsonValue* v = find_mut(name)) {
    *v = std::move(value);
    return;
  }
  members_.emplace_back(std::move(name), std::move(value));
}

const char* JsonValue::type_name() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "null";
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.b_ == b.b_;
    case JsonValue::Kind::Unsigned:
      return a.u_ == b.u_;
    case JsonValue::Kind::Signed:
      return a.i_ == b.i_;
    case JsonValue::Kind::Float:
      return a.f_ == b.f_;
    case JsonValue::Kind::String:
      return a.s_ == b.s_;
    case JsonValue::Kind::Array:
      return a.items_ == b.items_;
    case JsonValue::Kind::Object: {
      if (a.members_.size() != b.members_.size()) return false;
      for (const JsonValue::Member& m : a.members_) {
        const JsonValue* o = b.find(m.first);
        if (o == nullptr || !(m.second == *o)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

}  // namespace

void JsonValue::append_image(std::string& out) const {
  out.push_back(static_cast<char>(kind_));
  switch (kind_) {
    case Kind::Null:
      break;
    case Kind::Bool:
      out.push_back(b_ ? 1 : 0);
      break;
    case Kind::Unsigned:
      put_u64(out, u_);
      break;
    case Kind::Signed:
      put_u64(out, static_cast<uint64_t>(i_));
      break;
    case Kind::Float: {
      uint64_t bits;
      std::memcpy(&bits, &f_, 8);
      put_u64(out, bits);
      break;
    }
    case Kind::String:
      put_text(out, s_);
      break;
    case Kind::Array:
      put_u64(out, items_.size());
      for (const JsonValue& v : items_) v.append_image(out);
      break;
    case Kind::Object:
      put_u64(out, members_.size());
      for (const Member& m : members_) {
        put_text(out, m.first);
        m.second.append_image(out);
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Reader.

namespace {

Error parse_error(std::string_view what, size_t pos) {
  return Error::grammar_parse(
      cat("invalid JSON Schema document: ", what, " at byte ", pos));
}

struct Frame {
  JsonValue value;
  std::string key;  // pending member name (objects)
  absl::flat_hash_map<std::string, size_t> index;  // member positions, large objects
};

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  Result<JsonValue> run() {
    std::vector<Frame> stack;
    std::optional<JsonValue> root;
    skip_ws();
    for (;;) {
      // Expect a value here.
      JsonValue v;
      bool opened = false;
      if (pos_ >= t_.size()) return parse_error("unexpected end of input", pos_);
      char c = t_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxJsonDepth)
          return parse_error(cat("nesting deeper than ", kMaxJsonDepth, " levels"), pos_);
        ++pos_;
        Frame f;
        f.value = c == '{' ? JsonValue::object() : JsonValue::array();
        skip_ws();
        const char close = c == '{' ? '}' : ']';
        if (pos_ < t_.size() && t_[pos_] == close) {
          ++pos_;
          v = std::move(f.value);
        } else {
          if (c == '{') {
            KESTRUM_TRY_VOID(read_key(f.key));
          }
          stack.push_back(std::move(f));
          opened = true;
        }
      } else {
        KESTRUM_TRY(JsonValue scalar, read_scalar());
        v = std::move(scalar);
      }
      if (opened) {
        skip_ws();
        continue;
      }
      // Attach v to its parent, closing containers as far as possible.
      for (;;) {
        if (stack.empty()) {
          root = std::move(v);
          break;
        }
        Frame& top = stack.back();
        if (top.value.is_array()) {
          top.value.items_mut().push_back(std::move(v));
        } else {
          attach_member(top, std::move(v));
        }
        skip_ws();
        if (pos_ >= t_.size()) return parse_error("unexpected end of input", pos_);
        const char close = top.value.is_array() ? ']' : '}';
        if (t_[pos_] == ',') {
          ++pos_;
          skip_ws();
          if (top.value.is_object()) KESTRUM_TRY_VOID(read_key(top.key));
          break;  // next value of this container
        }
        if (t_[pos_] != close)
          return parse_error(top.value.is_array() ? "expected ',' or ']'" : "expected ',' or '}'",
                             pos_);
        ++pos_;
        v = std::move(top.value);
        stack.pop_back();
      }
      if (root) break;
      skip_ws();
    }
    skip_ws();
    if (pos_ != t_.size()) return parse_error("trailing characters after the document", pos_);
    return std::move(*root);
  }

 private:
  static void attach_member(Frame& f, JsonValue v) {
    std::vector<JsonValue::Member>& ms = f.value.members_mut();
    if (ms.size() < 16 && f.index.empty()) {
      for (JsonValue::Member& m : ms)
        if (m.first == f.key) {
          m.second = std::move(v);
          return;
        }
      ms.emplace_back(std::move(f.key), std::move(v));
      if (ms.size() == 16)
        for (size_t i = 0; i < ms.size(); ++i) f.index.emplace(ms[i].first, i);
      return;
    }
    auto [it, inserted] = f.index.try_emplace(f.key, ms.size());
    if (!inserted) {
      ms[it->second].second = std::move(v);
      return;
    }
    ms.emplace_back(std::move(f.key), std::move(v));
  }

  void skip_ws() {
    while (pos_ < t_.size() &&
           (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }

  Result<void> read_key(std::string& key) {
    skip_ws();
    if (pos_ >= t_.size() || t_[pos_] != '"') return parse_error("expected a member name", pos_);
    KESTRUM_TRY(std::string s, read_string());
    key = std::move(s);
    skip_ws();
    if (pos_ >= t_.size() || t_[pos_] != ':') return parse_error("expected ':'", pos_);
    ++pos_;
    skip_ws();
    return {};
  }

  Result<JsonValue> read_scalar() {
    const char c = t_[pos_];
    if (c == '"') {
      KESTRUM_TRY(std::string s, read_string());
      return JsonValue::string(std::move(s));
    }
    if (t_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return JsonValue::null();
    }
    if (t_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return JsonValue::boolean(true);
    }
    if (t_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return JsonValue::boolean(false);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    return parse_error("expected a JSON value", pos_);
  }

  Result<JsonValue> read_number() {
    const size_t start = pos_;
    bool negative = false;
    if (t_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    const size_t int_start = pos_;
    const size_t n_int = digits();
    if (n_int == 0) return parse_error("invalid number", start);
    if (n_int > 1 && t_[int_start] == '0') return parse_error("invalid number", start);
    bool is_float = false;
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return parse_error("invalid number", start);
      is_float = true;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (digits() == 0) return parse_error("invalid number", start);
      is_float = true;
    }
    const std::string_view text = t_.substr(start, pos_ - start);
    if (!is_float) {
      const std::string_view mag = t_.substr(int_start, n_int);
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u);
      if (ec == std::errc() && p == mag.data() + mag.size()) {
        if (!negative) return JsonValue::unsigned_int(u);
        if (u == 0) return JsonValue::float_value(-0.0);
        if (u <= uint64_t{1} << 63)
          return JsonValue::signed_int(u == uint64_t{1} << 63
                                           ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(u));
      }
    }
    // strtod saturates to +-inf beyond the double range, as Python does.
    std::string copy(text);
    return JsonValue::float_value(std::strtod(copy.c_str(), nullptr));
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<uint32_t> read_hex4() {
    if (t_.size() - pos_ < 4) return parse_error("truncated \\u escape", pos_);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(t_[pos_ + i]);
      if (h < 0) return parse_error("invalid \\u escape", pos_);
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  Result<std::string> read_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= t_.size()) return parse_error("unterminated string", pos_);
      const char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<uint8_t>(c) < 0x20) return parse_error("control character in string", pos_);
      if (c != '\\') {
        const Utf8Probe p = probe_utf8(t_, pos_);
        if (p.expected == 0 || p.valid != p.expected)
          return parse_error("invalid UTF-8 in string", pos_);
        out.append(t_.substr(pos_, p.valid));
        pos_ += p.valid;
        continue;
      }
      ++pos_;
      if (pos_ >= t_.size()) return parse_error("unterminated escape", pos_);
      const char e = t_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          KESTRUM_TRY(uint32_t cp, read_hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF && t_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            KESTRUM_TRY(uint32_t lo, read_hex4());
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate has no UTF-8 form; U+FFFD stands in, as
          // permissive readers do.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(cp, out);
          break;
        }
        default:
          return parse_error("invalid escape", pos_ - 1);
      }
    }
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Reader(text).run(); }

bool same_json_value(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    using K = JsonValue::Kind;
    if (a.kind() != K::Float && b.kind() != K::Float) {
      if (a.kind() != b.kind()) return false;  // unsigned vs negative
      return a.kind() == K::Unsigned ? a.as_unsigned() == b.as_unsigned()
                                     : a.as_signed() == b.as_signed();
    }
    // Compare through long double where an integer meets a float; exact for
    // every integer a double can equal.
    const auto ld = [](const JsonValue& v) -> long double {
      switch (v.kind()) {
        case K::Unsigned:
          return static_cast<long double>(v.as_unsigned());
        case K::Signed:
          return static_cast<long double>(v.as_signed());
        default:
          return static_cast<long double>(v.as_float());
      }
    };
    return ld(a) == ld(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Array: {
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i)
        if (!same_json_value(a.items()[i], b.items()[i])) return false;
      return true;
    }
    case JsonValue::Kind::Object: {
      if (a.members().size() != b.members().size()) return false;
      for (const JsonValue::Member& m : a.members()) {
        const JsonValue* o = b.find(m.first);
        if (o == nullptr || !same_json_value(m.second, *o)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<int64_t> json_integer_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Unsigned:
      if (v.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
      return static_cast<int64_t>(v.as_unsigned());
    case JsonValue::Kind::Signed:
      return v.as_signed();
    case JsonValue::Kind::Float: {
      const double f = v.as_float();
      if (!std::isfinite(f) || std::trunc(f) != f) return std::nullopt;
      if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(f);
    }
    default:
      return std::nullopt;
  }
}

bool json_number_is_integral(const JsonValue& v) {
  if (v.kind() == JsonValue::Kind::Unsigned || v.kind() == JsonValue::Kind::Signed) return true;
  if (v.kind() != JsonValue::Kind::Float) return false;
  return std::isfinite(v.as_float()) && std::trunc(v.as_float()) == v.as_float();
}

// ---------------------------------------------------------------------------
// Writer.

std::string json_string_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        // DEL is escaped too: every generated grammar refuses it raw inside
        // strings, so a literal that wrote it raw could never be produced.
        if (c < 0x20 || c == 0x7F) {
          out += absl::StrFormat("\\u%04x", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Shortest round-trip digits and the decimal exponent of the first digit.
void shortest_digits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, end - buf);
  // d[.ddd]e[+-]XX
  const size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string fixed_from_digits(const std::string& digits, int e) {
  std::string out;
  const int n = static_cast<int>(digits.size());
  if (e < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += digits;
  } else if (n > e + 1) {
    out = digits.substr(0, e + 1) + "." + digits.substr(e + 1);
  } else {
    out = digits;
    out.append(static_cast<size_t>(e + 1 - n), '0');
    out += ".0";
  }
  return out;
}

// d[.ddd]e<sign><exponent>, the exponent padded with zeros to `min_exp_digits`.
std::string exponent_from_digits(const std::string& digits, int e, int min_exp_digits) {
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += e < 0 ? "e-" : "e+";
  const std::string mag = std::to_string(e < 0 ? -e : e);
  if (static_cast<int>(mag.size()) < min_exp_digits)
    out.append(static_cast<size_t>(min_exp_digits) - mag.size(), '0');
  out += mag;
  return out;
}

}  // namespace

std::string json_float_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  std::string sign = v < 0 ? "-" : "";
  std::string digits;
  int e = 0;
  shortest_digits(std::fabs(v), digits, e);
  if (e >= -5 && e <= 15) return sign + fixed_from_digits(digits, e);
  return sign + exponent_from_digits(digits, e, 1);
}

std::string python_float_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  std::string sign = v < 0 ? "-" : "";
  std::string digits;
  int e = 0;
  shortest_digits(std::fabs(v), digits, e);
  if (e >= -4 && e < 16) return sign + fixed_from_digits(digits, e);
  return sign + exponent_from_digits(digits, e, 2);
}

std::string json_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case JsonValue::Kind::Unsigned:
      return std::to_string(v.as_unsigned());
    case JsonValue::Kind::Signed:
      return std::to_string(v.as_signed());
    case JsonValue::Kind::Float:
      return json_float_text(v.as_float());
    case JsonValue::Kind::String:
      return json_string_text(v.as_string());
    case JsonValue::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ", ";
        out += json_text(v.items()[i]);
      }
      return out + "]";
    }
    case JsonValue::Kind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ", ";
        out += json_string_text(v.members()[i].first);
        out += ": ";
        out += json_text(v.members()[i].second);
      }
      return out + "}";
    }
  }
  return "null";
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += absl::StrFormat("\\u{%x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

const JsonValue* json_pointer_get(const JsonValue& doc, std::string_view pointer) {
  const JsonValue* cur = &doc;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  size_t pos = 1;
  for (;;) {
    const size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string seg;
    for (size_t i = pos; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && pointer[i + 1] == '0') {
        seg.push_back('~');
        ++i;
      } else if (pointer[i] == '~' && i + 1 < end && pointer[i + 1] == '1') {
        seg.push_back('/');
        ++i;
      } else {
        seg.push_back(pointer[i]);
      }
    }
    if (cur->is_object()) {
      cur = cur->find(seg);
    } else if (cur->is_array()) {
      if (seg.empty() || (seg.size() > 1 && seg[0] == '0')) return nullptr;
      size_t idx = 0;
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (ec != std::errc() || p != seg.data() + seg.size() || idx >= cur->items().size())
        return nullptr;
      cur = &cur->items()[idx];
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
    if (end == pointer.size()) return cur;
    pos = end + 1;
  }
}

}  // namespace kestrum::json_schema
