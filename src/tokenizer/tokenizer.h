// Tokenizer: the run-time lexer over bytes. A lexer DFA whose groups are
// terminal ids, plus alternative storage for ranges of states (compressed
// and packed transition tables, packed per-state metadata, used in place
// from a loaded byte buffer), virtual runtimes for very large terminals,
// the terminal expressions and write-once derived caches.
//
// Built by the lexer compiler (`from_parts`, `from_parts_with_compressed_
// transitions`) or by the readers of its saved forms; completed by the
// installers of virtual runtimes and residual coordinates; then shared
// read-only, typically inside the immutable constraint. Every commit scan,
// mask walk and compile-time lexer analysis goes through it.
//
// A state's transitions and metadata are answered by the first storage that
// holds it: virtual runtimes, then packed tables and segments, then
// compressed segments, then the DFA. Whatever a later storage holds for the
// same state is shadowed.
//
// Implementation files: tokenizer.cc (record, state space, restore of the
// terminal expressions), tokenizer_step.cc (transition queries and byte
// stepping), tokenizer_meta.cc (finalizers, futures, epsilon closures),
// tokenizer_scan.cc (scanning a byte string).
//
// Ownership and threading: copying shares every shared part and deep-copies
// the DFA; filled caches travel with the copy. Any number of threads may
// query one tokenizer at once. Each cache is a write-once cell: its first
// caller computes it while concurrent first callers wait; a failed
// computation leaves the cell empty. `invalidate_derived_caches`, the
// installers and the restore operations need exclusive access.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/error.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "tokenizer/virtual_state_runtime.h"
#include "vocab/bitset.h"
#include "vocab/u8set.h"

namespace kestrum::tokenizer {

// Storage forms defined next to the tokenizer (tokenizer_packed.h,
// tokenizer_packed_meta.h, virtual_state_runtime.h and the residual
// coordinates); the record only holds them through shared handles.
struct PackedRuntimeTransitions;
struct PackedRuntimeTransitionSegment;
struct PackedCompressedTransitionSegment;
struct CompressedTransitionSegment;
struct PackedTokenizerMetadata;
struct PackedTokenizerMetadataSegment;
struct VirtualTokenizerRuntimeMetadata;
class VirtualZeroMinUnitRepeatRuntime;
class VirtualBinaryRepeatIntersectionRuntime;
class VirtualResidualRuntime;
class TerminalResidualCoordinates;

// Immutable array shared by reference count; a null handle is the empty
// array (the constructors leave segment lists null).
template <class T>
using SharedArray = std::shared_ptr<const std::vector<T>>;

template <class T>
inline std::span<const T> shared_span(const SharedArray<T>& a) {
  return a ? std::span<const T>(*a) : std::span<const T>();
}
// Emptiness test that does not need T to be complete.
template <class T>
inline bool shared_empty(const SharedArray<T>& a) {
  return !a || a->empty();
}

// A (byte, target) pair of one state's transitions.
using TransitionPair = std::pair<uint8_t, uint32_t>;

// One completed terminal of a scan: `width` bytes from the start of the
// scanned string form a token of `id`, ending in `end_state` (whose finalizer
// set holds `id`).
struct TokenizerMatch {
  uint32_t id = 0;
  size_t width = 0;
  uint32_t end_state = 0;

  friend bool operator==(const TokenizerMatch&, const TokenizerMatch&) = default;
  // "TokenizerMatch { id: 3, width: 5, end_state: 7 }"
  std::string debug_string() const;
};

struct TokenizerExecResult {
  // Per completed terminal: its longest width, one entry per end state at
  // that width (ascending states, consecutive). The order of different
  // terminals is not part of the contract.
  std::vector<TokenizerMatch> matches;
  // The state set after the last byte (ascending, distinct, closed under
  // epsilon); empty when the scan died before the end.
  lexer::StateList end_states;
};

// Per-state accepted-terminal lists packed into two flat arrays: the list
// of state s is entries[offsets[s] .. offsets[s + 1]).
struct MatchedTerminalLists {
  std::vector<size_t> offsets;  // num_states + 1 entries, first 0
  std::vector<uint32_t> entries;
};

// Ascending terminal ids of a BitSet, as u32.
class TerminalIdRange {
 public:
  class Iterator {
   public:
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(BitSet::OnesIterator it) : it_(it) {}
    uint32_t operator*() const { return static_cast<uint32_t>(*it_); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++it_;
      return t;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.it_ == b.it_; }

   private:
    BitSet::OnesIterator it_;
  };
  explicit TerminalIdRange(const BitSet& set) : r_(set.iter_ones()) {}
  Iterator begin() const { return Iterator(r_.begin()); }
  Iterator end() const { return Iterator(r_.end()); }

 private:
  BitSet::OnesRange r_;
};

// A packed byte row handed to the transitions iterator: `len` row bytes and
// `len` little-endian targets of `target_width` bytes (2 or 4) read without
// alignment; `offset` is added to each target (segment-local ids).
struct PackedRowRef {
  const uint8_t* bytes = nullptr;
  const uint8_t* targets = nullptr;
  uint32_t len = 0;
  uint8_t target_width = 4;
};

// The stored target of `byte` in a packed row (before any segment offset);
// none when the byte is not in the row. A row of 32 or more entries whose
// bytes form one contiguous run is indexed directly, any other is
// binary-searched. Allocates nothing.
std::optional<uint32_t> packed_row_lookup(const PackedRowRef& row, uint8_t byte);

// The (byte, target) pairs of one state, ascending by byte. Its shape is
// fixed when `Tokenizer::transitions_from` creates it. Holds references into
// the tokenizer (and its segments); it must not outlive it.
class TokenizerTransitionsIter {
 public:
  enum class Shape : uint8_t {
    DfaRow,
    PackedRow,
    PackedSegmentRow,
    CompressedSegment,
    PackedCompressedSegment,
    UnitRepeat,
    RuntimeList,
    Empty,
  };

  TokenizerTransitionsIter() = default;
  static TokenizerTransitionsIter dfa_row(std::span<const lexer::DfaTransitions::Entry> row);
  static TokenizerTransitionsIter packed_row(PackedRowRef row);
  static TokenizerTransitionsIter packed_segment_row(PackedRowRef row, uint32_t state_offset);
  static TokenizerTransitionsIter compressed_segment(const CompressedTransitionSegment* segment,
                                                     uint32_t state);
  static TokenizerTransitionsIter packed_compressed_segment(
      const PackedCompressedTransitionSegment* segment, uint32_t state);
  static TokenizerTransitionsIter unit_repeat(U8Set body, uint32_t target);
  static TokenizerTransitionsIter runtime_list(std::vector<TransitionPair> list);

  Shape shape() const { return shape_; }
  // The next pair, or none at the end.
  std::optional<TransitionPair> next();
  // Pairs still to come; in the two compressed shapes the state's full
  // transition count whatever was consumed.
  size_t count() const;
  // (lower, upper) bound: `count()` for both, except the unit-repeat shape
  // (0, none).
  std::pair<size_t, std::optional<size_t>> size_hint() const;

 private:
  Shape shape_ = Shape::Empty;
  std::span<const lexer::DfaTransitions::Entry> dfa_row_;
  PackedRowRef packed_;
  uint32_t offset_ = 0;
  const CompressedTransitionSegment* compressed_ = nullptr;
  const PackedCompressedTransitionSegment* packed_compressed_ = nullptr;
  uint32_t state_ = 0;
  U8Set body_;
  uint32_t target_ = 0;
  std::vector<TransitionPair> list_;
  size_t pos_ = 0;  // cursor: entry index, or the next byte (0..256)
};

// Dense stepping table of a tokenizer's physical states: the bytes split
// into the coarsest classes that every state treats alike, one
// class-indexed target row per state (kDeadState for no transition) and
// per-state flags. Answers exactly what `Tokenizer::step` answers for the
// states below `num_states`. Built once per tokenizer (see
// `Tokenizer::flat_step_table`); immutable afterwards.
struct FlatStepTable {
  static constexpr uint8_t kHasEpsilon = 1;  // the state has epsilon edges
  static constexpr uint8_t kAccepts = 2;     // its finalizer set is not empty

  std::array<uint8_t, 256> byte_class{};
  uint32_t num_classes = 0;
  uint32_t num_states = 0;
  std::vector<uint32_t> targets;  // num_states * num_classes
  std::vector<uint8_t> flags;     // per state
  // Where a scan from state 0 over a non-empty input starts: the dispatch
  // roots, else the epsilon closure of state 0 (sorted, distinct).
  std::vector<uint32_t> reset_states;

  // Only for states below `num_states`.
  uint32_t target(uint32_t state, uint8_t byte) const {
    return targets[size_t{state} * num_classes + byte_class[byte]];
  }
  // Bytes held (the table's share of the tokenizer's memory).
  size_t memory_size() const {
    return targets.size() * 4 + flags.size() + reset_states.size() * 4 + sizeof(*this);
  }
};

class Tokenizer {
 public:
  template <class T>
  using OnceCell = lexer::dfa_internal::OnceCell<T>;

  // ---- Construction (tokenizer.cc).

  Tokenizer() = default;
  // Stores its arguments; no segments, packed forms, runtimes or residual
  // coordinates; every cache empty.
  static Tokenizer from_parts(lexer::DFA dfa, uint32_t num_terminals,
                              SharedArray<lexer::Expr> exprs);
  // Like `from_parts`, with `segments` installed as the class-compressed
  // segments, frozen in the given order. Not sorted or checked: callers
  // hand them over sorted by `state_offset` with disjoint ranges.
  static Tokenizer from_parts_with_compressed_transitions(
      lexer::DFA dfa, uint32_t num_terminals, SharedArray<lexer::Expr> exprs,
      std::vector<CompressedTransitionSegment> segments);

  // ---- State space (tokenizer.cc).

  // Physical state count: the largest of the DFA state count, the packed
  // metadata's count and every metadata segment's end (an end that
  // overflows u32 counts as 0xFFFFFFFF). Transition tables do not count.
  uint32_t num_states() const;
  // Owned by a residual or repeat-intersection runtime (roots included), or
  // a state of the unit-repeat runtime at or above its physical count.
  bool state_is_virtual_runtime(uint32_t state) const;
  // A physical state, or one some runtime owns (unit-repeat root included).
  bool contains_runtime_state(uint32_t state) const;
  // Expressions of the disjoint union of `parts` whose terminal ids were
  // shifted by the given offsets; none on any missing, mismatched,
  // overlapping, out-of-range or uncovered slot.
  static SharedArray<lexer::Expr> merged_terminal_exprs(
      std::span<const std::pair<const Tokenizer*, uint32_t>> parts, uint32_t total);
  // The bytes that can occur in terminal t; none for t >= num_terminals.
  std::optional<U8Set> terminal_byte_support(uint32_t terminal) const;
  // Empties every write-once cache (exclusive access).
  void invalidate_derived_caches();
  // "Tokenizer { dfa: .., num_terminals: .., ... }" in declaration order.
  std::string debug_string() const;

  // ---- Transition queries (tokenizer_step.cc). Hot: `step` and
  // `get_transition` allocate nothing.

  // Uses the flat step table when it has been built; never builds it.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte) const;
  // The flat step table, built on first call; null when the tokenizer has
  // virtual runtimes (their states are created on demand) or when the
  // table would exceed its budget (more than 262,144 states or 4 Mi
  // entries), or when KESTRUM_DISABLE_TOKENIZER_FLAT_STEP is set (read when
  // the table is first asked for). Scans call it; run-time walkers may call
  // it once up front.
  const FlatStepTable* flat_step_table() const;
  // `step`, with no target reported as kDeadState.
  uint32_t get_transition(uint32_t state, uint8_t byte) const {
    return step(state, byte).value_or(lexer::kDeadState);
  }
  // Epsilon-closed successors of the epsilon closure of `states`; sorted,
  // distinct; empty when every state dies.
  lexer::StateList step_all(std::span<const uint32_t> states, uint8_t byte) const;
  TokenizerTransitionsIter transitions_from(uint32_t state) const;
  std::array<uint32_t, 256> transition_row(uint32_t state) const;
  // All 256 entries: the target, or kDeadState.
  void fill_transition_row(uint32_t state, std::span<uint32_t, 256> row) const;
  // Byte transitions of the physical states (cached).
  size_t transition_count() const;
  // Bytes whose target is the state itself.
  U8Set self_loop_bytes(uint32_t state) const;
  // `self_loop_bytes` of every physical state (cached).
  std::shared_ptr<const std::vector<U8Set>> all_self_loop_bytes() const;
  // Bytes with a transition from the state (cached per physical state).
  U8Set state_first_bytes(uint32_t state) const;
  // Per byte, the epsilon-closed state set reached from the start closure
  // (cached).
  std::shared_ptr<const std::vector<lexer::StateList>> initial_byte_frontiers() const;
  const CompressedTransitionSegment* compressed_segment_for_state(uint32_t state) const;
  bool has_compressed_transition_state(uint32_t state) const;
  // Entries the state stores one by one; none for runtime states and states
  // stored by byte classes.
  std::optional<size_t> dynamic_direct_transition_count(uint32_t state) const;

  // ---- Terminal metadata (tokenizer_meta.cc). A state no storage covers
  // is an internal invariant failure for the two set queries.

  const BitSet& state_finalizers(uint32_t state) const;
  const BitSet& state_futures(uint32_t state) const;
  const BitSet& matched_terminal_bitset(uint32_t state) const { return state_finalizers(state); }
  TerminalIdRange matched_terminals_iter(uint32_t state) const {
    return TerminalIdRange(state_finalizers(state));
  }
  // Ascending accepted terminals; empty for a state nothing covers.
  std::span<const uint32_t> matched_terminals_slice(uint32_t state) const;
  // Terminals accepted anywhere in the state's epsilon closure.
  std::set<uint32_t> matched_terminals(uint32_t state) const;
  const BitSet& possible_future_terminals(uint32_t state) const { return state_futures(state); }
  const BitSet& tokens_accessible_from_state(uint32_t state) const {
    return state_futures(state);
  }
  TerminalIdRange possible_future_terminals_iter(uint32_t state) const {
    return TerminalIdRange(state_futures(state));
  }
  // No terminal can be completed from here.
  bool is_end(uint32_t state) const { return state_futures(state).is_empty(); }
  bool has_epsilon_transitions() const;
  bool state_has_epsilon_transitions(uint32_t state) const;
  // Ascending, distinct closure over epsilon edges.
  lexer::StateList epsilon_closure_states(std::span<const uint32_t> states) const;
  std::vector<uint32_t> singleton_epsilon_closure(uint32_t state) const;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> all_singleton_epsilon_closures() const;
  // The table only when already computed; never computes it.
  const lexer::SingletonEpsilonClosures* cached_singleton_epsilon_closures() const;

  // ---- Scanning (tokenizer_scan.cc).

  // Runs `bytes` from `start`: every terminal completed (longest width,
  // each end state at that width) and the final state set. Terminals that
  // accept the empty string are never reported.
  TokenizerExecResult execute_from_state(std::span<const uint8_t> bytes, uint32_t start) const;
  // Only the final state set (empty when the scan dies); for an empty
  // string the start closure.
  lexer::StateList execute_from_state_end_only(std::span<const uint8_t> bytes,
                                               uint32_t start) const;

  // ---- Virtual runtimes (virtual_state_runtime.cc).

  // One record per virtual runtime, sorted by (terminal, root_state).
  std::vector<VirtualTokenizerRuntimeMetadata> virtual_runtime_metadata() const;
  // Residual runtime queries. A state-keyed query goes to the runtime that
  // owns the state, a coordinate-keyed one to the runtime the coordinate
  // names; without such a runtime each answers none at once (no lock, no
  // allocation: the walkers ask them per fill). A runtime's own none (it
  // cannot tell, the shapes disagree, the work limit ran out) is passed on.
  //
  // The terminal of the residual runtime that owns the state.
  std::optional<uint32_t> virtual_residual_terminal_for_state(uint32_t state) const;
  // The state's direct coordinate, none when its runtime keeps none for it.
  std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(uint32_t state) const;
  // Whether every text the slice automaton accepts from its start, read
  // from the coordinate, keeps the lexer inside the runtime's terminal
  // without anything reaching the parser: true proven, false refuted, none
  // undecided (also when `work_limit` runs out first).
  std::optional<bool> virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
      const VirtualResidualDirectCoordinate& coordinate, const ByteClassDfaView& slice, bool finite_language,
      uint64_t work_limit) const;
  // The (runtime, state) pair under which the coordinate's mask is cached
  // for tokens of at most `horizon` bytes: coordinates with equal keys
  // have equal masks. None: the state is keyed on its own.
  std::optional<std::pair<uint32_t, uint32_t>> virtual_residual_direct_coordinate_mask_result_dense_key(
      const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon) const;
  // An upper bound (at most 0xFFFFFFFF) on the bytes the state's residual
  // can still consume while a token is read through the byte-class
  // automaton; none when the runtime proves none.
  std::optional<uint32_t> virtual_residual_safe_atom_length_upper_bound(uint32_t state,
                                                                        const ByteClassDfaView& slice) const;
  // Has every residual runtime, in order, prepare its saved slice proofs
  // for `slice` (repeats up to `max_repeat`). The runtimes keep them under
  // their own locks, so this works on a shared tokenizer.
  void prepare_virtual_residual_master_slice_artifacts(const ByteClassDfaView& slice, uint32_t max_repeat) const;
  // Restoring the terminal expressions after loading. Each fails with a
  // serialization error carrying the text (callers re-wrap the text).
  // Attach (or clear with null) after the count check; caches untouched.
  Result<void> restore_terminal_exprs_arc_only(SharedArray<lexer::Expr> exprs);
  Result<void> restore_terminal_exprs_arc_without_virtual_runtime(SharedArray<lexer::Expr> exprs) {
    return restore_terminal_exprs_arc_only(std::move(exprs));
  }
  Result<void> restore_terminal_exprs_without_virtual_runtime(
      std::optional<std::vector<lexer::Expr>> exprs);
  // Attach, then rebuild the repeat runtimes the expressions call for.
  Result<void> restore_terminal_exprs(std::optional<std::vector<lexer::Expr>> exprs);

  // ---- Fields, in declaration order. Public for the builders, the saved
  // forms and the analyses that live in their own files; treat them as
  // read-only once the tokenizer is shared.

  lexer::DFA dfa;
  uint32_t num_terminals = 0;
  std::shared_ptr<const PackedRuntimeTransitions> packed_runtime_transitions;
  SharedArray<PackedRuntimeTransitionSegment> packed_runtime_transition_segments;
  SharedArray<CompressedTransitionSegment> compressed_transition_segments;
  std::shared_ptr<const PackedTokenizerMetadata> packed_runtime_metadata;
  SharedArray<PackedTokenizerMetadataSegment> packed_runtime_metadata_segments;
  SharedArray<PackedCompressedTransitionSegment> packed_compressed_transition_segments;
  std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> virtual_unit_repeat;
  std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>>
      virtual_repeat_intersections;
  std::vector<std::shared_ptr<const VirtualResidualRuntime>> virtual_residuals;
  SharedArray<lexer::Expr> exprs;
  std::shared_ptr<const TerminalResidualCoordinates> terminal_residual_coordinates;

  // Write-once caches (emptied by `invalidate_derived_caches`).
  OnceCell<std::shared_ptr<const lexer::SingletonEpsilonClosures>> singleton_epsilon_closures;
  OnceCell<std::shared_ptr<const MatchedTerminalLists>> matched_terminals_cache;
  OnceCell<std::shared_ptr<const std::vector<lexer::StateList>>> initial_byte_frontiers_cache;
  OnceCell<std::shared_ptr<const std::vector<U8Set>>> all_self_loop_bytes_cache;
  OnceCell<size_t> transition_count_cache;
  OnceCell<bool> scalar_deterministic_dispatch_cache;
  OnceCell<std::shared_ptr<const std::vector<uint32_t>>> sorted_dispatch_roots_cache;
  // One cell per physical state, created on first use.
  OnceCell<std::shared_ptr<const std::vector<OnceCell<U8Set>>>> state_first_bytes_cache;
  // Null inside a filled cell: declined (see `flat_step_table`).
  OnceCell<std::shared_ptr<const FlatStepTable>> flat_step_table_cache;

  // True when nothing but the DFA is in use (no segments, packed forms or
  // runtimes): the common compile-time case, answered by the DFA directly.
  bool dfa_only() const;
  // True when any virtual runtime is installed.
  bool has_virtual_runtimes() const {
    return virtual_unit_repeat || !virtual_repeat_intersections.empty() ||
           !virtual_residuals.empty();
  }

  // The position in `virtual_residuals` of the runtime owning `state`.
  std::optional<size_t> virtual_residual_owner(uint32_t state) const;
  // The runtime a coordinate names, none past the list.
  const VirtualResidualRuntime* virtual_residual_runtime_of(const VirtualResidualDirectCoordinate& c) const {
    return c.runtime_index < virtual_residuals.size() ? virtual_residuals[c.runtime_index].get() : nullptr;
  }

  // Reusable buffers of `step_closed_set_into`; one per scanning thread.
  struct StepScratch {
    std::vector<uint32_t> targets;
    std::vector<uint32_t> work;
  };
  // `step_all` of a set that is already sorted, distinct and closed under
  // epsilon (every scan set is), written to `out`. Equal to `step_all`;
  // allocates nothing once the buffers have grown to the set sizes met.
  // `out` must not alias `closed`.
  void step_closed_set_into(std::span<const uint32_t> closed, uint8_t byte,
                            std::vector<uint32_t>& out, StepScratch& scratch) const;

 private:
  // `step` without the flat table: the storages in their order.
  std::optional<uint32_t> step_through_storages(uint32_t state, uint8_t byte) const;
  // The flat table when already built (and usable); never builds it.
  const FlatStepTable* built_flat_step_table() const;
  // Calls f(target) for each epsilon target of the state (global ids).
  template <class F>
  void for_each_epsilon_target(uint32_t state, F&& f) const;
  // Closure of `seeds` into `out` (sorted, distinct) using `work`.
  void epsilon_closure_into(std::span<const uint32_t> seeds, std::vector<uint32_t>& out,
                            std::vector<uint32_t>& work) const;
};

// The `Lexer` interface: what commit, mask walks and compile stages use of
// a lexer, statically (generic code over any lexer).
template <class L>
concept Lexer = requires(const L& l, uint32_t s, uint8_t b, std::span<const uint8_t> bytes,
                         std::span<const uint32_t> states, std::span<uint32_t, 256> row) {
  { l.get_transition(s, b) } -> std::same_as<uint32_t>;
  { l.step(s, b) } -> std::same_as<std::optional<uint32_t>>;
  { l.step_all(states, b) } -> std::same_as<lexer::StateList>;
  l.transitions_from(s);
  l.transition_row(s);
  l.fill_transition_row(s, row);
  { l.transition_count() } -> std::convertible_to<size_t>;
  { l.self_loop_bytes(s) } -> std::same_as<U8Set>;
  { l.num_states() } -> std::same_as<uint32_t>;
  { l.has_epsilon_transitions() } -> std::same_as<bool>;
  l.matched_terminals_iter(s);
  { l.matched_terminal_bitset(s) } -> std::same_as<const BitSet&>;
  { l.possible_future_terminals(s) } -> std::same_as<const BitSet&>;
  { l.tokens_accessible_from_state(s) } -> std::same_as<const BitSet&>;
  l.possible_future_terminals_iter(s);
  { l.is_end(s) } -> std::same_as<bool>;
  { l.execute_from_state(bytes, s) } -> std::same_as<TokenizerExecResult>;
  { l.execute_from_state_end_only(bytes, s) } -> std::same_as<lexer::StateList>;
};

static_assert(Lexer<Tokenizer>);

}  // namespace kestrum::tokenizer
