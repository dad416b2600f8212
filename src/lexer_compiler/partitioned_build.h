// Partitioned tokenizer compilation: terminal expressions under a lexer
// partition assignment compiled into one `Regex` whose group g is terminal
// g. Terminals of one partition share one product DFA; different partitions
// never share a product state, so the combined automaton grows additively
// (one epsilon root plus the sum of the partitions' states).
//
// Entry: `compile_terminal_partitions` and the `build_regex_partitioned*`
// family that forwards to it (the compile front end picks the member from
// the optional inputs it holds). Stages: partitions compiled in parallel
// into `LexerComponent`s (product_component.h), optionally merged by the
// adaptive step (adaptive_limits.h), then remapped (one component) or placed
// under an epsilon root (several).
//
// Also here: the liveness predicates the product-trace tokenizer build uses
// to accept a residual state map, the bounded-code residual run-time
// predicates and the component mapping of a finished deferred build.
//
// Inputs are borrowed; components are moved, never shared. Partition
// compiles run on the caller's oneTBB arena, everything else on the calling
// thread. Profile switches are read from the environment at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/product_component.h"
#include "lexer_compiler/regex_build.h"
#include "lexer_compiler/structural_pair.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::lexer_compiler {

using ResidualIsolationClasses = std::span<const std::optional<uint32_t>>;

// The whole compilation. Count checks (internal invariant failures, in this
// order): one partition id, one residual class entry (when given) and one
// profile label (when given) per expression. With one distinct partition id
// the list is compiled exactly like `build_regex_with_profile_labels`.
Regex compile_terminal_partitions(std::span<const lexer::Expr> exprs,
                                  std::optional<std::span<const std::string>> profile_labels,
                                  std::span<const uint32_t> partition_ids,
                                  std::optional<ResidualIsolationClasses> residual_classes,
                                  bool adaptive);

// Stage 1 for two or more partitions: validates the residual classes (one
// partition holds only unprotected terminals, or only protected terminals of
// one class) and compiles one component per partition, ascending partition
// id.
std::vector<LexerComponent> compile_terminal_partition_components(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> profile_labels,
    std::span<const uint32_t> partition_ids,
    std::optional<ResidualIsolationClasses> residual_classes);

// A copy of the component's DFA with local group k renamed to
// `terminals[k]` and sets of `n` bits; ids of n or more are dropped.
lexer::DFA remap_component_groups(LexerComponent component, size_t n);

// New root state 0 (no bytes, no finalizers) with an epsilon edge to each
// component's start; component i occupies the state range after those of
// components 0..i-1. The root's futures are the union of the components'
// start futures. The optional out-parameters receive the times of the two
// phases (append, futures) in milliseconds.
lexer::DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components,
                                                       size_t n, double* combine_ms = nullptr,
                                                       double* futures_ms = nullptr);

// ---- Entry family. Each forwards once to `compile_terminal_partitions`;
// members without an adaptive argument read `adaptive_lexer_enabled()` at
// the call.
Regex build_regex_partitioned(std::span<const lexer::Expr> exprs,
                              std::span<const uint32_t> partition_ids);
Regex build_regex_partitioned_with_adaptive(std::span<const lexer::Expr> exprs,
                                            std::span<const uint32_t> partition_ids, bool adaptive);
Regex build_regex_partitioned_with_profile_labels(std::span<const lexer::Expr> exprs,
                                                  std::span<const std::string> profile_labels,
                                                  std::span<const uint32_t> partition_ids);
Regex build_regex_partitioned_with_residual_isolation(std::span<const lexer::Expr> exprs,
                                                      std::span<const uint32_t> partition_ids,
                                                      ResidualIsolationClasses residual_classes);
Regex build_regex_partitioned_with_profile_labels_and_adaptive(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, bool adaptive);
Regex build_regex_partitioned_with_adaptive_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const uint32_t> partition_ids,
    ResidualIsolationClasses residual_classes, bool adaptive);
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, ResidualIsolationClasses residual_classes);
Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, ResidualIsolationClasses residual_classes,
    bool adaptive);

// Not partitioned: one plan over all expressions with small products kept on
// the calling thread (vocabulary classification of small local products).
Regex build_regex_local_small_product(std::span<const lexer::Expr> exprs);

// ---- Residual state maps of the product-trace tokenizer build.

// Whether tokenizer state `state` can still complete terminal `g` (g in its
// finalizers or futures; bits past a set's domain are absent). A state out
// of range is an internal invariant failure.
bool tokenizer_state_live_for_group(std::span<const lexer::DFAState> states, size_t g,
                                    uint32_t state);
// The same test for group 0 of a single-group residual DFA.
bool residual_state_live(const lexer::DFA& residual, uint32_t state);
// Whether `state_map` (tokenizer state -> residual state, kDeadState for
// none) agrees with liveness of `g` at every tokenizer state: an unmapped
// state is not live, a mapped one is live exactly when its residual state is.
bool residual_state_map_agrees(const lexer::DFA& tokenizer, size_t g,
                               std::span<const uint32_t> state_map, const lexer::DFA& residual);
// What the product-trace build knows about a terminal g written as
// "left minus right" once its residual state map is accepted. The residual
// DFAs are single-group; null when the component has none.
struct TerminalExclusionFacts {
  size_t exclusion_partners = 0;
  size_t intersection_partners = 0;
  bool trace_records_exclusion = false;
  std::optional<size_t> left_component;   // product component of g
  std::optional<size_t> right_component;  // product component of the partner
  std::shared_ptr<const lexer::DFA> left_residual;
  std::shared_ptr<const lexer::DFA> right_residual;
};
// Left and right residual coordinates of one mapped tokenizer state
// (kDeadState where the operand has none).
using ExclusionCoordinates = std::pair<uint32_t, uint32_t>;
// The certificate of g: one triple per mapped tokenizer state, in order.
// Null unless g has exactly one exclusion partner and no intersection
// partner, the trace records the exclusion, the two operands live in two
// distinct components with residual DFAs, the right DFA has a
// remaining-length table, every left coordinate is live and every live right
// coordinate has a remaining bound (and there is at least one state).
std::shared_ptr<const tokenizer::TerminalExclusionCertificate> build_terminal_exclusion_certificate(
    const TerminalExclusionFacts& facts, std::span<const ExclusionCoordinates> mapped_states);
// Installs one certificate slot per terminal DFA on the coordinates record;
// false (record unchanged) when the counts differ.
bool attach_terminal_exclusion_certificates(
    tokenizer::TerminalResidualCoordinates& record,
    std::vector<std::shared_ptr<const tokenizer::TerminalExclusionCertificate>> certificates);
// Sorts by the first element (unstable).
void sort_pairs_by_first(std::vector<std::pair<uint32_t, uint32_t>>& pairs);

// ---- Bounded-code residual run time.

// Cheap syntactic pre-test; callers run the full test only when it passes.
bool expression_may_support_bounded_code_residual_runtime(const lexer::Expr& expr);
// Whether the bounded-code oracle can be built for `expr` (never fails).
bool expression_supports_bounded_code_residual_runtime(const lexer::Expr& expr);

// Full side of a finished deferred partitioned build: one component per
// pair, in order, carrying the pair's terminals, its full DFA and its
// protection flag (the synthesized side and the state map are released).
std::vector<LexerComponent> lexer_components_from_pairs(std::vector<LexerComponentPair> pairs);

}  // namespace kestrum::lexer_compiler
