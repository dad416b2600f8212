// Residual coordinates for tests of the direct and master routes.
#pragma once

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "../../../bench/identity_residuals.h"
#include "constraint/constraint.h"

namespace kestrum::residual_coordinates {

// Residual coordinates in which each terminal follows the tokenizer's own
// automaton (bench_support::install_identity_residuals), after checking
// that the tokenizer has no epsilon moves, steps as its automaton does and
// has every terminal alive at a state in that state's groups.
inline void install_identity_residuals(constraint::Constraint& c) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  ASSERT_FALSE(tok.has_epsilon_transitions());
  const lexer::DFA& dfa = tok.dfa;
  const std::uint32_t n = tok.num_states();
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t* own = dfa.transitions(s).get(static_cast<std::uint8_t>(b));
      ASSERT_EQ(tok.step(s, static_cast<std::uint8_t>(b)), own ? std::optional<std::uint32_t>(*own) : std::nullopt);
    }
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t)
      if (tok.matched_terminal_bitset(s).contains(t) || tok.possible_future_terminals(s).contains(t))
        ASSERT_TRUE(dfa.states()[s].finalizers.get(t) || dfa.states()[s].possible_future_group_ids.get(t));
  }
  ASSERT_TRUE(bench_support::install_identity_residuals(c));
}

}  // namespace kestrum::residual_coordinates
