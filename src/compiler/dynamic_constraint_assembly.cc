// Constraint assembly from runtime parts.
#include "compiler/dynamic_constraint_assembly.h"

#include <memory>
#include <utility>

#include "base/invariant.h"
#include "compiler/vocab_prepare.h"

namespace kestrum::compiler {

using constraint::Constraint;

Result<Constraint> constraint_from_runtime_parts(DynamicRuntimeParts parts,
                                                 constraint::DynamicMaskVocab dynamic_vocab,
                                                 const Vocab* vocab) {
  if (parts.terminal_exprs && parts.terminal_exprs->size() != parts.tokenizer.num_terminals)
    return Error::serialization(
        "dynamic payload terminal expressions must match tokenizer terminal count");
  KESTRUM_TRY_VOID(parts.tokenizer.restore_terminal_exprs(std::move(parts.terminal_exprs)));

  constraint::SharedU32s empty_ids;
  if (vocab != nullptr) {
    if (vocab->shared_entries() != parts.token_bytes)
      fail_internal_invariant(
          "compiled dynamic payload must retain its source vocabulary byte inventory");
    empty_ids = vocab_empty_byte_token_ids(*vocab);
  } else {
    std::vector<uint32_t> ids;
    if (parts.token_bytes)
      for (const VocabEntry& e : *parts.token_bytes)
        if (e.bytes.empty()) ids.push_back(e.id);
    empty_ids = constraint::make_shared_u32s(std::move(ids));
  }

  // Every field not named here keeps the empty value of a new record.
  Constraint c;
  c.ignore_expr = std::move(parts.ignore_expr);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(parts.tokenizer));
  c.table.table = std::move(parts.table);
  c.direct_regular_automaton = std::move(parts.direct_regular_automaton);
  c.terminal_display_names = std::move(parts.terminal_display_names);
  c.ignore_terminal = parts.ignore_terminal;
  c.token_bytes = parts.token_bytes ? std::move(parts.token_bytes) : constraint::empty_token_bytes_map();
  c.special_token_terminals = std::move(parts.special_token_terminals);
  c.dynamic_mask_vocab = std::move(dynamic_vocab);
  c.runtime_backend = constraint::ConstraintRuntimeBackend::Dynamic;
  c.composition_link_metadata_materialized = true;
  c.end_tokens = constraint::empty_shared_u32s();
  c.empty_byte_token_ids = std::move(empty_ids);
  c.parser_dwa = constraint::DWA::new_empty();
  c.seed_terminal_dense_fallback = std::make_shared<constraint::SeedTerminalDenseFallback>();
  c.seed_universe_dense = constraint::empty_shared_u64s();
  c.runtime_source_state_offset = 0;
  c.tokenizer_has_epsilon_transitions = false;
  c.possible_matches_complete = false;
  c.parser_runtime_caches_prebuilt = false;
  return c;
}

DynamicConstraint from_parts_with_dynamic_vocab_backend_unfinalized(
    constraint::DynamicParserBackend backend, parse_table::GLRTable table,
    std::vector<std::string> terminal_display_names, tokenizer::Tokenizer tokenizer,
    std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
    std::optional<uint32_t> ignore_terminal,
    std::vector<constraint::SpecialTokenTerminal> special_token_terminals, const Vocab& vocab,
    constraint::DynamicMaskVocab dynamic_vocab) {
  if (backend != constraint::DynamicParserBackend::OrdinaryDynamic)
    // TODO: prepare the native template parser from the table, automaton and ignore terminal.
    fail_internal_invariant(
        "compiler must prepare a complete native parser before Constraint materialization: the "
        "native template parser is not available yet");

  // The ignore expression and the terminal expressions come from the
  // tokenizer that carries them.
  DynamicRuntimeParts parts;
  if (ignore_terminal && tokenizer.exprs && *ignore_terminal < tokenizer.exprs->size())
    parts.ignore_expr = (*tokenizer.exprs)[*ignore_terminal];
  if (tokenizer.exprs) parts.terminal_exprs = *tokenizer.exprs;
  parts.tokenizer = std::move(tokenizer);
  parts.table = std::move(table);
  parts.direct_regular_automaton = std::move(direct_regular_automaton);
  parts.terminal_display_names = std::move(terminal_display_names);
  parts.ignore_terminal = ignore_terminal;
  parts.token_bytes = vocab.shared_entries();
  parts.special_token_terminals = std::move(special_token_terminals);

  Result<Constraint> assembled = constraint_from_runtime_parts(std::move(parts), std::move(dynamic_vocab), &vocab);
  Constraint c = std::move(assembled).expect("the compiled tokenizer carries its own expressions");
  if (!c.late_bind_vocab.get()) c.late_bind_vocab.set(vocab);
  if (!c.table.table) fail_internal_invariant("retained LR constructor must retain its LR table");
  if (c.template_parser)
    fail_internal_invariant("retained LR constructor must not install a template parser");

  std::vector<Constraint> one;
  one.push_back(std::move(c));
  return DynamicConstraint::from_constraints(std::move(one));
}

}  // namespace kestrum::compiler
