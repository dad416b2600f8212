// Lexer DFA: the byte automaton the whole lexer rests on.
//
// A state has at most one transition per byte, may have epsilon edges (so
// several states can be live at once), and carries two sets of group ids
// (terminal ids): the groups it accepts (`finalizers`) and the groups that can
// still be accepted after reading at least one more byte
// (`possible_future_group_ids`). The automaton also keeps one byte set per
// group (`group_id_to_u8set`). State 0 is the start state.
//
// Built by the lexer compiler (editing, composition in lexer_dfa_compose.h,
// determinization in lexer_dfa_determinize.h, minimization in
// lexer_dfa_minimize.h), read by the tokenizer and by mask engines, saved in
// the record form of lexer_dfa_wire.h.
//
// Ownership and threading: a plain value. Copies are deep and keep the caches
// already filled. Any number of threads may query one DFA at once; the three
// derived caches (structural hash, `DfaDerivedStats`, shortest match length)
// are write-once cells filled by the first reader while concurrent readers
// wait. Editing needs exclusive access and empties the caches it may change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>


#include "absl/container/inlined_vector.h"
#include "base/bytes.h"
#include "base/error.h"
#include "vocab/bitset.h"
#include "vocab/char_transitions.h"
#include "vocab/u8set.h"

namespace kestrum::lexer {

// The u32 maximum: never a state id. Marks a missing transition, an unmapped
// state in state maps, and is refused as a transition target by the writer.
inline constexpr uint32_t kDeadState = 0xFFFFFFFFu;

// A sorted, duplicate-free list of state ids with one inline slot.
using StateList = absl::InlinedVector<uint32_t, 1>;

// Byte transitions of one state: (byte, target) in strictly ascending bytes.
using DfaTransitions = CharTransitions;

// Group A -> ordered set of groups B, for exclusion and intersection tables.
using GroupTable = std::map<uint32_t, std::set<uint32_t>>;

// One (byte, target) pair handed to `set_transitions_from_sorted_entries`.
using ByteTarget = std::pair<uint8_t, uint32_t>;

struct DfaDerivedStats {
  size_t transition_count = 0;    // byte transitions over all states
  size_t epsilon_edge_count = 0;  // epsilon targets over all states
  bool has_self_loop = false;     // some state has a byte edge to itself
  bool operator==(const DfaDerivedStats&) const = default;
};

struct DFAState {
  DfaTransitions transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
  // Insertion order, no repeats (`add_epsilon_transition` refuses them).
  std::vector<uint32_t> epsilon_targets;

  bool operator==(const DFAState&) const = default;
};

namespace dfa_internal {

// Write-once cell: the first reader computes the value, readers arriving
// meanwhile wait on the mutex, later reads only load the flag. `reset` and
// assignment need exclusive access to the owner. Copies carry the value when
// the source is filled.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) { copy_from(o); }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      copy_from(o);
    }
    return *this;
  }
  OnceCell(OnceCell&& o) noexcept { copy_from(o); }
  OnceCell& operator=(OnceCell&& o) noexcept { return *this = o; }

  template <class F>
  const T& get_or_init(F&& compute) const {
    if (filled_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(compute());
      filled_.store(true, std::memory_order_release);
    }
    return *value_;
  }
  bool is_filled() const { return filled_.load(std::memory_order_acquire); }
  void reset() {
    filled_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  void copy_from(const OnceCell& o) {
    if (o.filled_.load(std::memory_order_acquire)) {
      value_ = o.value_;
      filled_.store(true, std::memory_order_release);
    }
  }
  mutable std::mutex mu_;
  mutable std::atomic<bool> filled_{false};
  mutable std::optional<T> value_;
};

}  // namespace dfa_internal

class SingletonEpsilonClosures;

class DFA {
 public:
  // A DFA without states and groups.
  DFA() = default;
  // `num_states` states without transitions, epsilon edges or group bits
  // (sets of 0 bits); empty group table. Callers that use groups call
  // `ensure_group_capacity` first.
  explicit DFA(size_t num_states);

  // Construction from saved metadata. No transitions; caches empty.
  // Offsets are compressed-row lists (n + 1 entries); broken offsets are an
  // internal invariant failure. Group ids at or past the group count are
  // skipped.
  static DFA new_from_sparse_metadata(std::vector<U8Set> group_id_to_u8set,
                                      std::span<const uint32_t> epsilon_offsets,
                                      std::span<const uint32_t> epsilon_targets,
                                      std::span<const uint32_t> finalizer_offsets,
                                      std::span<const uint32_t> finalizers,
                                      std::span<const uint32_t> future_offsets,
                                      std::span<const uint32_t> futures);
  // One group; state i accepts when `accepting[i]`, has a future when
  // `future[i]`. Lists of different lengths: internal invariant failure.
  static DFA new_with_single_group_metadata(const std::vector<bool>& accepting,
                                            const std::vector<bool>& future,
                                            const U8Set& group_u8set);
  // One group from compact rows; none when the rows are malformed.
  static std::optional<DFA> new_from_compact_single_group(
      size_t num_states, std::span<const uint32_t> row_offsets,
      std::span<const uint8_t> row_bytes, std::span<const uint16_t> row_targets,
      std::span<const uint64_t> accepting_words,
      std::span<const uint64_t> future_words, const U8Set& group_u8set);

  // ---- Editing (exclusive access; each empties the caches it may change).

  // Appends a state with sets of `num_groups()` bits; returns its id.
  uint32_t add_state();
  // Sets or replaces the transition on `byte`. Unknown `state`: ignored.
  void add_transition(uint32_t state, uint8_t byte, uint32_t target);
  // Appends `target` unless already present. Unknown `state`: ignored.
  void add_epsilon_transition(uint32_t state, uint32_t target);
  // Replaces the transition list; `entries` must be strictly ascending by
  // byte (another order is an internal invariant failure, since lookups
  // binary-search). Unknown `state`: the list is dropped.
  void set_transitions_from_sorted_entries(uint32_t state,
                                           std::vector<ByteTarget> entries);
  void set_transitions_from_sorted_entries(uint32_t state,
                                           DfaTransitions transitions);
  // Appends a copy of `state`; unknown state: internal invariant failure.
  uint32_t clone_state(uint32_t state);
  // Mutable state list; empties every cache.
  std::vector<DFAState>& states_mut();
  // Grows the group table to `num_groups` (never shrinks) and widens every
  // state whose finalizer set is narrower than that (both sets widened).
  void ensure_group_capacity(size_t num_groups);
  // Unknown `state`: the sets are dropped.
  void overwrite_state_metadata(uint32_t state, BitSet finalizers,
                                BitSet possible_future_group_ids);
  // Returns the old finalizers and leaves an empty set of `num_groups()`
  // bits; unknown `state`: an empty 0-bit set, nothing changes.
  BitSet clear_finalizers_for_state(uint32_t state);
  // Unknown group: ignored.
  void set_group_u8set(uint32_t group, const U8Set& bytes);
  // Unknown `state`: dropped.
  void set_possible_future_group_ids(uint32_t state, BitSet futures);

  // ---- Composition and group algebra (lexer_dfa_compose.cc).

  // Appends `component`'s states after ours, adding the returned base to
  // every target and mapping component group g to `global_group_ids[g]`.
  uint32_t append_rebased_component(DFA component,
                                    std::span<const size_t> global_group_ids);
  uint32_t append_rebased_component_ref(const DFA& component,
                                        std::span<const size_t> global_group_ids);
  // One-group components, each mapped to its global group; none (nothing
  // appended) when a component or an id does not fit.
  std::optional<std::vector<uint32_t>>
  append_rebased_single_group_component_refs_batch(
      std::span<const std::pair<const DFA*, size_t>> components);
  // Restricts to groups 0..num_groups-1.
  DFA project_groups(size_t num_groups) const;
  void project_groups_in_place(size_t num_groups);
  // Exclusions: A is dropped from a state accepting A and some B of
  // table[A] (decided on the set before any removal; only states with two
  // or more finalizers). Intersections: A is dropped from a state accepting
  // A but missing some B of table[A]. Both return whether a finalizer was
  // removed and touch no cache otherwise.
  bool apply_group_exclusions(const GroupTable& table);
  bool apply_group_intersections(const GroupTable& table);

  // ---- Queries (shared access).

  const std::vector<DFAState>& states() const { return states_; }
  size_t num_states() const { return states_.size(); }
  size_t num_groups() const { return group_id_to_u8set_.size(); }
  const std::vector<U8Set>& group_id_to_u8set() const {
    return group_id_to_u8set_;
  }
  // The state's transitions; unknown state: internal invariant failure.
  const DfaTransitions& transitions(uint32_t state) const;
  // Target on `byte`; none for an unknown state or a missing transition.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte) const;
  // Ascending, duplicate-free closure over epsilon edges of `ids` (ids not
  // below the state count are skipped).
  StateList epsilon_closure(std::span<const uint32_t> ids) const;
  // Closure of the byte successors of the closure of `ids`.
  StateList step_all(std::span<const uint32_t> ids, uint8_t byte) const;

  const DfaDerivedStats& derived_stats() const;
  size_t transition_count() const { return derived_stats().transition_count; }
  bool has_epsilon_transitions() const {
    return derived_stats().epsilon_edge_count != 0;
  }
  // Fewest bytes from state 0 to a state with a finalizer (epsilon edges
  // cost nothing); none when unreachable or without states. Cached.
  std::optional<size_t> min_match_byte_len() const;
  std::optional<size_t> compute_min_match_byte_len() const;
  // Identity hash within one process; covers exactly what equality compares.
  uint64_t structural_hash() const;
  uint64_t compute_structural_hash() const;

  // Every state's epsilon closure (lexer_dfa_epsilon.cc).
  SingletonEpsilonClosures all_singleton_epsilon_closures() const;

  // ---- Minimization (lexer_dfa_minimize.cc).

  // Minimized copy; a DFA with epsilon edges is returned unchanged.
  DFA minimize() const;
  // (minimized DFA, old-to-new state map; kDeadState for removed states).
  std::pair<DFA, std::vector<uint32_t>> minimize_impl() const;

  // ---- Record form (lexer_dfa_wire.cc). Epsilon edges travel as pseudo
  // states after the real ones; the caches are never written.

  // Appends the binary form. Refuses a transition target of kDeadState
  // (nothing is appended then).
  Result<void> serialize(ByteWriter& out) const;
  // Exact byte count `serialize` appends (same refusal).
  Result<size_t> serialized_size() const;
  // Reads one binary record at the cursor; bytes after it are left to the
  // caller. Untrusted input: every count and target is checked.
  static Result<DFA> deserialize(ByteReader& in);
  // The JSON form (read only), from a value or a whole document.
  // `JsonValue` is simdjson::ondemand::value, the one instantiation (in
  // lexer_dfa_wire.cc); a template so that this header, which nearly every file
  // includes, does without simdjson and its seconds of compile time.
  template <class JsonValue>
  static Result<DFA> from_json(JsonValue value);
  static Result<DFA> deserialize_json(std::string_view text);

  // Structural equality; the caches play no part.
  bool operator==(const DFA& o) const {
    return states_ == o.states_ && group_id_to_u8set_ == o.group_id_to_u8set_;
  }
  // Hashing feeds exactly the structural hash.
  template <typename H>
  friend H AbslHashValue(H h, const DFA& dfa) {
    return H::combine(std::move(h), dfa.structural_hash());
  }
  // Always "DFA { .. }".
  std::string debug_string() const { return "DFA { .. }"; }

  // Cache probes for tests and diagnostics.
  bool structural_hash_cached() const { return structural_hash_.is_filled(); }
  bool derived_stats_cached() const { return derived_stats_.is_filled(); }
  bool min_match_byte_len_cached() const {
    return min_match_byte_len_.is_filled();
  }

  // Empties the caches an edit may change (D: stats, M: shortest match,
  // H: structural hash).
  void clear_all_caches() {
    derived_stats_.reset();
    min_match_byte_len_.reset();
    structural_hash_.reset();
  }
  void clear_match_and_hash_caches() {
    min_match_byte_len_.reset();
    structural_hash_.reset();
  }
  void clear_hash_cache() { structural_hash_.reset(); }

  // Mutable state list for passes that change only possible-future sets;
  // resets only the structural hash. The caller must not touch anything
  // else (the other caches stay filled).
  std::vector<DFAState>& states_mut_futures_only() {
    structural_hash_.reset();
    return states_;
  }

  // Direct access to the group table for builders in this module that keep
  // the caches consistent themselves.
  std::vector<U8Set>& group_table_mut() {
    structural_hash_.reset();
    return group_id_to_u8set_;
  }

 private:
  std::vector<DFAState> states_;
  std::vector<U8Set> group_id_to_u8set_;
  dfa_internal::OnceCell<DfaDerivedStats> derived_stats_;
  dfa_internal::OnceCell<std::optional<size_t>> min_match_byte_len_;
  dfa_internal::OnceCell<uint64_t> structural_hash_;
};

// The epsilon closure of every single state of a DFA. `Dense` stores one
// list per state; `IdentityWithOverrides` stores the list 0..n-1 and a list
// only for states with epsilon edges (others close to themselves alone).
// Built once and shared read-only.
class SingletonEpsilonClosures {
 public:
  enum class Kind : uint8_t { Dense, IdentityWithOverrides };

  static SingletonEpsilonClosures dense(std::vector<std::vector<uint32_t>> lists);
  static SingletonEpsilonClosures identity_with_overrides(
      std::vector<uint32_t> identities,
      std::vector<std::optional<std::vector<uint32_t>>> overrides);

  Kind kind() const { return kind_; }
  // The closure of `state`, or none when `state` is past the table.
  std::optional<std::span<const uint32_t>> get(uint32_t state) const;
  // Like `get`; an unknown state is an internal invariant failure.
  std::span<const uint32_t> operator[](uint32_t state) const;
  // "Dense([...])" or "IdentityWithOverrides { identities: [...], overrides:
  // [...] }".
  std::string debug_string() const;

  const std::vector<std::vector<uint32_t>>& dense_lists() const { return dense_; }
  const std::vector<uint32_t>& identities() const { return identities_; }
  const std::vector<std::optional<std::vector<uint32_t>>>& overrides() const {
    return overrides_;
  }
  bool operator==(const SingletonEpsilonClosures&) const = default;

 private:
  Kind kind_ = Kind::IdentityWithOverrides;
  std::vector<std::vector<uint32_t>> dense_;
  std::vector<uint32_t> identities_;
  std::vector<std::optional<std::vector<uint32_t>>> overrides_;
};

}  // namespace kestrum::lexer
