// The vocabulary's subset-table cache. Entry: subset_cache.h.
#include "mask_vocab/subset_cache.h"

#include "absl/hash/hash.h"
#include "absl/types/span.h"

namespace kestrum::mask_vocab {

std::size_t DenseSubsetCache::ListHash::operator()(std::span<const std::uint32_t> s) const {
  return absl::HashOf(absl::MakeConstSpan(s.data(), s.size()));
}

std::optional<SharedSubsetTable> DenseSubsetCache::cached_dense_subset16(std::span<const std::uint32_t> roots) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tables_.find(roots);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

SharedSubsetTable DenseSubsetCache::cache_dense_subset16(std::span<const std::uint32_t> roots,
                                                         std::optional<subset_table::DynamicDenseSubset16> table) {
  std::vector<std::uint32_t> key(roots.begin(), roots.end());
  const std::size_t n = table ? table->memory_bytes() : 0;
  SharedSubsetTable shared;
  if (table) shared = std::make_shared<const subset_table::DynamicDenseSubset16>(std::move(*table));
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  if (tables_.size() >= kMaxTables || bytes_ + n > kMaxTableBytes) {
    tables_.clear();
    bytes_ = 0;
  }
  bytes_ += n;
  tables_.emplace(std::move(key), shared);
  return shared;
}

std::size_t DenseSubsetCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tables_.size();
}

std::size_t DenseSubsetCache::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

SharedDispatchFlat16 DenseSubsetCache::dispatch_flat16(const tokenizer::Tokenizer& tok) const {
  std::call_once(flat_once_, [&] {
    flat_states_ = tok.num_states();
    if (auto f = subset_table::build_dispatch_flat16(tok))
      flat_ = std::make_shared<const subset_table::DispatchFlat16>(std::move(*f));
  });
  return tok.num_states() == flat_states_ ? flat_ : nullptr;
}

}  // namespace kestrum::mask_vocab
