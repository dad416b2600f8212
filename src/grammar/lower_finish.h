// Finishing a lowering: the GrammarDef fields derived from the NamedGrammar's
// settings and the Lowerer's tables once every rule is lowered.
//
// In order: the start nonterminal, nonterminal display names (names starting
// with "__" are generated and left out), the ignored terminal, the lexer
// partitions (terminal names, then literal bytes, then the catch-all), the
// removal of duplicate productions (first occurrence kept, order kept) and
// the global-terminal-observation flag. Called by the lowering driver
// (grammar/lower.h) only.
#pragma once

#include <vector>

#include "base/error.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "grammar/lower_symbols.h"

namespace kestrum::grammar {

// Fills `out` (everything but rules, terminals, terminal names and the
// direct-regular automaton, which the driver moves in) from `grammar` and
// `lowerer`, and removes duplicate rules from `lowerer.rules`. Fails with
// "undefined start rule: {}", "a special LLM token terminal cannot be the
// ignore terminal", "lexer group references unknown or non-emitting
// terminal '{}'", "terminal '{}' is assigned to both lexer groups '{}' and
// '{}'" or "anonymous literal {} is assigned to both lexer groups '{}' and
// '{}'". `dedup_ns`, when given, receives the time of the duplicate removal.
Result<void> finish_lowering(const NamedGrammar& grammar, Lowerer& lowerer,
                             GrammarDef& out, int64_t* dedup_ns = nullptr);

// Keeps the first occurrence of every rule, in order.
void dedup_rules_preserving_first_occurrence(std::vector<Rule>& rules);

}  // namespace kestrum::grammar
