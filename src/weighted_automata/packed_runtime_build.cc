// Building a PackedRuntimeDwa from a DWA.
//
// from_dwa packs the model's pooled parts into the owned pooled layout with
// a chunked token store (chunks of 1024 sets, built in parallel from 2048
// sets). An automaton whose rows are already shared goes to
// from_shared_dwa_direct, which groups states by row identity, keeps the
// token sets as a flat u16 store or materialised sets, and builds the owned
// narrow layout when every value fits the narrow widths but the automaton
// is too large for the joined DWF5 form.
#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/packed_runtime_dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunkSets = 1024;
constexpr size_t kParallelChunkSets = 2048;

Result<PackedRuntimeTokenSetChunk> build_token_set_chunk(std::span<const SharedTokenSet> sets) {
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(sets.size());
  for (const SharedTokenSet& s : sets) {
    const size_t start = chunk.ranges.size();
    if (start > UINT32_MAX) return Error::serialization("packed runtime token-set chunk exceeds u32 offsets");
    uint32_t word_spans = 0;
    for (const U32Range& r : s->ranges()) {
      chunk.ranges.push_back({r.start, r.end});
      word_spans = add_saturating(word_spans, range_word_span(r.start, r.end));
    }
    const size_t len = chunk.ranges.size() - start;
    if (len > UINT32_MAX) return Error::serialization("packed runtime token set exceeds u32 ranges");
    chunk.spans.push_back(PackedRuntimeTokenSetSpan{uint32_t(start), uint32_t(len), word_spans});
  }
  chunk.ranges.shrink_to_fit();
  return chunk;
}

using GeometryKey = std::vector<std::array<uint32_t, 2>>;

struct GeometryTable {
  std::vector<GeometryKey>& table;
  absl::flat_hash_map<GeometryKey, uint32_t> by_content;
  explicit GeometryTable(std::vector<GeometryKey>& t) : table(t) {
    table.push_back({});
    by_content.emplace(GeometryKey{}, 0);
  }
  Result<uint32_t> id(GeometryKey key) {
    auto it = by_content.find(key);
    if (it != by_content.end()) return it->second;
    if (table.size() >= UINT32_MAX) return Error::serialization("packed runtime DWA has too many weight geometries");
    const uint32_t g = uint32_t(table.size());
    table.push_back(key);
    by_content.emplace(std::move(key), g);
    return g;
  }
};

}  // namespace

Result<PackedRuntimeDwa> PackedRuntimeDwa::from_dwa(const DWA& dwa) {
  if (dwa.shared_transition_rows) return from_shared_dwa_direct(dwa);
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_RUNTIME_BUILD");
  const Clock::time_point total = Clock::now();
  Clock::time_point t = total;
  PackedPooledParts parts = dwa.packed_pooled_parts();
  const double pooled_ms = ms_since(t);

  PackedRuntimeDwa out;
  out.start_state = dwa.start_state;
  t = Clock::now();
  const size_t n_sets = parts.token_sets.size();
  const size_t n_chunks = (n_sets + kChunkSets - 1) / kChunkSets;
  KESTRUM_TRY(out.token_set_chunks,
              indexed_try_map<PackedRuntimeTokenSetChunk>(
                  n_chunks, n_sets >= kParallelChunkSets && pool_has_two_threads(), [&](size_t c) {
                    const size_t first = c * kChunkSets;
                    return build_token_set_chunk(std::span(parts.token_sets).subspan(
                        first, std::min(kChunkSets, n_sets - first)));
                  }));
  out.token_set_locations.resize(n_sets);
  for (size_t i = 0; i < n_sets; ++i)
    out.token_set_locations[i] = PackedRuntimeTokenSetLocation{uint32_t(i / kChunkSets), uint32_t(i % kChunkSets)};
  const double token_ms = ms_since(t);

  double range_ms = 0;
  uint64_t range_count = 0, checksum = 0;
  if (profile) {
    t = Clock::now();
    for (const SharedTokenSet& s : parts.token_sets) {
      for (const U32Range& r : s->ranges()) {
        ++range_count;
        checksum += uint64_t{r.start} + (uint64_t{r.end} << 17);
      }
    }
    range_ms = ms_since(t);
  }

  t = Clock::now();
  GeometryTable geos(out.geometries);
  size_t total_entries = 0;
  for (const WeightPoolEntry& w : parts.weights) total_entries += w.entries.size();
  out.weight_token_ids.reserve(total_entries);
  out.weights.reserve(parts.weights.size());
  for (const WeightPoolEntry& w : parts.weights) {
    if (w.full) {
      out.weights.push_back(PackedRuntimeWeight{0, uint32_t(out.weight_token_ids.size()), 1});
      continue;
    }
    GeometryKey key;
    key.reserve(w.entries.size());
    for (const auto& e : w.entries) key.push_back({e.first, e.last});
    KESTRUM_TRY(const uint32_t g, geos.id(std::move(key)));
    if (out.weight_token_ids.size() > UINT32_MAX)
      return Error::serialization("packed runtime DWA weight token ids exceed u32 offsets");
    const uint32_t start = uint32_t(out.weight_token_ids.size());
    for (const auto& e : w.entries) {
      if (e.token_set >= n_sets) return Error::serialization("invalid direct packed-runtime token-set id");
      out.weight_token_ids.push_back(e.token_set);
    }
    out.weights.push_back(PackedRuntimeWeight{g, start, 0});
  }
  const double weights_ms = ms_since(t);

  t = Clock::now();
  size_t row_entries = 0;
  for (const auto& row : parts.unique_rows) row_entries += row.size();
  out.label_pool.values.reserve(row_entries);
  out.target_pool.values.reserve(row_entries);
  out.weight_id_pool.values.reserve(row_entries);
  for (size_t r = 0; r < parts.unique_rows.size(); ++r) {
    const auto& row = parts.unique_rows[r];
    const size_t start = out.label_pool.values.size();
    if (start > UINT32_MAX) return Error::serialization("packed runtime DWA row pool exceeds u32 offsets");
    if (row.size() > UINT32_MAX) return Error::serialization("packed runtime DWA row exceeds u32 entries");
    for (const auto& e : row) {
      if (e.weight >= out.weights.size()) return Error::serialization("invalid direct packed-runtime Weight id");
      out.label_pool.values.push_back(e.label);
      out.target_pool.values.push_back(e.target);
      out.weight_id_pool.values.push_back(e.weight);
    }
    const std::array<uint32_t, 2> span = {uint32_t(start), uint32_t(row.size())};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (r > UINT32_MAX) return Error::serialization("packed runtime DWA has too many rows");
    out.rows.push_back(PackedRuntimeRow{uint32_t(r), uint32_t(r), uint32_t(r)});
  }
  const double rows_ms = ms_since(t);

  t = Clock::now();
  out.states.reserve(parts.state_rows.size());
  for (const auto& s : parts.state_rows) {
    if (s.row >= out.rows.size()) return Error::serialization("invalid direct packed-runtime row id");
    uint32_t final_weight = kNoFinalWeight;
    if (s.final_weight && *s.final_weight != kNoFinalWeight) {
      if (*s.final_weight >= out.weights.size())
        return Error::serialization("invalid direct packed-runtime final Weight id");
      final_weight = *s.final_weight;
    }
    out.states.push_back(PackedRuntimeState{s.row, final_weight});
  }
  const double states_ms = ms_since(t);

  if (profile) {
    size_t ranges = 0;
    for (const auto& ch : out.token_set_chunks) ranges += ch.ranges.size();
    DiagLine(Channel::Profile, "packed_runtime_dwa_from_dwa")
        .ms("pooled_ms", pooled_ms)
        .ms("token_ms", token_ms)
        .ms("weights_ms", weights_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("total_ms", ms_since(total))
        .kv("token_sets", n_sets)
        .kv("token_ranges", ranges)
        .kv("weights", out.weights.size())
        .kv("geometries", out.geometries.size())
        .kv("rows", out.rows.size())
        .kv("row_entries", row_entries)
        .kv("states", out.states.size())
        .emit();
    DiagLine(Channel::Profile, "packed_runtime_dwa_range_iter")
        .ms("ms", range_ms)
        .kv("ranges", range_count)
        .kv("checksum", checksum)
        .emit();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Direct build from shared rows

namespace {

// Narrow limits of the owned narrow layout.
constexpr uint32_t kCompactMaxRanges = 320;
constexpr uint32_t kJoinedMaxStates = 131072;
constexpr uint32_t kJoinedMaxTarget = 131071;
constexpr uint32_t kJoinedMaxWeight = 32767;

void put_u16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put_u24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x >> 16));
}

}  // namespace

Result<PackedRuntimeDwa> PackedRuntimeDwa::from_shared_dwa_direct(const DWA& dwa) {
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_RUNTIME_BUILD");
  const Clock::time_point total = Clock::now();
  Clock::time_point t = total;
  PackedRuntimeDwa out;
  out.start_state = dwa.start_state;
  const size_t n = dwa.states.size();

  // Row classes by identity of the row object.
  absl::flat_hash_map<uintptr_t, uint32_t> class_by_row;
  class_by_row.reserve(std::min<size_t>(n, 32768));
  std::vector<uint32_t> representatives;
  std::vector<uint32_t> class_of(n);
  for (size_t s = 0; s < n; ++s) {
    auto [it, inserted] = class_by_row.try_emplace(dwa.states[s].transitions.identity(), uint32_t(representatives.size()));
    if (inserted) representatives.push_back(uint32_t(s));
    class_of[s] = it->second;
  }
  const double classes_ms = ms_since(t);

  t = Clock::now();
  absl::flat_hash_map<uintptr_t, uint32_t> weight_ids;
  weight_ids.reserve(32768);
  std::vector<Weight> weight_list;
  auto weight_id = [&](const Weight& w) {
    auto [it, inserted] = weight_ids.try_emplace(w.identity(), uint32_t(weight_list.size()));
    if (inserted) weight_list.push_back(w);
    return it->second;
  };
  size_t row_entries = 0;
  for (uint32_t r : representatives) row_entries += dwa.states[r].transitions.len();
  out.label_pool.values.reserve(row_entries);
  out.target_pool.values.reserve(row_entries);
  out.weight_id_pool.values.reserve(row_entries);
  for (size_t cls = 0; cls < representatives.size(); ++cls) {
    const DwaTransitionMap& row = dwa.states[representatives[cls]].transitions;
    const size_t start = out.label_pool.values.size();
    if (start > UINT32_MAX) return Error::serialization("packed runtime DWA row pool exceeds u32 offsets");
    if (row.len() > UINT32_MAX) return Error::serialization("packed runtime DWA row exceeds u32 entries");
    row.for_each_entry([&](int32_t label, uint32_t target, const Weight& w) {
      out.label_pool.values.push_back(label);
      out.target_pool.values.push_back(target);
      out.weight_id_pool.values.push_back(weight_id(w));
    });
    const std::array<uint32_t, 2> span = {uint32_t(start), uint32_t(out.label_pool.values.size() - start)};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (cls > UINT32_MAX) return Error::serialization("packed runtime DWA has too many rows");
    out.rows.push_back(PackedRuntimeRow{uint32_t(cls), uint32_t(cls), uint32_t(cls)});
  }
  const double rows_ms = ms_since(t);

  t = Clock::now();
  out.states.reserve(n);
  for (size_t s = 0; s < n; ++s) {
    const auto& f = dwa.states[s].final_weight;
    out.states.push_back(PackedRuntimeState{class_of[s], f ? weight_id(*f) : kNoFinalWeight});
  }
  const double states_ms = ms_since(t);

  t = Clock::now();
  GeometryTable geos(out.geometries);
  absl::flat_hash_map<uintptr_t, uint32_t> set_ids;
  set_ids.reserve(std::max<size_t>(65536, 4 * weight_list.size()));
  std::vector<SharedTokenSet> sets;
  out.weights.reserve(weight_list.size());
  for (const Weight& w : weight_list) {
    if (w.is_full()) {
      out.weights.push_back(PackedRuntimeWeight{0, uint32_t(out.weight_token_ids.size()), 1});
      continue;
    }
    if (out.weight_token_ids.size() > UINT32_MAX)
      return Error::serialization("packed runtime DWA weight token ids exceed u32 offsets");
    const uint32_t start = uint32_t(out.weight_token_ids.size());
    GeometryKey key;
    for (const WeightMapEntry& e : w.range_entries()) {
      key.push_back({e.start, e.end});
      auto [it, inserted] = set_ids.try_emplace(identity_of(e.value), uint32_t(sets.size()));
      if (inserted) {
        if (sets.size() >= UINT32_MAX) return Error::serialization("packed runtime DWA has too many token sets");
        sets.push_back(e.value);
      }
      out.weight_token_ids.push_back(it->second);
    }
    KESTRUM_TRY(const uint32_t g, geos.id(std::move(key)));
    out.weights.push_back(PackedRuntimeWeight{g, start, 0});
  }
  size_t token_ranges = 0;
  for (const SharedTokenSet& s : sets) token_ranges += s->range_count();
  const double weight_ms = ms_since(t);

  // Token statistics and the flat u16 candidate.
  t = Clock::now();
  std::vector<uint32_t> word_spans(sets.size(), 0);
  bool flat_ok = true;
  std::vector<std::array<uint16_t, 2>> flat;
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  bool starts_below_8192 = true;
  for (size_t i = 0; i < sets.size(); ++i) {
    const size_t before = flat.size();
    bool fits = true;
    for (const U32Range& r : sets[i]->ranges()) {
      word_spans[i] = add_saturating(word_spans[i], range_word_span(r.start, r.end));
      if (!flat_ok) continue;
      if (r.end >= 65536) {
        flat_ok = false;
        fits = false;
        continue;
      }
      if (r.start >= 8192) starts_below_8192 = false;
      flat.push_back({uint16_t(r.start), uint16_t(r.end)});
    }
    if (flat_ok && fits) {
      if (before > UINT32_MAX) return Error::serialization("packed runtime token range slab exceeds u32");
      if (flat.size() - before > UINT32_MAX) return Error::serialization("packed runtime token set exceeds u32 ranges");
      flat_spans.push_back(PackedRuntimeTokenSetSpan{uint32_t(before), uint32_t(flat.size() - before), word_spans[i]});
    }
  }
  const double token_ms = ms_since(t);

  // Owned narrow layout.
  std::optional<OwnedNarrowPackedRuntimeDwa> narrow;
  if (flat_ok && starts_below_8192) {
    OwnedNarrowPackedRuntimeDwa nw;
    bool ok = true;
    for (size_t i = 0; i < sets.size() && ok; ++i) {
      if (nw.token_range_overflows.size() > UINT32_MAX)
        return Error::serialization("compact runtime overflow stream exceeds u32");
      nw.token_range_overflow_starts.push_back(uint32_t(nw.token_range_overflows.size()));
      const size_t before = nw.token_ranges.size();
      const bool pairs = sets[i]->range_count() > kCompactMaxRanges;
      for (const U32Range& r : sets[i]->ranges()) {
        if (pairs) {
          nw.token_ranges.push_back(uint16_t(r.start));
          nw.token_ranges.push_back(uint16_t(r.end));
        } else {
          const uint32_t d = r.end - r.start;
          nw.token_ranges.push_back(uint16_t((std::min<uint32_t>(d, 7) << 13) | r.start));
          if (d > 6) nw.token_range_overflows.push_back(uint16_t(d));
        }
      }
      if (before > 2147483647u) return Error::serialization("compact runtime token stream exceeds u32");
      nw.token_spans.push_back(PackedRuntimeTokenSetSpan{uint32_t(before * 2 + (pairs ? 1 : 0)),
                                                         uint32_t(sets[i]->range_count()), word_spans[i]});
    }
    ok = nw.token_ranges.size() < 8388608 && nw.token_range_overflows.size() < 16777216;
    // Automata that fit the joined DWF5 route are saved that way instead.
    bool joined = n <= kJoinedMaxStates;
    for (uint32_t x : out.target_pool.values) joined = joined && x <= kJoinedMaxTarget;
    for (uint32_t x : out.weight_id_pool.values) joined = joined && x <= kJoinedMaxWeight;
    ok = ok && !joined;
    ok = ok && sets.size() <= 65536 && out.weights.size() <= 65534 && out.geometries.size() <= 65536;
    for (uint32_t w : word_spans) ok = ok && w <= 65535;
    for (const auto& g : out.geometries) {
      ok = ok && g.size() < 65536;
      for (const auto& r : g) ok = ok && r[1] <= 65535;
    }
    for (uint32_t id : out.weight_token_ids) ok = ok && id <= 65535;
    for (const PackedRuntimeWeight& w : out.weights)
      ok = ok && w.geometry <= 65535 && w.token_ids_start <= 16777215 && w.full <= 255;
    for (int32_t l : out.label_pool.values) ok = ok && ((l >= 0 && l <= 65534) || l == kNarrowReservedLabel);
    for (uint32_t x : out.target_pool.values) ok = ok && x <= 16777215;
    for (uint32_t x : out.weight_id_pool.values) ok = ok && x <= 65535;
    for (const auto& s : out.label_pool.spans) ok = ok && s[0] <= 4194303 && s[1] <= 1023;
    for (const PackedRuntimeState& s : out.states) ok = ok && s.row <= 65535 && uint32_t(s.final_weight + 1) <= 65535;
    if (ok) {
      const size_t m = out.label_pool.values.size();
      nw.transitions.reserve(7 * m);
      for (size_t i = 0; i < m; ++i) {
        const int32_t l = out.label_pool.values[i];
        put_u16(nw.transitions, l == kNarrowReservedLabel ? 0xFFFF : uint32_t(l));
        put_u24(nw.transitions, out.target_pool.values[i]);
        put_u16(nw.transitions, out.weight_id_pool.values[i]);
      }
      for (const auto& s : out.label_pool.spans) nw.spans.push_back((s[0] << 10) | s[1]);
      for (const PackedRuntimeState& s : out.states) {
        put_u16(nw.states, s.row);
        put_u16(nw.states, uint32_t(s.final_weight + 1));
      }
      for (const PackedRuntimeWeight& w : out.weights) {
        put_u16(nw.weights, w.geometry);
        put_u24(nw.weights, w.token_ids_start);
        nw.weights.push_back(uint8_t(w.full));
      }
      for (uint32_t id : out.weight_token_ids) nw.weight_token_ids.push_back(uint16_t(id));
      narrow = std::move(nw);
    }
  }
  if (narrow) {
    out.owned_narrow = std::move(narrow);
  } else if (flat_ok) {
    out.flat_token_ranges_u16 = std::move(flat);
    out.flat_token_spans = std::move(flat_spans);
  } else {
    out.materialized_token_sets = std::move(sets);
    out.materialized_token_word_spans = std::move(word_spans);
  }
  if (profile) {
    DiagLine(Channel::Profile, "packed_runtime_dwa_from_shared_dwa")
        .ms("row_classes_ms", classes_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("weight_pool_ms", weight_ms)
        .ms("token_stats_ms", token_ms)
        .ms("total_ms", ms_since(total))
        .kv("token_sets", out.token_set_count())
        .kv("token_ranges", token_ranges)
        .kv("weight_entries", out.weight_token_ids.size())
        .kv("weights", out.weights.size())
        .kv("geometries", out.geometries.size())
        .kv("rows", out.rows.size())
        .kv("row_entries", row_entries)
        .kv("states", out.states.size())
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
