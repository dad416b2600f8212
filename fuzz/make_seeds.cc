// Writes the seed corpora of the fuzz targets: small valid inputs made by
// the project's own writers (and a few hand-written texts for the text
// forms that have no writer). Run through `scripts/fuzz.sh --seeds`, which
// replaces fuzz/corpus/ with the output; the seeds are kept small so the
// tree stays light and the CI pass over them stays quick.
//
//   fuzz_seeds OUT_DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/record.h"
#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"
#include "grammar/grammar_def_bytes.h"
#include "grammar/lark.h"
#include "grammar/lower.h"
#include "lexer/expr.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/regex_build.h"
#include "parse_table/analysis.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/lalr_build.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_record.h"
#include "vocab/bitset.h"
#include "vocab/char_transitions.h"
#include "vocab/u8set.h"
#include "weight/weight_pool.h"
#include "weight/weight_serde.h"

using namespace kestrum;
namespace fs = std::filesystem;

namespace {

fs::path g_out;
int g_written = 0;

void put(const std::string& target, const std::string& name, std::optional<std::uint8_t> selector,
         std::span<const std::uint8_t> bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  if (selector) f.put(static_cast<char>(*selector));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}

void put_text(const std::string& target, const std::string& name, std::optional<std::uint8_t> selector,
              std::string_view text) {
  put(target, name, selector,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <class T>
T value_or_die(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "fuzz_seeds: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

const char* const kLarkGrammars[] = {
    "start: \"a\" start | \"b\"\n",
    "start: expr\nexpr: expr \"+\" term | term\nterm: NUMBER | \"(\" expr \")\"\nNUMBER: /[0-9]+/\n",
    "start: item*\nitem: WORD | \"[\" start \"]\"\nWORD: /[a-z]+/\n%ignore \" \"\n",
    "start: a? b+\na: \"x\" | \"y\"\nb: \"z\"\n",
};

const char* const kKesgGrammars[] = {
    "kesg 1; start s; nt s = \"a\" b; t b = /[0-9]+/;",
    "kesg 1; start s; ignore ws; t ws = [ \\t]+; nt s = \"x\" s | \"y\";",
    "kesg 1; start s; nt s = \"[\" \",\" ~ ( item* ) \"]\"; t item = [a-z]+;",
    "kesg 1; start s; nt s = fa { start 0; accept 1; 0 -> 1 : \"a\"; 1 -> 1 : \"b\"; };",
    "kesg 1; start s; nt s = (w - \"if\") x{2,3}; t w = [a-z]+; t x = \"x\";",
};

const char* const kPatterns[] = {
    "[a-z]+", "a|bc*", "(ab)?c{2,4}", "\\d+(\\.\\d+)?", "[^\"\\\\]*", ".é[α-ω]+", "\\u00e9\\w\\s",
    "x{3}", "(a|b)*abb", "[]a]",
};

void grammars() {
  for (std::size_t i = 0; i < std::size(kLarkGrammars); ++i) {
    const std::string name = "g" + std::to_string(i);
    put_text("lark", name, std::nullopt, kLarkGrammars[i]);
    grammar::NamedGrammar named = value_or_die(grammar::lark::parse_lark_to_named(kLarkGrammars[i]), "lark");
    grammar::GrammarDef def = value_or_die(grammar::lower(named), "lower");
    ByteWriter rules;
    grammar::write_rules(rules, def.rules);
    put("grammar_def_bytes", name, 0, rules.take());
    ByteWriter rule;
    grammar::write_rule(rule, def.rules.front());
    put("grammar_def_bytes", name + "_rule", 1, rule.take());

    const parse_table::AnalyzedGrammar g = parse_table::AnalyzedGrammar::from_grammar_def(def);
    const parse_table::GLRTable t = parse_table::build_lalr_table_impl(g, true);
    put("glr_table", name + "_compact", static_cast<std::uint8_t>(i << 1),
        parse_table::to_compact_bytes(t));
    put("glr_table", name + "_record", static_cast<std::uint8_t>(i << 1 | 1), t.to_record_bytes());
  }
  ByteWriter sym;
  grammar::write_symbol(sym, grammar::Symbol::terminal(3));
  put("grammar_def_bytes", "symbol", 2, sym.take());
  ByteWriter none;
  grammar::write_optional_direct_regular_automaton(none, std::nullopt);
  put("grammar_def_bytes", "no_automaton", 3, none.take());
  for (std::size_t i = 0; i < std::size(kKesgGrammars); ++i)
    put_text("kesg", "g" + std::to_string(i), std::nullopt, kKesgGrammars[i]);
}

void lexer_forms() {
  std::vector<lexer::Expr> exprs;
  for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
    const std::string name = "p" + std::to_string(i);
    put_text("regex", name, static_cast<std::uint8_t>(i & 1), kPatterns[i]);
    lexer::Expr e = lexer::parse_regex(kPatterns[i], i & 1);
    std::vector<std::uint8_t> wire;
    value_or_die(e.serialize(wire).ok() ? Result<int>(0) : Result<int>(Error::state("expr")), "expr");
    put("lexer_expr_wire", name, 0, wire);
    if (i < 4) exprs.push_back(std::move(e));
  }
  put_text("lexer_expr_wire", "json_seq", 1, R"({"Seq": [{"U8Seq": [97, 98]}, "Epsilon"]})");
  put_text("lexer_expr_wire", "json_repeat", 1,
           R"({"Repeat": {"expr": {"U8Class": {"lo": 255, "hi": 0}}, "min": 1, "max": 3}})");
  put_text("lexer_expr_wire", "json_ops", 1,
           R"({"Exclude": {"expr": {"Choice": [{"U8Seq": [120]}, {"U8Seq": [121]}]}, "exclude": {"Shared": {"U8Seq": [120]}}}})");

  tokenizer::Tokenizer tok = lexer_compiler::build_regex(exprs).into_tokenizer(
      static_cast<std::uint32_t>(exprs.size()), nullptr);
  put("tokenizer_forms", "fast", 0, tokenizer::to_fast_bytes(tok));
  ByteWriter full;
  value_or_die(tokenizer::artifact_serde::serialize(tok, full).ok() ? Result<int>(0)
                                                                    : Result<int>(Error::state("tok")),
               "full record");
  put("tokenizer_forms", "full_record", 1, full.take());
  ByteWriter plain;
  (void)tokenizer::write_tokenizer_record(tok, plain);
  put("tokenizer_forms", "plain_record", 2, plain.take());
  if (auto seg = tokenizer::compress_dfa_range(tok.dfa, 0, static_cast<std::uint32_t>(tok.dfa.num_states()))) {
    ByteWriter segs;
    tokenizer::write_compressed_segments(std::span(&*seg, 1), segs);
    put("tokenizer_forms", "segments", 3, segs.take());
    tokenizer::Tokenizer with = tokenizer::Tokenizer::from_parts_with_compressed_transitions(
        tok.dfa, tok.num_terminals, nullptr, {*seg});
    ByteWriter full2;
    if (tokenizer::artifact_serde::serialize(with, full2).ok())
      put("tokenizer_forms", "full_record_segments", 1, full2.take());
  }
  ByteWriter dfa;
  (void)tok.dfa.serialize(dfa);
  put("lexer_dfa_wire", "tokenizer_dfa", 0, dfa.take());
  put_text("lexer_dfa_wire", "json", 1,
           R"([[[[[[97, 1]]], [[1], 1], {"len": 1, "words": [0]}], [[[]], [[0], 1], [[0], 1]]], [{"hi": 0, "lo": 2}]])");
}

void sets_and_pools() {
  BitSet b(130);
  for (std::uint64_t i : {0, 5, 64, 129}) b.set(i);
  ByteWriter bw;
  b.write_binary(bw);
  put("bitset_forms", "bitset", 0, bw.take());
  put_text("bitset_forms", "bitset_json", 1, R"({"words": [33, 1], "len": 70})");
  ByteWriter uw;
  U8Set::from_bytes(std::string_view("az09")).write_binary(uw);
  put("bitset_forms", "u8set", 2, uw.take());
  put_text("bitset_forms", "u8set_json", 3, R"({"lo": 6, "hi": 1})");
  CharTransitions ct;
  ct.insert(97, 1);
  ct.insert(200, 7);
  ByteWriter cw;
  ct.write_binary(cw);
  put("bitset_forms", "transitions", 4, cw.take());
  put_text("bitset_forms", "transitions_json", 5, R"({"entries": [[0, 4294967295], [97, 1], [255, 0]]})");

  std::vector<Weight> weights;
  weights.push_back(weight_from_serde_entries({WeightSerdeEntry{{0, 3}, {{1, 5}, {9, 9}}}}));
  weights.push_back(weight_from_serde_entries(
      {WeightSerdeEntry{{2, 2}, {{0, 0}}}, WeightSerdeEntry{{4, 10}, {{1, 5}, {9, 9}}}}));
  weights.push_back(Weight());
  put("weight_pool", "pool", std::nullopt, pack_pooled_weights(weights));
  weights.push_back(weight_from_serde_entries({WeightSerdeEntry{{7, 7}, {{3, 4}}}}));
  put("weight_pool", "pool4", std::nullopt, pack_pooled_weights(weights));
}

void automata() {
  fa::NFA n;
  const std::uint32_t a = n.add_state(), b = n.add_state(), c = n.add_state();
  n.start_states = {a};
  n.add_transition(a, 1, b);
  n.add_transition(a, 1, c);
  n.add_transition(b, -2, c);
  n.states[a].epsilons.push_back(c);
  n.states[c].is_accepting = true;
  put("fa_records", "nfa", 1, encode_record(n));
  fa::DFA d;
  const std::uint32_t x = d.add_state(), y = d.add_state(), z = d.add_state();
  d.add_transition(x, 1, y);
  d.add_transition(y, 2, z);
  d.add_transition(z, 1, y);
  d.add_transition(x, 3, z);
  d.states[z].is_accepting = true;
  put("fa_records", "dfa", 0, encode_record(d));
}

// The inputs of the faults mended together with the first targets, built
// with the writers (each has a unit test beside its fix).
void regressions() {
  // A full tokenizer record of zeros but for a terminal count of 1: a DFA
  // without states and groups.
  {
    ByteWriter w;
    (void)lexer::DFA().serialize(w);
    w.write_u32(1);
    w.write_u64(0);
    put("tokenizer_forms", "zero_record_one_terminal", 1, w.take());
  }
  // A table whose empty reduction pushes its own state: the step on
  // terminal 0 grew the stack until the wave bound failed.
  {
    grammar::NamedGrammar named =
        value_or_die(grammar::lark::parse_lark_to_named("start: \"a\" start | \"b\"\n"), "lark");
    const grammar::GrammarDef def = value_or_die(grammar::lower(named), "lower");
    parse_table::GLRTable t =
        parse_table::build_lalr_table_impl(parse_table::AnalyzedGrammar::from_grammar_def(def), true);
    t.action[0].insert(0, parse_table::Action::reduce(1, 0));
    t.goto_[0].insert(1, parse_table::GotoEntry{0, false});
    put("glr_table", "empty_reduction_cycle_record", 1, t.to_record_bytes());
    put("glr_table", "empty_reduction_cycle_compact", 0, parse_table::to_compact_bytes(t));
    // Advance rows one bit short; a table without rows but with states.
    parse_table::GLRTable narrow =
        parse_table::build_lalr_table_impl(parse_table::AnalyzedGrammar::from_grammar_def(def), true);
    for (BitSet& row : narrow.advance) row = BitSet(narrow.num_terminals);
    put("glr_table", "narrow_advance_rows_record", 1, narrow.to_record_bytes());
    parse_table::GLRTable rowless = narrow;
    rowless.action.clear();
    rowless.goto_.clear();
    rowless.advance.clear();
    rowless.forwarded_shifts.clear();
    rowless.direct_regular_wide_frontiers.clear();
    put("glr_table", "rowless_record", 1, rowless.to_record_bytes());
    put("glr_table", "rowless_compact", 0, parse_table::to_compact_bytes(rowless));
  }
  // Patterns whose automata are huge; a malformed bounded repetition.
  put_text("regex", "dot_star_a_dot_22_utf8", 1, ".*a.{22}");
  put_text("regex", "dot_star_a_dot_22_bytes", 0, ".*a.{22}");
  put_text("regex", "min_only_repeat", 0, "a{999999,}");
  put_text("regex", "malformed_bound_utf8", 1, "a{5x}");
}

}  // namespace

int main(int argc, char** argv) {
  const bool regression_mode = argc == 3 && std::string_view(argv[1]) == "--regressions";
  if (argc != 2 && !regression_mode) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR | fuzz_seeds --regressions OUT_DIR\n");
    return 2;
  }
  g_out = argv[argc - 1];
  if (regression_mode) {
    regressions();
  } else {
    grammars();
    lexer_forms();
    sets_and_pools();
    automata();
  }
  std::printf("fuzz_seeds: wrote %d inputs under %s\n", g_written, g_out.c_str());
  return 0;
}
