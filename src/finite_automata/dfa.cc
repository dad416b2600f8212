// Editing and acyclicity of the 32-bit-symbol DFA.
#include "finite_automata/dfa.h"

namespace kestrum::fa {

size_t DFA::transition_count() const {
  size_t n = 0;
  for (const DFAState& s : states) n += s.transitions.size();
  return n;
}

uint32_t DFA::add_state() {
  const auto id = static_cast<uint32_t>(states.size());
  states.emplace_back();
  return id;
}

void DFA::add_transition(uint32_t state, int32_t label, uint32_t target) {
  if (state >= states.size()) return;
  states[state].transitions.insert_or_assign(label, target);
}

std::optional<uint32_t> DFA::step(uint32_t state, int32_t label) const {
  if (state >= states.size()) return std::nullopt;
  const auto& t = states[state].transitions;
  const auto it = t.find(label);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool DFA::compute_is_acyclic() const {
  const size_t n = states.size();
  std::vector<uint32_t> indegree(n, 0);
  for (const DFAState& s : states)
    for (const auto& [label, target] : s.transitions)
      if (target < n) ++indegree[target];
  // The queue is a vector with a read cursor: every state enters at most once.
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(i);
  for (size_t head = 0; head < queue.size(); ++head) {
    for (const auto& [label, target] : states[queue[head]].transitions)
      if (target < n && --indegree[target] == 0) queue.push_back(target);
  }
  return queue.size() == n;
}

std::string DFAState::to_json() const {
  std::string out = is_accepting ? "{\"is_accepting\":true,\"transitions\":{"
                                 : "{\"is_accepting\":false,\"transitions\":{";
  bool first = true;
  for (const auto& [label, target] : transitions) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += std::to_string(label);
    out += "\":";
    out += std::to_string(target);
  }
  out += "}}";
  return out;
}

std::string DFAState::debug_string() const {
  std::string out = "DFAState { is_accepting: ";
  out += is_accepting ? "true" : "false";
  out += ", transitions: {";
  bool first = true;
  for (const auto& [label, target] : transitions) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(label);
    out += ": ";
    out += std::to_string(target);
  }
  out += "} }";
  return out;
}

std::string DFA::to_json() const {
  std::string out = "{\"states\":[";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) out += ',';
    out += states[i].to_json();
  }
  out += "],\"start_state\":";
  out += std::to_string(start_state);
  out += '}';
  return out;
}

std::string DFA::debug_string() const {
  std::string out = "DFA { states: [";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) out += ", ";
    out += states[i].debug_string();
  }
  out += "], start_state: ";
  out += std::to_string(start_state);
  out += " }";
  return out;
}

std::string debug_string(const std::optional<DFA>& dfa) {
  return dfa ? "Some(" + dfa->debug_string() + ")" : std::string("None");
}

}  // namespace kestrum::fa
