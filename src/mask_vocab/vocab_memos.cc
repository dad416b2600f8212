// Shared memos of the vocabulary index. Entry: vocab_memos.h.
#include "mask_vocab/vocab_memos.h"

#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::mask_vocab {

SharedMaskWords DynamicMaskMemos::cache_pending_guard_blocked_mask(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> key, std::vector<std::uint32_t> mask) {
  GuardKey k(key.begin(), key.end());
  std::lock_guard<std::mutex> lock(guard_mu_);
  if (auto it = guard_masks_.find(k); it != guard_masks_.end()) return it->second;
  if (guard_masks_.size() >= kBoundedMemoEntries) guard_masks_.clear();
  auto stored = std::make_shared<const std::vector<std::uint32_t>>(std::move(mask));
  guard_masks_.emplace(std::move(k), stored);
  return stored;
}

SharedMaskWords DynamicMaskMemos::cached_pending_guard_blocked_mask(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> key) const {
  const GuardKey k(key.begin(), key.end());
  std::lock_guard<std::mutex> lock(guard_mu_);
  auto it = guard_masks_.find(k);
  return it == guard_masks_.end() ? nullptr : it->second;
}

std::size_t DynamicMaskMemos::pending_guard_entries() const {
  std::lock_guard<std::mutex> lock(guard_mu_);
  return guard_masks_.size();
}

namespace {
// KESTRUM_DISABLE_SLICE_CONTAINMENT_MEMO: set means no slice answer is kept.
bool slice_answers_enabled() { return !KESTRUM_ENV_ONCE(env_present("KESTRUM_DISABLE_SLICE_CONTAINMENT_MEMO")); }
}  // namespace

void DynamicMaskMemos::store_slice_answer(std::uint32_t terminal, std::uint32_t source, std::uint32_t tagged,
                                          bool contained) {
  if (!slice_answers_enabled()) return;
  std::lock_guard<std::mutex> lock(partition_mu_);
  const auto key = std::make_tuple(terminal, source, tagged);
  if (auto it = partition_answers_.find(key); it != partition_answers_.end()) {
    it->second = contained;
    return;
  }
  if (partition_answers_.size() >= kSliceAnswerEntries) partition_answers_.clear();
  partition_answers_.emplace(key, contained);
}

std::optional<bool> DynamicMaskMemos::find_slice_answer(std::uint32_t terminal, std::uint32_t source,
                                                        std::uint32_t tagged) const {
  std::lock_guard<std::mutex> lock(partition_mu_);
  auto it = partition_answers_.find(std::make_tuple(terminal, source, tagged));
  if (it == partition_answers_.end()) return std::nullopt;
  return it->second;
}

void DynamicMaskMemos::cache_direct_slice_contained(std::uint32_t terminal, std::uint32_t source,
                                                    std::uint32_t slice, bool contained) {
  check_invariant((slice & kSliceTagBits) == 0, "direct slice id needs its two top bits free");
  store_slice_answer(terminal, source, slice | kDirectSliceTag, contained);
}

std::optional<bool> DynamicMaskMemos::cached_direct_slice_contained(std::uint32_t terminal, std::uint32_t source,
                                                                    std::uint32_t slice) const {
  if ((slice & kSliceTagBits) != 0) return std::nullopt;
  return find_slice_answer(terminal, source, slice | kDirectSliceTag);
}

void DynamicMaskMemos::cache_projected_slice_contained(std::uint32_t terminal, std::uint32_t source,
                                                       std::uint32_t slice, bool contained) {
  check_invariant((slice & kSliceTagBits) == 0, "projected slice id needs its two top bits free");
  store_slice_answer(terminal, source, slice | kProjectedSliceTag, contained);
}

std::optional<bool> DynamicMaskMemos::cached_projected_slice_contained(std::uint32_t terminal,
                                                                       std::uint32_t source,
                                                                       std::uint32_t slice) const {
  if ((slice & kSliceTagBits) != 0) return std::nullopt;
  return find_slice_answer(terminal, source, slice | kProjectedSliceTag);
}

void DynamicMaskMemos::clear_projected_slice_answers() {
  std::lock_guard<std::mutex> lock(partition_mu_);
  absl::erase_if(partition_answers_,
                 [](const auto& kv) { return (std::get<2>(kv.first) & kSliceTagBits) == kProjectedSliceTag; });
}

std::size_t DynamicMaskMemos::slice_answer_entries() const {
  std::lock_guard<std::mutex> lock(partition_mu_);
  return partition_answers_.size();
}

void DynamicMaskMemos::cache_direct_regular_wide_frontier_index(std::uint64_t key, std::uint64_t index) {
  std::lock_guard<std::mutex> lock(frontier_mu_);
  frontier_indexes_[key] = index;
}

std::optional<std::uint64_t> DynamicMaskMemos::cached_direct_regular_wide_frontier_index(std::uint64_t key) const {
  std::lock_guard<std::mutex> lock(frontier_mu_);
  auto it = frontier_indexes_.find(key);
  if (it == frontier_indexes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrum::mask_vocab
