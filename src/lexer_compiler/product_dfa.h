// Product DFA: runs one component automaton per group in lock step as one
// byte DFA whose groups are the input groups.
//
// Entry: `build_product_dfa`, called by the plan compiler for a plan of two
// or more group expressions. It compiles the components
// (product_component.h), lets groups with equal expressions share one
// coordinate when no trace needs the identity layout, computes byte classes
// that every coordinate respects, explores the reachable tuples breadth
// first over classes (product_state.h), derives each state's metadata from
// its tuple (product_meta.h), and expands class rows to byte rows at the end.
// With one visible group defined by exclusions/intersections of internal
// groups, the result already carries only group 0 with the group rules
// applied.
//
// The kernels it is made of are exposed for the other product builders:
// class rows of a DFA and of components, byte expansion of a class row, the
// coordinate layout, and the profile ranking order.
//
// Resource limits: the exploration stops with a compilation resource limit
// (base/invariant.h) once the product would exceed `ProductDfaLimits`, so a
// product that explodes costs time up to the limit, never unbounded memory.
//
// Threading: runs on the calling compile worker; component compilation,
// class rows of DFA components and the byte expansion fan out onto the
// caller's task arena with results in input order. Nothing is shared
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/product_component.h"
#include "lexer_compiler/product_state.h"

namespace kestrum::lexer_compiler {

// Bounds of one product exploration; exceeding one is a compilation
// resource limit ("product DFA exceeded its state limit of N states" /
// "... class transition limit of N entries").
struct ProductDfaLimits {
  // Product states (the start included).
  size_t max_states = size_t{1} << 20;
  // Class transition entries over all product states.
  size_t max_class_transitions = size_t{1} << 26;
  // (coordinate, state) pairs over the tuples of all product states.
  size_t max_tuple_entries = size_t{1} << 25;
};

struct ProductDfaResult {
  lexer::DFA dfa;
  // True when the DFA carries only group 0 with exclusions and
  // intersections already applied.
  bool direct_single_visible_group = false;
  std::optional<ProductBuildTrace> trace;
};

// The product DFA of `exprs` (at least two; group i = exprs[i]). `labels`
// (one per group, or empty) only feed profile lines. `exclusions` and
// `intersections` are the plan's group tables.
ProductDfaResult build_product_dfa(std::span<const lexer::Expr> exprs,
                                   std::span<const ProductComponentProfileLabel> labels,
                                   size_t visible_groups, const lexer::GroupTable& exclusions,
                                   const lexer::GroupTable& intersections, bool record_trace,
                                   bool sequential_when_small, bool shared_coordinate_trace,
                                   const ProductDfaLimits& limits = {});

// The exploration over already compiled coordinates (steps after the
// component compile and layout): `coordinate_groups[c]` lists the groups of
// coordinate c; `group_count` is the number of groups. With
// `direct_single_visible_group` the DFA has one group computed by the
// single-visible rule. Includes the repeat/finite shortcut for a
// two-coordinate intersection.
struct ProductExploreOptions {
  bool record_trace = false;
  bool sequential_when_small = false;
  bool trace_profiling = false;
  bool timing_profiling = false;
  ProductDfaLimits limits;
  // Profile output only: the labels and expressions of the groups, and the
  // component compile time the caller measured.
  std::span<const ProductComponentProfileLabel> labels;
  std::span<const lexer::Expr> exprs;
  double component_compile_ms = 0.0;
};
ProductDfaResult build_product_dfa_from_coordinates(
    std::vector<ProductComponent> coordinates, std::vector<std::vector<size_t>> coordinate_groups,
    size_t group_count, bool direct_single_visible_group, const lexer::GroupTable& exclusions,
    const lexer::GroupTable& intersections, const ProductExploreOptions& options);

// ---- Kernels ---------------------------------------------------------------

// One class row per DFA state, in state order (states mapped on the task
// pool). Within a class the lowest byte's target decides.
std::vector<ClassRow> build_product_class_transitions_for_dfa(
    const lexer::DFA& dfa, const std::array<uint8_t, 256>& byte_to_class);

// Class rows of every component, in component order.
std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components,
    const std::array<uint8_t, 256>& byte_to_class);

// The byte row of one class row.
lexer::DfaTransitions expand_class_row_to_bytes(ClassRow row,
                                                std::span<const std::vector<uint8_t>> class_bytes);

// Shared layout: coordinate c takes the component of the first group mapped
// to it and lists all its groups ascending. A coordinate no group maps to
// fails with "every product coordinate has a component".
struct ProductCoordinateLayout {
  std::vector<ProductComponent> components;
  std::vector<std::vector<size_t>> groups;
};
ProductCoordinateLayout product_coordinate_layout(
    std::vector<ProductComponent> group_components,
    std::span<const size_t> coordinate_of_group);

// [[0], [1], ..., [n-1]].
std::vector<std::vector<size_t>> identity_product_coordinate_groups(size_t n);

// (unique index, profile) pairs ordered by compile time, largest first.
std::vector<std::pair<size_t, ProductComponentCompileProfile>>
rank_product_component_profiles(
    std::span<const ProductComponentCompileProfile> profiles);

}  // namespace kestrum::lexer_compiler
