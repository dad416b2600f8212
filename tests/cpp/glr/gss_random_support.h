// Random graphs for the whole-graph operation tests: random stack sets with
// small accumulators, graphs of varied shape built from them, and the
// reference reading of a graph as a map from stack to merged accumulator.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/terminals_disallowed.h"
#include "gss_test_support.h"

namespace kestrum::glr::gss_random {

using TD = TerminalsDisallowed;
using G = Gss<TD>;
using gss_test::Stack;
// The content of a GSS as a set: each stack once, with the merge of every
// accumulator the graph holds for it.
using Ref = std::map<Stack, TD>;

inline TD acc_n(int i) {
  TD a;
  if (i & 1) a = a.with_insert(1, 1);
  if (i & 2) a = a.with_insert(2, 2);
  return a;
}

inline void add(Ref& r, const Stack& s, const TD& a) {
  auto it = r.find(s);
  if (it == r.end()) {
    r.emplace(s, a);
  } else {
    it->second = merge(it->second, a);
  }
}

inline Ref normalize(const std::vector<std::pair<Stack, TD>>& pairs) {
  Ref r;
  for (const auto& [s, a] : pairs) add(r, s, a);
  return r;
}

// Read by the independent enumerator of the test support.
inline Ref ref_of(const G& g) { return normalize(gss_test::pairs_of(g)); }

inline std::vector<StackWithAcc<TD>> random_stacks(std::mt19937& rng, int max_stacks, int max_len, int alphabet) {
  std::vector<StackWithAcc<TD>> v;
  int n = std::uniform_int_distribution<int>(0, max_stacks)(rng);
  for (int i = 0; i < n; ++i) {
    int len = std::uniform_int_distribution<int>(0, max_len)(rng);
    Stack s;
    for (int k = 0; k < len; ++k) s.push_back(std::uniform_int_distribution<std::uint32_t>(1, alphabet)(rng));
    v.emplace_back(std::move(s), acc_n(std::uniform_int_distribution<int>(0, 2)(rng)));
  }
  return v;
}

// A GSS of varied shape: built from stacks, then sometimes united with a
// second one and pushed, so that UpperBranch roots, Interface roots,
// Segments and several children under one top state all occur.
inline G random_gss(std::mt19937& rng, int max_stacks = 6, int max_len = 5, int alphabet = 4) {
  auto a = random_stacks(rng, max_stacks, max_len, alphabet);
  G g = from_stacks<TD>(a);
  int shape = std::uniform_int_distribution<int>(0, 3)(rng);
  if (shape >= 2) {
    auto b = random_stacks(rng, max_stacks, max_len, alphabet);
    g = merge(g, from_stacks<TD>(b));
  }
  if (shape == 3) g = push(g, std::uniform_int_distribution<std::uint32_t>(1, alphabet)(rng));
  return g;
}

}  // namespace kestrum::glr::gss_random
