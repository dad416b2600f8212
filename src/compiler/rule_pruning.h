// Two rule-level transforms of the flat grammar used by the transform
// drivers and the dynamic compile (which runs the expansion, then the
// pruning):
//
//  - `expand_nullable_terminals`: a terminal that matches the empty string
//    can stand for nothing. Each such terminal t gets a fresh nonterminal
//    N_t -> (empty) | t, and every use of t goes through N_t, so the empty
//    match is expressed by the grammar and the tokenizer never has to emit
//    an empty token.
//  - `prune_unreachable_rules`: keeps the rules whose left-hand side the
//    start reaches through right-hand sides.
//
// Pure; single-threaded per call.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "grammar/grammar_def.h"

namespace kestrum::compiler {

// Fresh nonterminals are numbered from 1 + max(start, largest nonterminal id
// in the rules), in ascending terminal order; their two rules (empty first)
// are appended after all existing rules. No names are added. An empty set
// changes nothing.
void expand_nullable_terminals(grammar::GrammarDef& grammar, uint32_t start,
                               const std::set<uint32_t>& nullable_terminals);

// Copies of the rules whose lhs is reachable from `start`, in input order.
// Terminals play no part in reachability.
std::vector<grammar::Rule> prune_unreachable_rules(std::span<const grammar::Rule> rules,
                                                   uint32_t start);

}  // namespace kestrum::compiler
