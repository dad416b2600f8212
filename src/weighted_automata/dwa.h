// DWA: deterministic weighted automaton over i32 labels.
//
// A word of labels walks from `start_state` along at most one edge per label;
// its weight is the intersection of the full weight, the weights of the
// edges on the path and the final weight of the state where it ends (a
// missing edge or a missing final weight gives the empty weight).
//
// Rows. A state's outgoing row is one of three representations:
//   Owned  - an ordered map owned by the state;
//   Shared - a shared immutable map (exact row sharing, the pooled reader);
//   Packed - three id lists into a shared PackedDwaRowPool (the pooled
//            reader), built into a map lazily and once per row.
// Shared and packed rows are never changed in place: mutable access copies
// them into an owned map first (copy on write), so other holders keep what
// they had.
//
// Derived values (transition count, acyclicity, a packed row's map) are
// OnceCells filled by the first reader; add_transition and
// invalidate_graph_caches empty the counts. Reads may run on any number of
// threads; every change needs exclusive access.
//
// Builders elsewhere use DWA::new_automaton, add_state, add_transition and
// set_final_weight, then determinize, minimise, share rows and store the
// automaton in its record form (dwa_record.h) or the pooled byte form
// "DWP6" (to_packed_bytes / from_packed_bytes, dwa_packed_codec.h).
// Where things live:
//   dwa.cc               model, row access, queries, statistics, to_nwa
//   dwa_row_sharing.cc   share_exact_transition_rows_owned
//   dwa_pooled_parts.cc  packed_pooled_parts, pooled_parts
//   dwa_record.cc        the record form
//   dwa_packed_write.cc  the DWP6 writer
//   dwa_packed_read.cc   the DWP6 reader
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "base/error.h"
#include "weight/weight.h"
#include "weighted_automata/once_cell.h"

namespace kestrum::weighted_automata {

class NWA;
struct PackedDwaTokenSetInventory;

// One edge of a row: the target and the weight.
struct DwaEdge {
  uint32_t target = 0;
  Weight weight;
  friend bool operator==(const DwaEdge& a, const DwaEdge& b) {
    return a.target == b.target && a.weight == b.weight;
  }
};

// A row as an ordered map, ascending by label (signed order).
using DwaRowMap = absl::btree_map<int32_t, DwaEdge>;
using SharedDwaRowMap = std::shared_ptr<const DwaRowMap>;

// Columns of pooled rows; built only by the pooled-form reader.
struct PackedDwaRowPool {
  std::vector<std::vector<int32_t>> labels;
  std::vector<std::vector<uint32_t>> targets;
  std::vector<std::vector<uint32_t>> weight_ids;
  std::shared_ptr<const std::vector<Weight>> weights;
};

// A row named by three lists of a pool; edge i is (labels[i], targets[i],
// weights[weight_ids[i]]). The reader validates every id, so a row made from
// stored bytes never points outside its pool; meeting such a row anyway is
// an internal invariant failure.
class PackedDwaTransitionRow {
 public:
  PackedDwaTransitionRow(std::shared_ptr<const PackedDwaRowPool> pool, uint64_t label_id,
                         uint64_t target_id, uint64_t weight_id)
      : pool_(std::move(pool)), label_id_(label_id), target_id_(target_id),
        weight_id_(weight_id) {}

  const std::shared_ptr<const PackedDwaRowPool>& pool() const { return pool_; }
  uint64_t label_id() const { return label_id_; }
  uint64_t target_id() const { return target_id_; }
  uint64_t weight_id() const { return weight_id_; }

  // Number of edges: the length of the label list (builds nothing).
  size_t len() const;
  // The row as a map, built at most once (later position wins on a repeated
  // label; with the reader's checks the lists are strictly ascending).
  const DwaRowMap& materialized() const;
  bool is_materialized() const { return materialized_.get() != nullptr; }
  // Calls f(label, target, weight) by position, without building the map.
  template <class F>
  void for_each_entry(F&& f) const;

 private:
  std::shared_ptr<const PackedDwaRowPool> pool_;
  uint64_t label_id_;
  uint64_t target_id_;
  uint64_t weight_id_;
  OnceCell<DwaRowMap> materialized_;
};

using SharedPackedDwaRow = std::shared_ptr<const PackedDwaTransitionRow>;

// The outgoing row of one state.
class DwaTransitionMap {
 public:
  enum class Kind : uint8_t { Owned, Shared, Packed };

  DwaTransitionMap() = default;
  explicit DwaTransitionMap(DwaRowMap owned) : v_(std::move(owned)) {}
  explicit DwaTransitionMap(SharedDwaRowMap shared) : v_(std::move(shared)) {}
  explicit DwaTransitionMap(SharedPackedDwaRow packed) : v_(std::move(packed)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_owned() const { return v_.index() == 0; }
  const SharedDwaRowMap* shared() const { return std::get_if<1>(&v_); }
  const SharedPackedDwaRow* packed() const { return std::get_if<2>(&v_); }

  // Read view (builds a packed row's map on first use).
  const DwaRowMap& read() const;
  const DwaRowMap& operator*() const { return read(); }
  const DwaRowMap* operator->() const { return &read(); }
  // Mutable view: copy on write into an owned map.
  DwaRowMap& make_mut();

  // Edge count without building anything.
  size_t len() const;
  // f(label, target, const Weight&) in ascending label order; a packed row
  // is walked by position and not built into its map.
  template <class F>
  void for_each_entry(F&& f) const;
  // The edge for `label`, or null (read view).
  const DwaEdge* find(int32_t label) const;

  // Address of the shared object (shared and packed rows) or of the owned
  // map: the key of row classes by identity.
  uintptr_t identity() const;

  // Same edges, whatever the representations.
  friend bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b);

 private:
  std::variant<DwaRowMap, SharedDwaRowMap, SharedPackedDwaRow> v_;
};

struct DWAState {
  DwaTransitionMap transitions;
  std::optional<Weight> final_weight;  // absent: accepts nothing

  friend bool operator==(const DWAState& a, const DWAState& b) {
    return a.transitions == b.transitions && a.final_weight == b.final_weight;
  }
};

// Summary counts (profile output of the builders).
struct DwaStats {
  uint64_t states = 0;
  uint64_t transitions = 0;
  uint64_t distinct_edges = 0;  // (source, target) pairs
  uint64_t weight_ranges = 0;   // entries of distinct weights + ranges of distinct token sets
  friend bool operator==(const DwaStats&, const DwaStats&) = default;
};

// One pooled weight: the full weight, or (first TSID, last TSID, token-set
// id) triples ascending by TSID. The empty weight is {false, {}}.
struct WeightPoolEntry {
  struct Range {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t token_set = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  bool full = false;
  std::vector<Range> entries;
  friend bool operator==(const WeightPoolEntry&, const WeightPoolEntry&) = default;
};

// Numbered, de-duplicated parts of a DWA (dwa_pooled_parts.cc).
struct PackedPooledParts {
  struct RowEntry {
    int32_t label = 0;
    uint32_t target = 0;
    uint32_t weight = 0;
    friend bool operator==(const RowEntry&, const RowEntry&) = default;
  };
  struct StateRow {
    uint32_t row = 0;
    std::optional<uint32_t> final_weight;
    friend bool operator==(const StateRow&, const StateRow&) = default;
  };
  std::vector<SharedTokenSet> token_sets;
  std::vector<WeightPoolEntry> weights;
  std::vector<std::vector<RowEntry>> unique_rows;
  std::vector<StateRow> state_rows;
  size_t transition_count = 0;
};

// One state of the record form.
struct DWAStateSerde {
  struct Transition {
    int32_t label = 0;
    uint32_t target = 0;
    uint32_t weight = 0;
    friend bool operator==(const Transition&, const Transition&) = default;
  };
  std::vector<Transition> transitions;
  std::optional<uint32_t> final_weight;
  friend bool operator==(const DWAStateSerde&, const DWAStateSerde&) = default;
};

// Result of pooled_parts: token sets as range lists, the weight pool and
// one record per state.
struct PooledParts {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> token_sets;
  std::vector<WeightPoolEntry> weights;
  std::vector<DWAStateSerde> states;
};

class DWA {
 public:
  // One state (0, empty owned row, no final weight), start state 0.
  DWA();
  // An automaton with no states (readers, tests).
  static DWA with_no_states();
  static DWA new_automaton() { return DWA(); }

  // --- builders (exclusive access) ---
  // Appends an empty state; returns its number. Caches stay valid.
  uint32_t add_state();
  // Empties both caches; then, when `source` exists, maps `label` to
  // (target, weight), replacing any edge under that label. Neither target
  // nor weight is checked.
  void add_transition(uint32_t source, int32_t label, uint32_t target, Weight weight);
  // Sets the final weight of an existing state; ignored otherwise.
  void set_final_weight(uint32_t state, Weight weight);
  // Empties both caches (after editing rows directly).
  void invalidate_graph_caches();

  // --- fields (builders elsewhere read and edit them directly) ---
  std::vector<DWAState> states;
  uint32_t start_state = 0;
  bool shared_transition_rows = false;

  size_t num_states() const { return states.size(); }

  // --- queries (dwa.cc) ---
  uint64_t num_transitions() const;
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  // Weight of a word (see top). A label read in a state outside the
  // automaton is an internal invariant failure.
  Weight eval_word(std::span<const int32_t> word) const;
  DwaStats stats() const;
  NWA to_nwa() const;

  // --- pooled parts (dwa_pooled_parts.cc) ---
  PackedPooledParts packed_pooled_parts() const;
  PooledParts pooled_parts() const;

  // --- pooled byte form "DWP6" (dwa_packed_write.cc, dwa_packed_read.cc) ---
  std::vector<uint8_t> to_packed_bytes() const;
  std::vector<uint8_t> artifact_packed_bytes() const { return to_packed_bytes(); }
  // Errors are Serialization errors whose message is the reader's text.
  // Empties the calling thread's inventory slot, and fills it on a
  // successful decode of pooled rows.
  static Result<DWA> from_packed_bytes(std::span<const uint8_t> bytes);
  struct ArtifactDecode;
  // from_packed_bytes, then takes the slot's inventory along.
  static Result<ArtifactDecode> from_artifact_packed_bytes(std::span<const uint8_t> bytes);

  // Cells, readable for tests and diagnostics.
  const OnceCell<uint64_t>& transition_count_cache() const { return transition_count_cache_; }
  const OnceCell<bool>& acyclic_cache() const { return acyclic_cache_; }

  std::string debug_string() const;

 private:
  OnceCell<uint64_t> transition_count_cache_;
  OnceCell<bool> acyclic_cache_;
};

// States equal state by state (rows by edges), same start state. Caches and
// the sharing flag are not compared.
bool same_automaton(const DWA& a, const DWA& b);

// Merges owned rows with equal content into shared maps (see dwa.cc for
// the rules). Returns the automaton.
DWA share_exact_transition_rows_owned(DWA dwa);

std::ostream& operator<<(std::ostream& os, const DWA& dwa);

// ---------------------------------------------------------------------------
// Inline templates.

template <class F>
void PackedDwaTransitionRow::for_each_entry(F&& f) const {
  const PackedDwaRowPool& p = *pool_;
  if (label_id_ >= p.labels.size() || target_id_ >= p.targets.size() ||
      weight_id_ >= p.weight_ids.size())
    fail_internal_invariant("packed DWA row id outside its pool");
  const auto& labels = p.labels[label_id_];
  const auto& targets = p.targets[target_id_];
  const auto& wids = p.weight_ids[weight_id_];
  const size_t n = std::min({labels.size(), targets.size(), wids.size()});
  const std::vector<Weight>& weights = *p.weights;
  for (size_t i = 0; i < n; ++i) {
    if (wids[i] >= weights.size()) fail_internal_invariant("packed DWA weight id outside its pool");
    f(labels[i], targets[i], weights[wids[i]]);
  }
}

template <class F>
void DwaTransitionMap::for_each_entry(F&& f) const {
  if (const auto* p = std::get_if<2>(&v_)) {
    (*p)->for_each_entry(f);
    return;
  }
  for (const auto& [label, edge] : read()) f(label, edge.target, edge.weight);
}

}  // namespace kestrum::weighted_automata
