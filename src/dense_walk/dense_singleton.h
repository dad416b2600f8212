// The effective singleton case of a dense walk: every root's lexer state can
// still end in one and the same terminal t (its sole live terminal), and
// every root's parser entry admits t (or t is the ignore terminal). Such a
// walk can only allow tokens that continue or finish t, so it starts in
// positive output, adding the few allowed tokens to an empty mask.
//
//   sole_terminal_of               the one terminal among two id ranges
//   walk_sole_live_terminal        the one terminal a walk-table state can
//                                  still match or grow into, when there is
//                                  one: the table's own answer (physical
//                                  states from the lexer, subset and union
//                                  states from their stored sets; an id the
//                                  lazy union table does not hold has none)
//   effective_singleton_positive   the test over the roots of one walk
//
// KESTRUM_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD (set means off,
// effective_singleton_positive_rebuild_enabled) makes the test answer false.
// The dense walk's set-up (dense_output_mode) asks it among output modes.
#pragma once

#include <cstdint>
#include <optional>

#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/walk_kernels.h"

namespace kestrum::dynamic_mask::full_walk_dense {

// The one terminal among `matched` then `futures` (ranges of terminal
// ids), when they name exactly one; none for two different ones or none.
template <class Matched, class Futures>
std::optional<std::uint32_t> sole_terminal_of(Matched&& matched, Futures&& futures) {
  std::optional<std::uint32_t> sole;
  const auto add = [&](std::uint64_t t) {
    if (sole && *sole != t) return false;
    sole = static_cast<std::uint32_t>(t);
    return true;
  };
  for (auto t : matched)
    if (!add(t)) return std::nullopt;
  for (auto t : futures)
    if (!add(t)) return std::nullopt;
  return sole;
}

template <class Table>
std::optional<std::uint32_t> walk_sole_live_terminal(Table& table, std::uint32_t s) {
  return sole_terminal_of(table.matched_terminals(s), table.futures(s).iter_ones());
}

// Root i pairs with parser entry `roots[i].parser` of `parsers` (the walk's
// FullWalkParserCache: `admitted(entry)` is the entry's admitted terminal
// set); no root may carry a prune guard. The first root that fails ends
// the test.
template <class Table, class Parsers>
bool effective_singleton_positive(Table& table, Parsers& parsers, const BranchList& roots,
                                  std::optional<std::uint32_t> ignore_terminal) {
  if (!effective_singleton_positive_rebuild_enabled() || roots.empty()) return false;
  std::optional<std::uint32_t> first;
  for (const FullWalkBranch& r : roots) {
    if (!r.guard.empty()) return false;
    const std::optional<std::uint32_t> t = walk_sole_live_terminal(table, r.lexer);
    if (!t || (first && *first != *t)) return false;
    if (t != ignore_terminal && !parsers.admitted(r.parser).contains(*t)) return false;
    first = t;
  }
  return true;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
