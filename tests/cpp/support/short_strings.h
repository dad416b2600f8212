// Every short text over a small set of pieces, for tests that compare a
// language with a reference on all of them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kestrum::test_support {

// Every concatenation of at most `max_pieces` of `pieces` (repeats
// allowed), by number of pieces and then in the order of `pieces`; the
// empty text first.
inline std::vector<std::string> concatenations_up_to(std::span<const std::string> pieces, std::size_t max_pieces) {
  std::vector<std::string> out = {""};
  for (std::size_t len = 1, begin = 0; len <= max_pieces; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (const std::string& p : pieces) out.push_back(out[i] + p);
    begin = end;
  }
  return out;
}

}  // namespace kestrum::test_support
