// The dynamic compile of the grammar table into a Constraint record, each
// table checked against an independent reference: the parse table against
// the brute-force language of the prepared grammar, the prepared grammar
// against the lowered input, the tokenizer against the reference matcher of
// the terminal expressions.
#include "compiler/dynamic_compile.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "compiler/grammar_cases.h"
#include "compiler/grammar_test_support.h"
#include "compiler/terminal_factoring.h"
#include "grammar_normalize/language_reference.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "grammar_front/kesg.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "support/expr_test_matcher.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using kestrum::test_support::ScopedEnv;
using test_support::GrammarCase;

GrammarDef lowered(const GrammarCase& c) {
  Result<grammar::NamedGrammar> named =
      c.kesg ? grammar_front::from_kesg(c.text) : grammar_front::lark::parse_lark_to_named(c.text);
  EXPECT_TRUE(named.ok()) << c.name << ": " << named.error().display();
  Result<GrammarDef> def = grammar::lower(*named);
  EXPECT_TRUE(def.ok()) << c.name;
  return *def;
}

DynamicConstraint compile(const GrammarDef& def, const Vocab& vocab) {
  Result<DynamicConstraint> r =
      compile_dynamic_owned_impl(def, vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged, true,
                                 constraint::DynamicParserBackend::OrdinaryDynamic);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

bool table_accepts(const parse_table::GLRTable& table, const std::vector<uint32_t>& word) {
  glr::ParseGss g = glr::close_control_stacks(
      table, glr::from_single_stack<glr::TerminalsDisallowed>({0}, glr::TerminalsDisallowed()));
  for (uint32_t t : word) {
    g = glr::advance_stacks(table, g, t);
    if (glr::is_empty(g)) return false;
  }
  return glr::stacks_finished(table, g);
}

std::vector<std::vector<uint32_t>> all_words(uint32_t alphabet, size_t max_len) {
  std::vector<std::vector<uint32_t>> out{{}};
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].size() < max_len)
      for (uint32_t t = 0; t < alphabet; ++t) {
        auto w = out[i];
        w.push_back(t);
        out.push_back(w);
      }
  return out;
}

// A sentence as terminal display names.
using NameWord = std::vector<std::string>;
std::set<NameWord> named_language(const GrammarDef& g, size_t max_len) {
  std::set<NameWord> out;
  const auto lang = grammar_normalize::test_support::languages(g.rules, max_len);
  auto it = lang.find(g.start);
  if (it == lang.end()) return out;
  for (const auto& w : it->second) {
    NameWord n;
    for (uint32_t t : w) n.push_back(g.terminal_display_name(t));
    out.insert(n);
  }
  return out;
}

TEST(DynamicCompile, RecordsOfTheGrammarTable) {
  for (const GrammarCase& c : test_support::grammar_cases()) {
    SCOPED_TRACE(c.name);
    const GrammarDef def = lowered(c);
    const Vocab vocab = test_support::vocab_of(c.tokens);
    DynamicConstraint dc = compile(def, vocab);
    ASSERT_EQ(dc.alternative_count(), 1u);
    ASSERT_EQ(dc.composition_grammars.size(), 1u);
    ASSERT_TRUE(dc.composition_grammars[0].has_value());
    const GrammarDef& prepared = *dc.composition_grammars[0];

    const constraint::Constraint& rec = dc.constraint;

    // The record's own consistency.
    const auto n = static_cast<uint32_t>(prepared.terminals.size());
    EXPECT_EQ(rec.runtime_backend, constraint::ConstraintRuntimeBackend::Dynamic);
    ASSERT_TRUE(rec.table.table.has_value());
    const parse_table::GLRTable& table = *rec.table.table;
    EXPECT_EQ(table.num_terminals, n);
    EXPECT_EQ(rec.tokenizer->num_terminals, n);
    ASSERT_EQ(rec.terminal_display_names.size(), n);
    for (uint32_t t = 0; t < n; ++t)
      EXPECT_EQ(rec.terminal_display_names[t], prepared.terminal_display_name(t));
    EXPECT_EQ(rec.token_bytes, vocab.shared_entries());
    ASSERT_NE(rec.late_bind_vocab.get(), nullptr);
    EXPECT_TRUE(rec.late_bind_vocab.get()->same_model_vocab(vocab));
    EXPECT_EQ(rec.ignore_terminal, prepared.ignore_terminal);
    EXPECT_EQ(rec.special_token_terminals, constraint::collect_special_token_terminals(prepared.terminals));
    EXPECT_TRUE(rec.end_tokens->empty());
    EXPECT_EQ(table.embedded_start_nullable(), def.start_is_nullable());
    EXPECT_EQ(rec.tokenizer_fast_transitions.state_count(), rec.tokenizer->num_states());
    std::vector<uint32_t> empty_ids;
    for (const auto& [id, text] : c.tokens)
      if (text.empty()) empty_ids.push_back(id);
    EXPECT_EQ(*rec.empty_byte_token_ids, empty_ids);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(rec.tokenizer->exprs);
      EXPECT_EQ((*rec.tokenizer->exprs).size(), n);
    }
    if (prepared.ignore_terminal) {
      ASSERT_TRUE(rec.ignore_expr.has_value());
      EXPECT_EQ(*rec.ignore_expr, (*rec.tokenizer->exprs)[*prepared.ignore_terminal]);
    }

    // The table recognizes the prepared grammar's sentences and no others.
    const auto reference = grammar_normalize::test_support::languages(prepared.rules, 4);
    auto start_lang = reference.count(prepared.start) ? reference.at(prepared.start)
                                                      : std::set<std::vector<uint32_t>>{};
    // The normal form drops the empty sentence; the table's nullable-start
    // flag puts it back.
    if (def.start_is_nullable()) start_lang.insert(std::vector<uint32_t>{});
    for (const auto& w : all_words(n, n > 8 ? 3 : 4))
      EXPECT_EQ(table_accepts(table, w), start_lang.contains(w)) << "word of " << w.size();

    // The prepared grammar keeps the input's non-empty sentences (named by
    // terminal, since compaction renumbers).
    bool nullable_terminal = false;
    for (const auto& t : def.terminals) nullable_terminal |= t.is_nullable();
    if (!nullable_terminal) {
      std::set<NameWord> want = named_language(def, 4);
      want.erase(NameWord{});
      EXPECT_EQ(named_language(prepared, 4), want);
    }

    // Each tokenizer terminal matches exactly its expression's strings.
    std::vector<std::string> samples;
    for (const auto& [id, text] : c.tokens) samples.push_back(text);
    for (const auto& a : c.tokens)
      for (const auto& b : c.tokens) samples.push_back(a.second + b.second);
    for (uint32_t t = 0; t < n; ++t) {
      const lexer::Expr e = terminal_expr(prepared.terminals[t]);
      for (const std::string& s : samples) {
        if (s.empty()) continue;  // empty matches are drained from the start state
        const tokenizer::TokenizerExecResult r = rec.tokenizer->execute_from_state(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
        bool whole = false;
        for (const tokenizer::TokenizerMatch& m : r.matches) whole |= m.id == t && m.width == s.size();
        EXPECT_EQ(whole, lexer::testing::full_match(e, s)) << "terminal " << t << " on '" << s << "'";
      }
    }
  }
}

TEST(DynamicCompile, SequentialAndParallelLanesAgree) {
  const GrammarCase& c = test_support::grammar_cases().front();
  const GrammarDef def = lowered(c);
  const Vocab vocab = test_support::vocab_of(c.tokens);
  DynamicConstraint parallel = compile(def, vocab);
  ScopedEnv sequential("KESTRUM_DISABLE_MACRO_PARALLELISM", "1");
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE_SUMMARY", "1");
  testing::internal::CaptureStderr();
  DynamicConstraint serial = compile(def, vocab);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*serial.constraint.table.table, *parallel.constraint.table.table);
  EXPECT_EQ(serial.constraint.tokenizer->num_states(), parallel.constraint.tokenizer->num_states());
  for (const char* line : {"[kestrum/profile][dynamic_path] input_direct_regular=false force_cfg_runtime=false",
                           "[kestrum/profile][dynamic_core_schedule] tiny_single_thread=false parallel=true",
                           "label=dynamic_table_and_vocab count=2",
                           "label=dynamic_tokenizer_and_table_vocab count=2",
                           "[kestrum/profile][dynamic_compile] finalize_runtime=true prepare_ms="})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  // The table lane finishes before the tokenizer lane's join reports.
  EXPECT_LT(err.find("label=dynamic_table_and_vocab"), err.find("label=dynamic_tokenizer_and_table_vocab"));
}

TEST(DynamicCompile, UnfinalizedResultLeavesTheRunTimeCachesUnbuilt) {
  const GrammarCase& c = test_support::grammar_cases()[1];
  const GrammarDef def = lowered(c);
  const Vocab vocab = test_support::vocab_of(c.tokens);
  Result<DynamicConstraint> r =
      compile_dynamic_owned_impl(def, vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged, false,
                                 constraint::DynamicParserBackend::OrdinaryDynamic);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->constraint.tokenizer_fast_transitions.state_count(), 0u);
  EXPECT_TRUE(r->constraint.table.table.has_value());
}

TEST(DynamicCompile, Failures) {
  const GrammarCase& c = test_support::grammar_cases()[1];
  const GrammarDef def = lowered(c);
  const Vocab vocab = test_support::vocab_of(c.tokens);
  {
    // A strict switch with a bad value stops the tokenizer lane on a pool
    // worker; the failure reaches the caller unchanged.
    ScopedEnv bad("KESTRUM_LEXER_SINGLETONS", " Maybe");
    try {
      (void)compile_dynamic_owned_impl(def, vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged,
                                       true, constraint::DynamicParserBackend::OrdinaryDynamic);
      ADD_FAILURE() << "no failure";
    } catch (const InternalInvariantViolation& v) {
      EXPECT_EQ(v.message,
                "invalid KESTRUM_LEXER_SINGLETONS=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off");
    }
  }
  Result<DynamicConstraint> template_backend =
      compile_dynamic_owned_impl(def, vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged, true,
                                 constraint::DynamicParserBackend::TemplateDfa);
  ASSERT_FALSE(template_backend.ok());
  EXPECT_EQ(template_backend.error().kind(), Error::Kind::Compilation);
}

TEST(DynamicCompile, TinyGrammarBoundaries) {
  GrammarDef g;
  for (uint32_t i = 0; i < 16; ++i) g.terminals.push_back(grammar::Terminal::literal(i, std::string(1, 'a' + i)));
  for (uint32_t i = 0; i < 64; ++i) g.rules.push_back(grammar::Rule{0, {grammar::Symbol::terminal(i % 16)}});
  EXPECT_TRUE(tiny_dynamic_grammar(g));
  GrammarDef more_terminals = g;
  more_terminals.terminals.push_back(grammar::Terminal::literal(16, "z"));
  EXPECT_FALSE(tiny_dynamic_grammar(more_terminals));
  GrammarDef more_rules = g;
  more_rules.rules.push_back(grammar::Rule{0, {}});
  EXPECT_FALSE(tiny_dynamic_grammar(more_rules));
  GrammarDef big_automaton = g;
  big_automaton.direct_regular_automaton.emplace();
  big_automaton.direct_regular_automaton->states.resize(65);
  EXPECT_FALSE(tiny_dynamic_grammar(big_automaton));
  big_automaton.direct_regular_automaton->states.resize(64);
  EXPECT_TRUE(tiny_dynamic_grammar(big_automaton));
}

}  // namespace
}  // namespace kestrum::compiler
