// Test support for the tokenizer tests: tokenizers built from regular
// expressions, in two shapes (one merged DFA without epsilon edges, and a
// dispatch DFA whose state 0 splits by epsilon edges into one component per
// terminal), a reference scan that walks each terminal's own DFA, and a
// product tokenizer carrying the residual coordinates of its terminals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/invariant.h"
#include "lexer/expr.h"
#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"
#include "lexer/regex_parse.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::tokenizer::testing {

// Thompson fragment of an expression (start, accept) inside `nfa`.
// Recursive: only for the small trees tests build.
inline std::pair<uint32_t, uint32_t> thompson(lexer::NFA& nfa, const lexer::Expr& e) {
  const uint32_t s = nfa.add_state();
  const uint32_t a = nfa.add_state();
  switch (e.kind()) {
    case lexer::Expr::Kind::U8Seq: {
      uint32_t cur = s;
      for (uint8_t b : e.get_if<lexer::Expr::U8Seq>()->bytes) {
        const uint32_t n = nfa.add_state();
        nfa.states[cur].transitions.push_back({U8Set::from_byte(b), n});
        cur = n;
      }
      nfa.states[cur].epsilon_targets.push_back(a);
      break;
    }
    case lexer::Expr::Kind::U8Class:
      nfa.states[s].transitions.push_back({e.get_if<lexer::Expr::U8Class>()->set, a});
      break;
    case lexer::Expr::Kind::Epsilon:
      nfa.states[s].epsilon_targets.push_back(a);
      break;
    case lexer::Expr::Kind::Seq: {
      uint32_t cur = s;
      for (const lexer::Expr& item : e.get_if<lexer::Expr::Seq>()->items) {
        const auto [is, ia] = thompson(nfa, item);
        nfa.states[cur].epsilon_targets.push_back(is);
        cur = ia;
      }
      nfa.states[cur].epsilon_targets.push_back(a);
      break;
    }
    case lexer::Expr::Kind::Choice:
      for (const lexer::Expr& item : e.get_if<lexer::Expr::Choice>()->items) {
        const auto [is, ia] = thompson(nfa, item);
        nfa.states[s].epsilon_targets.push_back(is);
        nfa.states[ia].epsilon_targets.push_back(a);
      }
      break;
    case lexer::Expr::Kind::Repeat: {
      const lexer::Expr::Repeat& r = *e.get_if<lexer::Expr::Repeat>();
      uint32_t cur = s;
      for (uint64_t i = 0; i < r.min; ++i) {
        const auto [is, ia] = thompson(nfa, *r.expr);
        nfa.states[cur].epsilon_targets.push_back(is);
        cur = ia;
      }
      if (!r.max) {
        const auto [is, ia] = thompson(nfa, *r.expr);
        nfa.states[cur].epsilon_targets.push_back(is);
        nfa.states[ia].epsilon_targets.push_back(cur);
        nfa.states[cur].epsilon_targets.push_back(a);
      } else {
        nfa.states[cur].epsilon_targets.push_back(a);
        for (uint64_t i = r.min; i < *r.max; ++i) {
          const auto [is, ia] = thompson(nfa, *r.expr);
          nfa.states[cur].epsilon_targets.push_back(is);
          nfa.states[ia].epsilon_targets.push_back(a);
          cur = ia;
        }
      }
      break;
    }
    case lexer::Expr::Kind::Shared:
      return thompson(nfa, *e.get_if<lexer::Expr::Shared>()->inner);
    default:
      fail_internal_invariant("test Thompson construction: unsupported expression");
  }
  return {s, a};
}

inline lexer::Expr regex(std::string_view pattern) { return lexer::parse_regex(pattern, false); }

// Minimized DFA of the expressions, terminal i = group i, no epsilon edges.
inline lexer::DFA merged_dfa(const std::vector<lexer::Expr>& terms) {
  lexer::NFA nfa;
  const uint32_t start = nfa.add_state();
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto [s, a] = thompson(nfa, terms[i]);
    nfa.states[start].epsilon_targets.push_back(s);
    nfa.states[a].finalizers.insert(static_cast<uint32_t>(i));
  }
  nfa.condense_epsilon_sccs();
  lexer::DFA dfa = nfa.to_minimized_dfa();
  dfa.ensure_group_capacity(terms.size());
  return dfa;
}

// A single terminal's own DFA (group 0).
inline lexer::DFA single_dfa(const lexer::Expr& e) { return merged_dfa({e}); }

// State 0 splits by epsilon edges into one component per terminal (each the
// terminal's own minimized DFA, its group mapped to the terminal id).
inline lexer::DFA dispatch_dfa(const std::vector<lexer::Expr>& terms) {
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    const size_t group[1] = {i};
    const uint32_t base = dfa.append_rebased_component(single_dfa(terms[i]), group);
    dfa.add_epsilon_transition(0, base);
  }
  return dfa;
}

inline Tokenizer tokenizer_of(lexer::DFA dfa, const std::vector<lexer::Expr>& terms) {
  return Tokenizer::from_parts(std::move(dfa), static_cast<uint32_t>(terms.size()),
                               std::make_shared<const std::vector<lexer::Expr>>(terms));
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reference scan: per terminal, walk its own DFA over `input` and keep the
// longest nonempty prefix it accepts; `alive` tells whether some terminal can
// still read past the whole input or accepts it.
struct ReferenceScan {
  std::map<uint32_t, size_t> longest;  // terminal -> width
  bool alive = false;
};

inline ReferenceScan reference_scan(const std::vector<lexer::DFA>& own, std::string_view input) {
  ReferenceScan r;
  for (size_t t = 0; t < own.size(); ++t) {
    const lexer::DFA& d = own[t];
    uint32_t s = 0;
    bool dead = false;
    for (size_t i = 0; i < input.size(); ++i) {
      const std::optional<uint32_t> n = d.step(s, static_cast<uint8_t>(input[i]));
      if (!n) {
        dead = true;
        break;
      }
      s = *n;
      if (d.states()[s].finalizers.contains(0)) r.longest[static_cast<uint32_t>(t)] = i + 1;
    }
    if (input.empty()) r.alive = true;
    if (!dead && !input.empty()) {
      const lexer::DFAState& st = d.states()[s];
      if (!st.finalizers.is_empty() || !st.possible_future_group_ids.is_empty()) r.alive = true;
    }
  }
  return r;
}

// A product tokenizer of the terminals and its coordinates, traced by a
// breadth-first walk of (product state, each terminal's local state).
struct ProductWithCoordinates {
  Tokenizer tok;
  std::vector<std::shared_ptr<const lexer::DFA>> own;
};

inline ProductWithCoordinates product_with_coordinates(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> terms;
  for (const auto& p : patterns) terms.push_back(regex(p));
  ProductWithCoordinates f{tokenizer_of(merged_dfa(terms), terms), {}};
  for (const lexer::Expr& e : terms)
    f.own.push_back(std::make_shared<const lexer::DFA>(single_dfa(e)));
  const uint32_t n = f.tok.num_states();
  std::vector<std::map<uint32_t, uint32_t>> rows(n);
  std::vector<std::pair<uint32_t, std::vector<std::optional<uint32_t>>>> work;
  work.push_back({0, std::vector<std::optional<uint32_t>>(terms.size(), 0u)});
  std::vector<uint8_t> seen(n, 0);
  seen[0] = 1;
  for (size_t i = 0; i < work.size(); ++i) {
    const auto [s, locals] = work[i];
    for (uint32_t t = 0; t < locals.size(); ++t)
      if (locals[t]) rows[s][t] = *locals[t];
    for (int b = 0; b < 256; ++b) {
      const auto s2 = f.tok.step(s, uint8_t(b));
      if (!s2) continue;
      std::vector<std::optional<uint32_t>> next(locals.size());
      for (uint32_t t = 0; t < locals.size(); ++t)
        if (locals[t]) next[t] = f.own[t]->step(*locals[t], uint8_t(b));
      if (!seen[*s2]) {
        seen[*s2] = 1;
        work.push_back({*s2, next});
      }
    }
  }
  std::vector<std::vector<ResidualPair>> pairs(n);
  for (uint32_t s = 0; s < n; ++s)
    for (const auto& [t, l] : rows[s]) pairs[s].push_back({t, l});
  set_terminal_residual_coordinates(
      f.tok, TerminalResidualCoordinates::from_rows_and_dfas(std::move(pairs), f.own));
  return f;
}

}  // namespace kestrum::tokenizer::testing
