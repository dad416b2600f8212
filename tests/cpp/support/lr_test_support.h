// Test support for the LR table builders: the grammar notation and Earley
// reference of grammar_test_support.h, a GLR simulation that runs a built
// table over a terminal string, and helpers to follow transitions and
// read cells.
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
#include "parse_table/glr_table.h"
#include "support/grammar_test_support.h"

namespace kestrum::parse_table::lr_test {

using namespace ::kestrum::grammar_normalize::lr_test;
using grammar_normalize::AnalyzedGrammar;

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

}  // namespace kestrum::parse_table::lr_test
