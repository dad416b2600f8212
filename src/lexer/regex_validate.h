// Regular-expression validation: decides whether a pattern stays inside the
// dialect `parse_regex` supports and names the first problem.
//
// The native grammar parser runs it on the regex atoms it reads and the
// parser-program compiler on every terminal pattern before `parse_regex`;
// both reject the pattern with the returned text. A single left-to-right
// scan (anchors, special groups, escapes, classes, quantifiers, bounded
// repetitions, group balance) is followed by a full parse in UTF-8 mode that
// must end exactly at the end of the pattern, so every valid pattern parses
// without the parser's literal fallback.
//
// Linear time, no recursion, no allocation proportional to nesting; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::lexer {

// None when the pattern is valid, else the first problem's message.
std::optional<std::string> validate_regular_regex(std::string_view pattern);

}  // namespace kestrum::lexer
