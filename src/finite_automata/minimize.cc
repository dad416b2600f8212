// Acyclic minimization (one pass over hashed signatures in reverse
// topological order), canonical renumbering, and cyclic minimization
// (Hopcroft refinement, with the round-by-round reference beside it).
#include "finite_automata/minimize.h"

#include <algorithm>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::fa {
namespace {

// Profile lines are worth their cost only for large automata.
constexpr size_t kProfileMinStates = 1024;

}  // namespace

std::vector<size_t> reverse_topological_order(const DFA& dfa) {
  const size_t n = dfa.states.size();
  if (dfa.start_state >= n)
    fail_internal_invariant("reverse_topological_order: start state out of range");
  using Iter = absl::btree_map<int32_t, uint32_t>::const_iterator;
  struct Frame {
    uint32_t state;
    Iter next;
  };
  std::vector<bool> visited(n, false);
  std::vector<size_t> order;
  std::vector<Frame> stack;
  visited[dfa.start_state] = true;
  stack.push_back({dfa.start_state, dfa.states[dfa.start_state].transitions.begin()});
  // Explicit stack: automata can be deep chains, recursion would overflow.
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& transitions = dfa.states[f.state].transitions;
    bool descended = false;
    while (f.next != transitions.end()) {
      const uint32_t t = f.next->second;
      ++f.next;
      if (t < n && !visited[t]) {
        visited[t] = true;
        stack.push_back({t, dfa.states[t].transitions.begin()});
        descended = true;
        break;
      }
    }
    if (!descended) {
      order.push_back(stack.back().state);
      stack.pop_back();
    }
  }
  return order;
}

DFA minimize_acyclic(const DFA& dfa) {
  const size_t n = dfa.states.size();
  if (n == 0) return dfa;
  const bool profile =
      n >= kProfileMinStates && env_set_means_on("KESTRUM_PROFILE_COMPILE");
  Stopwatch total, phase;

  const std::vector<size_t> order = reverse_topological_order(dfa);
  const double topo_ms = profile ? phase.elapsed_ms() : 0.0;
  phase.restart();

  absl::flat_hash_map<StateSignature, size_t> class_of_signature;
  class_of_signature.emplace(StateSignature{}, 0);
  std::vector<size_t> class_of(n, 0);
  // representative[c] for c >= 1; slot 0 (the dead class) stays empty.
  std::vector<size_t> representative(1, static_cast<size_t>(-1));
  size_t next_class = 1;
  StateSignature sig;
  for (size_t s : order) {
    sig.is_accepting = dfa.states[s].is_accepting;
    sig.edges.clear();
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (target >= n) continue;
      const size_t c = class_of[target];
      if (c != 0) sig.edges.emplace_back(label, c);
    }
    const auto [it, inserted] = class_of_signature.try_emplace(sig, next_class);
    if (inserted) {
      representative.push_back(s);
      ++next_class;
    }
    class_of[s] = it->second;
  }
  const double classify_ms = profile ? phase.elapsed_ms() : 0.0;
  phase.restart();

  DFA result;
  const size_t start_class = class_of[dfa.start_state];
  if (start_class != 0) {
    result.states.assign(next_class - 1, DFAState{});
    result.start_state = static_cast<uint32_t>(start_class - 1);
    for (size_t c = 1; c < next_class; ++c) {
      const size_t r = representative[c];
      if (r >= n)
        fail_internal_invariant(
            "every non-dead acyclic DFA class has a representative");
      DFAState& out = result.states[c - 1];
      out.is_accepting = dfa.states[r].is_accepting;
      for (const auto& [label, target] : dfa.states[r].transitions) {
        if (target >= n || class_of[target] == 0) continue;
        // Ascending labels: appending at the end is the cheap insert.
        out.transitions.insert(out.transitions.end(),
                               {label, static_cast<uint32_t>(class_of[target] - 1)});
      }
    }
  }
  if (profile) {
    DiagLine(Channel::Profile, "minimize_acyclic")
        .kv("states", n)
        .kv("transitions", dfa.transition_count())
        .kv("classes", next_class - 1)
        .ms("topo_ms", topo_ms)
        .ms("classify_ms", classify_ms)
        .ms("build_ms", phase.elapsed_ms())
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return result;
}

AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa) {
  AcyclicDfaReindex r;
  const size_t n = dfa.states.size();
  if (n == 0) return r;
  r.order = reverse_topological_order(dfa);
  r.new_index.assign(n, kNoState);
  for (size_t i = 0; i < r.order.size(); ++i)
    r.new_index[r.order[i]] = static_cast<uint32_t>(i);
  r.new_start = r.new_index[dfa.start_state];
  return r;
}

DFA reindex_minimized_acyclic_dfa(const DFA& dfa) {
  const AcyclicDfaReindex r = reindex_minimized_acyclic_order(dfa);
  if (r.order.empty()) return dfa;
  const size_t n = dfa.states.size();
  DFA result = DFA::empty();
  result.states.resize(r.order.size());
  result.start_state = r.new_start;
  for (size_t i = 0; i < r.order.size(); ++i) {
    const DFAState& in = dfa.states[r.order[i]];
    DFAState& out = result.states[i];
    out.is_accepting = in.is_accepting;
    for (const auto& [label, target] : in.transitions) {
      if (target >= n || r.new_index[target] == kNoState) continue;
      out.transitions.insert(out.transitions.end(), {label, r.new_index[target]});
    }
  }
  return result;
}

namespace {

// The reachable part of a DFA with dense indices 0..m-1 in ascending old id;
// rows hold (label, dense target), a target without a dense index (outside
// the range) becoming m.
struct DenseReachable {
  std::vector<uint32_t> old_id;
  absl::flat_hash_map<uint32_t, uint32_t> dense_of;
  std::vector<std::vector<std::pair<int32_t, uint32_t>>> rows;
  size_t size() const { return old_id.size(); }
};

DenseReachable dense_reachable(const DFA& dfa) {
  const size_t n = dfa.states.size();
  DenseReachable d;
  std::vector<bool> visited(n, false);
  std::vector<uint32_t> stack{dfa.start_state};
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n || visited[s]) continue;
    visited[s] = true;
    d.old_id.push_back(s);
    for (const auto& [label, target] : dfa.states[s].transitions)
      if (target < n && !visited[target]) stack.push_back(target);
  }
  std::sort(d.old_id.begin(), d.old_id.end());
  const size_t m = d.old_id.size();
  d.dense_of.reserve(m);
  for (size_t k = 0; k < m; ++k) d.dense_of.emplace(d.old_id[k], static_cast<uint32_t>(k));
  d.rows.resize(m);
  for (size_t k = 0; k < m; ++k) {
    for (const auto& [label, target] : dfa.states[d.old_id[k]].transitions) {
      const auto it = d.dense_of.find(target);
      d.rows[k].emplace_back(label,
                             it == d.dense_of.end() ? static_cast<uint32_t>(m) : it->second);
    }
  }
  return d;
}

// One state per block of the dense states (block ids arbitrary, `skip_block`
// excluded): the start state's block becomes state 0, the other blocks are
// numbered in order of their lowest member, which is also the member whose
// flag and transitions the block takes. Transitions to the virtual sink m
// or into `skip_block` are left out.
DFA build_from_dense_blocks(const DFA& dfa, const DenseReachable& d,
                            std::span<const size_t> block_of, size_t skip_block) {
  const size_t m = d.size();
  absl::flat_hash_map<size_t, uint32_t> state_of_block;
  std::vector<uint32_t> rep_of_state;  // dense representative per result state
  state_of_block.emplace(block_of[d.dense_of.at(dfa.start_state)], 0);
  rep_of_state.push_back(kNoState);
  for (size_t k = 0; k < m; ++k) {
    if (block_of[k] == skip_block) continue;
    const auto [it, inserted] = state_of_block.try_emplace(
        block_of[k], static_cast<uint32_t>(rep_of_state.size()));
    if (inserted) {
      rep_of_state.push_back(static_cast<uint32_t>(k));
    } else if (rep_of_state[it->second] == kNoState) {
      rep_of_state[it->second] = static_cast<uint32_t>(k);
    }
  }
  DFA result = DFA::empty();
  result.states.resize(rep_of_state.size());
  for (size_t i = 0; i < rep_of_state.size(); ++i) {
    const uint32_t k = rep_of_state[i];
    DFAState& out = result.states[i];
    out.is_accepting = dfa.states[d.old_id[k]].is_accepting;
    for (const auto& [label, t] : d.rows[k]) {
      if (t == m || block_of[t] == skip_block) continue;
      out.transitions.insert(out.transitions.end(), {label, state_of_block.at(block_of[t])});
    }
  }
  return result;
}

// Refinable partition of 0..n-1 (elements grouped by block in `elems`, each
// block a range with a marked prefix), for Hopcroft refinement.
class RefinablePartition {
 public:
  explicit RefinablePartition(std::span<const uint32_t> initial_block, size_t num_blocks)
      : elems_(initial_block.size()), pos_(initial_block.size()),
        block_of_(initial_block.begin(), initial_block.end()) {
    std::vector<uint32_t> count(num_blocks + 1, 0);
    for (uint32_t b : initial_block) ++count[b + 1];
    for (size_t b = 0; b < num_blocks; ++b) count[b + 1] += count[b];
    first_.assign(count.begin(), count.end() - 1);
    end_.assign(count.begin() + 1, count.end());
    marked_end_ = first_;
    std::vector<uint32_t> cursor = first_;
    for (uint32_t e = 0; e < initial_block.size(); ++e) {
      const uint32_t at = cursor[initial_block[e]]++;
      elems_[at] = e;
      pos_[e] = at;
    }
  }

  size_t num_blocks() const { return first_.size(); }
  uint32_t block_of(uint32_t e) const { return block_of_[e]; }
  std::span<const uint32_t> members(uint32_t b) const {
    return std::span<const uint32_t>(elems_).subspan(first_[b], end_[b] - first_[b]);
  }

  void mark(uint32_t e) {
    const uint32_t b = block_of_[e];
    const uint32_t i = pos_[e];
    if (i < marked_end_[b]) return;
    if (marked_end_[b] == first_[b]) touched_.push_back(b);
    const uint32_t j = marked_end_[b]++;
    std::swap(elems_[i], elems_[j]);
    pos_[elems_[i]] = i;
    pos_[elems_[j]] = j;
  }

  // Splits every partly marked block; the smaller part (the marked part on
  // a tie) becomes a new block and is passed to `on_new`. Clears all marks.
  template <class F>
  void split_marked(F&& on_new) {
    for (uint32_t b : touched_) {
      const uint32_t mid = marked_end_[b];
      marked_end_[b] = first_[b];
      if (mid == end_[b]) continue;  // wholly marked: no split
      const uint32_t nb = static_cast<uint32_t>(first_.size());
      if (mid - first_[b] <= end_[b] - mid) {
        first_.push_back(first_[b]);
        end_.push_back(mid);
        first_[b] = mid;
      } else {
        first_.push_back(mid);
        end_.push_back(end_[b]);
        end_[b] = mid;
      }
      marked_end_[b] = first_[b];
      marked_end_.push_back(first_[nb]);
      for (uint32_t i = first_[nb]; i < end_[nb]; ++i) block_of_[elems_[i]] = nb;
      on_new(nb);
    }
    touched_.clear();
  }

 private:
  std::vector<uint32_t> elems_, pos_, block_of_;
  std::vector<uint32_t> first_, end_, marked_end_;
  std::vector<uint32_t> touched_;
};

}  // namespace

// Hopcroft refinement with every initial block queued (needed for partial
// automata, where the complement of a block is no splitter) and the
// smaller-half rule afterwards: O(t log m) for t transitions. The coarsest
// stable partition is unique, so the result equals the round-by-round
// refinement of minimize_cyclic_reference, which tests compare it with.
DFA minimize_cyclic(const DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const DenseReachable d = dense_reachable(dfa);
  if (d.size() == 0) return DFA();
  const size_t m = d.size();

  // Labels to dense indices, and the reverse index by target.
  std::vector<int32_t> labels;
  for (const auto& row : d.rows)
    for (const auto& [label, t] : row) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  auto label_index = [&](int32_t label) {
    return static_cast<uint32_t>(std::lower_bound(labels.begin(), labels.end(), label) -
                                 labels.begin());
  };
  std::vector<uint32_t> in_offset(m + 1, 0);
  for (const auto& row : d.rows)
    for (const auto& [label, t] : row)
      if (t < m) ++in_offset[t + 1];
  for (size_t k = 0; k < m; ++k) in_offset[k + 1] += in_offset[k];
  std::vector<std::pair<uint32_t, uint32_t>> in_edges(in_offset[m]);  // (label index, source)
  {
    std::vector<uint32_t> cursor(in_offset.begin(), in_offset.end() - 1);
    for (uint32_t k = 0; k < m; ++k)
      for (const auto& [label, t] : d.rows[k])
        if (t < m) in_edges[cursor[t]++] = {label_index(label), k};
  }

  std::vector<uint32_t> initial(m);
  bool any_accepting = false, any_rejecting = false;
  for (size_t k = 0; k < m; ++k) {
    const bool acc = dfa.states[d.old_id[k]].is_accepting;
    initial[k] = acc ? 1 : 0;
    (acc ? any_accepting : any_rejecting) = true;
  }
  if (!any_rejecting) std::fill(initial.begin(), initial.end(), 0);
  RefinablePartition p(initial, any_accepting && any_rejecting ? 2 : 1);

  std::vector<uint32_t> queue;
  for (uint32_t b = 0; b < p.num_blocks(); ++b) queue.push_back(b);
  std::vector<std::vector<uint32_t>> preds(labels.size());
  std::vector<uint32_t> used_labels;
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t q : p.members(queue[head])) {
      for (uint32_t i = in_offset[q]; i < in_offset[q + 1]; ++i) {
        const auto [li, source] = in_edges[i];
        if (preds[li].empty()) used_labels.push_back(li);
        preds[li].push_back(source);
      }
    }
    for (uint32_t li : used_labels) {
      for (uint32_t source : preds[li]) p.mark(source);
      preds[li].clear();
      p.split_marked([&](uint32_t nb) { queue.push_back(nb); });
    }
    used_labels.clear();
  }

  std::vector<size_t> block_of(m);
  for (uint32_t k = 0; k < m; ++k) block_of[k] = p.block_of(k);
  return build_from_dense_blocks(dfa, d, block_of, static_cast<size_t>(-1));
}

DFA minimize_cyclic_reference(const DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const DenseReachable d = dense_reachable(dfa);
  if (d.size() == 0) return DFA();
  const size_t m = d.size();

  // Initial blocks: 2 accepting, 1 not, 0 for the virtual sink m, which
  // stands for every missing or invalid target and always stays alone.
  std::vector<size_t> block(m + 1);
  for (size_t k = 0; k < m; ++k) block[k] = dfa.states[d.old_id[k]].is_accepting ? 2 : 1;
  block[m] = 0;
  std::vector<size_t> next_block(m + 1);
  absl::flat_hash_map<SparseRefinementSignature, size_t> number_of;
  SparseRefinementSignature sig;
  // Each round keeps every state's own block in its signature, so blocks
  // only split; a round that reproduces the numbering is the fixed point.
  while (true) {
    number_of.clear();
    const size_t sink_block = block[m];
    for (size_t k = 0; k <= m; ++k) {
      sig.block = block[k];
      sig.edges.clear();
      if (k < m) {
        for (const auto& [label, t] : d.rows[k]) {
          const size_t b = block[t];
          if (b != sink_block) sig.edges.emplace_back(label, b);
        }
      }
      next_block[k] = number_of.try_emplace(sig, number_of.size()).first->second;
    }
    if (next_block == block) break;
    block.swap(next_block);
  }
  return build_from_dense_blocks(dfa, d, std::span<const size_t>(block).first(m), block[m]);
}

}  // namespace kestrum::fa
