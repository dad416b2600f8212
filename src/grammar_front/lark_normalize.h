// Lark normalization: raw named grammar from grammar_front/lark_parse.h -> the
// checked grammar the Lark importer returns (before whole-grammar
// compression, see grammar_front/lark.h).
//
// In this order: every reference must name a rule, and a terminal rule may
// reference terminal rules only; terminal references must not form a cycle
// (recursion through nonterminal rules is fine); a grammar whose start rule
// is a terminal gets a wrapper terminal rule "start" in front; finally the
// terminal graph step (grammar_front/lark_compress.h) marks internal terminals,
// drops unused ones and compiles large terminal graphs. The first failure
// ends the import with a grammar parse error.
//
// Pure functions over owned values; any thread. The cycle check uses an
// explicit stack, so long reference chains are safe.
#pragma once

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::lark {

// Rule name -> body; for a name with several rules the last one (borrowed
// from the grammar, which must outlive the map).
using LarkRuleMap = absl::flat_hash_map<std::string, const GrammarExpr*>;

// Fails with "cyclic Lark terminal definition involving {}" when the
// references between the terminals of `terminals` form a cycle (a
// self-reference included). Terminals are visited in ascending byte order
// of their names, children likewise, and the name reported is the one
// whose revisit closes the cycle. References to names outside `terminals`
// are not followed.
Result<void> validate_lark_terminal_acyclic(const LarkRuleMap& rules,
                                            const absl::flat_hash_set<std::string>& terminals);

// Checks references and terminal cycles, adds the terminal-start wrapper,
// clears the lexer-partition settings the Lark language cannot express,
// then runs compress_lark_terminal_graphs. Errors: "unknown Lark rule
// reference {}", "terminal rule {} references undefined rule {}",
// "terminal rule {} references nonterminal {}", the cycle message, and
// those of the terminal graph step.
Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar);

}  // namespace kestrum::grammar_front::lark
