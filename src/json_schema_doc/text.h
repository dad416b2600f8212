// Text concatenation for the JSON Schema front end.
//
// The installed abseil has its own string_view type, so absl::StrCat does
// not take std::string_view; `cat` takes strings, string views, characters
// and numbers alike.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/strings/str_cat.h"

namespace kestrum::json_schema {

namespace text_detail {
template <class T>
void append_one(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::same_as<T, char>) {
    out.push_back(v);
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_arithmetic_v<T>) {
    out.append(absl::StrCat(v));
  } else {
    out.append(absl::StrCat(v));
  }
}
}  // namespace text_detail

template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (text_detail::append_one(out, parts), ...);
  return out;
}

}  // namespace kestrum::json_schema
