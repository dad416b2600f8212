// Test fixture of the constraint role: a Lark grammar and a vocabulary
// turned into a hand-filled Constraint record of the dynamic road (a
// tokenizer built from the grammar's terminals, a retained LR table, the
// vocabulary's own token-byte table, the Dynamic backend), the way the
// dynamic compile assembles one, without going through the compiler.
//
//   auto fx = constraint_testing::build_fixture(R"(start: "a" "b"+)",
//                                               {{0, "a"}, {1, "b"}, {2, "ab"}});
//   const Constraint& c = *fx.constraint;   // shared, rebuilt, ready to start
//
// `build_record` stops before the runtime cache rebuild, for tests of the
// rebuild itself or of records in their assembled state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "grammar_normalize/analysis.h"
#include "table_optimize/table_policy.h"
#include "grammar/grammar_def.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "lexer_compiler/regex_build.h"
#include "lexer/regex_parse.h"
#include "vocab/vocab.h"

namespace kestrum::constraint::constraint_testing {

inline std::vector<Vocab::Pair> vocab_pairs(
    const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  std::vector<Vocab::Pair> out;
  for (const auto& [id, text] : tokens)
    out.emplace_back(id, std::vector<std::uint8_t>(text.begin(), text.end()));
  return out;
}

// The lexer expression of each terminal of a flat grammar, by terminal id.
// Special-token terminals match no bytes (an expression that never
// matches: the empty byte class).
inline std::vector<lexer::Expr> terminal_exprs(const grammar::GrammarDef& def) {
  std::vector<lexer::Expr> exprs;
  for (const grammar::Terminal& t : def.terminals) {
    if (const auto* lit = t.get_if<grammar::Terminal::Literal>()) {
      exprs.push_back(lexer::Expr::u8seq(std::string_view(lit->bytes)));
    } else if (const auto* pat = t.get_if<grammar::Terminal::Pattern>()) {
      exprs.push_back(lexer::parse_regex(pat->pattern, pat->utf8));
    } else if (const auto* e = t.get_if<grammar::Terminal::Expr>()) {
      exprs.push_back(e->expr);
    } else {
      exprs.push_back(lexer::Expr::u8class(U8Set()));
    }
  }
  return exprs;
}

inline grammar::GrammarDef lark_grammar(std::string_view text) {
  auto named = grammar_front::lark::parse_lark_to_named(text);
  if (!named.ok()) ADD_FAILURE() << named.error().display();
  auto def = grammar::lower(named.value());
  if (!def.ok()) ADD_FAILURE() << def.error().display();
  return std::move(def).value();
}

struct Fixture {
  grammar::GrammarDef grammar;
  Vocab vocab;
  std::shared_ptr<const Constraint> constraint;
};

// The assembled record (no rebuild): Dynamic backend, retained LR table,
// the tokenizer of the grammar's terminals, identity TSIDs and token ids.
inline Constraint build_record(const grammar::GrammarDef& def, const Vocab& vocab) {
  std::vector<lexer::Expr> exprs = terminal_exprs(def);
  const auto n = static_cast<std::uint32_t>(exprs.size());
  auto shared_exprs = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  tokenizer::Tokenizer tok = lexer_compiler::build_regex(exprs).into_tokenizer(n, shared_exprs);
  grammar_normalize::AnalyzedGrammar analyzed = grammar_normalize::AnalyzedGrammar::from_grammar_def(def);
  parse_table::GLRTable table =
      table_optimize::build_executable_with_default_construction(analyzed, parse_table::GlrTableConstruction::Lalr);

  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c.composition_link_metadata_materialized = true;
  c.parser_dwa = DWA::new_empty();
  c.runtime_source_state_offset = 0;
  c.table.table = std::move(table);
  for (std::uint32_t t = 0; t < n; ++t) c.terminal_display_names.push_back(def.terminal_display_name(t));
  c.ignore_terminal = def.ignore_terminal;
  c.special_token_terminals = collect_special_token_terminals(def.terminals);
  c.token_bytes = vocab.shared_entries();
  std::vector<std::uint32_t> empty_ids;
  for (const VocabEntry e : vocab.entries())
    if (e.bytes.empty()) empty_ids.push_back(e.id);
  c.empty_byte_token_ids = make_shared_u32s(std::move(empty_ids));
  c.late_bind_vocab.set(vocab);
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  if (def.ignore_terminal && *def.ignore_terminal < exprs.size())
    c.ignore_expr = exprs[*def.ignore_terminal];
  return c;
}

inline Fixture build_fixture(std::string_view lark,
                             const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  Fixture fx{lark_grammar(lark), Vocab::create(vocab_pairs(tokens)), nullptr};
  Constraint c = build_record(fx.grammar, fx.vocab);
  c.rebuild_runtime_caches_impl(false, std::nullopt);
  fx.constraint = std::make_shared<const Constraint>(std::move(c));
  return fx;
}

}  // namespace kestrum::constraint::constraint_testing
