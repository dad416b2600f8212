// Nested group operations: every Exclude / Intersect below the top-level
// chain of a terminal is compiled to a lexer DFA ahead of planning and
// replaced by an embedded-DFA node (`materialize_nested_group_ops`).
//
// `NestedGroupOpCache` keeps what one planner compiled, keyed by the
// operation's expression; it may consult a `SharedDuplicateNestedGroupOpCache`
// that holds the operations repeated across lexer partitions, compiled once
// in dependency layers before the partitions are planned (protocol: make it
// with `shared_duplicate_nested_group_op_cache`, prewarm it at once with
// `prewarm_shared_duplicate_nested_group_ops`, then plan each partition with
// a cache that refers to it, e.g. `compile_terminal_ids_with_shared_duplicate_cache`).
//
// Also here: two rewrites around group operations used by structural-pair
// code (`lift_single_nested_intersection`,
// `rebuild_single_visible_group_expression`).
//
// Threading: a NestedGroupOpCache is used by one thread at a time. The
// shared cache is shared by reference count; its cell map is behind a mutex
// held for one lookup or insertion, never while compiling; filled cells are
// read without the lock and never change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer_compiler {

class SharedDuplicateNestedGroupOpCache;

class NestedGroupOpCache {
 public:
  NestedGroupOpCache() = default;
  explicit NestedGroupOpCache(
      std::shared_ptr<const SharedDuplicateNestedGroupOpCache> shared)
      : shared_cache(std::move(shared)) {}

  // Whole nested operation (as it stood before materialisation) -> its DFA.
  absl::flat_hash_map<lexer::Expr, std::shared_ptr<const lexer::DFA>, lexer::ExprHash> entries;
  std::shared_ptr<const SharedDuplicateNestedGroupOpCache> shared_cache;
  size_t hits = 0;        // answered from `entries` or the shared cache
  size_t misses = 0;      // compiled here
  double compiled_ms = 0; // summed compile wall time (nested ones included)
  double max_compile_ms = 0;
};

// Deepest chain of group operations nested inside each other's operands.
// Every level compiles through its own plan (several stack frames each), so
// the chain is bounded on top of the general expression depth bound.
inline constexpr size_t kMaxNestedGroupOpDepth = 64;

// An equal-language expression without Exclude / Intersect nodes; one
// without them comes back unchanged. An Exclude whose right operand is
// compound takes the dense exclusion product of two DFAs when available;
// everything else compiles through a one-terminal plan. Operations nested
// deeper than kMaxNestedGroupOpDepth are an internal invariant failure.
lexer::Expr materialize_nested_group_ops(lexer::Expr expr, NestedGroupOpCache& cache);

// Seq(X, L & R, Y) -> (X L Y) & (X R Y), each side simplified; none unless
// the expression is a Seq with exactly one direct intersection item.
std::optional<lexer::Expr> lift_single_nested_intersection(const lexer::Expr& expr);

// The single-terminal expression of a plan: group 0 minus its exclusion
// groups, then intersected with its intersection groups, simplified; none
// unless every group is used exactly once and only key 0 occurs.
std::optional<lexer::Expr> rebuild_single_visible_group_expression(
    std::span<const lexer::Expr> groups, const lexer::GroupTable& exclusions,
    const lexer::GroupTable& intersections);

// ---- Operations shared between lexer partitions.

// Once-filled slot for one duplicated operation's DFA.
class NestedGroupOpCell {
 public:
  // The DFA, or null while unfilled.
  std::shared_ptr<const lexer::DFA> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dfa_;
  }
  // Stores `dfa` unless filled already; returns whether it was stored.
  bool set(std::shared_ptr<const lexer::DFA> dfa) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dfa_) return false;
    dfa_ = std::move(dfa);
    return true;
  }
  bool is_filled() const { return get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const lexer::DFA> dfa_;
};

class SharedDuplicateNestedGroupOpCache {
 public:
  explicit SharedDuplicateNestedGroupOpCache(
      absl::flat_hash_set<lexer::Expr, lexer::ExprHash> duplicated)
      : duplicated_(std::move(duplicated)) {}

  // The operation's cell (created empty on first request) when it is one of
  // the duplicated operations; null otherwise (no lock taken then).
  std::shared_ptr<NestedGroupOpCell> cell_if_duplicated(const lexer::Expr& expr) const;
  // Every duplicated operation has a filled cell (takes the lock).
  bool is_fully_prewarmed() const;

  const absl::flat_hash_set<lexer::Expr, lexer::ExprHash>& duplicated() const {
    return duplicated_;
  }

 private:
  absl::flat_hash_set<lexer::Expr, lexer::ExprHash> duplicated_;
  mutable std::mutex mu_;
  mutable absl::flat_hash_map<lexer::Expr, std::shared_ptr<NestedGroupOpCell>, lexer::ExprHash>
      cells_;
};

// Partition id -> terminal ids (indices into the expression list).
using PartitionTerminalMap = std::map<uint32_t, std::vector<size_t>>;
// Nested operation -> number of occurrences.
using NestedGroupOpCounts = absl::flat_hash_map<lexer::Expr, size_t, lexer::ExprHash>;

// Adds one per Exclude / Intersect node of `expr` (every occurrence, the
// node itself included) and walks into the operands.
void count_nested_group_ops(const lexer::Expr& expr, NestedGroupOpCounts& counts);

// The shared cache of nested operations occurring at least twice, or none
// when it cannot pay off (no partition plans in parallel, fewer than 64
// partitions or under three quarters singletons, and
// KESTRUM_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS unset) or nothing
// repeats. A terminal id outside `exprs` is an internal invariant failure.
std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const lexer::Expr> exprs, const PartitionTerminalMap& partitions);

// Fills every cell, inner operations first, each dependency layer in
// parallel on the caller's arena.
void prewarm_shared_duplicate_nested_group_ops(
    const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared);

// The DFA of one partition: group g is terminal ids[g]. Labels, when given,
// are indexed like `exprs`.
lexer::DFA compile_terminal_ids_with_shared_duplicate_cache(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const size_t> ids,
    const std::shared_ptr<const SharedDuplicateNestedGroupOpCache>& shared);

}  // namespace kestrum::lexer_compiler
