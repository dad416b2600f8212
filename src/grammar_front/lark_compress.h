// Lark terminal graph step: the last stage of Lark normalization
// (grammar_front/lark_normalize.h).
//
// In Lark text a terminal may be built from other terminals
// (`SIGNED: SIGN? NUMBER`); the references between terminal rules form the
// terminal graph. This step decides which terminals stand for themselves
// as tokens (the graph roots: the start rule when it is a terminal, the
// ignore terminal, terminals with a lexer partition, and terminals that a
// nonterminal rule references), marks every other terminal internal and
// drops the terminals no root needs. A large graph below a root (at least
// 32 terminals, at least 32 of them referencing others) is meant to become
// one lexer DFA once right-linear compression turns it into one expression
// automaton (`compile_compressed_lark_terminal_graph`); that compression
// does not exist yet, so every graph stays as rule references for now and
// the lowering resolves those itself.
//
// The input must have passed the reference and cycle checks of
// normalization. Pure; any thread. A compiled DFA is shared by reference
// count, never copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "lexer/lexer_dfa.h"
#include "grammar_front/front_model.h"

namespace kestrum::grammar_front::lark {

// A root is considered for compilation only when more than this many
// terminals are reachable from it.
inline constexpr size_t kLarkTerminalGraphMaxUncompiled = 31;
// Least number of non-leaf terminals right-linear compression must find.
inline constexpr size_t kLarkTerminalGraphMinRules = 32;

// The terminal rules of a grammar and the references between them, as the
// grammar stood when the index was built. Borrows the grammar's rules.
struct LarkTerminalGraphIndex {
  explicit LarkTerminalGraphIndex(const NamedGrammar& grammar);

  // Terminal name -> its rule; for a name with several terminal rules the
  // last one in grammar order.
  absl::flat_hash_map<std::string, const NamedRule*> terminal_rules;
  // Terminal name -> the indexed terminals its body references, ascending
  // byte order, no duplicates. Every indexed terminal has an entry.
  absl::flat_hash_map<std::string, std::vector<std::string>> edges;

  // A terminal without references to other terminals (or not indexed).
  bool is_leaf(std::string_view name) const;
};

// The terminals reachable from `root` through `edges`, `root` included.
absl::flat_hash_set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index,
                                                               std::string_view root);

// The DFA of `root` from the result of right-linear compression of its
// terminal subgrammar: the first nonterminal rule named `root` in
// `compressed` must have an automaton body; its symbols are resolved into
// lexer expressions against `entry` (the grammar as the step received it)
// and compiled with the automaton's shape
// (lexer_compiler/labeled_nfa.h). Errors, all grammar errors: "internal
// error compressing Lark terminal graph rooted at {}", and the messages of
// terminal resolution and of the automaton compiler.
Result<std::shared_ptr<const lexer::DFA>> compile_compressed_lark_terminal_graph(
    const NamedGrammar& entry, std::string_view root, const NamedGrammar& compressed);

// The whole step; the grammar's start, ignore terminal and partition
// settings are kept. Cannot fail while no graph is compiled; once graphs
// are, the errors of compile_compressed_lark_terminal_graph.
Result<NamedGrammar> compress_lark_terminal_graphs(NamedGrammar grammar);

}  // namespace kestrum::grammar_front::lark
