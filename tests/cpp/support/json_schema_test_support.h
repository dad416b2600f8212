// Test support for JSON Schema descriptions compiled end to end: a
// vocabulary of single bytes, the FAST_BUILD compile of a schema text and
// whole-text acceptance by a fresh state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/compile.h"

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

// True when committing all of `text` from the start succeeds and ends in an
// accepting state.
inline bool accepts(const constraint::Constraint& c, const std::string& text) {
  constraint::ConstraintState s = c.start();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return s.commit_bytes({p, text.size()}).ok() && s.is_accepting();
}

}  // namespace kestrum::api::json_schema_test
