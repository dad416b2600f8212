// Identity residual coordinates, shared by the benchmarks and the tests of
// the direct and master routes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "constraint/constraint.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::bench_support {

// Installs residual coordinates in which each terminal follows the
// tokenizer's own automaton (its group in that automaton is the terminal
// id): the coordinate of (s, t) is s itself, for every terminal t alive at
// s. The smallest faithful residual data a plain tokenizer can carry.
// False (nothing installed) when the tokenizer has epsilon moves.
inline bool install_identity_residuals(constraint::Constraint& c) {
  tokenizer::Tokenizer tok = *c.tokenizer;
  if (tok.has_epsilon_transitions()) return false;
  auto dfa = std::make_shared<const lexer::DFA>(tok.dfa);
  const std::uint32_t n = tok.num_states();
  std::vector<std::vector<tokenizer::ResidualPair>> rows(n);
  for (std::uint32_t s = 0; s < n; ++s)
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t)
      if (tok.matched_terminal_bitset(s).contains(t) || tok.possible_future_terminals(s).contains(t))
        rows[s].push_back({t, s});
  std::vector<std::uint32_t> groups(tok.num_terminals);
  for (std::uint32_t t = 0; t < groups.size(); ++t) groups[t] = t;
  tokenizer::set_terminal_residual_coordinates(
      tok, tokenizer::TerminalResidualCoordinates::from_rows_and_dfa_groups(
               std::move(rows), std::vector<std::shared_ptr<const lexer::DFA>>(groups.size(), dfa), groups));
  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok));
  return true;
}

}  // namespace kestrum::bench_support
