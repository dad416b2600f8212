// Regular-expression parser: pattern text -> raw Expr over bytes.
//
// Called for every pattern terminal by the compile front end, by grammar
// lowering (to look at a pattern's language) and by the compiler of
// JSON-defined parser programs. It never fails on its input: text that does
// not parse to its end is taken as a literal byte string. Callers that must
// reject unsupported syntax run `validate_regular_regex` (regex_validate.h)
// first; every pattern that passes parses to its end.
//
// Two modes:
//   - byte mode (`utf8` false): every byte is a symbol; `.` and negations
//     range over all 256 byte values;
//   - UTF-8 mode: a non-ASCII character is one symbol; `.`, negated classes
//     and \D \S \W match the UTF-8 encoding of any scalar value outside their
//     set; \uHHHH (with surrogate pairs) and \UHHHHHHHH denote characters.
// \d \s \w are the ASCII sets in both modes. There are no captures, anchors,
// back-references, look-around, flags or lazy quantifiers: groups only
// group, `^` and `$` are ordinary characters, a `?` after a quantifier is
// consumed and ignored.
//
// The result is not normalised (adjacent literals stay separate Seq items);
// run `Expr::optimize` for the normal form. Only U8Seq, U8Class, Seq,
// Choice, Repeat, Epsilon and (negated UTF-8 classes) Exclude appear.
//
// Nesting depth is handled with an explicit stack, and every scan is linear
// in the pattern length, so untrusted patterns cannot overflow the stack or
// take quadratic time. In UTF-8 mode a position left inside a multi-byte
// character (only reachable after a `\x` escape that swallows part of one,
// which the validator rejects) is an internal invariant failure.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "lexer/expr.h"
#include "lexer/utf8_ranges.h"
#include "vocab/u8set.h"

namespace kestrum::lexer {

// Parses the whole pattern; falls back to the literal reading of the text
// when the parse stops before the end.
Expr parse_regex(std::string_view pattern, bool utf8);

// Alternatives separated by `|` from `pos`; stops in front of an unmatched
// `)` or at the end. Returns the expression and the end position, which may
// be one past the end after an unfinished bounded repetition or class.
std::pair<Expr, size_t> parse_alternation(std::string_view pattern, size_t pos, bool utf8);
// One alternative from `pos`; stops in front of `)` or `|` or at the end.
std::pair<Expr, size_t> parse_sequence(std::string_view pattern, size_t pos, bool utf8);

// The byte an escape at the backslash `pos` stands for (\n \r \t, \xHH with
// non-hex digits counting 0, or the escaped byte itself; 0x5C when the
// backslash is last).
uint8_t parse_escape_byte(std::string_view pattern, size_t pos);
// A byte-path class member at `pos` and the position after it; none at the
// end of the pattern.
std::optional<std::pair<uint8_t, size_t>> parse_char_class_byte(std::string_view pattern,
                                                                size_t pos);

// A class member on the UTF-8 path: a raw byte or a Unicode scalar value.
struct Utf8ClassAtom {
  bool is_char = false;
  uint32_t value = 0;  // the byte, or the scalar value
  size_t next = 0;
  friend bool operator==(const Utf8ClassAtom&, const Utf8ClassAtom&) = default;
};
// None at the end of the pattern or at `]`.
std::optional<Utf8ClassAtom> parse_utf8_class_atom(std::string_view pattern, size_t pos);

// \uHHHH (a high surrogate must be followed by \u and a low surrogate) or
// \UHHHHHHHH at the backslash `pos`: the scalar value and the position after
// the escape; none for anything else, lone surrogates included.
std::optional<std::pair<uint32_t, size_t>> decode_unicode_escape(std::string_view pattern,
                                                                 size_t pos);
// Four hex digits at `pos`: their value and `pos + 4`.
std::optional<std::pair<uint32_t, size_t>> parse_unicode_hex(std::string_view pattern,
                                                             size_t pos);

// The character starting at `pos`: its scalar value and the position after
// it. Internal invariant failure at the end ("position must contain a UTF-8
// character") or when `pos` does not start a well-formed UTF-8 character
// ("regex pattern originated from valid UTF-8").
std::pair<uint32_t, size_t> utf8_char_at(std::string_view pattern, size_t pos);
size_t utf8_char_end(std::string_view pattern, size_t pos);

// A U8Class for a one-range sequence, else a Seq of one U8Class per byte.
Expr utf8_sequence_expr(const Utf8Sequence& seq);
// The encodings of the scalar values lo..=hi: one sequence's expression, or
// a Choice of them in increasing order.
Expr utf8_range_expr(uint32_t lo, uint32_t hi);
// Union of a byte class (first, when not empty) and the ranges in the order
// given (neither sorted nor merged). An empty class and no ranges give an
// empty Choice.
Expr positive_utf8_class_expr(const U8Set& bytes,
                              std::span<const std::pair<uint32_t, uint32_t>> ranges);
// Any scalar value's encoding except the ASCII bytes in the excluded set,
// given as two words (bytes 0..63, bytes 64..127): a Choice of the remaining
// ASCII bytes (left out when none) and the eight multi-byte sequence shapes.
Expr utf8_aware_negated_ascii_class(uint64_t excluded_lo, uint64_t excluded_hi);

// The ASCII sets of \d, \s and \w.
U8Set digit_byte_set();
U8Set space_byte_set();
U8Set word_byte_set();

}  // namespace kestrum::lexer
