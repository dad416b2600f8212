// Structural pairs: a full lexer DFA, a smaller synthesized one meant to
// stand for it, and a state map sending every full state to a synthesized
// state that behaves the same (proved as the caller's `StructuralPairProof`
// asks).
//
// This header holds the pair model: the proof kinds, the single-terminal and
// partitioned pair types with their state numbering, the two operations of
// a prepared partitioned pair (`finish_full`, `full_num_states`), and two
// structural predicates (`structural_pair_component_count`,
// `dfa_has_same_numbered_layout`). The entry points that produce pairs are
// built elsewhere on top of it.
//
// Partitioned numbering (both tokenizers): state 0 is an epsilon root;
// component i occupies the block starting at 1 + the state counts of the
// components before it, its state s at block start + s.
//
// Ownership and threading: every pair owns its automata, maps and
// expressions; a prepared pair is a plain value that may be moved to another
// thread and finished there. The predicates are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer_compiler {

enum class StructuralPairProof : uint8_t {
  // Only maps proven to be a deterministic homomorphism of the full DFA
  // onto the synthesized one.
  RawHomomorphism = 0,
  // Also maps exact only for strings the vocabulary's tokens can produce.
  VocabularyTokenQuotient = 1,
};

struct CompiledTerminalExpressionPair {
  lexer::Expr synthesized_expr;
  lexer::DFA synthesized;
  lexer::DFA full;                  // every transition materialized
  std::vector<uint32_t> state_map;  // one entry per state of `full`
};

// One component of a partitioned pair. Local group g of both DFAs is the
// terminal `terminals[g]`. Usable only when `state_map` has one entry per
// full state, each below the synthesized state count (`is_consistent`).
struct LexerComponentPair {
  std::vector<size_t> terminals;
  lexer::DFA synthesized;
  std::vector<uint32_t> state_map;
  // TODO: hold a deferred DFA here (a pending dense product materialized on
  // demand) once deferred DFAs exist; every full side is ready for now.
  lexer::DFA full;
  bool protected_residual = false;

  bool is_consistent() const;
};

struct CompiledPartitionedExpressionPair {
  lexer::DFA synthesized;
  lexer::DFA full;
  std::vector<uint32_t> state_map;
};

struct PreparedPartitionedExpressionPair {
  lexer::DFA synthesized;                      // root 0, components in order
  std::vector<LexerComponentPair> components;  // by first terminal
  size_t terminal_count = 0;
  std::vector<uint32_t> state_map;            // full tokenizer -> synthesized
  std::vector<lexer::Expr> expressions;       // one per terminal

  // The full tokenizer: a new root 0 with an epsilon edge to every
  // component's finished full DFA, components appended in order with their
  // groups mapped to terminal ids. The expressions are dropped.
  CompiledPartitionedExpressionPair finish_full() &&;
  // States `finish_full` will produce (1 for the root plus every full side),
  // computed without building anything.
  size_t full_num_states() const;
};

// The component count k of both expressions' exclusion plans (each first
// lifted when its only group operation is one nested intersection) when both
// plans have one visible group, k components (k > 0) and equal exclusion
// and intersection maps; none otherwise. Compiles nothing.
std::optional<size_t> structural_pair_component_count(const lexer::Expr& full,
                                                      const lexer::Expr& synthesized);

// Equal state by state under the same numbering: group count, state count,
// group byte sets, then per state the transitions, epsilon targets,
// finalizers and futures (words and domain). Caches play no part.
bool dfa_has_same_numbered_layout(const lexer::DFA& a, const lexer::DFA& b);

}  // namespace kestrum::lexer_compiler
