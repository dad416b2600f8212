// Test support for the weighted automata: literal and random weights over a
// small domain, an explicit pair-set model of a weight (the independent
// reference), random automata, and enumeration of short words.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "weight/weight.h"
#include "weight/weight_builder.h"
#include "weight/weight_intern.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/nwa.h"

namespace kestrum::weighted_automata::test {

// Small domain of the random weights: TSIDs 0..kTsids-1, tokens 0..kTokens-1.
inline constexpr uint32_t kTsids = 3;
inline constexpr uint32_t kTokens = 6;

using Pair = std::pair<uint32_t, uint32_t>;

// A weight as an explicit set, or "full".
struct PairSet {
  bool full = false;
  std::set<Pair> pairs;
  friend bool operator==(const PairSet&, const PairSet&) = default;
};

inline PairSet pairs_of(const Weight& w) {
  PairSet out;
  if (w.is_full()) {
    out.full = true;
    return out;
  }
  for (const WeightMapEntry& e : w.range_entries())
    for (uint64_t t = e.start; t <= e.end; ++t)
      for (const U32Range& r : e.value->ranges())
        for (uint64_t k = r.start; k <= r.end; ++k) out.pairs.emplace(uint32_t(t), uint32_t(k));
  return out;
}

inline PairSet intersect(const PairSet& a, const PairSet& b) {
  if (a.full) return b;
  if (b.full) return a;
  PairSet out;
  for (const Pair& p : a.pairs)
    if (b.pairs.count(p)) out.pairs.insert(p);
  return out;
}

inline PairSet unite(const PairSet& a, const PairSet& b) {
  if (a.full || b.full) return PairSet{true, {}};
  PairSet out = a;
  out.pairs.insert(b.pairs.begin(), b.pairs.end());
  return out;
}

// A weight from (tsid, tokens) items.
inline Weight weight_of(std::initializer_list<std::pair<uint32_t, std::vector<uint32_t>>> items) {
  std::vector<TsidTokenSet> v;
  for (const auto& [tsid, toks] : items) v.push_back(TsidTokenSet{tsid, RangeSetU32::from_values(toks)});
  return Weight::from_per_tsid_token_sets(v);
}

using Rng = std::mt19937_64;

// A random weight; full with probability p_full, empty with p_empty.
inline Weight random_weight(Rng& rng, double p_full = 0.1, double p_empty = 0.05) {
  std::uniform_real_distribution<double> u(0, 1);
  const double x = u(rng);
  if (x < p_full) return Weight::all();
  if (x < p_full + p_empty) return Weight::empty();
  std::vector<TsidTokenSet> items;
  for (uint32_t t = 0; t < kTsids; ++t) {
    std::vector<uint32_t> toks;
    for (uint32_t k = 0; k < kTokens; ++k)
      if (u(rng) < 0.6) toks.push_back(k);
    items.push_back(TsidTokenSet{t, RangeSetU32::from_values(toks)});
  }
  return Weight::from_per_tsid_token_sets(items);
}

// Picks from a small pool of weights so that equal weights recur.
struct WeightPalette {
  std::vector<Weight> weights;
  WeightPalette(Rng& rng, size_t n) {
    for (size_t i = 0; i < n; ++i) weights.push_back(random_weight(rng));
  }
  const Weight& pick(Rng& rng) const { return weights[rng() % weights.size()]; }
};

// A random acyclic DWA: edges only go to higher-numbered states.
inline DWA random_acyclic_dwa(Rng& rng, uint32_t states, int32_t labels, const WeightPalette& pal,
                              double p_edge = 0.4, double p_final = 0.5) {
  std::uniform_real_distribution<double> u(0, 1);
  DWA d;
  for (uint32_t i = 1; i < states; ++i) d.add_state();
  for (uint32_t s = 0; s < states; ++s) {
    if (u(rng) < p_final) d.set_final_weight(s, pal.pick(rng));
    if (s + 1 >= states) continue;
    for (int32_t l = 0; l < labels; ++l) {
      if (u(rng) >= p_edge) continue;
      const uint32_t target = s + 1 + uint32_t(rng() % (states - s - 1));
      d.add_transition(s, l, target, pal.pick(rng));
    }
  }
  return d;
}

// A random acyclic NWA with several starts, parallel edges and epsilons.
inline NWA random_acyclic_nwa(Rng& rng, uint32_t states, int32_t labels, const WeightPalette& pal,
                              double p_edge = 0.35, double p_eps = 0.1) {
  std::uniform_real_distribution<double> u(0, 1);
  NWA n;
  for (uint32_t i = 0; i < states; ++i) n.add_state();
  std::vector<uint32_t> starts = {0};
  if (states > 1 && u(rng) < 0.5) starts.push_back(1);
  n.set_start_states(starts);
  for (uint32_t s = 0; s < states; ++s) {
    if (u(rng) < 0.4) n.set_final_weight(s, pal.pick(rng));
    if (s + 1 >= states) continue;
    for (int32_t l = 0; l < labels; ++l) {
      while (u(rng) < p_edge) n.add_transition(s, l, s + 1 + uint32_t(rng() % (states - s - 1)), pal.pick(rng));
    }
    if (u(rng) < p_eps) n.add_epsilon(s, s + 1 + uint32_t(rng() % (states - s - 1)), pal.pick(rng));
  }
  return n;
}

// Every word over labels 0..labels-1 of length 0..max_len.
inline void for_each_word(int32_t labels, size_t max_len, const std::function<void(std::span<const int32_t>)>& f) {
  std::vector<int32_t> w;
  std::function<void()> rec = [&] {
    f(w);
    if (w.size() == max_len) return;
    for (int32_t l = 0; l < labels; ++l) {
      w.push_back(l);
      rec();
      w.pop_back();
    }
  };
  rec();
}

// Independent word evaluation of a DWA on the pair-set model.
inline PairSet reference_eval(const DWA& d, std::span<const int32_t> word) {
  PairSet acc{true, {}};
  uint32_t cur = d.start_state;
  for (int32_t l : word) {
    if (cur >= d.states.size()) return PairSet{};
    std::optional<std::pair<uint32_t, Weight>> edge;
    d.states[cur].transitions.for_each_entry([&](int32_t label, uint32_t t, const Weight& w) {
      if (label == l) edge.emplace(t, w);
    });
    if (!edge) return PairSet{};
    acc = intersect(acc, pairs_of(edge->second));
    cur = edge->first;
  }
  if (cur >= d.states.size() || !d.states[cur].final_weight) return PairSet{};
  return intersect(acc, pairs_of(*d.states[cur].final_weight));
}

// Independent word evaluation of an acyclic NWA: union over all paths.
inline PairSet reference_eval(const NWA& n, std::span<const int32_t> word) {
  PairSet result;
  std::function<void(uint32_t, size_t, PairSet)> walk = [&](uint32_t s, size_t pos, PairSet acc) {
    if (s >= n.states.size()) return;
    const NWAState& st = n.states[s];
    if (pos == word.size() && st.final_weight) result = unite(result, intersect(acc, pairs_of(*st.final_weight)));
    for (const NwaEdge& e : st.epsilons) walk(e.target, pos, intersect(acc, pairs_of(e.weight)));
    if (pos < word.size()) {
      auto it = st.transitions.find(word[pos]);
      if (it != st.transitions.end())
        for (const NwaEdge& e : it->second) walk(e.target, pos + 1, intersect(acc, pairs_of(e.weight)));
    }
  };
  for (uint32_t s : n.start_states) walk(s, 0, PairSet{true, {}});
  return result;
}

}  // namespace kestrum::weighted_automata::test
