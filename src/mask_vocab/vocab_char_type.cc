// Character-type token classification. Entry: vocab_char_type.h.
#include "mask_vocab/vocab_char_type.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/utf8.h"

namespace kestrum::mask_vocab {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool ascii_word(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}
bool ascii_letter_or_underscore(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}

bool in_ranges(std::uint32_t cp, const unicode_internal::CodePointRange* r, std::size_t n) {
  const auto* end = r + n;
  const auto* it = std::upper_bound(r, end, cp, [](std::uint32_t c, const auto& x) { return c < x.first; });
  return it != r && cp <= (it - 1)->last;
}
bool is_alphabetic(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(cp, unicode_internal::kAlphabetic, unicode_internal::kAlphabeticCount);
}
bool is_numeric(std::uint32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_ranges(cp, unicode_internal::kNumeric, unicode_internal::kNumericCount);
}
bool is_word_char(std::uint32_t cp) { return cp == '_' || is_alphabetic(cp) || is_numeric(cp); }

// Strict UTF-8 decoding of the next character at `i`; none when malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::uint32_t> next_char(Bytes s, std::size_t& i) {
  const std::optional<Utf8Char> c =
      decode_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), i);
  if (!c) return std::nullopt;
  i += c->len;
  return c->cp;
}

bool valid_utf8(Bytes s) {
  for (std::size_t i = 0; i < s.size();)
    if (!next_char(s, i)) return false;
  return true;
}

// For a valid UTF-8 string: does it hold a word character.
bool holds_word_char_utf8(Bytes s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = next_char(s, i);
    if (cp && is_word_char(*cp)) return true;
  }
  return false;
}

bool holds_ascii_word(Bytes s) { return std::any_of(s.begin(), s.end(), ascii_word); }

}  // namespace

bool structural_boundary_lexical_partition_rule(const char* raw) {
  if (raw == nullptr) return true;
  std::string_view v(raw);
  if (!valid_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()))) return true;
  while (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r'))) v.remove_suffix(1);
  if (v.empty() || v == "1") return true;
  if (v.size() != 4) return false;
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

bool structural_boundary_lexical_partition_enabled() {
  static const bool value =
      structural_boundary_lexical_partition_rule(std::getenv("KESTRUM_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION"));
  return value;
}

bool is_json_literal_collision(Bytes s) {
  if (s.empty()) return false;
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  for (std::string_view w : kWords) {
    if (s.size() <= w.size()) {
      if (std::equal(s.begin(), s.end(), w.begin())) return true;
      continue;
    }
    if (!std::equal(w.begin(), w.end(), s.begin())) continue;
    bool alnum = true;
    for (std::uint8_t b : s)
      alnum = alnum && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'));
    if (alnum) return true;
  }
  return false;
}

std::uint8_t classify_nonalnum(Bytes t) {
  const std::size_t L = t.size();
  if (L < 2) return 5;
  const std::uint8_t first = t[0];
  const bool repeated = std::all_of(t.begin(), t.end(), [&](std::uint8_t b) { return b == first; });
  if (repeated && (first == '\n' || first == ' ' || first == ',' || first == ':' || first == '{'))
    return L < 9 ? 5 : 6;
  for (std::uint8_t b : t)
    if (b == '"' || b == ',' || b == ':' || b == '[' || b == ']' || b == '{' || b == '}') return 0;
  return L < 9 ? 5 : 6;
}

std::uint8_t fast_eval_char_type_regular_partition(Bytes t) {
  if (t.empty()) return 5;
  Bytes s = t;
  if (t[0] == ' ') {
    s = t.subspan(1);
    if (structural_boundary_lexical_partition_enabled()) {
      if (is_json_literal_collision(s)) return 7;
      if (t.size() == 2 && t[1] == '-') return 7;
    }
  } else {
    if (is_json_literal_collision(t)) return 2;
    if (structural_boundary_lexical_partition_enabled()) {
      if (t[0] == '"' && t.size() >= 2 && ascii_letter_or_underscore(t[1])) return 8;
      if (t[0] == '[' && is_json_literal_collision(t.subspan(1))) return 7;
    }
  }
  const std::size_t n = s.size();
  if (n == 0) return 5;
  if (n == 1 && (s[0] == '+' || s[0] == '-')) return 1;
  if (std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b < 0x80; })) {
    if (std::all_of(s.begin(), s.end(), ascii_word))
      return std::any_of(s.begin(), s.end(), ascii_letter_or_underscore) ? 2 : 3;
    return holds_ascii_word(t) ? 1 : classify_nonalnum(t);
  }
  if (valid_utf8(s)) {
    bool all_word = true, any_alpha_or_underscore = false;
    for (std::size_t i = 0; i < s.size();) {
      const std::uint32_t cp = *next_char(s, i);
      if (!is_word_char(cp)) {
        all_word = false;
        break;
      }
      if (cp == '_' || is_alphabetic(cp)) any_alpha_or_underscore = true;
    }
    if (all_word) {
      if (!any_alpha_or_underscore) return 3;
      return std::any_of(s.begin(), s.end(), ascii_letter_or_underscore) ? 2 : 4;
    }
    // t is s, or s behind one space: valid as well.
    return holds_word_char_utf8(t) ? 1 : classify_nonalnum(t);
  }
  return holds_ascii_word(t) ? 1 : classify_nonalnum(t);
}

}  // namespace kestrum::mask_vocab
