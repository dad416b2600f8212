// Exact transition-row sharing: every owned row becomes a shared map, and
// owned rows with equal content (same labels, targets and weights) point at
// one map. Shared and packed rows present before the call stay as they are.
//
// Rows are bucketed by a fingerprint of (edge count, label, target, weight
// identity) and compared in full only inside a bucket, so merging is about
// linear in the total row size. Fingerprints are computed in parallel from
// 4096 states (results by state index); merging runs on the calling thread
// in state order, so the outcome does not depend on the thread count.
#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

constexpr size_t kParallelFingerprintStates = 4096;
constexpr size_t kTableCapacityCap = 32768;

uint64_t row_fingerprint(const DwaTransitionMap& row) {
  uint64_t h = absl::HashOf(static_cast<uint64_t>(row.len()));
  for (const auto& [label, e] : row.read()) {
    h = absl::HashOf(h, static_cast<uint64_t>(static_cast<uint32_t>(label)),
                     static_cast<uint64_t>(e.target), static_cast<uint64_t>(e.weight.identity()));
  }
  return h;
}

bool same_rows(const DwaRowMap& a, const DwaRowMap& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

}  // namespace

DWA share_exact_transition_rows_owned(DWA dwa) {
  if (dwa.shared_transition_rows || dwa.states.size() <= 1) return dwa;
  const size_t n = dwa.states.size();
  const bool parallel = n >= kParallelFingerprintStates && pool_has_two_threads();
  std::vector<uint64_t> fingerprints = indexed_map<uint64_t>(
      n, parallel, [&](size_t i) { return row_fingerprint(dwa.states[i].transitions); });

  absl::flat_hash_map<uint64_t, std::vector<SharedDwaRowMap>> table;
  table.reserve(std::min(n, kTableCapacityCap));
  for (size_t i = 0; i < n; ++i) {
    DwaTransitionMap& row = dwa.states[i].transitions;
    if (!row.is_owned()) continue;
    DwaRowMap own = std::move(row.make_mut());
    std::vector<SharedDwaRowMap>& bucket = table[fingerprints[i]];
    SharedDwaRowMap chosen;
    for (const SharedDwaRowMap& candidate : bucket) {
      if (same_rows(*candidate, own)) {
        chosen = candidate;
        break;
      }
    }
    if (!chosen) {
      chosen = std::make_shared<const DwaRowMap>(std::move(own));
      bucket.push_back(chosen);
    }
    row = DwaTransitionMap(std::move(chosen));
  }
  dwa.shared_transition_rows = true;
  return dwa;
}

}  // namespace kestrum::weighted_automata
