// Scalar dispatch: the dense walk for lexers with epsilon moves whose start
// state dispatches by epsilon moves to a fixed list of root states (every
// state below the roots epsilon-free and physical). Such a lexer would
// otherwise be walked over interned configurations (walk_tables.h). Here
// every walk root becomes one state of the vocabulary's cached subset table
// of the dispatch roots (subset_table.h), and the dense walk
// (dense_walk_driver.h) steps one table state per byte.
//
//   FullWalkCachedSubset16   the walk table over a cached subset table
//   plan_scalar_dispatch     the table and the rewritten roots of one fill,
//                            or a decline (the caller's other walkers serve)
//
// The walker selection (walker_select.cc) asks for a plan and runs the
// walk; a decline leaves the output untouched. Roots with pending
// exclusions that cannot share one walk never get here: the selection
// walks them one by one first.
//
// Tables: the subset table of the sorted dispatch roots is built on the
// first fill that needs it and kept in the vocabulary's subset cache
// (mask_vocab/subset_cache.h, bounded there), over the dispatching lexer's
// flat 16-bit table (built once per vocabulary). A walk holds its own
// reference to the table, so clearing the cache never disturbs it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "constraint/constraint_state.h"
#include "dense_walk/hot_lane.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/scan_cache.h"
#include "dynamic_mask/walk_roots.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/subset_cache.h"
#include "subset_table/subset_table.h"

namespace kestrum::dynamic_mask {

// The walk table over a cached subset table: physical states step through
// the flat 16-bit table, subset states through their stored rows; terminal
// questions about subset states read the table's precomputed sets. One
// walk, one thread; the table itself is shared read-only.
class FullWalkCachedSubset16 {
 public:
  // The dense hot lane runs over this table as over the flat tables: its
  // transition misses, escapes and boundary checks all go through the table.
  static constexpr bool kHotLane = true;

  FullWalkCachedSubset16(const mask_vocab::SharedDispatchFlat16& flat, mask_vocab::SharedSubsetTable table,
                         const tokenizer::Tokenizer& tok, std::uint32_t start_state)
      : flat_(flat), table_(std::move(table)), cells_(flat->transitions), codes_(flat->finalizer_code),
        continues_(flat->single_finalizer_continues), tok_(&tok), base_(table_->base_state_count),
        root_(table_->root_state), start_(start_state) {}

  // The table state where a lexeme starting at lexer state `s` stands: the
  // root state for the lexer's start state, `s` itself for a state without
  // epsilon moves; none otherwise.
  std::optional<std::uint32_t> state_for_raw(std::uint32_t s) const {
    if (s == start_) return root_;
    if (s < base_ && !tok_->state_has_epsilon_transitions(s)) return s;
    return std::nullopt;
  }
  // The same for a lexer state the plan has checked (state_for_raw).
  std::uint32_t root_state(std::uint32_t s) const {
    const std::optional<std::uint32_t> t = state_for_raw(s);
    if (!t) fail_internal_invariant("subset walk root state outside the table");
    return *t;
  }
  const tokenizer::Tokenizer& tokenizer() const { return *tok_; }
  WalkCell cell(std::uint32_t s, std::uint8_t b) const {
    if (s < base_) {
      const std::uint16_t c = cells_[std::size_t{s} * 256 + b];
      if (c == 0xFFFFu) return WalkCell{};
      return WalkCell{static_cast<std::uint32_t>(c & 0x7FFFu), (c & 0x8000u) != 0};
    }
    const std::uint32_t c = table_->rows[s - base_][b];
    if (c == subset_table::kDeadCell) return WalkCell{};
    return WalkCell{c & ~subset_table::kAcceptingBit, (c & subset_table::kAcceptingBit) != 0};
  }
  std::uint32_t finalizer_code(std::uint32_t s) const {
    return s < base_ ? codes_[s] : table_->finalizer_code[index(s)];
  }
  bool single_finalizer_continues(std::uint32_t s) const {
    return (s < base_ ? continues_[s] : table_->single_finalizer_continues[index(s)]) != 0;
  }
  absl::InlinedVector<std::uint32_t, 4> matched_terminals(std::uint32_t s) const {
    return subset_table::matched_terminal_list(*tok_, s, base_, s < base_ ? nullptr : &table_->matched[index(s)]);
  }
  bool matches(std::uint32_t s, std::uint32_t t) const {
    return s < base_ ? tok_->matched_terminal_bitset(s).contains(t) : table_->matched[index(s)].contains(t);
  }
  const BitSet& futures(std::uint32_t s) const {
    return s < base_ ? tok_->possible_future_terminals(s) : table_->futures[index(s)];
  }
  bool future_contains(std::uint32_t s, std::uint32_t t) const { return futures(s).contains(t); }
  // Only the root state stands at a token start: the table never gives
  // the root's member list to a state reached inside a lexeme.
  bool is_start(std::uint32_t s) const { return s == root_; }
  std::uint32_t boundary_key(std::uint32_t s) const { return s; }

  std::uint32_t state_count() const { return table_->state_count(); }
  std::uint32_t initial_state() const { return root_; }
  const subset_table::DynamicDenseSubset16& table() const { return *table_; }

 private:
  std::size_t index(std::uint32_t s) const {
    const std::size_t i = s - base_;
    if (i >= table_->rows.size()) fail_internal_invariant("subset walk state outside the subset table");
    return i;
  }

  mask_vocab::SharedDispatchFlat16 flat_;
  mask_vocab::SharedSubsetTable table_;
  std::span<const std::uint16_t> cells_;
  std::span<const std::uint32_t> codes_;
  std::span<const std::uint8_t> continues_;
  const tokenizer::Tokenizer* tok_;
  std::uint32_t base_;
  std::uint32_t root_;
  std::uint32_t start_;
};

struct ScalarDispatchPlan {
  FullWalkCachedSubset16 table;
  DynamicBranches roots;  // lexer coordinates rewritten to table states
  bool seek_master = false;  // the roots may be given a master decision
};
struct ScalarDispatchDeclined {};
// No subset table serves (the lexer has no 16-bit flat table, or its table
// cannot be built): the shared lazy union table does (lazy_union_walk.h).
struct ScalarDispatchLazyUnion {};
using ScalarDispatchResult =
    std::variant<ScalarDispatchPlan, ScalarDispatchDeclined, ScalarDispatchLazyUnion, std::string>;

// The plan of one fill for `roots` seeded over `cache`; declined when the
// lexer has no scalar dispatch or when a root's lexer position has no
// state in the table; the lazy union road without a subset table; an
// error from the scan cache is passed on.
ScalarDispatchResult plan_scalar_dispatch(const constraint::ConstraintState& state,
                                          const mask_vocab::DynamicMaskVocab& vocab, const DynamicBranches& roots,
                                          DynamicNfaScanCache& cache);

// Plans made on this thread (tests read it to see that the route ran).
std::uint64_t& scalar_dispatch_plans();

// A thread may plan as if no lexer had a 16-bit flat table (tests of the
// lazy union road of the scalar dispatch).
enum class DispatchFlatTable : std::uint8_t { Selected, Absent };
using ScopedDispatchFlatTable = ScopedThreadChoice<DispatchFlatTable>;

}  // namespace kestrum::dynamic_mask
