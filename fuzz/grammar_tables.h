// What the grammar front-end targets do with a grammar that parses: lower
// it, build the LALR and the LR(1) table, write each through the compact
// form and read it back, and check that both tables, stepped by the GLR
// parser, accept the same short terminal strings (two constructions of one
// language). Tables the load check refuses are not stepped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/invariant.h"
#include "fuzz_support.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"
#include "glr/parser_admissible.h"
#include "glr/parser_union.h"
#include "grammar/grammar_def.h"
#include "grammar/grammar_expr.h"
#include "grammar/lower.h"
#include "grammar_normalize/analysis.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_compact.h"
#include "parse_table/glr_table_record.h"
#include "parse_table/lalr_build.h"
#include "parse_table/lr1_build.h"
#include "parse_table/lr1_items.h"

namespace kestrum::fuzz {

// Bounds that keep one input fast: LR(1) item sets grow quickly with the
// rule count, and the word check is exponential in its length.
constexpr std::size_t kMaxTableRules = 48;
constexpr std::uint32_t kMaxWordTerminals = 5;
constexpr std::size_t kMaxWordLen = 3;

inline parse_table::GLRTable reload(const parse_table::GLRTable& t) {
  Result<parse_table::DecodedCompactTable> back =
      parse_table::from_compact_bytes_deferred(parse_table::to_compact_bytes(t));
  check_ok(back, "compact form of a built table does not reload");
  check(back->table == t, "compact round trip changed a built table");
  return back->table;
}

// Acceptance of `word` by the GLR parser from state 0.
inline bool parser_accepts(const parse_table::GLRTable& t, const std::vector<std::uint32_t>& word) {
  glr::ParseGss g = glr::from_single_stack<glr::TerminalsDisallowed>({0}, glr::TerminalsDisallowed());
  g = glr::close_control_stacks(t, g);
  for (std::uint32_t term : word) {
    g = glr::advance_stacks(t, g, term);
    if (glr::is_empty(g)) return false;
  }
  return glr::stacks_finished(t, g);
}

inline void exercise_grammar_def(const grammar::GrammarDef& def) {
  // A direct-regular grammar is run by its automaton: no tables are built.
  if (def.direct_regular_automaton.has_value()) return;
  if (def.rules.size() > kMaxTableRules) return;
  const grammar_normalize::AnalyzedGrammar g = grammar_normalize::AnalyzedGrammar::from_grammar_def(def);
  parse_table::GLRTable lalr = parse_table::build_lalr_table_impl(g, true);
  parse_table::Lr1Automaton a = parse_table::build_lr1_item_sets(g);
  parse_table::GLRTable lr1 = parse_table::build_lr1_table(g, a.item_sets, a.transitions);
  // TODO: grammars whose reductions lift the stack without input (hidden
  // left recursion) build tables the load check refuses and no step could
  // finish on; the front ends should reject them with a grammar error.
  for (const parse_table::GLRTable* t : {&lalr, &lr1}) {
    if (auto e = parse_table::loaded_table_error(*t)) {
      check(e->find("grow the stack without end") != std::string::npos,
            "a built table fails the load check");
      return;
    }
  }
  lalr = reload(lalr);
  lr1 = reload(lr1);
  if (g.num_terminals > kMaxWordTerminals) return;

  std::vector<std::uint32_t> word;
  // Every word over the terminals up to kMaxWordLen, by counting.
  for (std::size_t len = 0; len <= kMaxWordLen; ++len) {
    std::vector<std::uint32_t> digits(len, 0);
    while (true) {
      check(parser_accepts(lalr, digits) == parser_accepts(lr1, digits),
            "LALR and LR(1) tables accept different words");
      std::size_t i = 0;
      while (i < len && ++digits[i] == g.num_terminals) digits[i++] = 0;
      if (i == len || g.num_terminals == 0) break;
    }
  }
}

inline void exercise_grammar(const grammar::NamedGrammar& named) {
  Result<grammar::GrammarDef> def = [&]() -> Result<grammar::GrammarDef> {
    try {
      return grammar::lower(named);
    } catch (const CompilationResourceLimit& e) {
      return Error::compilation(e.message);
    }
  }();
  if (def.ok()) exercise_grammar_def(def.value());
}

}  // namespace kestrum::fuzz
