// The library's compile entry: a grammar description and a vocabulary
// become a runnable Constraint.
//
// `compile_with` reads the caller's BuildOptions, chooses the compile path by
// the optimization preset and finishes every path the same way: open
// external grammars are refused, the requested boundary trigger is built,
// and the end tokens are installed last. The accepted language never
// depends on the path; the paths differ in how much is precomputed.
//
// AUTO, BALANCED and FAST_RUNTIME compile through the dynamic path until the
// static and bounded-template compiles exist (the language is the same; only
// mask speed differs).
//
// Failures of the dynamic path, internal invariants and resource limits
// included, come back as an Error (never as an exception): an internal
// invariant as "Internal compiler invariant violated: ...", a resource
// limit as "Compilation error: resource limit exceeded: ...".
//
// Runs on the caller's thread; the compile itself uses the compile pool.
#pragma once

#include <cstdint>
#include <optional>

#include "api/build_options.h"
#include "api/grammar.h"
#include "base/error.h"
#include "compiler/dynamic_constraint.h"
#include "constraint/constraint.h"
#include "parse_table/glr_table.h"
#include "grammar/grammar_expr.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// The compile routing of `grammar` for `vocab` under `options`.
Result<constraint::Constraint> compile_with(const Grammar& grammar, const Vocab& vocab,
                                            BuildOptions options);

// The FAST_BUILD compile of one named grammar: choice factoring, the JSON
// Schema preparation when flagged, lowering, the dynamic compile with the
// ordinary dynamic parser backend, and the single resulting constraint. No
// end tokens are added here.
Result<constraint::Constraint> compile_dynamic_named_single(grammar::NamedGrammar grammar,
                                                            const Vocab& vocab,
                                                            parse_table::GlrTableConstruction table_construction,
                                                            bool json_schema);

// Builds the requested boundary trigger of a finished constraint. Exact on a
// constraint without a native template parser fails with "Exact boundary
// triggers require native template components; retained-LR Dynamic is
// unsupported"; a builder failure becomes a Compilation error.
Result<void> apply_final_boundary_trigger(constraint::Constraint& c,
                                          std::optional<BoundaryTriggerDetail> detail);

// The largest original token id a constraint can ever allow: the larger of
// its body's largest id and its largest end token; none without either.
std::optional<uint32_t> max_original_token_id(const constraint::Constraint& c);
// The largest over every alternative of a union.
std::optional<uint32_t> max_original_token_id(const compiler::DynamicConstraint& dc);

}  // namespace kestrum::api
