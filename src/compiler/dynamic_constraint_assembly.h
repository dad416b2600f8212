// Constraint assembly from runtime parts: how every alternative of a
// dynamic constraint becomes a Constraint record.
//
//  - `constraint_from_runtime_parts`: the core; fills the record from the
//    tokenizer, the optional LR table, the terminal names and expressions,
//    the ignore terminal, the special-token terminals and the token-byte
//    inventory, with the Dynamic backend and an empty parser automaton.
//    Used by the dynamic compile and by the readers of saved dynamic forms.
//  - `from_parts_with_dynamic_vocab_backend_unfinalized`: the end of the
//    dynamic compile, yielding a one-alternative DynamicConstraint that keeps
//    the retained LR table (or, with the template-DFA backend, would prepare
//    the native parser).
//
// Everything here leaves the run-time caches unbuilt: the caller finishes
// the record before it is used. Large parts (tokenizer, table) are moved,
// never copied; the vocabulary's byte inventory and its cached empty-byte
// list are shared. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "compiler/dynamic_constraint.h"
#include "constraint/constraint.h"
#include "parse_table/glr_table.h"
#include "grammar/grammar_def.h"
#include "lexer/expr.h"
#include "tokenizer/tokenizer.h"
#include "vocab/vocab.h"

namespace kestrum::compiler {

struct DynamicRuntimeParts {
  std::optional<lexer::Expr> ignore_expr;
  tokenizer::Tokenizer tokenizer;
  std::optional<parse_table::GLRTable> table;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  std::vector<std::string> terminal_display_names;
  // Handed to the tokenizer; not kept on the constraint.
  std::optional<std::vector<lexer::Expr>> terminal_exprs;
  std::optional<uint32_t> ignore_terminal;
  constraint::TokenBytesMap token_bytes;
  std::vector<constraint::SpecialTokenTerminal> special_token_terminals;
};

// The core assembly. Fails with the Serialization error "dynamic payload
// terminal expressions must match tokenizer terminal count" when an
// expression list does not fit the tokenizer. With `vocab`, the parts must
// hold the vocabulary's very own byte inventory (an internal invariant).
Result<constraint::Constraint> constraint_from_runtime_parts(DynamicRuntimeParts parts,
                                                             constraint::DynamicMaskVocab dynamic_vocab,
                                                             const Vocab* vocab);

// The compile entry: a one-alternative union with one empty composition
// grammar and no artifact cache. The retained-LR backend keeps the table;
// the template-DFA backend stops with the internal invariant failure
// "compiler must prepare a complete native parser before Constraint
// materialization" until the native parser exists.
DynamicConstraint from_parts_with_dynamic_vocab_backend_unfinalized(
    constraint::DynamicParserBackend backend, parse_table::GLRTable table,
    std::vector<std::string> terminal_display_names, tokenizer::Tokenizer tokenizer,
    std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
    std::optional<uint32_t> ignore_terminal,
    std::vector<constraint::SpecialTokenTerminal> special_token_terminals, const Vocab& vocab,
    constraint::DynamicMaskVocab dynamic_vocab);

}  // namespace kestrum::compiler
