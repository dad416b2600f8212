// Terminal-projected quotients: small deterministic byte automata that
// reproduce how a set of tokenizer states behaves for one terminal, and
// the per-terminal stepping they must agree with.
//
// A state is live for terminal t when t is among its finalizers or its
// possible futures; the projected move of s on b is `step(s, b)` when the
// target exists and is live. A quotient keeps per state only the two
// observations (t accepted now, t still possible) and the projected moves,
// over byte classes, so that stepping it is one class lookup and one table
// read. Several tokenizer states may share a quotient state.
//
//   terminal_projected_*            stepping that watches one terminal (the
//                                   reference a quotient must reproduce)
//   TerminalProjectedQuotient       the quotient, its two constructors and
//                                   `validate_exact_projection`
//   terminal_expr_projected_quotient_from_root
//                                   the quotient of one terminal from its
//                                   dispatch component or residual DFA
//   build_terminal_projected_quotients_for_containment_*
//                                   quotients of candidate terminals over
//                                   their dispatch components (batch, bounded)
//
// Everything reads the tokenizer only; quotients are immutable and shared
// by reference count. The batch builders run on the task pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// ---- Stepping that watches one terminal.

bool state_live_for_terminal(const Tokenizer& tok, uint32_t state, uint32_t terminal);
// One deterministic step without epsilon closure; none when the tokenizer
// dies or the target is not live for the terminal.
std::optional<uint32_t> terminal_projected_scalar_step(const Tokenizer& tok, uint32_t state, uint32_t terminal,
                                                       uint8_t byte);
// The epsilon closure of `states` restricted to states live for the
// terminal; ascending, duplicate-free, possibly empty.
std::vector<uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tok, std::span<const uint32_t> states,
                                                         uint32_t terminal);
// The projected closure of the byte successors. One unit of `work` per
// source state, counted before its step (saturating); none once `work`
// exceeds `work_limit`.
std::optional<std::vector<uint32_t>> terminal_projected_step(const Tokenizer& tok, std::span<const uint32_t> states,
                                                             uint32_t terminal, uint8_t byte, uint64_t& work,
                                                             uint64_t work_limit);

// ---- The quotient.

inline constexpr uint32_t kNoQuotientTarget = 0xFFFFFFFFu;

struct TerminalProjectedQuotient {
  // One group (group 0, the projected terminal), no epsilon edges.
  lexer::DFA dfa;
  std::vector<uint32_t> full_states;       // covered tokenizer states, strictly ascending
  std::vector<uint32_t> projected_states;  // quotient state of each, parallel
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint8_t> class_representatives;  // smallest byte per class, ascending
  std::vector<uint32_t> class_targets;          // row-major by state and class

  size_t class_count() const { return class_representatives.size(); }
  // The quotient state of a covered tokenizer state.
  std::optional<uint32_t> projected_state(uint32_t state) const;
  // The quotient state reached from `q` on `byte`, or kNoQuotientTarget.
  uint32_t step(uint32_t q, uint8_t byte) const {
    return class_targets[static_cast<size_t>(q) * class_count() + byte_to_class[byte]];
  }
  bool accepting(uint32_t q) const { return dfa.states()[q].finalizers.contains(0); }
  bool has_future(uint32_t q) const { return dfa.states()[q].possible_future_group_ids.contains(0); }

  // Tokenizer state i (any length) maps to `dense_mapping[i]`, or is not
  // covered when that is kDeadState. `dfa` is single-group with byte rows.
  static TerminalProjectedQuotient from_dense_mapping(lexer::DFA dfa, std::vector<uint32_t> dense_mapping);
  // Every source state live for the terminal gets a quotient state of its
  // own (no merging); none when no source state is live. Callers pass
  // ascending state lists.
  static std::optional<TerminalProjectedQuotient> from_source_terminal_subautomaton(
      const Tokenizer& tok, uint32_t terminal, std::span<const uint32_t> source_states);

  // Empty when the quotient is an exact image of the tokenizer for the
  // terminal; else the first violated check.
  std::optional<std::string> validate_exact_projection(const Tokenizer& tok, uint32_t terminal) const;
};

// ---- Builders.

// The terminal's residual-coordinate DFA (owned by the tokenizer) and
// group, and per tokenizer state the local state of its coordinate when
// that local state is live for the group (kNoQuotientTarget otherwise).
// None without coordinates for the terminal or with a coordinate beyond
// its DFA.
struct LiveResidualCoordinates {
  const lexer::DFA* dfa = nullptr;
  uint32_t group = 0;
  std::vector<uint32_t> local;  // one per tokenizer state
};
std::optional<LiveResidualCoordinates> terminal_live_residual_coordinates(const Tokenizer& tok, uint32_t terminal);

// `from_source_terminal_subautomaton` over a scalar component's states.
std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tok, uint32_t terminal, std::span<const uint32_t> component_states);
// The terminal's dispatch component, else its residual-coordinate DFA.
std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tok,
                                                                                    uint32_t terminal);

using TerminalQuotientList = std::vector<std::pair<uint32_t, TerminalProjectedQuotient>>;
// Quotients of the candidates (any order, repeats and out-of-range ids
// allowed) over their dispatch components, strictly ascending by terminal.
// Without limits, terminals without a dispatch root try the residual
// source; with limits (max states, max transitions per component) they
// get none.
TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tok,
                                                              std::span<const uint32_t> terminals,
                                                              std::optional<std::pair<size_t, size_t>> limits);
TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates(
    const Tokenizer& tok, std::span<const uint32_t> terminals);
TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates_bounded(
    const Tokenizer& tok, std::span<const uint32_t> terminals, size_t max_states, size_t max_transitions);
// One terminal under budgets; none for max states 0, an out-of-range
// terminal, more than 2^20 tokenizer states, no dispatch root or a
// component past the budgets.
std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tok, uint32_t terminal, size_t max_states, size_t max_transitions);

}  // namespace kestrum::tokenizer
