// Table construction policy: the single entry that turns an analysed
// grammar into a finished GLRTable. Entry: build_table_with_direct_regular_policy().
//
// It chooses the construction (an override from KESTRUM_GLR_TABLE_CONSTRUCTION,
// else the requested method with its automatic switches), builds the table
// and runs the finishing passes of the table model in a fixed order.
// Runs on the calling compile worker; parallel work happens only inside the
// builders. Every switch is read afresh at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"

namespace kestrum::table_optimize {

using parse_table::GLRTable;
using parse_table::GlrTableConstruction;

using grammar_normalize::AnalyzedGrammar;

// The LR-family builder the policy runs for `grammar` when no override is
// set: LegacyRowBisim becomes Lalr for >= 40000 rules and <= 512 terminals;
// ExperimentalCoreMerged becomes LegacyRowBisim for grammars of >= 64 rules
// whose right-hand sides (after rule 0) hold at most a leading nonterminal,
// at least 32 of them one.
GlrTableConstruction choose_lr_construction(const AnalyzedGrammar& grammar,
                                            GlrTableConstruction requested);

// What the policy decided and ran, for tests and the profile line. A pass
// reports true only when it ran; its skip reason is "none" then, else one
// of "construction", "pre_merge_states", "disabled" (inlining only) or
// "unavailable" (the pass is not part of this build yet).
struct TableBuildReport {
  std::string construction_label;  // profile label of the construction
  std::uint32_t pre_merge_states = 0;
  std::uint32_t post_merge_states = 0;
  bool row_bisim_quotient = false;
  std::string row_bisim_quotient_skip_reason = "none";
  bool unit_collapse = false;
  bool unit_collapse_aborted = false;
  std::string unit_collapse_reason = "none";
  std::string unit_collapse_skip_reason = "none";
  bool merge_identical2_needed = false;
};

// A grammar without rules that reaches the LR family is refused with the
// compilation error (`fail_compilation`) "KESTRUM_GLR_TABLE_CONSTRUCTION requested an LR table
// builder, but this grammar has only a direct-regular representation and no
// CFG rules".
GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& grammar,
                                                GlrTableConstruction requested,
                                                bool allow_compact_direct_regular,
                                                TableBuildReport* report = nullptr);

// The two default-construction constructors: with and without the compact
// direct-regular form.
GLRTable build_with_default_construction(const AnalyzedGrammar& grammar,
                                         GlrTableConstruction requested);
GLRTable build_executable_with_default_construction(const AnalyzedGrammar& grammar,
                                                    GlrTableConstruction requested);

}  // namespace kestrum::table_optimize
