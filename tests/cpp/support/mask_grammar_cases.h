// Grammars for the mask tests beside the commit oracle's table.
#pragma once

#include <string>
#include <vector>

#include "support/commit_oracle.h"

namespace kestrum::constraint::mask_oracle {

// Grammars of this engine's own edge cases, beside the commit oracle's:
// an ignore terminal whose shorter match would enable a split the
// longest-match rule forbids ("a" then "bc" inside "abc"), and a token of
// 10,000 bytes next to its prefixes (deep trie paths, long lexemes: every
// walk keeps its per-depth state on the heap).
inline const std::vector<commit_oracle::GrammarCase>& engine_edge_cases() {
  static const std::vector<commit_oracle::GrammarCase> cases = {
      {"ignore_longest_match", false, R"G(
start: X+
X: "bc"
%ignore /ab?/
)G",
       {"a", "b", "c", "ab", "bc", "abc", "ca", "bca", "abbc", ""}},
      {"long_token", false, R"G(
start: WORD (";" WORD)*
WORD: /x+/
)G",
       {"x", "xx", std::string(10000, 'x'), std::string(9999, 'x') + ";", ";", ";x", "x;x"}},
  };
  return cases;
}

}  // namespace kestrum::constraint::mask_oracle
