// Schema `pattern` keywords as lexer expressions over the JSON text of a
// string body.
//
// A pattern is an ECMA-262 regular expression searched for anywhere in the
// decoded string: without a leading ^ any characters may come before a
// match, without a trailing $ any may follow. The translation reads the
// common dialect: literals, escapes (\t \n \r \f \v \0 \xHH \uHHHH \u{H..}
// and escaped punctuation), the shorthands \d \D \w \W \s \S, classes with
// ranges and negation (a "]" right after "[" is a member, [^] any
// character), the dot
// (anything but a line terminator), groups ((..) and (?:..)), alternation
// Unicode general categories (\p{L}, \p{Lu}, \P{Nd}, their long names,
// and the same after "gc=" or "General_Category=", from utf8proc's tables),
// and the quantifiers * + ? {n} {n,} {n,m} (a lazy ? suffix changes
// nothing for a whole-string test). It refuses what it cannot lower
// exactly: look-around, back-references, named groups, word boundaries,
// scripts and other Unicode properties, anchors anywhere but at the start
// and end of a top-level branch, counts above 1000, and nesting
// deeper than 100 groups.
//
// Each decoded character becomes the ways JSON may write it in the
// string's compatibility mode: raw, and for the quote, the backslash and
// the control characters their escapes. Escapes of ordinary characters
// (\u0041, and \/ in the strict mode) are not produced: the language is
// the texts a JSON writer of that layout emits.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrum::json_schema {

inline constexpr size_t kMaxPatternGroupDepth = 100;

// Sorted, disjoint, non-adjacent code point ranges (inclusive).
using PatternRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// A parsed pattern. Set: one character of `set` (never empty, no
// surrogates). Concat: `items` in order. Group: a choice of `items`, each a
// Concat. Repeat: `items[0]` from `min` to `max` times (none: unbounded);
// `suffix` is the quantifier as the printed regex writes it.
struct PatternNode {
  enum class Kind : uint8_t { Set, Concat, Group, Repeat };
  Kind kind = Kind::Concat;
  PatternRanges set;
  std::vector<PatternNode> items;
  uint32_t min = 0;
  std::optional<uint32_t> max;
  std::string suffix;
};

// The pattern without its anchors (a Group of the top-level branches), and
// which ends are anchored in every branch; an unanchored end admits any
// characters there. Branches anchored unlike each other (^a|b$) keep their
// own anchors in `branch_anchors`, one (start, end) pair per branch; it is
// empty when every branch has the same.
struct ParsedPattern {
  PatternNode body;
  bool anchored_start = false;
  bool anchored_end = false;
  std::vector<std::pair<bool, bool>> branch_anchors;
};

// Parses the dialect described above; errors are plain messages.
Result<ParsedPattern> parse_pattern(std::string_view pattern);

// The regex of one node over the JSON body (its written forms), without the
// unanchored ends.
std::string pattern_node_body_regex(const PatternNode& n);
inline constexpr uint32_t kMaxPatternRepeat = 1000;

// The regex of the string body (without the quotes) of the strings whose
// decoded text the pattern matches somewhere; `any_char` is the regex of
// one body character in any spelling (for the unanchored ends). Errors are
// plain messages the caller frames with a location.
Result<std::string> pattern_body_regex(std::string_view pattern, std::string_view any_char);

// The same pattern read the same way, as an RE2 regex over the decoded
// text, to be matched against the whole text (the unanchored ends are
// written out). Value checks use it, so a literal is tested by exactly the
// language the lowering builds.
Result<std::string> pattern_decoded_regex(std::string_view pattern);

}  // namespace kestrum::json_schema
