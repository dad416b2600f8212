// CompactRangeBuilder, the full weight singleton and the Weight constructors.
#include "weight/weight_builder.h"

#include "weight/weight_intern.h"

namespace kestrum {

void CompactRangeBuilder::push(uint32_t start, uint32_t end, SharedTokenSet tokens) {
  if (start > end) return;  // as the range map does: a reversed range is no run
  if (pending_) {
    // A pending run ending at u32::MAX is never extended (end + 1 wraps).
    if (pending_->end != UINT32_MAX && start == pending_->end + 1 &&
        same_shared_token_set(pending_->tokens, tokens)) {
      pending_->end = end;
      return;
    }
    map_.insert(pending_->start, pending_->end, std::move(pending_->tokens));
  }
  pending_ = Pending{start, end, std::move(tokens)};
}

void CompactRangeBuilder::close_pending() {
  if (!pending_) return;
  map_.insert(pending_->start, pending_->end, std::move(pending_->tokens));
  pending_.reset();
}

Weight CompactRangeBuilder::finish() {
  close_pending();
  WeightMap map = std::move(map_);
  map_ = WeightMap();
  return finalize_weight_map(std::move(map));
}

const Weight& ALL_WEIGHT() {
  static const Weight* const kAll = [] {
    WeightMap map;
    map.insert(kSentinelTsid, kSentinelTsid,
               shared_rangeset(TokenSet(kSentinelToken, kSentinelToken)));
    return new Weight(finalize_weight_map(std::move(map)));
  }();
  return *kAll;
}

Weight Weight::all() { return ALL_WEIGHT(); }

Weight Weight::from_uniform(uint32_t tsid_first, uint32_t tsid_last, TokenSet tokens) {
  if (tokens.empty() || tsid_first > tsid_last) return Weight::empty();
  WeightMap map;
  map.insert(tsid_first, tsid_last, shared_rangeset(std::move(tokens)));
  return finalize_weight_map(std::move(map));
}

Weight Weight::from_token_set_for_tsid(uint32_t tsid, TokenSet tokens) {
  if (tokens.empty()) return Weight::empty();
  return from_uniform(tsid, tsid, std::move(tokens));
}

Weight Weight::from_per_tsid_shared(std::span<const TsidSharedTokens> items) {
  CompactRangeBuilder b;
  for (const TsidSharedTokens& it : items) {
    if (!it.tokens || it.tokens->empty()) continue;
    b.push(it.tsid, it.tsid, it.tokens);
  }
  return b.finish();
}

Weight Weight::from_per_tsid_token_sets(std::span<const TsidTokenSet> items) {
  CompactRangeBuilder b;
  for (const TsidTokenSet& it : items) {
    if (it.tokens.empty()) continue;
    b.push(it.tsid, it.tsid, shared_rangeset(it.tokens));
  }
  return b.finish();
}

Weight Weight::from_tsid_runs_shared(std::span<const WeightRangeEntry> items) {
  CompactRangeBuilder b;
  for (const WeightRangeEntry& it : items) {
    if (!it.tokens || it.tokens->empty() || it.start > it.end) continue;
    b.push(it.start, it.end, it.tokens);
  }
  return b.finish();
}

Weight Weight::remap_token_sets_preserving_tsid_ranges(
    absl::FunctionRef<SharedTokenSet(const SharedTokenSet&)> remap) const {
  if (is_empty() || is_full()) return *this;
  WeightMap::Entries runs;
  for (const WeightMapEntry& e : *map_) {
    SharedTokenSet n = remap(e.value);
    if (!n || n->empty()) continue;
    if (!runs.empty()) {
      WeightMapEntry& last = runs.back();
      if (last.end != UINT32_MAX && e.start == last.end + 1 &&
          same_shared_token_set(last.value, n)) {
        last.end = e.end;
        continue;
      }
    }
    runs.push_back(WeightMapEntry{e.start, e.end, std::move(n)});
  }
  if (runs.empty()) return Weight::empty();
  return finalize_weight_map(WeightMap::from_canonical_entries(std::move(runs)));
}

Weight Weight::lift_sorted_coordinate_runs(std::span<const CoordinateRun> runs) const {
  const std::span<const WeightMapEntry> entries = map_->entries();
  CompactRangeBuilder b;
  size_t cursor = 0;
  for (const CoordinateRun& r : runs) {
    while (cursor < entries.size() && entries[cursor].end < r.source_tsid) ++cursor;
    if (cursor == entries.size()) break;
    if (entries[cursor].start <= r.source_tsid && r.target_start <= r.target_end) {
      b.push(r.target_start, r.target_end, entries[cursor].value);
    }
  }
  return b.finish();
}

}  // namespace kestrum
