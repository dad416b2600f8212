// Lookahead reduction factoring: for a graph of one top path whose top
// state reduces by one rule on some admissible terminals and does something
// else on the others, the reduction is taken out of the lookahead.
//
//   lookahead_reduction_factor             exact: the graph after the
//       reduction (`next`) and the terminals admissible there that do not
//       reduce here (`blocked`, at most four), so that judging the reducing
//       terminals on `next` minus `blocked` is judging them here;
//   lookahead_reduction_factor_row_subset  cheaper: reads the per-state
//       advance rows instead of simulating admission; its `after` set
//       over-approximates (KESTRUM_VALIDATE_FAST_LOOKAHEAD_FACTOR compares it
//       with the exact factor);
//   normalize_lookahead_invariant_reductions  applies a reduction that every
//       admissible terminal takes and that leaves the admissible set as it
//       was (it does not depend on the lookahead), at most 64 times.
//
// Mask filling's factored mask calls the first two, the commit engine the
// third behind its own switch. Terminal sets have num_terminals + 1 bits, the
// last one end of input. Nothing fails: a case that does not fit gives none
// (or the graph unchanged). Pure over a shared table and graph; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "glr/parser_union.h"
#include "parse_table/glr_table.h"
#include "vocab/bitset.h"

namespace kestrum::glr {

struct LookaheadReductionFactor {
  ParseGss next;                                   // the graph after the reduction
  absl::InlinedVector<std::uint32_t, 4> blocked;  // ascending; never end of input
};

struct FastLookaheadReductionFactor {
  ParseGss next;
  BitSet reduce_terms;  // the reducing terminals (advance row of the top)
  BitSet after;         // union of the advance rows of next's top states
};

std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const parse_table::GLRTable& table,
                                                                   const ParseGss& g);
std::optional<FastLookaheadReductionFactor> lookahead_reduction_factor_row_subset(
    const parse_table::GLRTable& table, const ParseGss& g);
ParseGss normalize_lookahead_invariant_reductions(const parse_table::GLRTable& table, const ParseGss& g);

}  // namespace kestrum::glr
