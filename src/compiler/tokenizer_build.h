// Partitioned compile-time tokenizers: the terminals of a flat grammar are
// grouped into lexer partitions, each partition is compiled into its own
// DFA component and the components are assembled into one Tokenizer whose
// accepting group i is terminal i.
//
// Three shared operations every tokenizer lane uses:
//  - `lexer_residual_isolation_classes`: the per-terminal residual classes;
//  - `lexer_partition_ids_with_residual_classes`: per-terminal partition
//    ids (singletons, residual class, named partition, default);
//  - `build_tokenizer_from_exprs_partitioned_impl_with_trace_policy`: the
//    build, choosing how terminal residual coordinates are produced and
//    writing the tokenizer diagnostic lines.
// and the dynamic compile's partitioning, `lexer_partition_ids_dynamic_hybrid`:
// every non-literal terminal alone, literal terminals together only in a
// large enough literal group, residual classes kept.
//
// Per-terminal lists (expressions, labels, ids, classes) have one entry per
// terminal in terminal-id order; ids count up from 0 in order of first
// occurrence.
//
// Environment, read at every call: KESTRUM_PROFILE_TOKENIZER_DETAIL and
// KESTRUM_PROFILE_L1_IMPLEMENTATIONS (present) for the diagnostic lines;
// KESTRUM_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS and
// KESTRUM_L1_DIRECT_TERMINAL_RESIDUALS (lenient) for the strategy;
// KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE for the dynamic partitioning.
//
// The compilations run on the caller's task pool; failures inside the lexer
// compiler (resource limits, invariants) unwind to the compile entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grammar/grammar_def.h"
#include "lexer/expr.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::compiler {

using ResidualClasses = std::vector<std::optional<uint32_t>>;

// Entry i: residual_isolation_classes[i], or none.
ResidualClasses lexer_residual_isolation_classes(const grammar::GrammarDef& grammar);

// Keys, first rule that applies: "terminal:{i}" with singletons on,
// "residual-isolation:{c}", "named:{partition}", "default". `classes` must
// have one entry per terminal (internal invariant).
std::vector<uint32_t> lexer_partition_ids_with_residual_classes(const grammar::GrammarDef& grammar,
                                                                bool singletons,
                                                                const ResidualClasses& classes);

// The dynamic compile's partitioning; with `nonliteral_singletons` off it
// equals lexer_partition_ids_with_residual_classes without singletons.
std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid(const grammar::GrammarDef& grammar,
                                                         const ResidualClasses& classes,
                                                         bool nonliteral_singletons);
// Keys: "residual-isolation:{c}", "dynamic-nonliteral:{i}",
// "dynamic-small-literal:{i}" (a literal whose group has fewer than
// `min_group` literals), "named:{partition}", "default".
std::vector<uint32_t> lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(
    const grammar::GrammarDef& grammar, const ResidualClasses& classes, uint64_t min_group);

// KESTRUM_DYNAMIC_LITERAL_GROUP_MIN_SIZE: default 64, 0 means 1.
uint64_t dynamic_literal_group_min_size();

// The residual strategies a build would try first, as decided from the
// partition ids, the caller's trace default and the environment.
struct ResidualStrategy {
  uint32_t partitions = 0;            // P (0 unless the topology test ran)
  uint32_t singleton_partitions = 0;  // S
  bool product_trace = false;
  bool direct = false;
  bool direct_by_partition_topology = false;
};
ResidualStrategy choose_residual_strategy(std::span<const uint32_t> partition_ids,
                                          bool trace_default);

// The partitioned build. `labels` and `classes`, when given, hold one entry
// per terminal. `adaptive` absent lets the lexer compiler decide from its
// own switch. `pass_through` is handed to the product-trace build.
tokenizer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const lexer::Expr> exprs, const std::vector<std::string>* labels,
    std::span<const uint32_t> partition_ids, const ResidualClasses* classes,
    std::optional<bool> adaptive, bool trace_default, bool pass_through);

}  // namespace kestrum::compiler
