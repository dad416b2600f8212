// Brute-force references for the 32-bit-symbol automata tests: set-based
// NFA simulation, word enumeration and random automaton generators.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "finite_automata/dfa.h"
#include "finite_automata/nfa.h"

namespace kestrum::fa::testing {

using Word = std::vector<int32_t>;

// Closure by plain graph search; out-of-range targets ignored.
inline std::set<uint32_t> reference_closure(const NFA& nfa, std::set<uint32_t> seeds) {
  std::vector<uint32_t> work(seeds.begin(), seeds.end());
  while (!work.empty()) {
    const uint32_t s = work.back();
    work.pop_back();
    for (uint32_t t : nfa.states[s].epsilons)
      if (t < nfa.states.size() && seeds.insert(t).second) work.push_back(t);
  }
  return seeds;
}

inline bool nfa_accepts(const NFA& nfa, const Word& word) {
  std::set<uint32_t> cur;
  for (uint32_t s : nfa.start_states)
    if (s < nfa.states.size()) cur.insert(s);
  cur = reference_closure(nfa, cur);
  for (int32_t label : word) {
    std::set<uint32_t> next;
    for (uint32_t s : cur) {
      const auto it = nfa.states[s].transitions.find(label);
      if (it == nfa.states[s].transitions.end()) continue;
      for (uint32_t t : it->second)
        if (t < nfa.states.size()) next.insert(t);
    }
    cur = reference_closure(nfa, next);
  }
  return std::any_of(cur.begin(), cur.end(),
                     [&](uint32_t s) { return nfa.states[s].is_accepting; });
}

inline bool dfa_accepts(const DFA& dfa, const Word& word) {
  if (dfa.start_state >= dfa.states.size()) return false;
  uint32_t s = dfa.start_state;
  for (int32_t label : word) {
    const auto t = dfa.step(s, label);
    if (!t || *t >= dfa.states.size()) return false;
    s = *t;
  }
  return dfa.states[s].is_accepting;
}

// The first word (depth-first) of length <= max_len over `alphabet` that
// `nfa` and `dfa` disagree on, by walking both at once; none when they
// agree on all of them. Words on which both are stuck are not extended.
inline std::optional<Word> first_difference(const NFA& nfa, const DFA& dfa,
                                            const std::vector<int32_t>& alphabet,
                                            size_t max_len) {
  struct Node {
    std::set<uint32_t> nfa_states;
    int64_t dfa_state;  // -1: no transition
    Word word;
  };
  std::set<uint32_t> start;
  for (uint32_t s : nfa.start_states)
    if (s < nfa.states.size()) start.insert(s);
  const int64_t dfa_start =
      dfa.start_state < dfa.states.size() ? int64_t{dfa.start_state} : -1;
  std::vector<Node> stack{{reference_closure(nfa, start), dfa_start, {}}};
  while (!stack.empty()) {
    Node node = std::move(stack.back());
    stack.pop_back();
    const bool nfa_acc = std::any_of(node.nfa_states.begin(), node.nfa_states.end(),
                                     [&](uint32_t s) { return nfa.states[s].is_accepting; });
    const bool dfa_acc = node.dfa_state >= 0 && dfa.states[node.dfa_state].is_accepting;
    if (nfa_acc != dfa_acc) return node.word;
    if (node.word.size() == max_len || (node.nfa_states.empty() && node.dfa_state < 0)) continue;
    for (int32_t label : alphabet) {
      std::set<uint32_t> next;
      for (uint32_t s : node.nfa_states) {
        const auto it = nfa.states[s].transitions.find(label);
        if (it == nfa.states[s].transitions.end()) continue;
        for (uint32_t t : it->second)
          if (t < nfa.states.size()) next.insert(t);
      }
      int64_t d = -1;
      if (node.dfa_state >= 0)
        if (const auto t = dfa.step(static_cast<uint32_t>(node.dfa_state), label);
            t && *t < dfa.states.size())
          d = *t;
      Word w = node.word;
      w.push_back(label);
      stack.push_back({reference_closure(nfa, std::move(next)), d, std::move(w)});
    }
  }
  return std::nullopt;
}

// Every word over `alphabet` of length 0..max_len.
inline std::vector<Word> all_words(const std::vector<int32_t>& alphabet, size_t max_len) {
  std::vector<Word> out{Word{}};
  size_t layer_begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    const size_t layer_end = out.size();
    for (size_t i = layer_begin; i < layer_end; ++i)
      for (int32_t a : alphabet) {
        Word w = out[i];
        w.push_back(a);
        out.push_back(std::move(w));
      }
    layer_begin = layer_end;
  }
  return out;
}

// Random acyclic NFA: edges go from lower to higher rank under a random
// permutation of ids, so ids are not already in topological order.
// Duplicated edges, epsilon edges and several start states occur.
inline NFA random_acyclic_nfa(std::mt19937& rng, uint32_t n,
                              const std::vector<int32_t>& alphabet) {
  std::vector<uint32_t> id_of_rank(n);
  for (uint32_t i = 0; i < n; ++i) id_of_rank[i] = i;
  std::shuffle(id_of_rank.begin(), id_of_rank.end(), rng);
  NFA nfa;
  nfa.states.assign(n, NFAState{});
  nfa.start_states.clear();
  std::uniform_int_distribution<int> pct(0, 99);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t s = id_of_rank[r];
    nfa.states[s].is_accepting = pct(rng) < 25;
    for (uint32_t q = r + 1; q < n; ++q) {
      const uint32_t t = id_of_rank[q];
      if (pct(rng) < 12) nfa.add_epsilon(s, t);
      for (int32_t a : alphabet)
        if (pct(rng) < 15) {
          nfa.add_transition(s, a, t);
          if (pct(rng) < 10) nfa.add_transition(s, a, t);  // duplicate entry
        }
    }
  }
  for (uint32_t r = 0; r < n; ++r)
    if (r == 0 || pct(rng) < 10) nfa.start_states.push_back(id_of_rank[r]);
  return nfa;
}

// Random DFA, cycles allowed; some transitions point past the state range
// when `with_invalid_targets`.
inline DFA random_dfa(std::mt19937& rng, uint32_t n, const std::vector<int32_t>& alphabet,
                      bool with_invalid_targets, int edge_pct = 60) {
  DFA dfa = DFA::empty();
  dfa.states.resize(n);
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<uint32_t> pick(0, n - 1);
  for (uint32_t s = 0; s < n; ++s) {
    dfa.states[s].is_accepting = pct(rng) < 30;
    for (int32_t a : alphabet) {
      if (pct(rng) >= edge_pct) continue;
      const uint32_t t = with_invalid_targets && pct(rng) < 5 ? n + 3 : pick(rng);
      dfa.add_transition(s, a, t);
    }
  }
  dfa.start_state = pick(rng);
  return dfa;
}

}  // namespace kestrum::fa::testing
