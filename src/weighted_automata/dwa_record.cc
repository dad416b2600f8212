// Record form of a DWA (layout in dwa_record.h).
#include "weighted_automata/dwa_record.h"

#include <tuple>

#include "base/diag.h"
#include "base/env.h"
#include "weight/weight_intern.h"

namespace kestrum::weighted_automata {
namespace {

thread_local bool external_dwa_serde = false;

using TokenSetsField = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;
using WeightField = std::tuple<bool, std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>>;
using StateField = std::tuple<std::vector<std::tuple<int32_t, uint32_t, uint32_t>>, std::optional<uint32_t>>;

struct SerdeFields {
  TokenSetsField token_sets;
  std::vector<WeightField> weights;
  std::vector<StateField> states;
  uint32_t start_state = 0;
};

SerdeFields build_fields(const DWA& dwa) {
  PooledParts parts = dwa.pooled_parts();
  SerdeFields f;
  f.token_sets = std::move(parts.token_sets);
  f.weights.reserve(parts.weights.size());
  size_t weight_entries = 0;
  for (const WeightPoolEntry& w : parts.weights) {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;
    entries.reserve(w.entries.size());
    for (const auto& r : w.entries) entries.emplace_back(r.first, r.last, r.token_set);
    weight_entries += entries.size();
    f.weights.emplace_back(w.full, std::move(entries));
  }
  size_t transitions = 0;
  f.states.reserve(parts.states.size());
  for (const DWAStateSerde& s : parts.states) {
    std::vector<std::tuple<int32_t, uint32_t, uint32_t>> ts;
    ts.reserve(s.transitions.size());
    for (const auto& t : s.transitions) ts.emplace_back(t.label, t.target, t.weight);
    transitions += ts.size();
    f.states.emplace_back(std::move(ts), s.final_weight);
  }
  f.start_state = dwa.start_state;
  if (env_set_means_on("KESTRUM_PROFILE_DWA_SERIALIZATION")) {
    size_t token_ranges = 0;
    for (const auto& s : f.token_sets) token_ranges += s.size();
    DiagLine(Channel::Profile, "dwa_serde")
        .kv("states", f.states.size())
        .kv("transitions", transitions)
        .kv("weights", f.weights.size())
        .kv("weight_entries", weight_entries)
        .kv("token_sets", f.token_sets.size())
        .kv("token_ranges", token_ranges)
        .emit();
  }
  return f;
}

template <class Sink>
void write_fields(Sink& s, const DWA& dwa) {
  if (external_serde_enabled()) {
    s.write_u8(0);
    return;
  }
  SerdeFields f = build_fields(dwa);
  record_encode(s, f.token_sets);
  record_encode(s, f.weights);
  record_encode(s, f.states);
  record_encode(s, f.start_state);
}

}  // namespace

bool set_external_serde(bool enabled) {
  const bool prev = external_dwa_serde;
  external_dwa_serde = enabled;
  return prev;
}

bool external_serde_enabled() { return external_dwa_serde; }

namespace dwa_record_internal {

void write_counted(RecordSizeCounter& s, const DWA& dwa) { write_fields(s, dwa); }
void write_bytes(ByteWriter& s, const DWA& dwa) { write_fields(s, dwa); }

bool read(RecordDecoder& d, DWA& out) {
  if (external_serde_enabled()) {
    auto b = d.reader().read_u8();
    if (!b) return d.fail_eof();
    if (*b != 0) return d.fail("invalid external DWA placeholder");
    out = DWA();
    return true;
  }
  SerdeFields f;
  if (!d.read(f.token_sets) || !d.read(f.weights) || !d.read(f.states) || !d.read(f.start_state))
    return false;

  std::vector<SharedTokenSet> sets;
  sets.reserve(f.token_sets.size());
  for (const auto& ranges : f.token_sets) {
    TokenSet set;
    uint64_t min_start = 0;
    for (const auto& [lo, hi] : ranges) {
      if (lo > hi || lo < min_start) return d.fail("invalid serialized DWA token set: ranges must be ascending and separated");
      set.insert(lo, hi);
      min_start = uint64_t{hi} + 2;
    }
    sets.push_back(shared_rangeset(std::move(set)));
  }
  std::vector<Weight> weights;
  weights.reserve(f.weights.size());
  for (const auto& [full, entries] : f.weights) {
    if (full) {
      weights.push_back(Weight::all());
      continue;
    }
    WeightMap::Entries map_entries;
    uint64_t min_start = 0;
    for (const auto& [lo, hi, idx] : entries) {
      if (lo > hi || lo < min_start || hi == kSentinelTsid)
        return d.fail("invalid serialized DWA weight: TSID ranges must be ascending and disjoint");
      min_start = uint64_t{hi} + 1;
      const SharedTokenSet& set = idx < sets.size() ? sets[idx] : EMPTY_RANGESET();
      if (set->empty()) continue;  // the empty set maps nothing
      if (!map_entries.empty() && uint64_t{map_entries.back().end} + 1 == lo &&
          same_shared_token_set(map_entries.back().value, set))
        return d.fail("invalid serialized DWA weight: touching ranges carry equal token sets");
      map_entries.push_back(WeightMapEntry{lo, hi, set});
    }
    weights.push_back(finalize_weight_map(WeightMap::from_canonical_entries(std::move(map_entries))));
  }
  const Weight empty = Weight::empty();
  auto weight_at = [&](uint32_t idx) -> const Weight& { return idx < weights.size() ? weights[idx] : empty; };
  const size_t n = f.states.size();
  DWA dwa = DWA::with_no_states();
  dwa.states.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto& [transitions, final_weight] = f.states[i];
    std::stable_sort(transitions.begin(), transitions.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    DwaRowMap& row = dwa.states[i].transitions.make_mut();
    for (const auto& [label, target, w] : transitions) {
      if (target >= n) return d.fail("invalid serialized DWA target state");
      row.insert_or_assign(label, DwaEdge{target, weight_at(w)});
    }
    if (final_weight) dwa.states[i].final_weight = weight_at(*final_weight);
  }
  if (n > 0 && f.start_state >= n) return d.fail("invalid serialized DWA start state");
  dwa.start_state = f.start_state;
  out = std::move(dwa);
  return true;
}

}  // namespace dwa_record_internal
}  // namespace kestrum::weighted_automata
