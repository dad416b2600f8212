// Epsilon closures of lexer DFAs, epsilon-cycle condensation of lexer NFAs
// and the subset-construction helpers.
#include "lexer/lexer_dfa_epsilon.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <string>

#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"

namespace kestrum::lexer {
namespace {

[[noreturn]] void fail_index(const char* what, size_t i, size_t n) {
  fail_internal_invariant(std::string(what) + " " + std::to_string(i) +
                          " out of range (" + std::to_string(n) + ")");
}

}  // namespace

SingletonEpsilonClosures DFA::all_singleton_epsilon_closures() const {
  const size_t n = states_.size();
  if (n == 0) return SingletonEpsilonClosures::identity_with_overrides({}, {});
  std::vector<uint32_t> identities(n);
  for (size_t i = 0; i < n; ++i) identities[i] = static_cast<uint32_t>(i);

  // Single source of epsilon edges whose targets have none of their own.
  size_t first = n;
  for (size_t i = 0; i < n; ++i) {
    if (!states_[i].epsilon_targets.empty()) {
      first = i;
      break;
    }
  }
  if (first == n) {
    return SingletonEpsilonClosures::identity_with_overrides(
        std::move(identities),
        std::vector<std::optional<std::vector<uint32_t>>>(n));
  }
  {
    bool single = true;
    for (uint32_t t : states_[first].epsilon_targets) {
      if (t >= n || !states_[t].epsilon_targets.empty()) {
        single = false;
        break;
      }
    }
    for (size_t i = first + 1; single && i < n; ++i) {
      if (!states_[i].epsilon_targets.empty()) single = false;
    }
    if (single) {
      std::vector<uint32_t> c(states_[first].epsilon_targets);
      c.push_back(static_cast<uint32_t>(first));
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
      std::vector<std::optional<std::vector<uint32_t>>> overrides(n);
      overrides[first] = std::move(c);
      return SingletonEpsilonClosures::identity_with_overrides(
          std::move(identities), std::move(overrides));
    }
  }

  // Kahn's topological order of the epsilon graph.
  std::vector<uint32_t> indegree(n, 0);
  for (const DFAState& s : states_) {
    for (uint32_t t : s.epsilon_targets) {
      if (t >= n) fail_index("epsilon target", t, n);
      ++indegree[t];
    }
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  std::deque<uint32_t> queue;
  for (uint32_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    order.push_back(u);
    for (uint32_t t : states_[u].epsilon_targets) {
      if (--indegree[t] == 0) queue.push_back(t);
    }
  }

  if (order.size() != n) {
    // A cycle: one full closure per state.
    std::vector<std::vector<uint32_t>> lists(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t one[1] = {i};
      const StateList c = epsilon_closure(one);
      lists[i].assign(c.begin(), c.end());
    }
    return SingletonEpsilonClosures::dense(std::move(lists));
  }

  // Acyclic: build each closure from the closures of its direct targets,
  // targets first (reverse topological order).
  std::vector<std::optional<std::vector<uint32_t>>> overrides(n);
  std::vector<uint32_t> stamp(n, 0);
  uint32_t counter = 0;
  std::vector<uint32_t> closure;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t u = *it;
    const auto& eps = states_[u].epsilon_targets;
    if (eps.empty()) continue;
    if (++counter == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      counter = 1;
    }
    closure.clear();
    closure.push_back(u);
    stamp[u] = counter;
    for (uint32_t t : eps) {
      if (overrides[t]) {
        for (uint32_t x : *overrides[t]) {
          if (stamp[x] != counter) {
            stamp[x] = counter;
            closure.push_back(x);
          }
        }
      } else if (stamp[t] != counter) {
        stamp[t] = counter;
        closure.push_back(t);
      }
    }
    std::sort(closure.begin(), closure.end());
    overrides[u] = std::vector<uint32_t>(closure.begin(), closure.end());
  }
  return SingletonEpsilonClosures::identity_with_overrides(std::move(identities),
                                                           std::move(overrides));
}

std::vector<NFAState> build_states(size_t n) { return std::vector<NFAState>(n); }

void NFA::condense_epsilon_sccs() {
  const size_t n = states.size();
  if (n < 2) return;
  CsrGraph eps;
  eps.offsets.reserve(n + 1);
  for (const NFAState& s : states) {
    eps.targets.insert(eps.targets.end(), s.epsilon_targets.begin(),
                       s.epsilon_targets.end());
    eps.offsets.push_back(static_cast<uint32_t>(eps.targets.size()));
  }
  uint32_t num = 0;
  const std::vector<uint32_t> comp = strongly_connected_components(eps, num);
  if (num == n) return;
  std::vector<NFAState> out = build_states(num);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t c = comp[j];
    NFAState& dst = out[c];
    NFAState& src = states[j];
    dst.finalizers.insert(src.finalizers.begin(), src.finalizers.end());
    for (const auto& [set, target] : src.transitions) {
      if (target >= n) fail_index("NFA transition target", target, n);
      dst.transitions.emplace_back(set, comp[target]);
    }
    for (uint32_t t : src.epsilon_targets) {
      if (comp[t] != c) dst.epsilon_targets.push_back(comp[t]);
    }
  }
  for (NFAState& s : out) {
    auto& e = s.epsilon_targets;
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
  }
  if (start >= n) fail_index("NFA start state", start, n);
  start = comp[start];
  states = std::move(out);
}

std::pair<BitSet, BitSet> compute_subset_metadata(
    std::span<const CompressedStateSet::Pair> subset,
    std::span<const NFAState> states, size_t group_count,
    std::span<const BitSet> futures,
    const std::vector<uint64_t>* single_group_accepting,
    const std::vector<uint64_t>* single_group_future) {
  if (group_count == 1) {
    if (single_group_accepting == nullptr) {
      fail_internal_invariant("single-group finalizer mask missing");
    }
    if (single_group_future == nullptr) {
      fail_internal_invariant("single-group future mask missing");
    }
    bool accepts = false;
    bool future = false;
    for (const auto& p : subset) {
      if (p.index >= single_group_accepting->size()) {
        fail_index("single-group accepting word", p.index,
                   single_group_accepting->size());
      }
      if (p.index >= single_group_future->size()) {
        fail_index("single-group future word", p.index,
                   single_group_future->size());
      }
      accepts = accepts || (p.bits & (*single_group_accepting)[p.index]) != 0;
      future = future || (p.bits & (*single_group_future)[p.index]) != 0;
      if (accepts && future) break;
    }
    BitSet fin(1), fut(1);
    if (accepts) fin.set(0);
    if (future) fut.set(0);
    return {std::move(fin), std::move(fut)};
  }
  BitSet fin(group_count), fut(group_count);
  for (const auto& p : subset) {
    uint64_t bits = p.bits;
    while (bits != 0) {
      const uint64_t s =
          uint64_t{p.index} * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (s >= states.size()) fail_index("NFA state", s, states.size());
      if (s >= futures.size()) fail_index("NFA future set", s, futures.size());
      for (uint32_t g : states[s].finalizers) fin.set(g);
      fut.union_with(futures[s]);
    }
  }
  return {std::move(fin), std::move(fut)};
}

void dfs_selective_post_order(size_t start, std::span<const uint32_t> offsets,
                              std::span<const uint32_t> targets,
                              std::span<const uint32_t> selection,
                              std::vector<bool>& visited,
                              std::vector<size_t>& out) {
  auto check_node = [&](size_t v) {
    if (v >= visited.size()) fail_index("post-order node", v, visited.size());
    if (v + 1 >= offsets.size()) fail_index("post-order offset", v, offsets.size());
    if (v >= selection.size()) fail_index("post-order selection", v, selection.size());
  };
  check_node(start);
  if (visited[start]) return;
  visited[start] = true;
  std::vector<std::pair<size_t, size_t>> stack;  // (node, next edge)
  stack.emplace_back(start, offsets[start]);
  while (!stack.empty()) {
    auto& [v, pos] = stack.back();
    const size_t end = offsets[v + 1];
    if (pos > end || end > targets.size()) {
      fail_index("post-order edge", end, targets.size());
    }
    if (pos < end) {
      const size_t w = targets[pos++];
      check_node(w);
      if (!visited[w]) {
        visited[w] = true;
        stack.emplace_back(w, offsets[w]);
      }
      continue;
    }
    const size_t done = v;
    stack.pop_back();
    if (selection[done] != 0) out.push_back(done);
  }
}

}  // namespace kestrum::lexer
