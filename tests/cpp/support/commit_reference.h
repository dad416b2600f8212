// Brute-force reference of what a sequence of commits accepts, for the
// commit engine's oracle tests.
//
// The committed text (every committed byte so far) is split into tokens in
// every way the commit scan's lexing rules allow:
//   - a token of terminal K starting at p ends at the longest q within the
//     text such that text[p, q) is a word of K (one candidate per terminal
//     and start: a shorter K-token is never taken while the same K-token
//     could be longer; different terminals are all tried);
//   - ignore-terminal tokens pass without a parser step;
//   - the text may end inside an unfinished token, which is kept when it can
//     still complete the ignore terminal or a terminal the grammar admits
//     next.
// Each split's terminal sequence runs through an Earley recognizer over the
// flat grammar's rules (only productive rules are predicted, so a live item
// set means a prefix of some sentence). The text is live when some split
// is; accepting when some split without an unfinished token is a sentence.
//
// Terminals are matched one by one, each through a DFA of its own
// expression alone, never through the constraint's tokenizer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "grammar/grammar_def.h"
#include "lexer_compiler/regex_build.h"
#include "lexer/regex_parse.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::constraint::commit_reference {

class Reference {
 public:
  explicit Reference(grammar::GrammarDef def) : def_(std::move(def)) {
    for (const grammar::Terminal& t : def_.terminals) {
      std::optional<lexer::Expr> e;
      if (const auto* lit = t.get_if<grammar::Terminal::Literal>()) {
        e = lexer::Expr::u8seq(std::string_view(lit->bytes));
      } else if (const auto* pat = t.get_if<grammar::Terminal::Pattern>()) {
        e = lexer::parse_regex(pat->pattern, pat->utf8);
      } else if (const auto* ex = t.get_if<grammar::Terminal::Expr>()) {
        e = ex->expr;
      }
      if (!e) {
        matchers_.push_back(nullptr);
        continue;
      }
      auto exprs = std::make_shared<const std::vector<lexer::Expr>>(std::vector<lexer::Expr>{*e});
      matchers_.push_back(std::make_shared<const tokenizer::Tokenizer>(
          lexer_compiler::build_regex(*exprs).into_tokenizer(1, exprs)));
    }
    compute_productive();
  }

  struct Outcome {
    bool live = false;
    bool accepting = false;
  };

  Outcome analyse(std::string_view text) const {
    Outcome out;
    Chart chart(1);
    for (std::uint32_t r = 0; r < def_.rules.size(); ++r)
      if (def_.rules[r].lhs == def_.start && productive_rule(r)) chart[0].insert({r, 0, 0});
    close(chart, 0);
    if (chart[0].empty()) return out;
    explore(text, 0, chart, out);
    return out;
  }

 private:
  using Item = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // rule, dot, origin
  using Chart = std::vector<std::set<Item>>;

  // Longest match of terminal k from the start of `s` (0: none), and
  // whether `s` continues into a longer word of k.
  std::pair<std::size_t, bool> scan(std::uint32_t k, std::string_view s) const {
    const auto& tok = matchers_[k];
    if (!tok) return {0, false};
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    const tokenizer::TokenizerExecResult r = tok->execute_from_state(bytes, 0);
    std::size_t longest = 0;
    for (const tokenizer::TokenizerMatch& m : r.matches) longest = std::max(longest, m.width);
    bool extends = false;
    for (std::uint32_t e : r.end_states)
      if (tok->possible_future_terminals(e).contains(0)) extends = true;
    return {longest, extends};
  }

  void explore(std::string_view text, std::size_t pos, const Chart& chart, Outcome& out) const {
    const std::size_t n = text.size();
    if (pos == n) {
      out.live = true;
      if (accepts(chart)) out.accepting = true;
      return;
    }
    const std::string_view rest = text.substr(pos);
    for (std::uint32_t k = 0; k < matchers_.size(); ++k) {
      const bool ignored = def_.ignore_terminal && *def_.ignore_terminal == k;
      if (!ignored && !admits(chart, k)) continue;
      const auto [longest, extends] = scan(k, rest);
      if (extends) out.live = true;  // an unfinished token of k
      if (longest == 0) continue;
      if (ignored) {
        explore(text, pos + longest, chart, out);
      } else {
        Chart next = chart;
        next.emplace_back();
        const std::size_t i = next.size() - 1;
        for (const auto& [r, d, o] : next[i - 1]) {
          const auto& rhs = def_.rules[r].rhs;
          if (d < rhs.size() && rhs[d] == grammar::Symbol::terminal(k)) next[i].insert({r, d + 1, o});
        }
        close(next, i);
        if (!next[i].empty()) explore(text, pos + longest, next, out);
      }
      if (out.live && out.accepting) return;
    }
  }

  bool admits(const Chart& chart, std::uint32_t k) const {
    for (const auto& [r, d, o] : chart.back()) {
      const auto& rhs = def_.rules[r].rhs;
      if (d < rhs.size() && rhs[d] == grammar::Symbol::terminal(k)) return true;
    }
    return false;
  }

  bool accepts(const Chart& chart) const {
    for (const auto& [r, d, o] : chart.back())
      if (o == 0 && def_.rules[r].lhs == def_.start && d == def_.rules[r].rhs.size()) return true;
    return false;
  }

  // Prediction and completion to a fixed point (empty rules included).
  void close(Chart& chart, std::size_t i) const {
    for (bool changed = true; changed;) {
      changed = false;
      const std::vector<Item> snapshot(chart[i].begin(), chart[i].end());
      for (const auto& [r, d, o] : snapshot) {
        const grammar::Rule& rule = def_.rules[r];
        if (d == rule.rhs.size()) {
          const std::vector<Item> origin(chart[o].begin(), chart[o].end());
          for (const auto& [r2, d2, o2] : origin) {
            const auto& rhs2 = def_.rules[r2].rhs;
            if (d2 < rhs2.size() && rhs2[d2] == grammar::Symbol::nonterminal(rule.lhs))
              changed |= chart[i].insert({r2, d2 + 1, o2}).second;
          }
        } else if (rule.rhs[d].is_nonterminal()) {
          for (std::uint32_t r2 = 0; r2 < def_.rules.size(); ++r2)
            if (def_.rules[r2].lhs == rule.rhs[d].id && productive_rule(r2))
              changed |= chart[i].insert({r2, 0, static_cast<std::uint32_t>(i)}).second;
        }
      }
    }
  }

  void compute_productive() {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint32_t r = 0; r < def_.rules.size(); ++r)
        if (productive_rule(r) && productive_.insert(def_.rules[r].lhs).second) changed = true;
    }
  }

  bool productive_rule(std::uint32_t r) const {
    for (const grammar::Symbol& s : def_.rules[r].rhs) {
      if (s.is_terminal()) {
        if (s.id >= matchers_.size() || !matchers_[s.id]) return false;
      } else if (!productive_.count(s.id)) {
        return false;
      }
    }
    return true;
  }

  grammar::GrammarDef def_;
  std::vector<std::shared_ptr<const tokenizer::Tokenizer>> matchers_;
  std::set<std::uint32_t> productive_;
};

}  // namespace kestrum::constraint::commit_reference
