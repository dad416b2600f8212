// Grammar transform drivers: the fixed stage sequences every compile runs
// on its flat grammar before tokenizers and parse tables are built from it.
//
// Each driver owns the grammar for the whole run (taken by value, changed
// stage by stage, handed back) and keeps no state between runs. The stages
// live in their own files: nullable-terminal expansion and unreachable-rule
// pruning (rule_pruning.h), single-use inlining (single_use_inline.h), the
// reduction-length bound (reduction_length_bound.h) and terminal compaction
// (terminal_compaction.h); normalization comes from grammar analysis.
//
//  - `prepare_dynamic_glr_transforms_impl`: the dynamic compile with the
//    tokenizer and the parser prepared one after the other.
//  - `prepare_dynamic_parser_after_terminal_domain_impl`: its parser half
//    when the caller has already fixed the terminal domain.
//  - `prepare_grammar_for_vocab_partition`: the short sequence of the
//    vocabulary-partition compile.
//
// The full sequence of the static and bounded-template compiles (with
// identical-nonterminal merging and right-recursion elimination) comes with
// the static compile and its normalization stages.
//
// Switches, read at every driver run: KESTRUM_PROFILE_COMPILE or
// KESTRUM_PROFILE_COMPILE_SUMMARY (present, any value) print the
// normalization stage line "[kestrum-profile] grammar_transform stage=..."
// of the dynamic GLR driver; KESTRUM_MAX_RUNTIME_REDUCTION_LEN (see
// max_runtime_reduction_len); the inlining switches of single_use_inline.h.
//
// Failures: a normal form that would need a power set of more than 20
// nullable positions in one rule is refused with the Compilation error of
// the analysis; every other broken stage invariant stops the compile with
// an internal invariant failure. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

#include "base/error.h"
#include "grammar/grammar_def.h"

namespace kestrum::compiler {

// Ids of the terminals whose language holds the empty string.
std::set<uint32_t> nullable_terminals_for_grammar(const grammar::GrammarDef& grammar);

// The keys of nonterminal_names plus the start.
std::set<uint32_t> protected_nonterminals(const grammar::GrammarDef& grammar);

// KESTRUM_MAX_RUNTIME_REDUCTION_LEN, read now: an unsigned decimal with an
// optional leading '+', not trimmed; unset, empty, signed, blank-padded,
// non-numeric or overflowing values give 5; "0" gives 0.
size_t max_runtime_reduction_len();

// Nullable expansion, normalization (the dynamic GLR normal form when
// `dynamic_glr` and KESTRUM_DYNAMIC_TABLE_BUILD_NORMAL_FORM is not on, else
// the table-build normal form), pre-bound inlining,
// reduction-length bound, post-bound inlining, compaction.
Result<grammar::GrammarDef> prepare_dynamic_glr_transforms_impl(grammar::GrammarDef grammar,
                                                                bool dynamic_glr);

// The same without nullable expansion and without profile lines; also
// returns whether compaction changed the grammar.
Result<std::pair<grammar::GrammarDef, bool>> prepare_dynamic_parser_after_terminal_domain_impl(
    grammar::GrammarDef grammar, bool dynamic_glr);

// Nullable expansion, null-production inlining, unreachable-rule pruning,
// compaction. No normalization, no inlining, no lines.
Result<grammar::GrammarDef> prepare_grammar_for_vocab_partition(grammar::GrammarDef grammar);

}  // namespace kestrum::compiler
