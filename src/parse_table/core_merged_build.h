// The core-merged construction. Entry: build_experimental_core_merged_table().
//
// Canonical LR(1) states that share an LR(0) core are merged as far as
// their shifts and gotos keep leading to one merged state with the same
// flags: the partition by core is refined with
// `ExperimentalCoreCompatibilitySig` until it is stable. Reductions and
// accepts are not part of the signature: a merged state reduces on the
// union of its members' lookaheads and keeps every alternative (a GLR
// table, admitted by exact simulation), so the language is unchanged.
//
// Two paths find the same partition and rows: the direct one builds every
// merged row from the member item sets (default; one parallel task per
// merged state, results collected in order), the row-union one builds the
// canonical table first and unites its rows
// (KESTRUM_DISABLE_DIRECT_CORE_TABLE=1/on/yes/true). The row-union path
// declines (nullopt) on cell kinds the canonical construction never makes
// and on members that disagree on a goto; the direct path declines when
// the two input lists differ in length. A declined build leaves the choice
// of another construction to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/lr1_kernels.h"
#include "parse_table/lr_pending.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

// What a state does under the current classes: its class, its shifts
// (terminal, target class, replace flag, forwarded flag) and its gotos
// (nonterminal, target class, flag), both sorted.
struct ExperimentalCoreCompatibilitySig {
  struct ShiftEntry {
    std::uint32_t terminal = 0, target_class = 0;
    bool replace = false, forwarded = false;
    friend bool operator==(const ShiftEntry&, const ShiftEntry&) = default;
    friend auto operator<=>(const ShiftEntry&, const ShiftEntry&) = default;
  };
  struct GotoSigEntry {
    std::uint32_t nonterminal = 0, target_class = 0;
    bool replace = false;
    friend bool operator==(const GotoSigEntry&, const GotoSigEntry&) = default;
    friend auto operator<=>(const GotoSigEntry&, const GotoSigEntry&) = default;
  };
  std::uint32_t state_class = 0;
  std::vector<ShiftEntry> shifts;
  std::vector<GotoSigEntry> gotos;

  friend bool operator==(const ExperimentalCoreCompatibilitySig&, const ExperimentalCoreCompatibilitySig&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ExperimentalCoreCompatibilitySig& s) {
    h = H::combine(std::move(h), s.state_class, s.shifts.size(), s.gotos.size());
    for (const ShiftEntry& e : s.shifts) h = H::combine(std::move(h), e.terminal, e.target_class, e.replace, e.forwarded);
    for (const GotoSigEntry& e : s.gotos) h = H::combine(std::move(h), e.nonterminal, e.target_class, e.replace);
    return h;
  }

  // From a state's transition map (direct path).
  static ExperimentalCoreCompatibilitySig from_transitions(const TransitionMap& transitions, std::uint32_t state,
                                                           const std::vector<std::uint32_t>& classes);
  // From a finished table's rows (row-union path): Shift cells and the
  // shift part of Split cells, forwarded when (state, terminal) is listed.
  static ExperimentalCoreCompatibilitySig from_rows(const GLRTable& table, std::uint32_t state,
                                                    const std::vector<std::uint32_t>& classes);
};

// KESTRUM_DISABLE_DIRECT_CORE_TABLE read afresh: on for 1/on/yes/true.
bool direct_core_table_disabled();

// The merged table of `classes` built from the member item sets.
GLRTable build_core_merged_table_from_items(const AnalyzedGrammar& grammar, const std::vector<LR1ItemMap>& item_sets,
                                            const std::vector<TransitionMap>& transitions,
                                            const std::vector<std::uint32_t>& classes,
                                            const std::vector<std::vector<std::uint32_t>>& members);

// The merged table of `classes` from a canonical table's rows, or nullopt
// (declined).
std::optional<GLRTable> union_experimental_core_rows(const GLRTable& canonical,
                                                     const std::vector<std::uint32_t>& classes,
                                                     std::uint32_t merged_states);

// The whole construction on the canonical item sets and transitions.
std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& grammar,
                                                             const std::vector<LR1ItemMap>& item_sets,
                                                             const std::vector<TransitionMap>& transitions);

}  // namespace kestrum::parse_table
