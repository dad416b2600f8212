// The dense walker's step kernels. Entry: dense_walk_kernels.h.
#include "dense_walk/dense_walk_kernels.h"

#include <algorithm>

#include "base/env.h"

namespace kestrum::dynamic_mask::full_walk_dense {

DenseFormCounts& dense_form_counts() {
  thread_local DenseFormCounts counts;
  return counts;
}

bool full_walk_guarded_pair_enabled() {
  static const bool enabled = !env_present("KESTRUM_DISABLE_GUARDED_BOUND_CONTINUATION");
  return enabled;
}

std::optional<std::uint32_t> full_walk_projection_union_two(const mask_vocab::DynamicMaskVocab& vocab,
                                                            DenseUnionMemos& memos, std::uint32_t a,
                                                            std::uint32_t b) {
  if (a > b) std::swap(a, b);
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  if (auto it = memos.pairs.find(key); it != memos.pairs.end()) return it->second;
  const std::uint32_t ids[] = {a, b};
  const std::optional<std::uint32_t> u = vocab.mask_projection_state_for_projection_states(ids);
  memos.pairs.emplace(key, u);
  return u;
}

std::optional<std::uint32_t> full_walk_projection_union_three(const mask_vocab::DynamicMaskVocab& vocab,
                                                              DenseUnionMemos& memos, std::uint32_t a,
                                                              std::uint32_t b, std::uint32_t c) {
  std::array<std::uint32_t, 3> key{a, b, c};
  std::sort(key.begin(), key.end());
  if (auto it = memos.triples.find(key); it != memos.triples.end()) return it->second;
  const std::optional<std::uint32_t> u = vocab.mask_projection_state_for_projection_states(key);
  memos.triples.emplace(key, u);
  return u;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
