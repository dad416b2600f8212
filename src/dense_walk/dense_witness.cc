// Live witnesses. Entry: dense_witness.h.
#include "dense_walk/dense_witness.h"

#include "dense_walk/dense_singleton.h"

namespace kestrum::dynamic_mask::full_walk_dense {

std::optional<std::uint32_t> bitset_sole_live_terminal(const BitSet& matched, const BitSet& futures) {
  return sole_terminal_of(matched.iter_ones(), futures.iter_ones());
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
