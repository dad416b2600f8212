// Helpers of the compile front end tests: small flat grammars written by
// hand or drawn at random, and their languages over terminal *names* (so
// that transforms that renumber terminals can be compared with the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar_normalize/language_reference.h"
#include "grammar/grammar_def.h"

namespace kestrum::compiler::test_support {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;

inline Symbol T(uint32_t id) { return Symbol::terminal(id); }
inline Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

// Literal terminals named by their bytes, ids 0 .. names.size() - 1.
inline std::vector<Terminal> literal_terminals(const std::vector<std::string>& names) {
  std::vector<Terminal> out;
  for (uint32_t i = 0; i < names.size(); ++i) out.push_back(Terminal::literal(i, names[i]));
  return out;
}

// A sentence spelled by the terminals' literal bytes.
using Sentence = std::vector<std::string>;

// Every sentence of length <= max_len that `start` derives, each terminal
// written as its literal bytes.
inline std::set<Sentence> sentences(const GrammarDef& g, size_t max_len) {
  const auto lang = grammar_normalize::test_support::languages(g.rules, max_len);
  std::set<Sentence> out;
  auto it = lang.find(g.start);
  if (it == lang.end()) return out;
  for (const auto& str : it->second) {
    Sentence s;
    for (uint32_t t : str) s.push_back(g.terminals.at(t).get_if<Terminal::Literal>()->bytes);
    out.insert(s);
  }
  return out;
}

// A random grammar over `num_terminals` literal terminals "a", "b", ... and
// nonterminals 0 .. num_nonterminals - 1 (start 0), with `num_rules` rules of
// at most `max_rhs` symbols; empty right-hand sides only when allow_empty.
inline GrammarDef random_grammar(std::mt19937& rng, uint32_t num_terminals,
                                 uint32_t num_nonterminals, uint32_t num_rules, uint32_t max_rhs,
                                 bool allow_empty) {
  GrammarDef g;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < num_terminals; ++i) names.push_back(std::string(1, char('a' + i)));
  g.terminals = literal_terminals(names);
  g.start = 0;
  std::uniform_int_distribution<uint32_t> nt(0, num_nonterminals - 1);
  std::uniform_int_distribution<uint32_t> term(0, num_terminals - 1);
  std::uniform_int_distribution<uint32_t> len(allow_empty ? 0 : 1, max_rhs);
  std::bernoulli_distribution is_terminal(0.55);
  for (uint32_t r = 0; r < num_rules; ++r) {
    Rule rule{r < num_nonterminals ? r : nt(rng), {}};
    const uint32_t n = len(rng);
    for (uint32_t k = 0; k < n; ++k)
      rule.rhs.push_back(is_terminal(rng) ? T(term(rng)) : N(nt(rng)));
    g.rules.push_back(rule);
  }
  return g;
}

}  // namespace kestrum::compiler::test_support
