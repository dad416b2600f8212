// The numbered, de-duplicated parts of a DWA, from which the record form,
// the pooled byte form "DWP6" and the packed runtime layout are written.
//
// packed_pooled_parts matches rows, weights and token sets by identity
// (shared objects by address) and numbers them by first use; rows of an
// automaton without shared rows are also matched by content inside buckets
// keyed by a hash of (count, label, target, weight identity).
// pooled_parts matches weights and token sets by identity, then content.
// Numbering is sequential on the calling thread; only pure per-item work
// (bucket keys from 4096 states, weight materialisation from 256 weights)
// runs on the task pool, by index, so ids never depend on the thread count.
#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"
#include "weight/weight_intern.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

constexpr size_t kParallelBucketStates = 4096;
constexpr size_t kParallelMaterializeWeights = 256;
constexpr size_t kMapCapacityCap = 32768;

struct RawWeightPoolEntry {
  bool full = false;
  std::vector<std::tuple<uint32_t, uint32_t, SharedTokenSet>> entries;
};

RawWeightPoolEntry materialize_weight(const Weight& w) {
  RawWeightPoolEntry out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  out.entries.reserve(w.map().size());
  for (const WeightMapEntry& e : w.range_entries()) out.entries.emplace_back(e.start, e.end, e.value);
  return out;
}

uint64_t owned_row_key(const DwaRowMap& m) {
  uint64_t h = absl::HashOf(static_cast<uint64_t>(m.size()));
  for (const auto& [label, e] : m)
    h = absl::HashOf(h, label, e.target, static_cast<uint64_t>(e.weight.identity()));
  return h;
}

bool rows_equal(const DwaTransitionMap& a, const DwaTransitionMap& b) {
  const SharedPackedDwaRow* pa = a.packed();
  const SharedPackedDwaRow* pb = b.packed();
  if (pa && pb && *pa == *pb) return true;
  const DwaRowMap& x = a.read();
  const DwaRowMap& y = b.read();
  if (x.size() != y.size()) return false;
  auto j = y.begin();
  for (auto i = x.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

}  // namespace

PackedPooledParts DWA::packed_pooled_parts() const {
  using Clock = std::chrono::steady_clock;
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_SERIALIZATION");
  const Clock::time_point total_start = Clock::now();
  Clock::time_point phase = total_start;

  PackedPooledParts out;
  const size_t n = states.size();
  for (const DWAState& s : states) out.transition_count += s.transitions.len();

  // Row classes.
  std::vector<uint32_t> class_of(n);
  std::vector<uint32_t> representatives;
  if (shared_transition_rows) {
    absl::flat_hash_map<uintptr_t, uint32_t> by_identity;
    by_identity.reserve(std::min(n, kMapCapacityCap));
    for (size_t i = 0; i < n; ++i) {
      auto [it, inserted] = by_identity.try_emplace(states[i].transitions.identity(),
                                                    static_cast<uint32_t>(representatives.size()));
      if (inserted) representatives.push_back(static_cast<uint32_t>(i));
      class_of[i] = it->second;
    }
  } else {
    const bool parallel = n >= kParallelBucketStates && pool_has_two_threads();
    std::vector<uint64_t> keys = indexed_map<uint64_t>(n, parallel, [&](size_t i) -> uint64_t {
      const DwaTransitionMap& row = states[i].transitions;
      if (row.is_owned()) return owned_row_key(row.read());
      // Shared objects by address; a distinct salt keeps them apart from
      // owned-row hashes only as a matter of speed (equality decides).
      return absl::HashOf(uint64_t{1}, static_cast<uint64_t>(row.identity()));
    });
    absl::flat_hash_map<uint64_t, std::vector<uint32_t>> buckets;
    buckets.reserve(std::min(n, kMapCapacityCap));
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint32_t>& bucket = buckets[keys[i]];
      bool placed = false;
      for (uint32_t cls : bucket) {
        if (rows_equal(states[representatives[cls]].transitions, states[i].transitions)) {
          class_of[i] = cls;
          placed = true;
          break;
        }
      }
      if (!placed) {
        const uint32_t cls = static_cast<uint32_t>(representatives.size());
        representatives.push_back(static_cast<uint32_t>(i));
        bucket.push_back(cls);
        class_of[i] = cls;
      }
    }
  }
  const double row_classes_ms = profile ? ms_since(phase) : 0;
  phase = Clock::now();

  // Weight discovery: rows first (class order, entries in row order), then
  // final weights in state order; identity only.
  absl::flat_hash_map<uintptr_t, uint32_t> weight_ids;
  weight_ids.reserve(std::min<size_t>(
      std::max<size_t>((n + out.transition_count + 1) / 2, 64), kMapCapacityCap));
  std::vector<Weight> distinct;
  auto weight_id = [&](const Weight& w) -> uint32_t {
    auto [it, inserted] = weight_ids.try_emplace(w.identity(), static_cast<uint32_t>(distinct.size()));
    if (inserted) distinct.push_back(w);
    return it->second;
  };
  const Clock::time_point rows_start = Clock::now();
  out.unique_rows.resize(representatives.size());
  size_t transition_entries = 0;
  for (size_t cls = 0; cls < representatives.size(); ++cls) {
    auto& row = out.unique_rows[cls];
    const DwaTransitionMap& map = states[representatives[cls]].transitions;
    row.reserve(map.len());
    map.for_each_entry([&](int32_t label, uint32_t target, const Weight& w) {
      row.push_back(PackedPooledParts::RowEntry{label, target, weight_id(w)});
    });
    transition_entries += row.size();
  }
  const double transition_rows_ms = profile ? ms_since(rows_start) : 0;
  const Clock::time_point states_start = Clock::now();
  out.state_rows.resize(n);
  size_t final_weights = 0;
  for (size_t i = 0; i < n; ++i) {
    out.state_rows[i].row = class_of[i];
    if (states[i].final_weight) {
      out.state_rows[i].final_weight = weight_id(*states[i].final_weight);
      ++final_weights;
    }
  }
  if (profile) {
    DiagLine(Channel::Profile, "dwa_weight_discovery_split")
        .ms("transition_rows_ms", transition_rows_ms)
        .ms("state_rows_ms", ms_since(states_start))
        .kv("transition_entries", transition_entries)
        .kv("final_weights", final_weights)
        .emit();
  }
  const double weight_discovery_ms = profile ? ms_since(phase) : 0;
  phase = Clock::now();

  // Weight materialisation.
  const bool parallel_materialize =
      distinct.size() >= kParallelMaterializeWeights && pool_has_two_threads();
  std::vector<RawWeightPoolEntry> raw = indexed_map<RawWeightPoolEntry>(
      distinct.size(), parallel_materialize, [&](size_t i) { return materialize_weight(distinct[i]); });
  const double materialize_ms = profile ? ms_since(phase) : 0;
  phase = Clock::now();

  // Token-set numbering by first use.
  size_t raw_entries = 0;
  for (const auto& r : raw) raw_entries += r.entries.size();
  absl::flat_hash_map<uintptr_t, uint32_t> set_ids;
  if (raw_entries > 0) {
    set_ids.reserve(std::min({std::max<size_t>(4 * raw.size(), 64), raw_entries, kMapCapacityCap}));
  }
  out.weights.resize(raw.size());
  for (size_t w = 0; w < raw.size(); ++w) {
    WeightPoolEntry& entry = out.weights[w];
    if (raw[w].full) {
      entry.full = true;
      continue;
    }
    entry.entries.reserve(raw[w].entries.size());
    for (auto& [first, last, set] : raw[w].entries) {
      auto [it, inserted] = set_ids.try_emplace(identity_of(set), static_cast<uint32_t>(out.token_sets.size()));
      if (inserted) out.token_sets.push_back(set);
      entry.entries.push_back(WeightPoolEntry::Range{first, last, it->second});
    }
  }
  if (profile) {
    DiagLine(Channel::Profile, "dwa_pooled_parts")
        .ms("row_classes_ms", row_classes_ms)
        .ms("weight_discovery_ms", weight_discovery_ms)
        .ms("weight_materialize_ms", materialize_ms)
        .ms("token_set_intern_ms", ms_since(phase))
        .ms("total_ms", ms_since(total_start))
        .kv("unique_rows", out.unique_rows.size())
        .kv("weights", out.weights.size())
        .kv("token_sets", out.token_sets.size())
        .emit();
  }
  return out;
}

PooledParts DWA::pooled_parts() const {
  PooledParts out;
  absl::flat_hash_map<uintptr_t, uint32_t> set_by_identity;
  // Content maps: key the shared object, hash its content.
  struct SetHash {
    size_t operator()(const SharedTokenSet& s) const { return token_set_content_hash(*s); }
  };
  struct WeightHash {
    size_t operator()(const Weight& w) const { return w.structural_hash_cached(); }
  };
  absl::flat_hash_map<SharedTokenSet, uint32_t, SetHash, SameSharedTokenSet> set_by_content;
  absl::flat_hash_map<uintptr_t, uint32_t> weight_by_identity;
  absl::flat_hash_map<Weight, uint32_t, WeightHash> weight_by_content;
  set_by_identity.reserve(kMapCapacityCap);
  weight_by_identity.reserve(kMapCapacityCap);

  auto set_id = [&](const SharedTokenSet& s) -> uint32_t {
    if (auto it = set_by_identity.find(identity_of(s)); it != set_by_identity.end()) return it->second;
    if (auto it = set_by_content.find(s); it != set_by_content.end()) {
      set_by_identity.emplace(identity_of(s), it->second);
      return it->second;
    }
    const uint32_t id = static_cast<uint32_t>(out.token_sets.size());
    auto& ranges = out.token_sets.emplace_back();
    ranges.reserve(s->range_count());
    for (const U32Range& r : s->ranges()) ranges.emplace_back(r.start, r.end);
    set_by_content.emplace(s, id);
    set_by_identity.emplace(identity_of(s), id);
    return id;
  };
  auto weight_id = [&](const Weight& w) -> uint32_t {
    if (auto it = weight_by_identity.find(w.identity()); it != weight_by_identity.end()) return it->second;
    if (auto it = weight_by_content.find(w); it != weight_by_content.end()) {
      weight_by_identity.emplace(w.identity(), it->second);
      return it->second;
    }
    const uint32_t id = static_cast<uint32_t>(out.weights.size());
    WeightPoolEntry entry;
    if (w.is_full()) {
      entry.full = true;
    } else {
      for (const WeightMapEntry& e : w.range_entries())
        entry.entries.push_back(WeightPoolEntry::Range{e.start, e.end, set_id(e.value)});
    }
    out.weights.push_back(std::move(entry));
    weight_by_content.emplace(w, id);
    weight_by_identity.emplace(w.identity(), id);
    return id;
  };

  out.states.resize(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    DWAStateSerde& rec = out.states[i];
    const DwaRowMap& m = states[i].transitions.read();
    rec.transitions.reserve(m.size());
    for (const auto& [label, e] : m)
      rec.transitions.push_back(DWAStateSerde::Transition{label, e.target, weight_id(e.weight)});
    if (states[i].final_weight) rec.final_weight = weight_id(*states[i].final_weight);
  }
  return out;
}

}  // namespace kestrum::weighted_automata
