// Test support for the LR table builders: a compact grammar notation, an
// Earley recognizer as the independent reference, a GLR simulation that
// runs a built table over a terminal string, and helpers to follow
// transitions and read cells.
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

#include "parse_table/analysis.h"
#include "parse_table/glr_table.h"
#include "support/scoped_env.h"

namespace kestrum::parse_table::lr_test {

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

// Follows a shift or goto entry: replace overwrites the top.
inline void apply_entry(std::vector<std::uint32_t>& stack, GotoEntry e) {
  if (e.replace) {
    EXPECT_GT(stack.size(), 1u) << "replacing transition on the bottom state";
    stack.back() = e.target;
  } else {
    stack.push_back(e.target);
  }
}

// Runs the table over `input` with every alternative (a set of plain
// stacks). Stacks longer than `max_depth` are dropped so that a cyclic
// grammar cannot hang the test.
inline bool glr_accepts(const GLRTable& table, const std::vector<std::uint32_t>& input,
                        std::size_t max_depth = 64) {
  using Stack = std::vector<std::uint32_t>;
  std::set<Stack> current{{0}};
  for (std::size_t pos = 0; pos <= input.size(); ++pos) {
    const std::uint32_t term = pos < input.size() ? input[pos] : kEofTerminal;
    std::set<Stack> seen = current;
    std::vector<Stack> work(current.begin(), current.end());
    std::set<Stack> shifted;
    bool accepted = false;
    while (!work.empty()) {
      Stack st = std::move(work.back());
      work.pop_back();
      const Action* a = table.action.at(st.back()).get(term);
      if (a == nullptr) continue;
      std::optional<GotoEntry> shift;
      std::vector<Reduction> reduces;
      if (auto* s = a->get_if<Action::Shift>()) shift = GotoEntry{s->target, s->replace};
      if (auto* r = a->get_if<Action::Reduce>()) reduces.push_back({r->nonterminal, r->pop});
      if (a->get_if<Action::Accept>()) accepted = true;
      if (auto* sp = a->get_if<Action::Split>()) {
        shift = sp->shift;
        reduces = sp->reduces;
        if (sp->accept) accepted = true;
      }
      if (shift) {
        Stack next = st;
        // A forwarded cell's replace-flagged shift pushes.
        if (shift->replace && table.forwarded_shifts.contains({st.back(), term}))
          next.push_back(shift->target);
        else
          apply_entry(next, *shift);
        shifted.insert(std::move(next));
      }
      // Stack effects and replace-shifts consume the terminal at once.
      auto effect = [&](const std::vector<StackShiftGuard>& guards, std::uint32_t pop,
                        const std::vector<std::uint32_t>& pushes) {
        for (const StackShiftGuard& g : guards)
          if (g.pop >= st.size() ||
              !std::binary_search(g.states.begin(), g.states.end(), st[st.size() - 1 - g.pop]))
            return;
        if (pop > st.size()) return;
        Stack next(st.begin(), st.end() - pop);
        next.insert(next.end(), pushes.begin(), pushes.end());
        if (!next.empty()) shifted.insert(std::move(next));
      };
      if (auto* ss = a->get_if<Action::StackShifts>())
        for (const StackShift& x : ss->shifts) effect({}, x.pop, x.pushes);
      if (auto* gs = a->get_if<Action::GuardedStackShifts>())
        for (const GuardedStackShift& x : gs->shifts) effect(x.guards, x.pop, x.pushes);
      if (auto* rs = a->get_if<Action::ReplaceShifts>())
        for (std::uint32_t target : *rs->targets) effect({}, 1, {target});
      if (a->get_if<Action::Skip>()) shifted.insert(st);
      for (const Reduction& r : reduces) {
        if (st.size() <= r.pop) continue;
        Stack next(st.begin(), st.end() - r.pop);
        const GotoEntry* e = table.goto_.at(next.back()).get(r.nonterminal);
        if (e == nullptr) continue;
        apply_entry(next, *e);
        if (next.size() > max_depth) continue;
        if (seen.insert(next).second) work.push_back(std::move(next));
      }
    }
    if (pos == input.size()) return accepted;
    current = std::move(shifted);
    if (current.empty()) return false;
  }
  return false;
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

// Compares the table with the reference on every word up to `max_len`;
// returns the first disagreement as text, or "" when none.
inline std::string language_mismatch(const GLRTable& table, const AnalyzedGrammar& g,
                                     std::size_t max_len) {
  for (const auto& w : all_words(g.num_terminals, max_len)) {
    const bool want = earley_accepts(g, w);
    const bool got = glr_accepts(table, w);
    if (want != got) {
      std::string s = "word [";
      for (std::size_t i = 0; i < w.size(); ++i) s += (i ? " " : "") + std::to_string(w[i]);
      return s + "]: reference " + (want ? "accepts" : "rejects") + ", table " +
             (got ? "accepts" : "rejects");
    }
  }
  return "";
}

// The state reached from state 0 by following shift/goto entries along
// `path` (terminals by their character, nonterminals upper-case); nullopt
// when an entry is missing or is not a plain shift.
inline std::optional<std::uint32_t> follow_path(const GLRTable& table, const TestGrammar& tg,
                                                const std::string& path,
                                                std::vector<bool>* replaces = nullptr) {
  std::uint32_t s = 0;
  for (char c : path) {
    std::optional<GotoEntry> e;
    if (c >= 'A' && c <= 'Z') {
      if (const GotoEntry* g = table.goto_.at(s).get(tg.nt(c))) e = *g;
    } else {
      const Action* a = table.action.at(s).get(tg.t(c));
      if (a == nullptr) return std::nullopt;
      if (auto* sh = a->get_if<Action::Shift>()) e = GotoEntry{sh->target, sh->replace};
      if (auto* sp = a->get_if<Action::Split>()) e = sp->shift;
    }
    if (!e) return std::nullopt;
    if (replaces) replaces->push_back(e->replace);
    s = e->target;
  }
  return s;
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

// The language cases plus two larger grammars, JSON and a small C-like
// language, for passes that must keep the language on realistic tables.
inline std::vector<LanguageCase> language_cases_with_json_and_c_like() {
  auto all = language_cases();
  all.push_back({"json", "{}[],:snf", {"Z=V", "V=s", "V=n", "V=f", "V=O", "V=A", "O={}", "O={M}", "M=P", "M=M,P",
                                       "P=s:V", "A=[]", "A=[E]", "E=V", "E=E,V"}, 4});
  all.push_back({"c_like", "i=;{}()+*few", {"Z=L", "L=", "L=LS", "S=i=X;", "S=X;", "S={L}", "S=f(X)S",
                                            "S=f(X)SeS", "S=w(X)S", "X=X+T", "X=T", "T=T*F", "T=F", "F=i",
                                            "F=i()", "F=(X)"}, 4});
  return all;
}

// Hand-written tables: per state its action cells and goto entries.
using Row = std::vector<std::pair<std::uint32_t, Action>>;
using Gotos = std::vector<std::pair<std::uint32_t, GotoEntry>>;

inline GLRTable table_of(std::uint32_t terminals, std::vector<Row> rows, std::vector<Gotos> gotos = {}) {
  GLRTable t;
  t.num_terminals = terminals;
  t.num_states = static_cast<std::uint32_t>(rows.size());
  gotos.resize(rows.size());
  for (std::size_t s = 0; s < rows.size(); ++s) {
    t.action.push_back(ActionRow::from_pairs(std::move(rows[s])));
    t.goto_.push_back(GotoRow::from_pairs(std::move(gotos[s])));
  }
  return t;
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

}  // namespace kestrum::parse_table::lr_test
