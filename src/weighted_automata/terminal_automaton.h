// TerminalAutomaton: the weighted automaton over terminal labels that the
// terminal-automaton builders hand on, deterministic (a DWA) or, when the
// builder stopped before determinisation, nondeterministic (an NWA).
// Consumers that need only the start states or the summary counts use the
// two operations here; others match on the held form. Owns its automaton;
// copies copy it by that automaton's own rules. Read-only operations may run
// on several threads at once.
#pragma once

#include <variant>
#include <vector>

#include "weighted_automata/dwa.h"
#include "weighted_automata/nwa.h"

namespace kestrum::weighted_automata {

class TerminalAutomaton {
 public:
  explicit TerminalAutomaton(DWA dwa) : v_(std::move(dwa)) {}
  explicit TerminalAutomaton(NWA nwa) : v_(std::move(nwa)) {}

  const DWA* dwa() const { return std::get_if<DWA>(&v_); }
  const NWA* nwa() const { return std::get_if<NWA>(&v_); }

  // [start] for a DWA; the NWA's start list as it is (order, repeats).
  std::vector<uint32_t> start_states() const;
  // DWA::stats for a DWA; the same four counts for an NWA (transitions
  // include epsilon edges; weights and token sets counted once by identity).
  DwaStats stats() const;

 private:
  std::variant<DWA, NWA> v_;
};

}  // namespace kestrum::weighted_automata
