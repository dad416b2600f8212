// Test support for the lexer automata tests: random NFAs and DFAs, slow
// reference recognizers and a naive minimal-size computation that the fast
// code is checked against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lexer/lexer_dfa.h"
#include "lexer/lexer_nfa.h"

namespace kestrum::lexer::testing {

using Groups = std::set<uint32_t>;

// A lexer DFA for terminal 0 with the given transitions and accepting
// states; futures are what stays reachable (so a state without the terminal
// alive has no alive successor, as in a real lexer).
inline DFA single_terminal_dfa(std::uint32_t n,
                               const std::vector<std::tuple<std::uint32_t, char, std::uint32_t>>& edges,
                               const std::set<std::uint32_t>& accepting) {
  DFA d(n);
  std::vector<std::set<std::uint32_t>> succ(n);
  for (const auto& [s, c, t] : edges) {
    d.add_transition(s, static_cast<std::uint8_t>(c), t);
    succ[s].insert(t);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    std::set<std::uint32_t> seen{s};
    std::vector<std::uint32_t> stack{s};
    bool reach = false;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      reach = reach || accepting.count(u) > 0;
      for (std::uint32_t v : succ[u])
        if (seen.insert(v).second) stack.push_back(v);
    }
    BitSet fin(1), fut(1);
    if (accepting.count(s)) fin.set(0);
    if (reach) fut.set(0);
    d.overwrite_state_metadata(s, fin, fut);
  }
  return d;
}

// A byte set from a string of its members.
inline U8Set bytes(std::string_view s) { return U8Set::from_bytes(s); }

// Every string over `alphabet` of length 0..max_len.
inline std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Epsilon closure of a set of NFA states (plain search).
inline std::set<uint32_t> nfa_closure(const NFA& nfa, std::set<uint32_t> s) {
  std::vector<uint32_t> stack(s.begin(), s.end());
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    for (uint32_t t : nfa.states[u].epsilon_targets) {
      if (s.insert(t).second) stack.push_back(t);
    }
  }
  return s;
}

// Groups the NFA accepts after reading `input` (subset simulation).
inline Groups nfa_accepts(const NFA& nfa, std::string_view input) {
  std::set<uint32_t> cur = nfa_closure(nfa, {nfa.start});
  for (char ch : input) {
    const uint8_t b = static_cast<uint8_t>(ch);
    std::set<uint32_t> next;
    for (uint32_t u : cur) {
      for (const auto& [set, t] : nfa.states[u].transitions) {
        if (set.contains(b)) next.insert(t);
      }
    }
    cur = nfa_closure(nfa, next);
  }
  Groups g;
  for (uint32_t u : cur) g.insert(nfa.states[u].finalizers.begin(), nfa.states[u].finalizers.end());
  return g;
}

// Groups a lexer DFA (epsilon edges allowed) accepts after `input`.
inline Groups dfa_accepts(const DFA& dfa, std::string_view input) {
  if (dfa.num_states() == 0) return {};
  const uint32_t start[1] = {0};
  StateList cur = dfa.epsilon_closure(start);
  for (char ch : input) {
    if (cur.empty()) return {};
    cur = dfa.step_all(std::span<const uint32_t>(cur.data(), cur.size()),
                       static_cast<uint8_t>(ch));
  }
  Groups g;
  for (uint32_t s : cur) {
    for (uint64_t x : dfa.states()[s].finalizers.iter_ones()) g.insert(static_cast<uint32_t>(x));
  }
  return g;
}

// A random NFA over the bytes of `alphabet`.
inline NFA random_nfa(std::mt19937& rng, uint32_t n, uint32_t groups,
                      std::string_view alphabet, double eps_prob, double accept_prob) {
  NFA nfa;
  nfa.states.resize(n);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  std::uniform_real_distribution<double> p(0, 1);
  for (uint32_t s = 0; s < n; ++s) {
    NFAState& st = nfa.states[s];
    const int moves = static_cast<int>(pick(rng) % 3);
    for (int m = 0; m < moves; ++m) {
      U8Set set;
      for (char c : alphabet) {
        if (p(rng) < 0.4) set.insert(static_cast<uint8_t>(c));
      }
      if (set.is_empty()) set.insert(static_cast<uint8_t>(alphabet[0]));
      st.transitions.emplace_back(set, pick(rng));
    }
    if (p(rng) < eps_prob) st.epsilon_targets.push_back(pick(rng));
    if (groups > 0 && p(rng) < accept_prob) st.finalizers.insert(pick(rng) % groups);
  }
  nfa.start = pick(rng);
  return nfa;
}

// A random byte DFA (no epsilon edges) with `groups` groups.
inline DFA random_dfa(std::mt19937& rng, uint32_t n, uint32_t groups,
                      std::string_view alphabet, double edge_prob, double accept_prob) {
  DFA dfa(n);
  dfa.ensure_group_capacity(groups);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  std::uniform_real_distribution<double> p(0, 1);
  for (uint32_t s = 0; s < n; ++s) {
    for (char c : alphabet) {
      if (p(rng) < edge_prob) dfa.add_transition(s, static_cast<uint8_t>(c), pick(rng));
    }
    if (groups > 0 && p(rng) < accept_prob) {
      BitSet fin(groups);
      fin.set(pick(rng) % groups);
      if (p(rng) < 0.3) fin.set(pick(rng) % groups);
      dfa.overwrite_state_metadata(s, std::move(fin), BitSet(groups));
    }
  }
  return dfa;
}

// Number of states of the minimal partial DFA equivalent to the part of an
// epsilon-free `dfa` reachable from state 0 (Moore's refinement, naive).
inline size_t naive_minimal_size(const DFA& dfa) {
  const size_t n = dfa.num_states();
  if (n == 0) return 0;
  std::vector<bool> reach(n, false);
  std::vector<uint32_t> stack{0};
  reach[0] = true;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& e : dfa.states()[s].transitions) {
      if (!reach[e.value]) {
        reach[e.value] = true;
        stack.push_back(e.value);
      }
    }
  }
  std::vector<uint32_t> cls(n, 0);
  {
    std::map<BitSet, uint32_t, bool (*)(const BitSet&, const BitSet&)> ids(
        [](const BitSet& a, const BitSet& b) {
          if (a.len() != b.len()) return a.len() < b.len();
          return std::lexicographical_compare(a.words().begin(), a.words().end(),
                                              b.words().begin(), b.words().end());
        });
    for (size_t s = 0; s < n; ++s) {
      cls[s] = ids.try_emplace(dfa.states()[s].finalizers, ids.size()).first->second;
    }
  }
  size_t count = 0;
  while (true) {
    std::map<std::vector<uint32_t>, uint32_t> sigs;
    std::vector<uint32_t> next(n);
    for (size_t s = 0; s < n; ++s) {
      if (!reach[s]) continue;
      std::vector<uint32_t> sig{cls[s]};
      for (const auto& e : dfa.states()[s].transitions) {
        sig.push_back(e.byte);
        sig.push_back(cls[e.value]);
      }
      next[s] = sigs.try_emplace(sig, sigs.size()).first->second;
    }
    if (sigs.size() == count) break;
    count = sigs.size();
    cls = next;
  }
  return count;
}

}  // namespace kestrum::lexer::testing
