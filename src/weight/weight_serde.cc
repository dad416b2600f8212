// Per-thread serialisation contexts and the plain form of a Weight inside
// saved records. Entry points: the context functions and RecordCodec<Weight>
// (weight/weight_serde.h).
#include "weight/weight_serde.h"

#include <string>

#include "absl/container/flat_hash_map.h"
#include "base/invariant.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"

namespace kestrum {

namespace {

constexpr std::string_view kMissingFromContext =
    "Weight missing from active pooled serialization context";

struct PooledWeightSerdeEncoder {
  bool by_sequence = false;
  // Identity mode. `pinned` keeps the listed weights alive so that no
  // address in `positions` can be reused by another weight meanwhile.
  absl::flat_hash_map<uintptr_t, std::uint32_t> positions;
  std::vector<Weight> pinned;
  // Sequence mode.
  std::vector<std::uint32_t> ids;
  std::size_t cursor = 0;
};

struct PooledWeightSerdeState {
  std::optional<PooledWeightSerdeEncoder> encode;
  std::optional<std::vector<Weight>> decode;
  std::optional<std::uint64_t> defer_count;
  std::vector<std::uint32_t> deferred_ids;
  std::optional<Error> encode_error;
};

PooledWeightSerdeState& state() {
  thread_local PooledWeightSerdeState s;
  return s;
}

bool touching(std::uint32_t prev_end, std::uint32_t start) {
  return prev_end != UINT32_MAX && prev_end + 1 == start;
}

TokenSet token_set_from_pairs(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  TokenSet set;
  // Ascending non-touching pairs only append; other input is merged.
  for (const auto& [s, e] : pairs) set.insert(s, e);
  return set;
}

}  // namespace

// --- Plain form ------------------------------------------------------------------

std::vector<std::pair<std::uint32_t, std::uint32_t>> rangeset_to_vec(const TokenSet& set) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(set.range_count());
  for (const U32Range& r : set.ranges()) out.emplace_back(r.start, r.end);
  return out;
}

WeightSerde weight_to_serde(const Weight& weight) {
  WeightSerde out;
  if (weight.is_full()) {
    out.full = true;
    return out;
  }
  out.entries.reserve(weight.map().size());
  for (const WeightMapEntry& e : weight.map())
    out.entries.push_back(WeightSerdeEntry{{e.start, e.end}, rangeset_to_vec(*e.value)});
  return out;
}

std::optional<std::string> check_serde_entries(std::span<const WeightSerdeEntry> entries) {
  const WeightSerdeEntry* prev_kept = nullptr;
  std::uint64_t next_tsid = 0;  // first TSID the next entry may start at
  for (const WeightSerdeEntry& e : entries) {
    if (e.tsid.first > e.tsid.second) return "reversed TSID range";
    if (e.tsid.first < next_tsid) return "TSID ranges not ascending and disjoint";
    next_tsid = std::uint64_t{e.tsid.second} + 1;
    std::uint64_t next_token = 0;
    for (std::size_t i = 0; i < e.tokens.size(); ++i) {
      const auto& [s, en] = e.tokens[i];
      if (s > en) return "reversed token range";
      if (s < next_token) return "token ranges not ascending and disjoint";
      if (i > 0 && s == next_token) return "touching token ranges";
      next_token = std::uint64_t{en} + 1;
    }
    if (e.tokens.empty()) continue;  // dropped when building
    if (prev_kept && touching(prev_kept->tsid.second, e.tsid.first) &&
        prev_kept->tokens == e.tokens)
      return "touching entries with equal token sets";
    prev_kept = &e;
  }
  return std::nullopt;
}

Weight weight_from_serde_entries(std::vector<WeightSerdeEntry> entries) {
  const bool canonical = !check_serde_entries(entries).has_value();
  if (canonical) {
    WeightMap::Entries out;
    out.reserve(entries.size());
    for (const WeightSerdeEntry& e : entries) {
      if (e.tokens.empty()) continue;
      out.push_back(WeightMapEntry{e.tsid.first, e.tsid.second,
                                   shared_rangeset(token_set_from_pairs(e.tokens))});
    }
    if (out.empty()) return EMPTY_WEIGHT();
    return finalize_weight_map(WeightMap::from_canonical_entries(std::move(out)));
  }
  // Input the writer never makes: normalise through the map's own insert.
  WeightMap map;
  for (const WeightSerdeEntry& e : entries) {
    TokenSet set = token_set_from_pairs(e.tokens);
    if (set.empty()) continue;
    map.insert(e.tsid.first, e.tsid.second, shared_rangeset(std::move(set)));
  }
  return finalize_weight_map(std::move(map));
}

// --- Encode context --------------------------------------------------------------

void begin_pooled_weight_serde_encode(std::span<const Weight> weights) {
  PooledWeightSerdeState& s = state();
  if (s.encode) fail_internal_invariant("pooled Weight encode context must not nest");
  if (weights.size() > UINT32_MAX)
    fail_internal_invariant("pooled Weight encode context over more than u32::MAX weights");
  PooledWeightSerdeEncoder enc;
  enc.positions.reserve(weights.size());
  enc.pinned.assign(weights.begin(), weights.end());
  for (std::size_t i = 0; i < weights.size(); ++i)
    enc.positions.insert_or_assign(weights[i].identity(), static_cast<std::uint32_t>(i));
  s.encode = std::move(enc);
}

void begin_pooled_weight_serde_encode_ids(std::vector<std::uint32_t> ids) {
  PooledWeightSerdeState& s = state();
  if (s.encode) fail_internal_invariant("pooled Weight encode context must not nest");
  PooledWeightSerdeEncoder enc;
  enc.by_sequence = true;
  enc.ids = std::move(ids);
  s.encode = std::move(enc);
}

bool pooled_weight_serde_encode_enabled() { return state().encode.has_value(); }

std::optional<std::uint32_t> pooled_weight_serde_encode_index(const Weight& weight) {
  PooledWeightSerdeState& s = state();
  if (!s.encode) return std::nullopt;
  PooledWeightSerdeEncoder& enc = *s.encode;
  if (enc.by_sequence) {
    if (enc.cursor >= enc.ids.size()) return std::nullopt;
    return enc.ids[enc.cursor++];
  }
  auto it = enc.positions.find(weight.identity());
  if (it == enc.positions.end()) return std::nullopt;
  return it->second;
}

void end_pooled_weight_serde_encode() {
  PooledWeightSerdeState& s = state();
  if (!s.encode) return;
  const PooledWeightSerdeEncoder enc = std::move(*s.encode);
  // Removed before the check, so a failed save leaves no context behind.
  s.encode.reset();
  if (enc.by_sequence && enc.cursor != enc.ids.size())
    fail_internal_invariant("packed Weight encode visitation count mismatch: visited " +
                            std::to_string(enc.cursor) + " weights, expected " +
                            std::to_string(enc.ids.size()));
}

std::optional<Error> take_pooled_weight_serde_encode_error() {
  std::optional<Error> e = std::move(state().encode_error);
  state().encode_error.reset();
  return e;
}

// --- Decode contexts -------------------------------------------------------------

void begin_pooled_weight_serde_decode(std::vector<Weight> weights) {
  PooledWeightSerdeState& s = state();
  if (s.decode) fail_internal_invariant("pooled Weight decode context must not nest");
  s.decode = std::move(weights);
}

std::optional<Weight> pooled_weight_serde_decode_index(std::uint32_t index) {
  PooledWeightSerdeState& s = state();
  if (!s.decode || index >= s.decode->size()) return std::nullopt;
  return (*s.decode)[index];
}

void begin_pooled_weight_serde_deferred_decode(std::uint64_t count) {
  PooledWeightSerdeState& s = state();
  if (s.defer_count) fail_internal_invariant("deferred pooled Weight decode context must not nest");
  s.defer_count = count;
  s.deferred_ids.clear();
}

std::optional<Weight> pooled_weight_serde_deferred_decode_index(std::uint32_t index) {
  PooledWeightSerdeState& s = state();
  if (!s.defer_count || index >= *s.defer_count) return std::nullopt;
  s.deferred_ids.push_back(index);
  return EMPTY_WEIGHT();
}

std::vector<std::uint32_t> take_pooled_weight_serde_deferred_ids() {
  std::vector<std::uint32_t> out = std::move(state().deferred_ids);
  state().deferred_ids.clear();
  return out;
}

bool pooled_weight_serde_decode_enabled() {
  const PooledWeightSerdeState& s = state();
  return s.decode.has_value() || s.defer_count.has_value();
}

void end_pooled_weight_serde_decode() {
  PooledWeightSerdeState& s = state();
  s.decode.reset();
  s.defer_count.reset();
}

// --- Record codec ----------------------------------------------------------------

namespace weight_serde_internal {

std::uint32_t pooled_index_for_encode(const Weight& weight) {
  if (std::optional<std::uint32_t> i = pooled_weight_serde_encode_index(weight)) return *i;
  PooledWeightSerdeState& s = state();
  if (!s.encode_error) s.encode_error = Error::serialization(std::string(kMissingFromContext));
  return 0;
}

bool read_weight(RecordDecoder& d, Weight& out) {
  if (!d.ok()) return false;
  PooledWeightSerdeState& s = state();
  if (s.defer_count || s.decode) {
    std::uint32_t index = 0;
    if (!d.read(index)) return false;
    // A deferred decode takes precedence over an installed list.
    if (s.defer_count) {
      std::optional<Weight> w = pooled_weight_serde_deferred_decode_index(index);
      if (!w) return d.fail("invalid deferred pooled Weight index");
      out = std::move(*w);
      return true;
    }
    std::optional<Weight> w = pooled_weight_serde_decode_index(index);
    if (!w) return d.fail("invalid pooled Weight index");
    out = std::move(*w);
    return true;
  }
  // The plain form, read as its record; counts are bounded by the decoder.
  WeightSerde serde;
  if (!d.read(serde)) return false;
  if (serde.full) {
    out = Weight::all();  // entries that were read are dropped
    return true;
  }
  if (std::optional<std::string> why = check_serde_entries(serde.entries))
    return d.fail("invalid serialized Weight: " + *why);
  out = weight_from_serde_entries(std::move(serde.entries));
  return true;
}

}  // namespace weight_serde_internal

}  // namespace kestrum
