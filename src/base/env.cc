#include "base/env.h"

#include <cstdlib>
#include <limits>

#include "base/error.h"
#include "base/invariant.h"

namespace kestrum {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  *out = cp;
  return len;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::optional<std::string_view> trim_utf8(std::string_view s) {
  // Validate the whole value and find the first and last non-space scalars.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, &cp);
    if (n == 0) return std::nullopt;
    if (!is_unicode_space(cp)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == s.size()) return std::string_view();
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> normalize_env_value(std::string_view raw) {
  auto trimmed = trim_utf8(raw);
  if (!trimmed) return std::nullopt;
  std::string out(*trimmed);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> env_normalized(const char* name) {
  auto raw = env_raw(name);
  if (!raw) return std::nullopt;
  return normalize_env_value(*raw);
}

std::optional<bool> parse_bool_word(std::string_view v) {
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

bool env_true_only(const char* name) {
  auto v = env_normalized(name);
  return v && parse_bool_word(*v) == std::optional<bool>(true);
}

bool env_on_unless_false(const char* name) {
  auto v = env_normalized(name);
  return !v || parse_bool_word(*v) != std::optional<bool>(false);
}

bool env_set_means_on(const char* name) { return env_present(name); }

bool env_flag_enabled(const char* name) {
  auto v = env_normalized(name);
  if (!v || v->empty()) return false;
  return parse_bool_word(*v).value_or(true);
}

bool env_flag_enabled_by_default(const char* name) {
  auto v = env_normalized(name);
  if (!v) return true;
  if (v->empty()) return false;
  return parse_bool_word(*v).value_or(true);
}

std::string strict_flag_message(std::string_view name,
                                std::string_view normalized) {
  std::string out = "invalid ";
  out += name;
  out += '=';
  out += debug_quote(normalized);
  out += "; expected one of 1/0, true/false, yes/no, or on/off";
  return out;
}

std::optional<bool> try_env_flag(const char* name, bool default_value,
                                 std::string* error) {
  auto v = env_normalized(name);
  if (!v) return default_value;
  auto b = parse_bool_word(*v);
  if (!b && error != nullptr) *error = strict_flag_message(name, *v);
  return b;
}

bool env_flag(const char* name, bool default_value) {
  std::string error;
  auto b = try_env_flag(name, default_value, &error);
  if (!b) fail_internal_invariant(std::move(error));
  return *b;
}

std::optional<std::uint64_t> parse_env_u64(std::string_view raw) {
  auto t = trim_utf8(raw);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;  // overflow
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_env_i64(std::string_view raw) {
  auto t = trim_utf8(raw);
  if (!t) return std::nullopt;
  std::string_view s = *t;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto mag = parse_env_u64(s);
  if (!mag) return std::nullopt;
  constexpr auto kMaxPos =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*mag > kMaxPos + 1) return std::nullopt;
    if (*mag == kMaxPos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*mag);
  }
  if (*mag > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

std::optional<std::uint64_t> env_u64_opt(const char* name, EnvZero zero) {
  auto raw = env_raw(name);
  if (!raw) return std::nullopt;
  auto v = parse_env_u64(*raw);
  if (v && *v == 0 && zero == EnvZero::UseDefault) return std::nullopt;
  return v;
}

std::uint64_t env_u64(const char* name, std::uint64_t default_value,
                      EnvZero zero) {
  return env_u64_opt(name, zero).value_or(default_value);
}

std::int64_t env_i64(const char* name, std::int64_t default_value) {
  auto raw = env_raw(name);
  if (!raw) return default_value;
  return parse_env_i64(*raw).value_or(default_value);
}

}  // namespace kestrum
