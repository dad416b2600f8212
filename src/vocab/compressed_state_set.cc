#include "vocab/compressed_state_set.h"

#include <algorithm>
#include <bit>

namespace kestrum {

template <class MaskWord>
void CompressedStateSet::fill(const SparseStateSet& s, MaskWord&& mask_word) {
  pairs_.clear();
  hash_ = 0;
  for (std::uint32_t w : s.touched()) {
    const std::uint64_t bits = s.word(w) & mask_word(w);
    if (bits == 0) continue;
    pairs_.push_back(Pair{w, bits});
    hash_ ^= pair_hash(w, bits);
  }
  sort_if_needed();
}

void CompressedStateSet::sort_if_needed() {
  const auto by_index = [](const Pair& a, const Pair& b) { return a.index < b.index; };
  if (!std::is_sorted(pairs_.begin(), pairs_.end(), by_index))
    std::sort(pairs_.begin(), pairs_.end(), by_index);
}

CompressedStateSet CompressedStateSet::from_sparse(const SparseStateSet& s) {
  CompressedStateSet c;
  c.reuse_from_sparse(s);
  return c;
}

CompressedStateSet CompressedStateSet::from_sparse_masked(const SparseStateSet& s,
                                                          std::span<const std::uint64_t> mask) {
  CompressedStateSet c;
  c.reuse_from_sparse_masked(s, mask);
  return c;
}

void CompressedStateSet::reuse_from_sparse(const SparseStateSet& s) {
  fill(s, [](std::uint32_t) { return ~std::uint64_t{0}; });
}

void CompressedStateSet::reuse_from_sparse_masked(const SparseStateSet& s,
                                                  std::span<const std::uint64_t> mask) {
  fill(s, [mask](std::uint32_t w) { return w < mask.size() ? mask[w] : 0; });
}

CompressedStateSet CompressedStateSet::from_pairs(std::span<const Pair> pairs) {
  CompressedStateSet c;
  c.pairs_.assign(pairs.begin(), pairs.end());
  std::sort(c.pairs_.begin(), c.pairs_.end(),
            [](const Pair& a, const Pair& b) { return a.index < b.index; });
  // Merge repeated indices and drop zero words in one pass.
  std::size_t out = 0;
  for (std::size_t i = 0; i < c.pairs_.size(); ++i) {
    if (out > 0 && c.pairs_[out - 1].index == c.pairs_[i].index) {
      c.pairs_[out - 1].bits |= c.pairs_[i].bits;
    } else {
      if (out > 0 && c.pairs_[out - 1].bits == 0) --out;
      c.pairs_[out++] = c.pairs_[i];
    }
  }
  if (out > 0 && c.pairs_[out - 1].bits == 0) --out;
  c.pairs_.resize(out);
  for (const Pair& p : c.pairs_) c.hash_ ^= pair_hash(p.index, p.bits);
  return c;
}

CompressedStateSet CompressedStateSet::from_states(std::span<const std::uint32_t> states) {
  std::vector<Pair> pairs;
  pairs.reserve(states.size());
  for (std::uint32_t s : states) pairs.push_back(Pair{s / 64, std::uint64_t{1} << (s % 64)});
  return from_pairs(pairs);
}

std::uint64_t CompressedStateSet::count_ones() const {
  std::uint64_t n = 0;
  for (const Pair& p : pairs_) n += static_cast<std::uint64_t>(std::popcount(p.bits));
  return n;
}

bool CompressedStateSet::contains(std::uint32_t state) const {
  const std::uint32_t w = state / 64;
  const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), w,
                                   [](const Pair& p, std::uint32_t x) { return p.index < x; });
  return it != pairs_.end() && it->index == w && ((it->bits >> (state % 64)) & 1) != 0;
}

}  // namespace kestrum
