// Test support for grammar passes: a compact grammar notation, an Earley
// recognizer as the independent reference, all short words, a fixed set of
// language cases and random small grammars.
#pragma once


#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "grammar_normalize/analysis.h"
#include "support/scoped_env.h"

namespace kestrum::grammar_normalize::lr_test {

using grammar::Rule;
using grammar::Symbol;

// A grammar in one-character symbols: upper-case letters are nonterminals
// (numbered by first appearance as a left-hand side), every character of
// `terminals` is a terminal (numbered by position). Rules are "A=xyz"; the
// first rule is the augmented start rule. "A=" is an empty production.
struct TestGrammar {
  AnalyzedGrammar g;
  std::string terminals;
  std::map<char, std::uint32_t> nonterminal_ids;

  std::uint32_t t(char c) const {
    const auto pos = terminals.find(c);
    EXPECT_NE(pos, std::string::npos) << c;
    return static_cast<std::uint32_t>(pos);
  }
  std::uint32_t nt(char c) const { return nonterminal_ids.at(c); }
  std::vector<std::uint32_t> word(const std::string& s) const {
    std::vector<std::uint32_t> out;
    for (char c : s) out.push_back(t(c));
    return out;
  }
};

inline TestGrammar make_grammar(const std::string& terminals,
                                const std::vector<std::string>& rules) {
  TestGrammar tg;
  tg.terminals = terminals;
  std::vector<std::string> names;
  for (const std::string& r : rules) {
    const char lhs = r.at(0);
    if (!tg.nonterminal_ids.count(lhs)) {
      tg.nonterminal_ids[lhs] = static_cast<std::uint32_t>(names.size());
      names.emplace_back(1, lhs);
    }
  }
  std::vector<Rule> out;
  for (const std::string& r : rules) {
    EXPECT_EQ(r.at(1), '=') << r;
    Rule rule;
    rule.lhs = tg.nonterminal_ids.at(r[0]);
    for (std::size_t i = 2; i < r.size(); ++i) {
      const char c = r[i];
      if (c >= 'A' && c <= 'Z') {
        rule.rhs.push_back(Symbol::nonterminal(tg.nonterminal_ids.at(c)));
      } else {
        rule.rhs.push_back(Symbol::terminal(tg.t(c)));
      }
    }
    out.push_back(std::move(rule));
  }
  std::vector<std::string> tnames;
  for (char c : terminals) tnames.emplace_back(1, c);
  const std::uint32_t start = out.empty() ? 0 : out[0].lhs;
  tg.g = AnalyzedGrammar::from_composed_rules(std::move(out),
                                              static_cast<std::uint32_t>(terminals.size()),
                                              std::move(tnames), std::move(names), start);
  return tg;
}

// Earley item sets after reading `input`, from the left-hand side of rule 0.
// Each set is closed by iterating to its fixed point, which handles empty
// rules. An item is (rule, dot, origin).
using EarleyItem = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
inline std::vector<std::set<EarleyItem>> earley_sets(const AnalyzedGrammar& g,
                                                     const std::vector<std::uint32_t>& input) {
  const std::size_t n = input.size();
  std::vector<std::set<EarleyItem>> sets(n + 1);
  const std::uint32_t start = g.rules.at(0).lhs;
  for (std::uint32_t r : g.rules_by_lhs.at(start)) sets[0].insert({r, 0, 0});
  for (std::size_t i = 0; i <= n; ++i) {
    bool changed = true;
    while (changed) {
      changed = false;
      std::vector<EarleyItem> snapshot(sets[i].begin(), sets[i].end());
      for (const auto& [r, d, o] : snapshot) {
        const Rule& rule = g.rules[r];
        if (d == rule.rhs.size()) {
          for (const auto& [r2, d2, o2] : std::vector<EarleyItem>(sets[o].begin(), sets[o].end())) {
            const Rule& p = g.rules[r2];
            if (d2 < p.rhs.size() && p.rhs[d2] == Symbol::nonterminal(rule.lhs))
              changed |= sets[i].insert({r2, d2 + 1, o2}).second;
          }
        } else if (rule.rhs[d].is_nonterminal()) {
          for (std::uint32_t r2 : g.rules_by_lhs.at(rule.rhs[d].id))
            changed |= sets[i].insert({r2, 0, static_cast<std::uint32_t>(i)}).second;
        } else if (i < n && rule.rhs[d].id == input[i]) {
          sets[i + 1].insert({r, d + 1, o});
        }
      }
    }
  }
  return sets;
}

// Whether the last Earley set holds a completed start item from origin 0.
inline bool earley_set_accepts(const AnalyzedGrammar& g, const std::set<EarleyItem>& last) {
  const std::uint32_t start = g.rules.at(0).lhs;
  for (const auto& [r, d, o] : last)
    if (o == 0 && g.rules[r].lhs == start && d == g.rules[r].rhs.size()) return true;
  return false;
}

// Earley recognition of `input` from the left-hand side of rule 0.
inline bool earley_accepts(const AnalyzedGrammar& g, const std::vector<std::uint32_t>& input) {
  return earley_set_accepts(g, earley_sets(g, input).back());
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
using ::kestrum::test_support::ScopedEnv;

// All words over `alphabet` terminals of length 0..max_len.
inline std::vector<std::vector<std::uint32_t>> all_words(std::uint32_t alphabet,
                                                         std::size_t max_len) {
  std::vector<std::vector<std::uint32_t>> out{{}};
  std::size_t begin = 0;
  for (std::size_t len = 1; len <= max_len; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (std::uint32_t t = 0; t < alphabet; ++t) {
        auto w = out[i];
        w.push_back(t);
        out.push_back(std::move(w));
      }
    begin = end;
  }
  return out;
}

// Grammars for the language checks: with their word length bound.
struct LanguageCase {
  std::string name;
  std::string terminals;
  std::vector<std::string> rules;
  std::size_t max_len;
};
inline std::vector<LanguageCase> language_cases() {
  return {
      {"expression", "+*()i", {"Z=E", "E=E+T", "E=T", "T=T*F", "T=F", "F=(E)", "F=i"}, 5},
      {"lr1_not_lalr", "abcde", {"Z=S", "S=aAd", "S=bBd", "S=aBe", "S=bAe", "A=c", "B=c"}, 4},
      {"lalr_not_slr", "=*i", {"Z=S", "S=L=R", "S=R", "L=*R", "L=i", "R=L"}, 6},
      {"ambiguous_sum", "+i", {"Z=E", "E=E+E", "E=i"}, 7},
      {"balanced_nullable", "ab", {"Z=S", "S=aSb", "S="}, 8},
      {"palindromes", "ab", {"Z=S", "S=aSa", "S=bSb", "S=a", "S=b", "S="}, 7},
      {"nullable_left_context", "abc", {"Z=S", "S=ASb", "S=c", "A=a", "A="}, 5},
      {"dangling_else", "iex", {"Z=S", "S=iS", "S=iSeS", "S=x"}, 6},
      {"nullable_chain", "abc", {"Z=S", "S=ABC", "A=aA", "A=", "B=b", "B=", "C=cC", "C="}, 5},
      {"long_rules", "abc", {"Z=S", "S=abcS", "S=abc", "S=aT", "T=bbc", "T=bT"}, 7},
      {"empty_language_start", "a", {"Z="}, 3},
  };
}

// Two larger grammars, JSON and a small C-like language.
inline LanguageCase json_case() {
  return {"json", "{}[],:snf", {"Z=V", "V=s", "V=n", "V=f", "V=O", "V=A", "O={}", "O={M}", "M=P", "M=M,P",
                                "P=s:V", "A=[]", "A=[E]", "E=V", "E=E,V"}, 4};
}
inline LanguageCase c_like_case() {
  return {"c_like", "i=;{}()+*few", {"Z=L", "L=", "L=LS", "S=i=X;", "S=X;", "S={L}", "S=f(X)S",
                                     "S=f(X)SeS", "S=w(X)S", "X=X+T", "X=T", "T=T*F", "T=F", "F=i",
                                     "F=i()", "F=(X)"}, 4};
}

// The language cases plus JSON and the C-like language, for passes that
// must keep the language on realistic tables.
inline std::vector<LanguageCase> language_cases_with_json_and_c_like() {
  auto all = language_cases();
  all.push_back(json_case());
  all.push_back(c_like_case());
  return all;
}

// A random grammar over terminals 0 and 1 and `nts` nonterminals: every
// nonterminal derives a terminal, has up to two more rules of one or two
// symbols, and with odds 1 in `empty_one_in` an empty rule.
inline std::vector<Rule> random_rules(std::mt19937& rng, std::uint32_t nts, std::uint32_t empty_one_in) {
  auto T = [](std::uint32_t id) { return Symbol::terminal(id); };
  auto N = [](std::uint32_t id) { return Symbol::nonterminal(id); };
  std::vector<Rule> rules;
  for (std::uint32_t a = 0; a < nts; ++a) {
    rules.push_back(Rule{a, {T(rng() % 2)}});
    for (std::uint32_t k = rng() % 3; k > 0; --k) {
      std::vector<Symbol> rhs;
      for (std::uint32_t len = 1 + rng() % 2; len > 0; --len) rhs.push_back(rng() % 2 ? N(rng() % nts) : T(rng() % 2));
      rules.push_back(Rule{a, rhs});
    }
    if (rng() % empty_one_in == 0) rules.push_back(Rule{a, {}});
  }
  return rules;
}
}  // namespace kestrum::grammar_normalize::lr_test
