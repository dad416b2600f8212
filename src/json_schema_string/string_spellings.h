// Every way JSON may write one string value: each character raw (where
// JSON allows it), as its short escape, or as a \u escape in either letter
// case (a surrogate pair above U+FFFF). Subtracting a name in all its
// spellings keeps an escaped spelling of a listed name from passing as some
// other key.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::json_schema {

// A regex of the quoted text (quotes included) in every spelling.
std::string string_spellings_regex(std::string_view value);

}  // namespace kestrum::json_schema
