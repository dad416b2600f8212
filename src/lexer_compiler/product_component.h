// Product component compilation: turns the group expressions of one product
// into `ProductComponent`s (product_state.h).
//
// Entry points:
//   - `compile_product_components_profiled`: the batch for one product;
//     compiles each distinct expression once (shared wrappers looked
//     through), on the task pool unless small and asked to stay sequential,
//     and hands every group a clone of its distinct component;
//   - `compile_product_component_with_options`: the kind choice for one
//     expression (lazy zero-minimum suffix, virtual fixed sequence, shared
//     embedded DFA, virtual bounded repeat, else a materialized DFA);
//   - `compile_product_component_dfa_direct_with_options_and_cache`: the
//     hand-made constructions for common shapes; declines (none) otherwise;
//   - `compile_product_component_materialized_dfa_with_options_and_cache`:
//     the direct result, else the general plan compile;
//   - `compile_sequence_prefix_fallback`: the direct compile's last resort
//     for sequences (literal prefix around a bounded repeat or optional
//     part);
//   - `compile_partition_components`: one `LexerComponent` per lexer
//     partition, compiled on the task pool in partition order.
//
// Threading: every function is a pure function of its inputs; the batch runs
// jobs on the caller's task arena and collects them in input order. The
// repeat-base cache is read-only while components compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/bounded_repeat.h"
#include "lexer_compiler/nested_group_op.h"
#include "lexer_compiler/product_state.h"

namespace kestrum::lexer_compiler {

// One per distinct component, in distinct-index order.
struct ProductComponentCompileProfile {
  size_t first_group_index = 0;
  size_t uses = 0;
  double compile_ms = 0.0;  // 0 when not measured
  // DFA forms: the DFA's states / transitions; fixed sequence: positions + 1
  // / total set sizes; bounded repeat: the base DFA's.
  size_t states = 0;
  size_t transitions = 0;
  bool operator==(const ProductComponentCompileProfile&) const = default;
};

struct CompiledProductComponents {
  std::vector<ProductComponent> components;  // one per input, input order
  std::optional<std::vector<ProductComponentCompileProfile>> profiles;
  size_t cache_hits = 0;                     // inputs - distinct
  std::vector<size_t> unique_indices;        // distinct index per input
};

// Profile size measures of one component.
std::pair<size_t, size_t> product_component_size_measures(const ProductComponent& c);

// The batch. Sequential only when `sequential_when_small` and at most 32
// distinct expressions; otherwise the repeat-base cache and the components
// are built on the task pool. Never fails on its own.
CompiledProductComponents compile_product_components_profiled(std::span<const lexer::Expr> exprs,
                                                              bool record_profiles,
                                                              bool allow_lazy_zero_min_suffix,
                                                              bool sequential_when_small);

// One component; `repeat_base_cache` may be null.
ProductComponent compile_product_component_with_options(const lexer::Expr& expr,
                                                        bool allow_lazy_zero_min_suffix,
                                                        bool allow_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache);

// Direct DFA of one expression with group 0, or none when no hand-made
// construction applies. The flag is true when the DFA is a copy of an
// embedded DFA (its possible futures are then to be recomputed by the
// caller after changing it). Never runs the general compiler.
std::optional<std::pair<lexer::DFA, bool>>
compile_product_component_dfa_direct_with_options_and_cache(const lexer::Expr& expr,
                                                            uint8_t options,
                                                            const RepeatBaseCache* cache);

// Always a DFA for `expr` with group 0: the direct result with group 0's byte
// set set to the expression's alphabet, else the general plan compile.
lexer::DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const lexer::Expr& expr, uint8_t options, const RepeatBaseCache* cache);

// The sequence fallback of the direct compile: (DFA, needs_future_recompute)
// or none.
std::optional<std::pair<lexer::DFA, bool>> compile_sequence_prefix_fallback(
    std::span<const lexer::Expr> items, uint8_t options, const RepeatBaseCache* cache);

// Appends the byte set of every position and returns true when the
// expression (shared wrappers looked through) is a fixed-length sequence of
// byte sets: byte strings, classes, Epsilon and sequences of those. On false
// `out` may hold a partial result.
bool collect_fixed_sequence_byte_sets(const lexer::Expr& expr, std::vector<U8Set>& out);

// ---- Partition compilation --------------------------------------------------

// One component of a partitioned tokenizer: local group g of `dfa` is the
// terminal `terminals[g]` (ascending). Components with a protected residual
// class are never merged with others.
struct LexerComponent {
  std::vector<size_t> terminals;
  lexer::DFA dfa;
  bool protected_residual = false;
};

// One lexer partition to compile: its id and ascending terminal ids.
struct PartitionJob {
  uint32_t partition_id = 0;
  std::vector<size_t> terminal_ids;
};

// Read-only inputs shared by all partition jobs of one call.
struct PartitionCompileContext {
  std::span<const lexer::Expr> exprs;                          // by terminal id
  std::optional<std::span<const std::string>> profile_labels;  // by terminal id
  std::shared_ptr<const SharedDuplicateNestedGroupOpCache> shared_cache;
  // Prints one "partition_compile" line per partition.
  bool profile = false;
  // One optional class per terminal; a partition whose first terminal has
  // one is protected.
  std::optional<std::span<const std::optional<uint32_t>>> residual_isolation_classes;
};

// Compiles one partition.
LexerComponent compile_partition_component(const PartitionJob& job,
                                           const PartitionCompileContext& context);
// All partitions on the task pool, results in input order.
std::vector<LexerComponent> compile_partition_components(std::span<const PartitionJob> jobs,
                                                         const PartitionCompileContext& context);

}  // namespace kestrum::lexer_compiler
