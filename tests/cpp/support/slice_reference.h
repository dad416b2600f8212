// Brute-force references for slice proofs over a single-terminal lexer DFA
// (terminal 0), shared by the slice containment and master proof tests.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string_view>
#include <utility>

#include "lexer/lexer_dfa.h"
#include "mask_vocab/vocab_partition.h"

namespace kestrum::test_support {

// Whether terminal 0 matches at `s` or can still be matched from it.
inline bool alive(const lexer::DFA& d, std::uint32_t s) {
  return d.states()[s].finalizers.contains(0) || d.states()[s].possible_future_group_ids.contains(0);
}

// Transparency by a forward search over (slice state, lexer state) pairs
// from (0, start) over the bytes of `alphabet`: alive at the start and no
// viable prefix breaks.
inline bool forward_transparent(const lexer::DFA& d, std::uint32_t start, const mask_vocab::VocabPartitionDfa& s,
                                std::string_view alphabet) {
  if (!alive(d, start)) return false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{0, start}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, start}};
  while (!queue.empty()) {
    const auto [a, q] = queue.front();
    queue.pop_front();
    for (char c : alphabet) {
      const std::uint32_t t = s.step(a, static_cast<std::uint8_t>(c));
      if (t >= s.state_count() || !s.can_reach_accepting[t]) continue;
      const auto q2 = d.step(q, static_cast<std::uint8_t>(c));
      if (!q2 || !alive(d, *q2)) return false;
      if (seen.insert({t, *q2}).second) queue.emplace_back(t, *q2);
    }
  }
  return true;
}

}  // namespace kestrum::test_support
