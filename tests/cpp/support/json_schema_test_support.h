// Test support for JSON Schema descriptions compiled end to end: a
// vocabulary of single bytes, the FAST_BUILD compile of a schema text and
// whole-text acceptance by a fresh state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/compile.h"
#include "json_schema_doc/json_value.h"

namespace kestrum::api::json_schema_test {

// Every single byte is a token: commits by bytes never depend on how a
// vocabulary splits the text.
inline const Vocab& byte_vocab() {
  static const Vocab v = [] {
    std::vector<Vocab::Pair> pairs;
    for (uint32_t b = 0; b < 256; ++b) pairs.emplace_back(b, std::vector<uint8_t>{uint8_t(b)});
    return Vocab::create(std::move(pairs));
  }();
  return v;
}

inline Result<constraint::Constraint> compile_schema(const std::string& schema) {
  BuildOptions o;
  o.optimization = Optimization::FastBuild;
  return compile_with(Grammar::from_json_schema(schema), byte_vocab(), o);
}

// A string schema with `pattern`.
inline std::string string_pattern_schema(std::string_view pattern) {
  return "{\"type\": \"string\", \"pattern\": " + json_schema::json_string_text(pattern) + "}";
}

// The members `code` picks, in `order`: two bits per name of `keys` (by its
// index there) choose one of `values` 0..2, or leave the name out (3).
// Names of `order` missing from `keys` are skipped.
inline std::vector<std::pair<std::string, json_schema::JsonValue>> pick_members(
    const std::vector<std::string>& order, const std::vector<std::string>& keys,
    const std::vector<json_schema::JsonValue>& values, int code) {
  std::vector<std::pair<std::string, json_schema::JsonValue>> members;
  for (const std::string& k : order) {
    const size_t i = std::find(keys.begin(), keys.end(), k) - keys.begin();
    if (i == keys.size()) continue;
    const int pick = (code >> (2 * i)) & 3;
    if (pick < 3) members.emplace_back(k, values[size_t(pick)]);
  }
  return members;
}

// True when committing all of `text` from the start succeeds and ends in an
// accepting state.
inline bool accepts(const constraint::Constraint& c, const std::string& text) {
  constraint::ConstraintState s = c.start();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return s.commit_bytes({p, text.size()}).ok() && s.is_accepting();
}

}  // namespace kestrum::api::json_schema_test
