// Possible futures: three procedures (epsilon edges, one group, general)
// that all compute the sets defined in lexer_dfa_future.h.
#include "lexer/lexer_dfa_future.h"

#include <algorithm>
#include <deque>
#include <string>

#include "base/invariant.h"

namespace kestrum::lexer {
namespace {

[[noreturn]] void fail_target(size_t t, size_t n) {
  fail_internal_invariant("lexer DFA target " + std::to_string(t) +
                          " out of range (state count " + std::to_string(n) +
                          ")");
}

void recompute_with_epsilon(DFA& dfa) {
  const size_t n = dfa.num_states();
  const size_t groups = dfa.num_groups();
  const auto& states = dfa.states();
  const SingletonEpsilonClosures closures = dfa.all_singleton_epsilon_closures();
  // One-step graph: s -> u when a byte leads from s's closure into u's
  // closure; one-step set of s: the finalizers of those u.
  CsrGraph graph;
  graph.offsets.reserve(n + 1);
  std::vector<BitSet> one_step(n, BitSet(groups));
  std::vector<uint32_t> seen(n, UINT32_MAX);
  std::vector<uint32_t> row;
  for (uint32_t s = 0; s < n; ++s) {
    row.clear();
    for (uint32_t q : closures[s]) {
      for (const auto& e : states[q].transitions) {
        if (e.value >= n) fail_target(e.value, n);
        for (uint32_t u : closures[e.value]) {
          if (seen[u] == s) continue;
          seen[u] = s;
          row.push_back(u);
          one_step[s].union_with(states[u].finalizers);
        }
      }
    }
    std::sort(row.begin(), row.end());
    graph.targets.insert(graph.targets.end(), row.begin(), row.end());
    graph.offsets.push_back(static_cast<uint32_t>(graph.targets.size()));
  }
  // The least fixed point R[s] = one_step[s] ∪ R[succ] is constant on each
  // strongly connected component of the one-step graph.
  uint32_t num_comps = 0;
  const std::vector<uint32_t> comp =
      strongly_connected_components(graph, num_comps);
  std::vector<BitSet> own(num_comps, BitSet(groups));
  for (uint32_t s = 0; s < n; ++s) own[comp[s]].union_with(one_step[s]);
  std::vector<BitSet> result(num_comps, BitSet(groups));
  std::vector<std::vector<uint32_t>> succ(num_comps);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t u : graph.row(s)) {
      if (comp[u] != comp[s]) succ[comp[s]].push_back(comp[u]);
    }
  }
  for (uint32_t c = 0; c < num_comps; ++c) {
    result[c].union_with(own[c]);
    for (uint32_t d : succ[c]) result[c].union_with(result[d]);
  }
  for (uint32_t s = 0; s < n; ++s) {
    dfa.set_possible_future_group_ids(s, result[comp[s]]);
  }
}

// Writes `words` (already masked to `len` bits) as the future set of
// `state`, in place when the set already has that domain.
void store_future(DFAState& state, std::span<const uint64_t> words, size_t len) {
  BitSet& f = state.possible_future_group_ids;
  if (f.len() != len) f = BitSet(len);
  auto out = f.words_mut();
  std::copy(words.begin(), words.end(), out.begin());
}

void recompute_general(DFA& dfa) {
  const size_t n = dfa.num_states();
  const size_t groups = dfa.num_groups();
  const size_t W = (groups + 63) / 64;
  const uint64_t tail_mask =
      groups % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (groups % 64)) - 1;
  const auto& states = dfa.states();
  const CsrGraph adj = dedup_adjacency(dfa);
  uint32_t num_comps = 0;
  const std::vector<uint32_t> comp = strongly_connected_components(adj, num_comps);
  // Per component: finalizer union and future set, W words each.
  std::vector<uint64_t> fin(size_t{num_comps} * W, 0), fut(size_t{num_comps} * W, 0);
  std::vector<uint32_t> size(num_comps, 0);
  std::vector<uint8_t> self_loop(num_comps, 0);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = comp[s];
    ++size[c];
    const auto words = states[s].finalizers.words();
    uint64_t* dst = fin.data() + size_t{c} * W;
    const size_t k = std::min(W, words.size());
    for (size_t w = 0; w < k; ++w) dst[w] |= words[w];
    if (W > 0) dst[W - 1] &= tail_mask;
    if (!self_loop[c]) {
      for (const auto& e : states[s].transitions) {
        if (e.value == s) {
          self_loop[c] = 1;
          break;
        }
      }
    }
  }
  // Component edges (successors have smaller numbers: sinks first).
  std::vector<uint32_t> succ_off(num_comps + 1, 0);
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  edges.reserve(adj.targets.size());
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : adj.row(s)) {
      if (comp[t] != comp[s]) edges.emplace_back(comp[s], comp[t]);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (const auto& [c, d] : edges) ++succ_off[c + 1];
  for (uint32_t c = 0; c < num_comps; ++c) succ_off[c + 1] += succ_off[c];
  for (uint32_t c = 0; c < num_comps; ++c) {
    uint64_t* dst = fut.data() + size_t{c} * W;
    if (size[c] >= 2 || self_loop[c]) {
      std::copy_n(fin.data() + size_t{c} * W, W, dst);
    }
    for (uint32_t i = succ_off[c]; i < succ_off[c + 1]; ++i) {
      const uint32_t d = edges[i].second;
      if (d >= c) fail_internal_invariant("component order broken in future propagation");
      const uint64_t* f = fin.data() + size_t{d} * W;
      const uint64_t* u = fut.data() + size_t{d} * W;
      for (size_t w = 0; w < W; ++w) dst[w] |= f[w] | u[w];
    }
  }
  std::vector<DFAState>& out = dfa.states_mut_futures_only();
  for (uint32_t s = 0; s < n; ++s) {
    store_future(out[s], std::span<const uint64_t>(fut.data() + size_t{comp[s]} * W, W),
                 groups);
  }
}

}  // namespace

CsrGraph dedup_adjacency(const DFA& dfa) {
  const size_t n = dfa.num_states();
  CsrGraph g;
  g.offsets.reserve(n + 1);
  g.targets.reserve(dfa.transition_count());
  for (const DFAState& s : dfa.states()) {
    const size_t start = g.targets.size();
    for (const auto& e : s.transitions) {
      if (e.value >= n) fail_target(e.value, n);
      g.targets.push_back(e.value);
    }
    auto first = g.targets.begin() + static_cast<std::ptrdiff_t>(start);
    std::sort(first, g.targets.end());
    g.targets.erase(std::unique(first, g.targets.end()), g.targets.end());
    g.offsets.push_back(static_cast<uint32_t>(g.targets.size()));
  }
  return g;
}

std::vector<uint32_t> strongly_connected_components(const CsrGraph& graph,
                                                    uint32_t& num_components) {
  const size_t n = graph.num_nodes();
  constexpr uint32_t kUnvisited = UINT32_MAX;
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0), comp(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // (node, next edge)
  uint32_t counter = 0;
  uint32_t ncomp = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    calls.emplace_back(root, graph.offsets[root]);
    while (!calls.empty()) {
      auto& [v, pos] = calls.back();
      if (pos < graph.offsets[v + 1]) {
        const uint32_t w = graph.targets[pos++];
        if (w >= n) fail_target(w, n);
        if (index[w] == kUnvisited) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.emplace_back(w, graph.offsets[w]);  // invalidates v, pos
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const uint32_t done = v;
      if (low[done] == index[done]) {
        while (true) {
          if (stack.empty()) fail_internal_invariant("SCC stack underflow");
          const uint32_t x = stack.back();
          stack.pop_back();
          on_stack[x] = false;
          comp[x] = ncomp;
          if (x == done) break;
        }
        ++ncomp;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const uint32_t parent = calls.back().first;
        low[parent] = std::min(low[parent], low[done]);
      }
    }
  }
  num_components = ncomp;
  return comp;
}

void recompute_single_group_possible_futures(DFA& dfa) {
  const size_t n = dfa.num_states();
  const auto& states = dfa.states();
  // Reverse index of byte transitions.
  std::vector<uint64_t> offsets(n + 1, 0);
  for (const DFAState& s : states) {
    for (const auto& e : s.transitions) {
      if (e.value >= n) fail_target(e.value, n);
      ++offsets[e.value + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> sources(offsets[n]);
  std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& e : states[s].transitions) sources[cursor[e.value]++] = s;
  }
  std::vector<bool> live(n, false);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (!states[s].finalizers.is_zero()) {
      live[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const uint32_t t = queue.front();
    queue.pop_front();
    for (uint64_t i = offsets[t]; i < offsets[t + 1]; ++i) {
      const uint32_t p = sources[i];
      if (!live[p]) {
        live[p] = true;
        queue.push_back(p);
      }
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    BitSet f(1);
    for (const auto& e : states[s].transitions) {
      if (live[e.value]) {
        f.set(0);
        break;
      }
    }
    dfa.set_possible_future_group_ids(s, std::move(f));
  }
}

void recompute_possible_futures(DFA& dfa) {
  if (dfa.num_states() == 0) return;
  if (dfa.has_epsilon_transitions()) {
    recompute_with_epsilon(dfa);
  } else if (dfa.num_groups() == 1) {
    recompute_single_group_possible_futures(dfa);
  } else {
    recompute_general(dfa);
  }
}

std::vector<uint32_t> sink_list(std::span<const uint32_t> counts) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

}  // namespace kestrum::lexer
