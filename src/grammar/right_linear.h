// Right-linear compression: a set of nonterminal rules that reference other
// nonterminal rules only at the very end of what they match describes a
// regular language, and the set can stand as one expression automaton
// (every rule a state, terminal material between states as labelled edges,
// a tail reference as an epsilon edge to the referenced rule's state).
//
// Full compression replaces every nonterminal rule of a grammar by one
// automaton rule named like the start rule and flagged for the grammar's
// direct-regular automaton. Partial compression replaces one alternative of
// the start rule that leads into a closed right-linear region of at least 32
// rules by a reference to a new region rule whose body is the region's
// automaton (lowered state by state), then drops unreachable rules.
//
// Macros: small nonterminal rules that, with their own macro references
// inlined, reference no nonterminal rule (at most 64 expression nodes) are
// inlined wherever they are referenced and get no state.
//
// Callers: the Lark importer (whole grammars) and the Lark terminal graph
// step (terminal subgrammars); `retain_reachable_rules` also serves other
// importers. Nothing here reports an error: a grammar that does not qualify
// is left exactly as it was and the call answers false. Deterministic:
// every set is sorted before it influences states, labels or names.
// Caller's thread; the environment is read at each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "grammar/expr_nfa.h"
#include "grammar/grammar_expr.h"

namespace kestrum::grammar {

using NameSet = absl::flat_hash_set<std::string>;
// Rule name -> rule (for a repeated name, the last rule).
using RuleMap = absl::flat_hash_map<std::string, const NamedRule*>;

// ---- Macros.

inline constexpr size_t kMaxMacroNodes = 64;

struct ExpandedMacro {
  GrammarExpr expansion;  // macro references inlined
  size_t node_count = 0;  // 1..kMaxMacroNodes
};
using MacroMap = absl::flat_hash_map<std::string, ExpandedMacro>;

// Names of the References in `x` (automaton symbols and separated-sequence
// parts included) that are not terminal names.
NameSet nonterminal_dependencies(const GrammarExpr& x, const NameSet& terminals);

// The inlined copy of `x` and its node count, or none when `x` cannot be a
// macro body (a reference to a non-macro nonterminal, a separated sequence,
// an automaton, more than kMaxMacroNodes nodes).
std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& x,
                                                      const NameSet& terminals,
                                                      const MacroMap& macros);

// The macros among `parser_names` (never `start`), found in dependency
// order.
MacroMap discover_macros(const RuleMap& rules, const NameSet& terminals,
                         const std::vector<std::string>& parser_names, const std::string& start);

// A copy of `x` with macro references inlined (terminal names win; separated
// sequences and automata are copied as they are).
GrammarExpr rewrite_macros(const GrammarExpr& x, const NameSet& terminals, const MacroMap& macros);

// ---- Automaton construction.

// Adds every name referenced in `x` (terminal or not) to `out`.
void referenced_names(const GrammarExpr& x, NameSet& out);

class RightLinearBuilder {
 public:
  // The region's start name gets state 0, the other names of the region
  // states 1.. in ascending byte order, then the one accepting state. None
  // when `start` is not in the region.
  static std::optional<RightLinearBuilder> create(const NameSet& region, const std::string& start);

  // Whether `x` references a region rule, or holds a separated sequence or
  // an automaton.
  bool has_parser_ref(const GrammarExpr& x) const;
  // Adds the paths of `x` from `from` to `to`; false when `x` is not
  // right-linear (partial work stays: callers drop the builder then).
  bool compile(const GrammarExpr& x, uint32_t from, uint32_t to);

  uint32_t state_of(const std::string& name) const;
  uint32_t accept_state() const { return accept_state_; }
  // The automaton, lowered state by state; with `direct_regular` as the
  // grammar's direct-regular automaton.
  ExprNFA finish(bool direct_regular) &&;

 private:
  explicit RightLinearBuilder(const NameSet& region) : region_(&region) {}
  bool compile_at(const GrammarExpr& x, uint32_t from, uint32_t to, size_t depth);

  ExprNfaBuilder nfa_builder_;
  absl::flat_hash_map<std::string, uint32_t> rule_states_;
  const NameSet* region_;
  uint32_t accept_state_ = 0;
};

// ---- Entries.

// Least number of nonterminal rules (full) and region rules (partial).
inline constexpr size_t kRightLinearMinRules = 32;

// Full compression of a grammar with at least `min_parser_rules`
// nonterminal rules; with `profile` and KESTRUM_PROFILE_COMPILE(_SUMMARY)
// present, one "[kestrum/profile][right_linear_compression]" line.
bool compress_right_linear_grammar_impl(NamedGrammar& grammar, size_t min_parser_rules,
                                        bool profile);

// Full compression (minimum 32), else partial compression; off under a
// forced table construction (KESTRUM_GLR_TABLE_CONSTRUCTION one of lalr,
// legacy, row-bisim, legacy-row-bisim, core-lac) and under
// KESTRUM_DISABLE_RIGHT_LINEAR_COMPRESSION.
bool compress_large_right_linear_grammar(NamedGrammar& grammar);

// Keeps the rules whose names the start rule reaches through references
// (the start rule itself always), in their order.
void retain_reachable_rules(NamedGrammar& grammar);

}  // namespace kestrum::grammar
