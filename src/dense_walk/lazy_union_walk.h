// The dense walk over the lazy union table (lazy_union/lazy_union_table.h):
// a walk from several lexer states over one parser entry steps one table
// state per byte, the union of those states, instead of one branch per
// state; branches that meet under one parser entry merge the same way.
//
//   FullWalkLazyUnionTable        the walk-table view of a locked
//                                 FullWalkLazyUnion (walk_tables.h
//                                 interface, hot lane, merges, identity
//                                 proofs, output hints)
//   try_lazy_union_flat16_walk    the 16-bit flat road: 2 to 4 root states
//                                 over one parser entry without guards
//   try_lazy_union_dispatch_walk  lexers with epsilon moves only at states
//                                 no byte reaches: every root's physical
//                                 state set becomes one table state
//   lazy_union_slice_contained    the slice proof of walks over the table
//                                 (the master route asks it through the
//                                 table's slice_contained; branch liveness
//                                 is the dense walk's own boundary test,
//                                 which asks the table)
//
// Locking: an entry only tries the vocabulary's lazy union cache; when
// another walk holds it the flat road walks its flat table and the
// dispatch road declines, so no fill waits. The walk holds the cache for
// its whole run. A walk that met an id the cache does not hold (or could
// not intern a union) is discarded: the entry clears the cache, waiting
// for it only then, and the flat road walks its flat table instead.
// Switches: KESTRUM_DISABLE_LAZY_UNION_WALK (both roads off),
// KESTRUM_EXPERIMENT_LAZY_UNION_DISPATCH (the dispatch road on), and the
// per-thread choice of engine_switches.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "absl/container/inlined_vector.h"
#include "dense_walk/dense_walk_driver.h"
#include "dynamic_mask/walk_driver.h"
#include "dynamic_mask/walk_tables.h"
#include "lazy_union/lazy_union_table.h"
#include "mask_vocab/vocab_partition.h"

namespace kestrum::dynamic_mask {

class FullWalkLazyUnionTable {
 public:
  // The hot lane runs over this table (hot_lane.h).
  static constexpr bool kHotLane = true;

  // `start`: the lexer state in which a token starts (a union holding it
  // stands at a token start); `start_root`: the table state standing for
  // it (the union of its epsilon closure on the dispatch road);
  // `own_tokenizer`: the table steps the constraint's own tokenizer (slice
  // answers of its physical states may then be memoised).
  FullWalkLazyUnionTable(lazy_union::FullWalkLazyUnion& t, std::uint32_t start, std::uint32_t start_root,
                         bool own_tokenizer = false)
      : t_(&t), start_(start), start_root_(start_root), own_tokenizer_(own_tokenizer) {}

  std::uint32_t root_state(std::uint32_t s) const { return s == start_ ? start_root_ : s; }
  const tokenizer::Tokenizer& tokenizer() const { return t_->tokenizer(); }
  WalkCell cell(std::uint32_t s, std::uint8_t b) const {
    const std::uint32_t c = t_->transition(s, b);
    if (c == lazy_union::kDeadCell) return WalkCell{};
    return WalkCell{c & ~lazy_union::kAcceptBit, (c & lazy_union::kAcceptBit) != 0};
  }
  std::uint32_t finalizer_code(std::uint32_t s) const { return t_->finalizer_code(s); }
  bool single_finalizer_continues(std::uint32_t s) const { return t_->single_finalizer_continues(s); }
  absl::InlinedVector<std::uint32_t, 4> matched_terminals(std::uint32_t s) const { return t_->matched_terminals(s); }
  bool matches(std::uint32_t s, std::uint32_t t) const { return t_->matched(s).contains(t); }
  const BitSet& futures(std::uint32_t s) const { return t_->futures(s); }
  bool future_contains(std::uint32_t s, std::uint32_t t) const { return t_->future_contains(s, t); }
  bool is_start(std::uint32_t s) const { return s == start_root_ || t_->has_member(s, start_); }
  std::uint32_t boundary_key(std::uint32_t s) const { return s; }

  // One table state for the union of lexer states; none (the table then
  // flags itself) when it cannot intern one.
  std::optional<std::uint32_t> union_states(std::span<const std::uint32_t> states) const {
    return t_->intern_states(states);
  }
  // Identity classes from the members' own rows (at most 8 members),
  // instead of stepping all 256 bytes of a union.
  std::optional<full_walk_dense::FullWalkIdentityByteClasses> proven_identity_classes(std::uint32_t s) const {
    const std::optional<lazy_union::LazyUnionIdentityClasses> k = t_->proven_identity_byte_classes(s);
    if (!k) return std::nullopt;
    return full_walk_dense::FullWalkIdentityByteClasses{k->identity_bytes, k->identity_matched_bytes};
  }
  // The hot lane's output mode for walks from `root` (1 sparse positive,
  // 2 negative from every token), as an earlier observing lane left it.
  std::optional<std::uint8_t> output_hint(std::uint32_t root) const {
    const auto& hints = t_->cache().dense_output_hints;
    if (auto it = hints.find(root); it != hints.end()) return it->second;
    return std::nullopt;
  }
  // An observing lane's count: 2 when at most 5 % of the tokens lay under
  // pruned children (and there were tokens), else 1.
  void store_output_hint(std::uint32_t root, std::uint64_t dead, std::uint64_t total) const {
    const std::uint64_t scaled = dead > UINT64_MAX / 100 ? UINT64_MAX : dead * 100;
    const std::uint64_t limit = total > UINT64_MAX / 5 ? UINT64_MAX : total * 5;
    t_->cache().dense_output_hints[root] = total == 0 || scaled > limit ? 1 : 2;
  }

  lazy_union::FullWalkLazyUnion& table() const { return *t_; }

  // The slice proof of a walk over this table (lazy_union_slice_contained)
  // with the master proofs of lexer state `master` of `tok`, the
  // constraint's own tokenizer: the walk's master route asks it instead of
  // its own search.
  bool slice_contained(const mask_vocab::DynamicMaskVocab& vocab, std::span<const std::uint32_t> candidates,
                       std::uint32_t v, const mask_vocab::VocabPartitionDfa& slice, std::uint32_t code,
                       const tokenizer::Tokenizer& tok, std::uint32_t master) const;

 private:
  lazy_union::FullWalkLazyUnion* t_;
  std::uint32_t start_;
  std::uint32_t start_root_;
  bool own_tokenizer_;
};

// Lazy union walks of this thread (tests read them to see a road taken):
// walks that produced the mask on each road, walks discarded as stale, and
// entries that found the cache held by another walk.
struct LazyUnionWalkCounts {
  std::uint64_t flat16 = 0;
  std::uint64_t dispatch = 0;
  std::uint64_t discarded = 0;
  std::uint64_t busy = 0;
};
LazyUnionWalkCounts& lazy_union_walk_counts();

// The master proofs a walk uses: a lexer state of the constraint's own
// tokenizer whose prepared proof rows, projected quotients and virtual
// residuals decide what the search over the table leaves open.
struct LazyUnionMasterProofs {
  const tokenizer::Tokenizer* tokenizer = nullptr;
  std::uint32_t state = 0;
};

// Whether, for some terminal of `candidates`, every prefix of every token
// of `slice` read from lexer state `v` keeps the terminal possible (so the
// whole slice may be admitted unwalked). Per terminal, in order: with
// master proofs and a proof slice (`code` 0 or 3), the prepared proof of
// the master state decides when it can; a terminal `v` can neither match
// nor grow into fails; then the memo; then a breadth-first search over
// (slice state, table state) pairs of at most 32,768 edges. A failed or
// abandoned search falls back, with master proofs, on the projected
// quotient and then the virtual residuals of the master state (undecided
// counts as not contained), else answers not contained. Answers for
// physical states of the constraint's own tokenizer (`own_tokenizer`) are
// memoised in the vocabulary by (terminal, state, `code`); union ids are
// not (they name other sets after the cache is cleared).
bool lazy_union_slice_contained(std::span<const std::uint32_t> candidates, std::uint32_t v,
                                const mask_vocab::DynamicMaskVocab& vocab, const FullWalkLazyUnionTable& table,
                                bool own_tokenizer, const mask_vocab::VocabPartitionDfa& slice, std::uint32_t code,
                                std::optional<LazyUnionMasterProofs> master = std::nullopt);

// The 16-bit flat road: `branches` (seeded for `roots` over `parsers`)
// start from 2 to 4 lexer states under one parser entry without guards.
// The walk's stats when the lazy union walk produced the mask in `out`;
// none when it was not taken (not eligible, switched off, the cache busy,
// no table) or was discarded (the cache is then cleared): the caller walks
// the flat table.
std::optional<WalkStats> try_lazy_union_flat16_walk(const constraint::ConstraintState& state,
                                                    const mask_vocab::DynamicMaskVocab& vocab,
                                                    const BranchList& branches, FullWalkParserCache& parsers,
                                                    const FullWalkFlat16& flat, std::uint32_t restart,
                                                    std::span<std::uint32_t> out);

// The dispatch road, for lexers with epsilon moves: every root's
// configuration becomes the union of its physical states and the restart
// state the union of the start's closure. Handled (the finished mask in
// `out`, special tokens and placeholders applied), an error, or Declined
// (the road does not apply: roots with pending exclusions, projected
// configurations, epsilon moves at a state some byte reaches, the cache
// busy, a union refused, or a discarded walk; `out` is then unspecified).
// `settled`: tokens the caller settles itself (walker_select.h).
WalkOutcome try_lazy_union_dispatch_walk(const constraint::ConstraintState& state,
                                         const mask_vocab::DynamicMaskVocab& vocab, const DynamicBranches& roots,
                                         DynamicNfaScanCache& cache, std::span<std::uint32_t> out,
                                         std::optional<std::span<const std::uint32_t>> settled = std::nullopt);

}  // namespace kestrum::dynamic_mask
