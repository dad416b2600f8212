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

#include "api/build_options.h"
#include "api/compile.h"
#include "api/constraint_io.h"
#include "api/grammar.h"
#include "base/bytes.h"
#include "base/record.h"
#include "constraint_seeds.h"
#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"
#include "grammar/grammar_def_bytes.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "lexer/expr.h"
#include "lexer/regex_parse.h"
#include "lexer_compiler/regex_build.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_artifact.h"
#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/lalr_build.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_fast_form.h"
#include "tokenizer/tokenizer_record.h"
#include "vocab/bitset.h"
#include "vocab/char_transitions.h"
#include "vocab/u8set.h"
#include "vocab/vocab_prefix_tree.h"
#include "weight/weight_pool.h"
#include "weight/weight_serde.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/dwa_record.h"
#include "weighted_automata/packed_runtime_dwa.h"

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

const char* const kEbnfGrammars[] = {
    "expr ::= term ((\"+\" | \"-\") term)*\nterm : NUMBER | \"(\" expr \")\"\nNUMBER := [0-9]+\n",
    "s ::= 'a' s? 'b' | WORD\nWORD := [a-z]+ # a comment\n",
    "list ::= '[' (item (',' item)*)? ']'\nitem ::= \"\\x41\" | . | @token(3)\n",
};

// Grammar-definition JSON has a reader only; these texts stand in for a
// writer and cover both record forms, every terminal kind and an automaton.
const char* const kGrammarJson[] = {
    R"({"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 0}]}, {"lhs": 0, "rhs": []}],
        "start": 0, "terminals": [{"Literal": {"id": 0, "bytes": [97]}}], "nonterminal_names": {"0": "start"}})",
    R"({"rules": [[0, [{"Terminal": 1}]], {"rhs": [], "lhs": 1}, {"lhs": 0, "rhs": [{"Nonterminal": 1}, {"Terminal": 3}]}],
        "start": 0,
        "terminals": [{"Pattern": {"id": 0, "pattern": "[a-z]+", "utf8": true}}, {"Literal": [1, [98, 99]]},
                      {"SpecialToken": {"id": 2, "token_id": 7}}, {"Expr": {"id": 3, "expr": {"U8Seq": [100]}}}],
        "terminal_names": {"1": "bc"}, "ignore_terminal": 0, "lexer_partitions": {"2": "special"},
        "residual_isolation_classes": {"3": 4}, "requires_global_terminal_observation": true,
        "direct_regular_automaton": {"states": [{"is_accepting": false, "transitions": {"1": [1]}, "epsilons": []},
                                                [true, {}, [0]]], "start_states": [0]}})",
    R"([[{"lhs":0,"rhs":[{"Terminal":0},{"Nonterminal":1}]},{"lhs":1,"rhs":[{"Terminal":1}]},{"lhs":1,"rhs":[]}], 0,
        [{"Literal":[0,[40]]},{"Literal":[1,[41]]}], {}, {}, null, {}, {}, false, null])",
};

// JSON Schema texts in the shapes real schemas take: nested objects with
// required members, arrays, enums, numeric bounds, patterns, references and
// recursion, combinators.
const char* const kJsonSchemas[] = {
    R"({"type": "object", "properties": {"name": {"type": "string", "minLength": 1, "maxLength": 20},
        "age": {"type": "integer", "minimum": 0, "maximum": 150}, "email": {"type": "string", "format": "email"}},
        "required": ["name", "age"], "additionalProperties": false})",
    R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "array",
        "items": {"type": "object", "properties": {"id": {"type": "integer"},
        "tags": {"type": "array", "items": {"enum": ["a", "b", "c"]}, "maxItems": 3}}, "required": ["id"]},
        "minItems": 1})",
    R"({"$defs": {"node": {"type": "object", "properties": {"value": {"type": "number"},
        "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}, "required": ["value"]}},
        "$ref": "#/$defs/node"})",
    R"({"anyOf": [{"type": "string", "pattern": "^[A-Z][a-z]+$"}, {"type": "null"},
        {"type": "number", "exclusiveMinimum": 0, "multipleOf": 0.5}], "oneOf": [{"const": 1}, {"const": "x"}]})",
    R"({"type": "object", "allOf": [{"properties": {"a": {"type": "boolean"}}}, {"properties": {"b": {"type": "string"}}}],
        "definitions": {"unused": true}, "patternProperties": {"^x-": {"type": "string"}}})",
    R"({"type": ["string", "integer"], "prefixItems": [{"type": "string"}], "propertyNames": {"maxLength": 3}})",
};

const char* const kPatterns[] = {
    "[a-z]+", "a|bc*", "(ab)?c{2,4}", "\\d+(\\.\\d+)?", "[^\"\\\\]*", ".é[α-ω]+", "\\u00e9\\w\\s",
    "x{3}", "(a|b)*abb", "[]a]",
};

void grammars() {
  for (std::size_t i = 0; i < std::size(kLarkGrammars); ++i) {
    const std::string name = "g" + std::to_string(i);
    put_text("lark", name, std::nullopt, kLarkGrammars[i]);
    grammar::NamedGrammar named = value_or_die(grammar_front::lark::parse_lark_to_named(kLarkGrammars[i]), "lark");
    grammar::GrammarDef def = value_or_die(grammar::lower(named), "lower");
    ByteWriter rules;
    grammar::write_rules(rules, def.rules);
    put("grammar_def_bytes", name, 0, rules.take());
    ByteWriter rule;
    grammar::write_rule(rule, def.rules.front());
    put("grammar_def_bytes", name + "_rule", 1, rule.take());

    const grammar_normalize::AnalyzedGrammar g = grammar_normalize::AnalyzedGrammar::from_grammar_def(def);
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
  for (std::size_t i = 0; i < std::size(kEbnfGrammars); ++i)
    put_text("ebnf", "g" + std::to_string(i), std::nullopt, kEbnfGrammars[i]);
  for (std::size_t i = 0; i < std::size(kGrammarJson); ++i)
    put_text("grammar_def_json", "g" + std::to_string(i), std::nullopt, kGrammarJson[i]);
  for (std::size_t i = 0; i < std::size(kJsonSchemas); ++i)
    put_text("json_schema", "s" + std::to_string(i), std::nullopt, kJsonSchemas[i]);
}

// Weighted automata: a small DWA in the pooled form and its record, and
// the fast-wire forms its run-time automaton writes. The dwa_forms selector
// is 0 for "DWP6", 1 for the fast-wire forms, 2 for the record.
void weighted_automata_forms() {
  using weighted_automata::DWA;
  using weighted_automata::PackedRuntimeDwa;
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, Weight::from_token_set_for_tsid(2, RangeSetU32(3, 5)));
  d.add_transition(0, 4, 2, Weight::from_token_set_for_tsid(0, RangeSetU32(0, 9)));
  d.add_transition(1, -1, 2, Weight::all());
  d.add_transition(2, 0, 1, Weight::from_token_set_for_tsid(1, RangeSetU32(7, 7)));
  d.set_final_weight(1, Weight::all());
  d.set_final_weight(2, Weight::from_token_set_for_tsid(2, RangeSetU32(3, 4)));
  put("dwa_forms", "dwp6", 0, d.to_packed_bytes());
  put("dwa_forms", "record", 2, encode_record(d));
  const PackedRuntimeDwa p = value_or_die(PackedRuntimeDwa::from_dwa(d), "runtime DWA");
  put("dwa_forms", "dwf5", 1, p.fast_wire_bytes());
  PackedRuntimeDwa wide = p;
  wide.label_pool.values.push_back(70000);  // a label past the narrow range
  wide.target_pool.values.push_back(0);
  wide.weight_id_pool.values.push_back(0);
  const std::vector<std::uint8_t> dwf2 = wide.fast_wire_bytes();
  put("dwa_forms", "dwf2", 1, dwf2);
  // The same tables in place ("DWF3"): chunk bodies kept from "DWF2".
  {
    const std::uint32_t chunks = weighted_automata::packed_runtime_internal::load_u32(dwf2.data() + 8);
    std::vector<std::vector<std::uint8_t>> bodies;
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      const std::uint32_t len = weighted_automata::packed_runtime_internal::load_u32(dwf2.data() + pos);
      bodies.emplace_back(dwf2.begin() + static_cast<std::ptrdiff_t>(pos + 12),
                          dwf2.begin() + static_cast<std::ptrdiff_t>(pos + 12 + len));
      pos += 12 + len;
    }
    PackedRuntimeDwa kept = wide;
    kept.fast_wire_token_chunks = bodies;
    std::vector<std::uint32_t> spans;
    for (std::uint32_t t = 0; t < kept.token_set_count(); ++t) spans.push_back(kept.token_set(t)->word_spans());
    kept.materialized_token_word_spans = spans;
    put("dwa_forms", "dwf3", 1, kept.fast_wire_bytes());
  }
  // The run-time-shaped and narrow in-place forms of the shared rows.
  const PackedRuntimeDwa shared = value_or_die(
      PackedRuntimeDwa::from_dwa(weighted_automata::share_exact_transition_rows_owned(d)), "shared runtime DWA");
  std::vector<std::uint8_t> out;
  if (shared.try_append_runtime_shaped_fast_wire_bytes(out)) put("dwa_forms", "dwf7", 1, out);
  out.clear();
  if (shared.try_append_narrow_backed_fast_wire_bytes(out)) put("dwa_forms", "narrow", 1, out);
  // "DWF4" and "DWF1" written out by hand: one state with one edge.
  put("dwa_forms", "dwf4", 1,
      std::vector<std::uint8_t>{0x44, 0x57, 0x46, 0x34, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x00, 0x00, 0x01,
                                0x00, 0x01, 0x01, 0x00, 0x03, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x01, 0,
                                0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  {
    std::vector<std::uint8_t> dwf1 = {0x44, 0x57, 0x46, 0x31, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x01, 0x03, 0x02};
    const std::vector<std::uint8_t> tail = {
        2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
        2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 0x70, 0x11, 0x01, 0,
        2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 1, 0, 0, 0,
        2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0,
        2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
        2, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 1, 0, 0, 0};
    dwf1.insert(dwf1.end(), tail.begin(), tail.end());
    put("dwa_forms", "dwf1", 1, dwf1);
  }
}

// The dynamic mask vocabulary's saved form, from a small prefix tree.
void mask_vocab_forms() {
  std::vector<VocabPrefixTree::OwnedEntry> entries = {
      {0, {'a'}}, {1, {'a', 'b'}}, {2, {'b'}}, {3, {'c', 'd', 'e'}}, {4, {0xC3, 0xA9}}};
  auto tree = std::make_shared<const VocabPrefixTree>(VocabPrefixTree::build_owned(std::move(entries)));
  auto aliases = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(
      std::vector<std::vector<std::uint32_t>>{{10}, {11}, {12, 20}, {13}, {14}});
  mask_vocab::DynamicMaskVocab v;
  v.pending_source = mask_vocab::DynamicMaskVocabSource{tree, aliases};
  v.materialize_pending_source();
  v.source_vocab_digest = std::array<std::uint8_t, 32>{1, 2, 3};
  ByteWriter w;
  if (!mask_vocab::write_vocab_artifact(*mask_vocab::to_artifact_impl(v, true), w).ok()) std::exit(1);
  put("mask_vocab", "small", std::nullopt, w.take());
}

// Saved constraints compiled from the shared seed grammars: with the
// vocabulary and without it (the target offers the seed vocabulary when the
// selector is odd), with and without an end token.
void constraints() {
  const Vocab vocab = fuzz::seed_vocab();
  for (const fuzz::SeedGrammar& g : fuzz::seed_grammars()) {
    for (const bool end : {false, true}) {
      api::BuildOptions options;
      options.optimization = api::Optimization::FastBuild;
      if (end) options.end_tokens = {fuzz::seed_end_token()};
      const api::Grammar grammar = g.kesg ? api::Grammar::from_kesg(g.text) : api::Grammar::from_lark(g.text);
      const constraint::Constraint c = value_or_die(api::compile_with(grammar, vocab, options), g.name);
      const std::string name = std::string(g.name) + (end ? "_end" : "");
      put("constraint_load", name, 0, value_or_die(api::save_constraint(c), "save"));
      Result<std::vector<std::uint8_t>> ext = api::save_constraint(c, true);
      if (ext.ok()) put("constraint_load", name + "_external", 1, ext.value());
    }
  }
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
        value_or_die(grammar_front::lark::parse_lark_to_named("start: \"a\" start | \"b\"\n"), "lark");
    const grammar::GrammarDef def = value_or_die(grammar::lower(named), "lower");
    parse_table::GLRTable t =
        parse_table::build_lalr_table_impl(grammar_normalize::AnalyzedGrammar::from_grammar_def(def), true);
    t.action[0].insert(0, parse_table::Action::reduce(1, 0));
    t.goto_[0].insert(1, parse_table::GotoEntry{0, false});
    put("glr_table", "empty_reduction_cycle_record", 1, t.to_record_bytes());
    put("glr_table", "empty_reduction_cycle_compact", 0, parse_table::to_compact_bytes(t));
    // Advance rows one bit short; a table without rows but with states.
    parse_table::GLRTable narrow =
        parse_table::build_lalr_table_impl(grammar_normalize::AnalyzedGrammar::from_grammar_def(def), true);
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
    weighted_automata_forms();
    mask_vocab_forms();
    constraints();
    lexer_forms();
    sets_and_pools();
    automata();
  }
  std::printf("fuzz_seeds: wrote %d inputs under %s\n", g_written, g_out.c_str());
  return 0;
}
