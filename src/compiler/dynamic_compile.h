// The dynamic compile: a flat grammar and a vocabulary become a
// DynamicConstraint with one alternative, whose masks the dynamic engine
// computes at run time. It is the compile behind the FAST_BUILD preset.
//
// Driver (`compile_dynamic_owned_impl`): records whether the source start
// derives the empty string, chooses between the direct-regular runtime
// (a grammar carrying a direct-regular automaton keeps it, unless
// KESTRUM_DYNAMIC_FORCE_CFG_RUNTIME is present) and the general runtime
// (grammar transforms, compiler/grammar_transforms.h), classifies the
// grammar as tiny or not, and runs the core on one worker or on the compile
// pool.
//
// Core: three lanes, the runtime tokenizer (compiler/dynamic_tokenizer_lane.h),
// the parse table and the per-constraint dynamic mask vocabulary, joined by
// macro joins (compiler/macro_join.h) so that they overlap on the pool;
// then assembly (compiler/dynamic_constraint_assembly.h), the run-time
// finish when asked, and the composition metadata.
//
// Not yet built: the early-overlap path for large grammars with little
// terminal content, the dynamic mask quotient probe and the build trace
// sessions; the ordinary path serves every grammar meanwhile.
//
// Profile lines with KESTRUM_PROFILE_COMPILE_SUMMARY (lenient):
// "[kestrum/profile][dynamic_path]", "[kestrum/profile][dynamic_core_schedule]",
// "[kestrum/profile][dynamic_factor_overlap]", "[kestrum/profile][dynamic_compile]".
//
// Failures: the tokenizer lane's Error, the transforms' Compilation errors;
// internal invariants (a grammar failing the dynamic table-build normal
// form: "[kestrum] grammar precondition violations:\n...") unwind to the
// caller, whichever pool worker raised them.
#pragma once

#include "base/error.h"
#include "compiler/dynamic_constraint.h"
#include "constraint/constraint.h"
#include "parse_table/glr_table.h"
#include "grammar/grammar_def.h"
#include "vocab/vocab.h"

namespace kestrum::compiler {

// `finalize_runtime`: the result is finished for run time (dynamic mask
// vocabulary lane, runtime caches); false leaves that to the caller.
Result<DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar, const Vocab& vocab,
                                                     parse_table::GlrTableConstruction table_construction,
                                                     bool finalize_runtime,
                                                     constraint::DynamicParserBackend parser_backend);

// The run-time finish of a freshly assembled dynamic constraint (the
// dynamic engine's own, shared with loading).
void rebuild_dynamic_runtime_caches(constraint::Constraint& c);

// Records whether the parser's start accepts the empty input: on the
// retained parse table (a constraint without one fails with a Compilation
// error).
Result<void> set_composition_start_nullable(constraint::Constraint& c, bool nullable);

// Whether a grammar is small enough for the one-worker schedule: at most 16
// terminals and 64 rules, and no direct-regular automaton above 64 states.
bool tiny_dynamic_grammar(const grammar::GrammarDef& grammar);

}  // namespace kestrum::compiler
