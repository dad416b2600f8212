// ExclusionCompilePlan: a terminal list turned into group expressions free of
// group operations, plus the maps that say which internal groups are
// subtracted from (A - B) or intersected with (A & B) which terminal.
//
// The top-level left-nested chain of a terminal, e.g. ((A - B) & C) - D,
// becomes its visible group (A) and one internal group per right operand
// (B, D, C); every other group operation is materialised into an embedded
// DFA first (nested_group_op.h). Built by the compile entry points
// (regex_build.h), by nested materialisation and by the partitioned
// tokenizer assembly; executed by `compile_with_plan_internal_options`.
//
// Ownership and threading: a plan is a plain value consumed by the driver.
// The builder keeps no state; everything learned about nested operations
// lives in the caller's `NestedGroupOpCache`. With many terminals and much
// nested work the builder plans on the caller's oneTBB arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer_compiler {

class NestedGroupOpCache;

// Profile label of one plan group (product profile output only).
struct ProductComponentProfileLabel {
  // Visible group: the caller's label; internal: "{T}::exclude#{j}" or
  // "{T}::intersect#{j}".
  std::string name;
  // "visible", "internal_exclusion" or "internal_intersection".
  const char* origin = "visible";
  // Whether the expression holds a Shared node anywhere.
  bool shared = false;

  bool operator==(const ProductComponentProfileLabel& o) const {
    return name == o.name && std::string_view(origin) == o.origin &&
           shared == o.shared;
  }
};

struct ExclusionCompilePlan {
  // Visible groups 0..V-1 (one per input expression, in order), then the
  // internal groups numbered by terminal: its exclusion operands, then its
  // intersection operands. No group contains Exclude or Intersect.
  std::vector<lexer::Expr> groups;
  // One label per group, present exactly when the caller gave labels.
  std::optional<std::vector<ProductComponentProfileLabel>> profile_labels;
  // Visible group -> internal groups subtracted from it (non-empty sets).
  lexer::GroupTable exclusions;
  // Visible group -> internal groups intersected with it (non-empty sets).
  lexer::GroupTable intersections;
  size_t visible_groups = 0;
  // Keeps small products on the calling thread; false in every plan built
  // here (the local small-product entry sets it).
  bool sequential_when_small = false;
};

// Plans with a fresh cache that has no shared cache; with
// KESTRUM_PROFILE_TOKENIZER_TIMING set and at least one nested compile,
// prints a nested_group_ops line. `labels`, when given, must have one entry
// per expression.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels);

// The builder. Plans in parallel (one task cache per terminal, statistics
// merged back in input order) when there are at least 16 expressions, more
// than 127 group-operation nodes, the shared cache (if any) is fully
// prewarmed and KESTRUM_DISABLE_PARALLEL_NESTED_GROUP_PLAN is unset.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpCache& cache);

// (base, exclusion operands, intersection operands) of the top-level chain,
// operands from the innermost operation outwards. A Shared node is looked
// through when it directly holds Exclude or Intersect (one level only).
struct GroupOpSplit {
  lexer::Expr base;
  std::vector<lexer::Expr> exclusions;
  std::vector<lexer::Expr> intersections;
};
GroupOpSplit split_top_level_group_ops(const lexer::Expr& expr);

// Number of Exclude and Intersect nodes (through Shared, at every
// occurrence).
size_t group_op_node_count(const lexer::Expr& expr);
bool expr_contains_group_op(const lexer::Expr& expr);
// Whether a Shared node occurs anywhere.
bool expr_is_shared(const lexer::Expr& expr);

}  // namespace kestrum::lexer_compiler
