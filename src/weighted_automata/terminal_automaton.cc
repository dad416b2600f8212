#include "weighted_automata/terminal_automaton.h"

#include <set>

namespace kestrum::weighted_automata {

std::vector<uint32_t> TerminalAutomaton::start_states() const {
  if (const DWA* d = dwa()) return {d->start_state};
  return nwa()->start_states;
}

DwaStats TerminalAutomaton::stats() const {
  if (const DWA* d = dwa()) return d->stats();
  const NWA& n = *nwa();
  DwaStats out;
  out.states = n.states.size();
  out.transitions = n.num_transitions();
  std::set<uintptr_t> weights, sets;
  std::set<uint32_t> targets;
  uint64_t sum = 0;
  auto visit = [&](const Weight& w) {
    if (weights.insert(w.identity()).second) sum += w.map().size();
    for (const WeightMapEntry& e : w.range_entries())
      if (sets.insert(identity_of(e.value)).second) sum += e.value->range_count();
  };
  for (const NWAState& s : n.states) {
    targets.clear();
    if (s.final_weight) visit(*s.final_weight);
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges) {
        targets.insert(e.target);
        visit(e.weight);
      }
    for (const NwaEdge& e : s.epsilons) {
      targets.insert(e.target);
      visit(e.weight);
    }
    out.distinct_edges += targets.size();
  }
  out.weight_ranges = sum;
  return out;
}

}  // namespace kestrum::weighted_automata
