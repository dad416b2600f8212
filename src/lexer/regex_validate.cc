// Regular-expression validation. Entry: validate_regular_regex().
#include "lexer/regex_validate.h"

#include <cstdint>
#include <limits>

#include "base/invariant.h"
#include "lexer/regex_parse.h"

namespace kestrum::lexer {

namespace {

constexpr const char* kSpecialGroup =
    "lookaround, conditionals, inline flags, and other special regex groups are not supported";
constexpr const char* kTooLarge = "regex repetition bound is too large";

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `count` hex digits at `pos`; `name` is the escape (`\x`, `\u`, `\U`).
// Returns the position after them, or sets `error`.
std::optional<size_t> require_hex(std::string_view p, size_t pos, size_t count,
                                  std::string_view name, std::string& error) {
  if (pos > p.size() || count > p.size() - pos) {
    error = "incomplete " + std::string(name) + " escape";
    return std::nullopt;
  }
  for (size_t k = 0; k < count; ++k) {
    if (!is_hex(static_cast<uint8_t>(p[pos + k]))) {
      error = "invalid " + std::string(name) + " escape";
      return std::nullopt;
    }
  }
  return pos + count;
}

// Decimal digits at `pos` as a u64; none when the value does not fit.
std::optional<std::pair<uint64_t, size_t>> read_bound(std::string_view p, size_t pos) {
  uint64_t v = 0;
  while (pos < p.size() && is_digit(static_cast<uint8_t>(p[pos]))) {
    const uint64_t d = static_cast<uint8_t>(p[pos]) - '0';
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++pos;
  }
  return std::pair{v, pos};
}

}  // namespace

std::optional<std::string> validate_regular_regex(std::string_view p) {
  const size_t len = p.size();
  auto byte = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  size_t g = 0;
  size_t open_groups = 0;
  bool can_quantify = false;

  // Named group whose name starts at `name`: position after its `>`.
  auto named_group_end = [&](size_t name) -> std::pair<size_t, const char*> {
    if (name >= len) return {0, "unterminated named regex group"};
    const size_t gt = p.find('>', name);
    if (gt == std::string_view::npos) return {0, "unterminated named regex group"};
    if (gt == name) return {0, "empty named regex group"};
    return {gt + 1, nullptr};
  };

  while (g < len) {
    const uint8_t c = byte(g);
    switch (c) {
      case '^':
      case '$':
        return "regex anchors are not supported; KESG regexes already use full-match semantics";
      case '(': {
        ++open_groups;
        size_t next = g + 1;
        if (g + 1 < len && byte(g + 1) == '?') {
          if (g + 2 >= len) return kSpecialGroup;
          const uint8_t kind = byte(g + 2);
          if (kind == ':') {
            next = g + 3;
          } else if (kind == '<') {
            if (g + 3 < len && (byte(g + 3) == '!' || byte(g + 3) == '=')) return kSpecialGroup;
            auto [end, err] = named_group_end(g + 3);
            if (err) return err;
            next = end;
          } else if (kind == 'P') {
            if (g + 3 >= len || byte(g + 3) != '<') return kSpecialGroup;
            auto [end, err] = named_group_end(g + 4);
            if (err) return err;
            next = end;
          } else {
            return kSpecialGroup;
          }
        }
        can_quantify = false;
        g = next;
        continue;
      }
      case '|':
        can_quantify = false;
        break;
      case ')':
        if (open_groups == 0) return "unmatched ')' in regex";
        --open_groups;
        can_quantify = true;
        break;
      case '*':
      case '+':
      case '?':
        if (!can_quantify) return "postfix regex quantifier has no preceding atom";
        can_quantify = false;
        g += (g + 1 < len && byte(g + 1) == '?') ? 2 : 1;
        continue;
      case '[': {
        size_t k = g + 1;
        for (;;) {
          if (k >= len) return "unterminated character class";
          if (byte(k) == '\\') {
            if (k + 1 >= len) return "trailing backslash in character class";
            k += 2;
          } else if (byte(k) == ']') {
            break;
          } else {
            ++k;
          }
        }
        can_quantify = true;
        g = k + 1;
        continue;
      }
      case '\\': {
        if (g + 1 >= len) return "trailing backslash in regex";
        const uint8_t e = byte(g + 1);
        if (is_digit(e)) return "regex backreferences are not supported";
        size_t next = g + 2;
        if (e == 'x' || e == 'u' || e == 'U') {
          const size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          const char name[3] = {'\\', static_cast<char>(e), 0};
          std::string error;
          auto end = require_hex(p, g + 2, count, name, error);
          if (!end) return error;
          next = *end;
        } else if (is_ascii_letter(e)) {
          static constexpr std::string_view kAllowed = "DSWdnrstw";
          if (kAllowed.find(static_cast<char>(e)) == std::string_view::npos) {
            return "unsupported regex escape \\" + std::string(1, static_cast<char>(e));
          }
        }
        can_quantify = true;
        g = next;
        continue;
      }
      case '{': {
        if (!can_quantify) return "bounded regex repetition has no preceding atom";
        if (g + 1 >= len || !is_digit(byte(g + 1)))
          return "bounded regex repetition requires a lower bound";
        auto lower = read_bound(p, g + 1);
        if (!lower) return kTooLarge;
        size_t j = lower->second;
        std::optional<uint64_t> upper = lower->first;
        if (j < len && byte(j) == ',') {
          ++j;
          upper.reset();
          if (j < len && is_digit(byte(j))) {
            auto hi = read_bound(p, j);
            if (!hi) return kTooLarge;
            upper = hi->first;
            j = hi->second;
          }
        }
        if (j >= len || byte(j) != '}') return "unterminated or malformed bounded regex repetition";
        if (upper && *upper < lower->first) {
          return "regex repetition upper bound " + std::to_string(*upper) +
                 " is smaller than lower bound " + std::to_string(lower->first);
        }
        g = j + 1;
        if (g < len && byte(g) == '?') ++g;
        can_quantify = false;
        continue;
      }
      case '}':
        return "unmatched '}' in regex";
      default:
        can_quantify = true;
        break;
    }
    ++g;
  }
  if (open_groups > 0) return "unterminated '(' group in regex";

  constexpr const char* kMalformed = "regex contains unsupported or malformed syntax";
  try {
    if (parse_alternation(p, 0, /*utf8=*/true).second != len) return kMalformed;
  } catch (const InternalInvariantViolation&) {
    // A `\x` escape inside a class can leave the parse inside a multi-byte
    // character; that is malformed input, not a broken invariant.
    return kMalformed;
  }
  return std::nullopt;
}

}  // namespace kestrum::lexer
