// Subset construction. Label buckets and closure buffers are kept across all
// subsets; a bucket holding one target without epsilon edges skips the
// closure entirely.
#include "finite_automata/determinize.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/invariant.h"

namespace kestrum::fa {

DFA determinize(const NFA& nfa) {
  if (!nfa.compute_is_acyclic())
    fail_internal_invariant("determinize: input NFA is cyclic");
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA();

  const std::span<const NFAState> states(nfa.states);
  ClosureScratch scratch(states.size());

  using Subset = std::vector<uint32_t>;
  DFA dfa;  // state 0: the start subset
  absl::flat_hash_map<Subset, uint32_t> known;
  // subsets[d] is DFA state d's subset; the queue is the cursor `next`
  // (states are discovered in the order they are expanded).
  std::vector<Subset> subsets;
  {
    const auto closure = scratch.epsilon_closure(states, nfa.start_states);
    Subset start(closure.begin(), closure.end());
    known.emplace(start, 0);
    subsets.push_back(std::move(start));
  }

  absl::flat_hash_map<int32_t, std::vector<uint32_t>> buckets;
  std::vector<int32_t> touched;
  Subset successor;

  for (uint32_t d = 0; d < subsets.size(); ++d) {
    // Only read before the successor loop, which may grow `subsets`.
    const Subset& current = subsets[d];
    for (uint32_t s : current) {
      if (states[s].is_accepting) {
        dfa.states[d].is_accepting = true;
        break;
      }
    }
    for (uint32_t s : current) {
      for (const auto& [label, targets] : states[s].transitions) {
        if (targets.empty()) continue;
        auto& bucket = buckets[label];
        if (bucket.empty()) touched.push_back(label);
        bucket.insert(bucket.end(), targets.begin(), targets.end());
      }
    }
    std::sort(touched.begin(), touched.end());
    for (int32_t label : touched) {
      const auto it = buckets.find(label);
      if (it == buckets.end())
        fail_internal_invariant(
            "touched determinization label must have a target bucket");
      const std::vector<uint32_t>& bucket = it->second;
      successor.clear();
      if (bucket.size() == 1) {
        const uint32_t t = bucket[0];
        if (t >= states.size())
          fail_internal_invariant("determinize: transition target out of range");
      }
      if (bucket.size() == 1 && states[bucket[0]].epsilons.empty()) {
        successor.push_back(bucket[0]);
      } else {
        const auto closure = scratch.epsilon_closure(states, bucket);
        successor.assign(closure.begin(), closure.end());
      }
      if (successor.empty()) continue;
      uint32_t target;
      if (const auto found = known.find(successor); found != known.end()) {
        target = found->second;
      } else {
        target = dfa.add_state();
        known.emplace(successor, target);
        subsets.push_back(successor);
      }
      dfa.states[d].transitions.insert_or_assign(label, target);
    }
    for (int32_t label : touched) {
      const auto it = buckets.find(label);
      if (it == buckets.end())
        fail_internal_invariant(
            "touched determinization label must remain allocated");
      it->second.clear();
    }
    touched.clear();
  }
  return dfa;
}

}  // namespace kestrum::fa
