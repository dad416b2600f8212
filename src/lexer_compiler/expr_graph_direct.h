// Direct expression-graph compilation: the route for large
// expression-labelled NFAs (labeled_nfa.h) that never copies a symbol's
// automaton onto the edges carrying it.
//
// Each symbol expression is compiled once to a lexer DFA (top-level
// intersections and exclusions included), all symbol DFAs share one
// byte-class alphabet, and a subset construction runs directly over
// configurations: "inside symbol S at symbol state q, continuing along a
// set of edges once S completes". Configurations that differ only in their
// edges are grouped, so a symbol step is computed once per group; edge sets
// are interned and their unions cached by the list of set ids; subset
// states are interned by content. The class-labelled result is minimised
// and then expanded back to bytes.
//
// Entry: `try_compile_expression_labeled_nfa_direct`; the building blocks
// below are exposed for tests and for builders that reuse the grouped
// construction. Only the symbol compilation runs in parallel (process task
// pool, symbol order kept); everything after it runs on the calling thread
// and every structure belongs to one compilation.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "finite_automata/nfa.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"

namespace kestrum::lexer_compiler {

// The DFA of `nfa` with label l read as `symbols[l]` (group 0 accepts), an
// error (grammar errors: the malformed-automaton texts of labeled_nfa.h and
// "direct expression graph configuration overflow" / "direct expression
// graph edge overflow"), or none: the route declines when a symbol DFA has
// no state or has epsilon edges, or when a symbol is too large to compile
// alone (the byte-NFA route then decides). With
// KESTRUM_PROFILE_TOKENIZER_TIMING set, prints the grouped_expression_graph
// and grouped_expression_graph_total profile lines.
std::optional<Result<lexer::DFA>> try_compile_expression_labeled_nfa_direct(
    const fa::NFA& nfa, std::span<const lexer::Expr> symbols);

// ---- Building blocks.

// Per symbol DFA and state: (class id, target) pairs in ascending class
// order, rows stored back to back.
struct SymbolClassRows {
  std::vector<uint32_t> offsets;  // one per state, plus the end
  std::vector<std::pair<uint8_t, uint32_t>> entries;
  std::vector<bool> accepting;  // per state: has a finalizer

  std::span<const std::pair<uint8_t, uint32_t>> row(uint32_t state) const {
    return {entries.data() + offsets[state], entries.data() + offsets[state + 1]};
  }
  bool has_moves(uint32_t state) const { return offsets[state + 1] != offsets[state]; }
};

// One (NFA state, label) entry of the automaton.
struct DirectExpressionGraphEdge {
  std::vector<uint32_t> targets;  // ascending, no duplicates
  uint32_t symbol = 0;
  // Configuration of the symbol DFA's start state; the edge's configurations
  // are first_config + q for every symbol state q.
  uint32_t first_config = 0;
};

// Configurations the NFA can be in after reading nothing from one state:
// symbol starts reachable through epsilon edges and symbols that accept the
// empty string.
struct DirectReadyExpansion {
  std::vector<uint32_t> configs;  // ascending, no duplicates
  bool accepting = false;
};

// (symbol, symbol state, interned edge set), ordered by these fields.
struct DirectGroupedConfig {
  uint32_t symbol = 0;
  uint32_t symbol_state = 0;
  uint32_t edge_set = 0;
  friend auto operator<=>(const DirectGroupedConfig&, const DirectGroupedConfig&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const DirectGroupedConfig& c) {
    return H::combine(std::move(h), c.symbol, c.symbol_state, c.edge_set);
  }
};

// Interned edge sets (ascending, duplicate-free edge id lists; ids from 0
// in order of first interning) and a cache of unions keyed by the
// ascending list of member set ids. Starts empty for every compilation.
class DirectEdgeSetInterner {
 public:
  DirectEdgeSetInterner();
  // The lookup index refers back into the object.
  DirectEdgeSetInterner(const DirectEdgeSetInterner&) = delete;
  DirectEdgeSetInterner& operator=(const DirectEdgeSetInterner&) = delete;

  // The id of `edges` (ascending, duplicate-free), interned on first sight.
  uint32_t intern(std::span<const uint32_t> edges);
  // The id of the union of the sets `set_ids` (ascending, duplicate-free,
  // at least two); cached.
  uint32_t union_of(std::span<const uint32_t> set_ids);
  std::span<const uint32_t> edges(uint32_t set_id) const { return sets_[set_id]; }

  size_t size() const { return sets_.size(); }
  size_t union_cache_hits() const { return union_hits_; }
  size_t union_cache_misses() const { return union_misses_; }

 private:
  // Hash and equality of set ids by content, also for a span looked up
  // before it is interned.
  struct SetHash {
    using is_transparent = void;
    const std::vector<std::vector<uint32_t>>* sets;
    size_t operator()(uint32_t id) const;
    size_t operator()(std::span<const uint32_t> edges) const;
  };
  struct SetEq {
    using is_transparent = void;
    const std::vector<std::vector<uint32_t>>* sets;
    std::span<const uint32_t> content(uint32_t id) const { return (*sets)[id]; }
    std::span<const uint32_t> content(std::span<const uint32_t> s) const { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const auto x = content(a), y = content(b);
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  };
  std::vector<std::vector<uint32_t>> sets_;
  absl::flat_hash_set<uint32_t, SetHash, SetEq> index_;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> union_cache_;
  std::vector<uint32_t> scratch_;
  size_t union_hits_ = 0, union_misses_ = 0;
};

// Per NFA state, its ready expansion: a depth-first walk over epsilon edges
// and over edges whose symbol accepts the empty string; an edge whose
// symbol start state has moves contributes its first configuration.
std::vector<DirectReadyExpansion> direct_expression_graph_ready_expansions(
    std::span<const fa::NFAState> states, std::span<const std::vector<uint32_t>> out_edges,
    std::span<const DirectExpressionGraphEdge> edges, std::span<const SymbolClassRows> symbols);

// Union of the ready expansions of `nfa_states` into `out` (ascending, no
// duplicates); returns whether any of them accepts. `marks` holds one
// stamp per configuration and `generation` the current stamp; both are
// reused across calls (the marks are cleared when the stamp wraps).
bool union_direct_ready_expansions(std::span<const uint32_t> nfa_states,
                                   std::span<const DirectReadyExpansion> ready,
                                   std::vector<uint32_t>& marks, uint32_t& generation,
                                   std::vector<uint32_t>& out);

// The canonical grouped form of `config_ids`: sorted (symbol, state, edge)
// triples, the edges of each (symbol, state) run interned as one set.
std::vector<DirectGroupedConfig> group_direct_configs(
    std::span<const uint32_t> config_ids, std::span<const uint32_t> config_edge,
    std::span<const uint32_t> config_state, std::span<const DirectExpressionGraphEdge> edges,
    DirectEdgeSetInterner& interner);

// Canonical list of `fragments` (any order, repetitions allowed) into `out`:
// sorted, one entry per (symbol, state), whose edge set is the union of the
// entries' sets. `scratch` is reused between calls.
void canonicalize_direct_group_fragments(std::vector<DirectGroupedConfig>& fragments,
                                         DirectEdgeSetInterner& interner,
                                         std::vector<uint32_t>& scratch,
                                         std::vector<DirectGroupedConfig>& out);

// Everything the grouped subset construction reads.
struct DirectExpressionGraph {
  std::span<const DirectExpressionGraphEdge> edges;
  std::span<const uint32_t> config_edge;   // configuration -> edge
  std::span<const uint32_t> config_state;  // configuration -> symbol state
  std::span<const DirectReadyExpansion> ready;
  std::span<const uint32_t> start_configs;  // ascending, no duplicates
  bool start_accepting = false;
  std::span<const SymbolClassRows> symbols;
  const lexer::ClassByteLists* class_bytes = nullptr;
};

// The minimised byte DFA of the graph (group 0 accepts).
lexer::DFA compile_direct_expression_graph_grouped(const DirectExpressionGraph& graph, bool timing);

// Rewrites class-labelled transitions to bytes: (class, target) becomes one
// (byte, target) per byte of the class; every row ends sorted by byte.
void expand_direct_expression_graph_classes(lexer::DFA& dfa,
                                            const lexer::ClassByteLists& class_bytes);

}  // namespace kestrum::lexer_compiler
