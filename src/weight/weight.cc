// Weight representation: singletons, stored-value factories, cut points,
// queries, equality and debug text.
#include "weight/weight.h"

#include <algorithm>

#include "base/alloc.h"
#include "base/invariant.h"

namespace kestrum {

bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a == b) return true;
  const bool a_empty = !a || a->empty();
  const bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty && b_empty;
  return *a == *b;
}

// allocate_shared keeps object and counts in one block, so the storage (and
// with it the identity) stays reserved while any weak reference exists.
SharedTokenSet make_stored_token_set(TokenSet set) {
  return std::allocate_shared<TokenSet>(Allocator<TokenSet>(), std::move(set));
}

SharedWeightMap make_stored_weight_map(WeightMap map) {
  return std::allocate_shared<WeightMap>(Allocator<WeightMap>(), std::move(map));
}

const SharedTokenSet& EMPTY_RANGESET() {
  static const SharedTokenSet* const kEmpty = new SharedTokenSet(make_stored_token_set(TokenSet()));
  return *kEmpty;
}

const Weight& EMPTY_WEIGHT() {
  static const Weight* const kEmpty = new Weight(make_stored_weight_map(WeightMap()));
  return *kEmpty;
}

Weight::Weight() : map_(EMPTY_WEIGHT().map_) {}

Weight Weight::empty() { return EMPTY_WEIGHT(); }

void insert_boundary(CutPoints& list, uint64_t value) {
  uint32_t pos = 0;
  while (pos < list.count && list.values[pos] < value) ++pos;
  if (pos < list.count && list.values[pos] == value) return;
  if (list.count == list.values.size()) {
    fail_internal_invariant("cut-point list holds at most four values");
  }
  for (uint32_t i = list.count; i > pos; --i) list.values[i] = list.values[i - 1];
  list.values[pos] = value;
  ++list.count;
}

bool Weight::is_full() const {
  if (map_->size() != 1) return false;
  const WeightMapEntry& e = map_->front();
  if (e.start != kSentinelTsid || e.end != kSentinelTsid || !e.value) return false;
  const TokenSet& t = *e.value;
  return t.range_count() == 1 && t.first() == kSentinelToken && t.last() == kSentinelToken;
}

std::optional<RangeSetU32> Weight::tsid_coverage() const {
  if (is_full()) return std::nullopt;
  return map_->covered_ranges();
}

std::optional<uint64_t> Weight::tsid_coverage_len() const {
  if (is_full()) return std::nullopt;
  return map_->covered_len();
}

TokenSet Weight::tokens_for_tsid(uint32_t tsid) const {
  if (is_full()) return TokenSet(kSentinelToken, kSentinelToken);
  const WeightMapEntry* e = map_->find(tsid);
  return e ? *e->value : TokenSet();
}

const TokenSet* Weight::token_set_for_tsid_ref(uint32_t tsid) const {
  // The full weight's map holds only the sentinel entry, so the plain lookup
  // already gives its set for u32::MAX and nothing otherwise.
  const WeightMapEntry* e = map_->find(tsid);
  return e ? e->value.get() : nullptr;
}

SharedTokenSet Weight::shared_tokens_for_tsid(uint32_t tsid) const {
  // Fullness is decided by the sentinel entry's shape, so a full weight
  // always has the entry to return.
  if (is_full()) return map_->front().value;
  const WeightMapEntry* e = map_->find(tsid);
  return e ? e->value : EMPTY_RANGESET();
}

std::vector<SharedTokenSet> Weight::shared_tokens_for_sorted_tsids(
    std::span<const uint32_t> tsids) const {
  std::vector<SharedTokenSet> out;
  out.reserve(tsids.size());
  if (is_full()) {
    const SharedTokenSet& sentinel = map_->front().value;
    for (size_t i = 0; i < tsids.size(); ++i) out.push_back(sentinel);
    return out;
  }
  const std::span<const WeightMapEntry> entries = map_->entries();
  size_t cursor = 0;
  for (uint32_t t : tsids) {
    if (t == kSentinelTsid) {
      out.push_back(EMPTY_RANGESET());
      continue;
    }
    while (cursor < entries.size() && entries[cursor].end < t) ++cursor;
    if (cursor < entries.size() && entries[cursor].start <= t) {
      out.push_back(entries[cursor].value);
    } else {
      out.push_back(EMPTY_RANGESET());
    }
  }
  return out;
}

std::optional<std::pair<uint32_t, SharedTokenSet>> Weight::single_tsid_shared_entry() const {
  if (map_->size() != 1) return std::nullopt;
  const WeightMapEntry& e = map_->front();
  if (e.start != e.end || e.start == kSentinelTsid) return std::nullopt;
  return std::make_pair(e.start, e.value);
}

std::optional<std::tuple<uint32_t, uint32_t, SharedTokenSet>>
Weight::single_compact_entry_parts() const {
  if (map_->size() != 1) return std::nullopt;
  const WeightMapEntry& e = map_->front();
  return std::make_tuple(e.start, e.end, e.value);
}

WeightEntryList compact_entries(const Weight& weight) {
  WeightEntryList out;
  out.reserve(weight.map().size());
  for (const WeightMapEntry& e : weight.map()) {
    out.push_back(WeightRangeEntry{e.start, e.end, e.value});
  }
  return out;
}

std::optional<WeightEntryList> Weight::compact_entries() const {
  if (is_full()) return std::nullopt;
  return kestrum::compact_entries(*this);
}

bool operator==(const Weight& a, const Weight& b) {
  if (a.map_ == b.map_) return true;
  const bool a_full = a.is_full();
  const bool b_full = b.is_full();
  if (a_full || b_full) return a_full && b_full;
  const auto ea = a.map_->entries();
  const auto eb = b.map_->entries();
  if (ea.size() != eb.size()) return false;
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].start != eb[i].start || ea[i].end != eb[i].end) return false;
    if (!(*ea[i].value == *eb[i].value)) return false;
  }
  return true;
}

std::string Weight::debug_string() const {
  std::string out = "Weight({";
  bool first = true;
  for (const WeightMapEntry& e : *map_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(e.start);
    out += "..=";
    out += std::to_string(e.end);
    out += ": ";
    out += e.value ? e.value->debug_string() : std::string("{}");
  }
  out += "})";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Weight& w) { return os << w.debug_string(); }

}  // namespace kestrum
