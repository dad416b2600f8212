// Live witnesses. Entry: dense_witness.h.
#include "dense_walk/dense_witness.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace {
// Feeds terminals in order; false once two different ones were seen.
struct SoleTerminal {
  std::optional<std::uint32_t> candidate;
  bool add(std::uint64_t t) {
    if (!candidate) {
      candidate = static_cast<std::uint32_t>(t);
      return true;
    }
    return *candidate == t;
  }
};
}  // namespace

std::optional<std::uint32_t> bitset_sole_live_terminal(const BitSet& matched, const BitSet& futures) {
  SoleTerminal s;
  for (std::uint64_t t : matched.iter_ones())
    if (!s.add(t)) return std::nullopt;
  for (std::uint64_t t : futures.iter_ones())
    if (!s.add(t)) return std::nullopt;
  return s.candidate;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
