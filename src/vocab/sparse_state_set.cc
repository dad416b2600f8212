#include "vocab/sparse_state_set.h"

#include <bit>
#include <string>

#include "base/invariant.h"

namespace kestrum {

SparseStateSet::SparseStateSet(std::size_t state_count)
    : words_(state_count / 64 + (state_count % 64 != 0 ? 1 : 0), 0) {}

std::uint64_t SparseStateSet::count_ones() const {
  std::uint64_t n = 0;
  for (std::uint32_t w : touched_) n += static_cast<std::uint64_t>(std::popcount(words_[w]));
  return n;
}

void SparseStateSet::fail_word_index(std::uint32_t w) const {
  fail_internal_invariant("SparseStateSet word index " + std::to_string(w) +
                          " out of range (" + std::to_string(words_.size()) + " words)");
}

}  // namespace kestrum
