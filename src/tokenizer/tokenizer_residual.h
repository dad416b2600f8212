// Terminal residual coordinates: for every physical state of a product
// tokenizer and every terminal still alive in it, the state of that
// terminal's own (much smaller) DFA the product state stands for. A
// consumer that follows one terminal leaves the product after the first
// bytes and steps the terminal's DFA in lock step while the two agree.
// Exclusion certificates add, for a terminal written as "left minus right",
// the left and right operand states of each local state and the longest
// continuation the right operand can still accept.
//
// Built by the lexer compiler and installed with
// `set_terminal_residual_coordinates`; read by the dynamic mask walks. The
// records are immutable and shared by reference count (any thread); the
// per-byte queries allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"
#include "vocab/u8set.h"

namespace kestrum::tokenizer {

struct TerminalExclusionResidualState {
  static constexpr uint32_t kGone = 0xFFFFFFFF;
  uint32_t left_state = 0;   // state of the left operand's DFA (live)
  uint32_t right_state = 0;  // right operand's state, or kGone
  uint32_t right_max_remaining = 0;  // longest right continuation, or kGone
  bool operator==(const TerminalExclusionResidualState&) const = default;
};

struct TerminalExclusionCertificate {
  std::shared_ptr<const lexer::DFA> left_dfa;
  SharedArray<TerminalExclusionResidualState> states;  // by local state

  // None for an empty state list.
  static std::optional<TerminalExclusionCertificate> create(
      std::shared_ptr<const lexer::DFA> left_dfa,
      std::vector<TerminalExclusionResidualState> states);
};

struct TerminalResidualDirectCoordinate {
  uint32_t state = 0;
  uint32_t terminal = 0;
  uint32_t local_state = 0;
  bool operator==(const TerminalResidualDirectCoordinate&) const = default;
};

struct TerminalExclusionContinuation {
  std::optional<uint32_t> right_state;
  std::optional<uint32_t> right_max_remaining;
  uint32_t local_state = 0;
  uint32_t left_state = 0;
  bool operator==(const TerminalExclusionContinuation&) const = default;
};

// (terminal, local state) pair of a row.
using ResidualPair = std::pair<uint32_t, uint32_t>;

class TerminalResidualCoordinates {
 public:
  SharedArray<uint32_t> offsets;      // rows + 1 entries, first 0
  SharedArray<ResidualPair> entries;  // rows concatenated, each sorted by terminal
  SharedArray<std::shared_ptr<const lexer::DFA>> terminal_dfas;
  SharedArray<uint32_t> terminal_groups;
  SharedArray<std::shared_ptr<const TerminalExclusionCertificate>> exclusion_certificates;

  static TerminalResidualCoordinates from_rows_and_dfa_groups(
      std::vector<std::vector<ResidualPair>> rows,
      std::vector<std::shared_ptr<const lexer::DFA>> terminal_dfas,
      std::vector<uint32_t> terminal_groups);
  static TerminalResidualCoordinates from_rows_and_dfas(
      std::vector<std::vector<ResidualPair>> rows,
      std::vector<std::shared_ptr<const lexer::DFA>> terminal_dfas);
  // None unless there is one entry per terminal DFA.
  static std::optional<TerminalResidualCoordinates> with_exclusion_certificates(
      TerminalResidualCoordinates record,
      std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates);
  // The coordinates after each group's DFA is appended behind the existing
  // states, its states serving every terminal of the group. None for an
  // empty group, an unknown or repeated terminal, or a count overflow.
  std::optional<TerminalResidualCoordinates> replace_terminal_alias_groups_with_appended_dfas(
      const std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const lexer::DFA>>>&
          groups) const;

  // Local state of the terminal in the state's row; none without a row or
  // pair. A row running backwards or past `entries` is an internal invariant
  // failure.
  std::optional<uint32_t> lookup(uint32_t state, uint32_t terminal) const;
};

void set_terminal_residual_coordinates(Tokenizer& tok, TerminalResidualCoordinates record);

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(
    const Tokenizer& tok, uint32_t state, uint32_t terminal);
// Steps both automata; none as soon as they diverge or the terminal dies.
std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c, uint8_t byte);
std::optional<bool> terminal_residual_direct_coordinate_accepting(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c);
std::optional<bool> terminal_residual_direct_coordinate_has_future(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c);
const lexer::DFA* terminal_exclusion_left_dfa(const Tokenizer& tok, uint32_t terminal);
std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(
    const Tokenizer& tok, uint32_t state, uint32_t terminal);
// Every byte of `first` leads from the physical, epsilon-free state to a
// state where the terminal is still alive; none when the state does not
// qualify or the terminal is not alive in it.
std::optional<bool> physical_terminal_residual_covers_first_bytes(const Tokenizer& tok,
                                                                  uint32_t state,
                                                                  uint32_t terminal, U8Set first);
// Whether some terminal can still be completed from the state, from its
// future set (states of virtual residual runtimes, once those exist, will
// ask their runtime instead).
Result<bool> exact_dynamic_state_has_future(const Tokenizer& tok, uint32_t state);

}  // namespace kestrum::tokenizer
