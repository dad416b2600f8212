// Lexer DFA minimization: reachability, finalizer partition, topology
// pre-refinement, Hopcroft refinement and the rebuilds.
#include "lexer/lexer_dfa_minimize.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/types/span.h"
#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_future.h"

namespace kestrum::lexer {
namespace {

[[noreturn]] void fail_index(const char* what, size_t i, size_t n) {
  fail_internal_invariant(std::string(what) + " " + std::to_string(i) +
                          " out of range (" + std::to_string(n) + ")");
}

constexpr size_t kPackedStateLimit = 0xFFFFFF;

// Retargets every transition through `map`.
void retarget_transitions(DfaTransitions& t, std::span<const uint32_t> map) {
  t.map_values([&](uint8_t, uint32_t& target) {
    if (target >= map.size()) fail_index("transition target", target, map.size());
    target = map[target];
  });
}

}  // namespace

// ---- InverseTransitions.

InverseTransitions InverseTransitions::build(const DFA& dfa) {
  return build_with_width(dfa, dfa.num_states() > kPackedStateLimit);
}

InverseTransitions InverseTransitions::build_with_width(const DFA& dfa,
                                                        bool wide) {
  const size_t n = dfa.num_states();
  if (!wide && n > kPackedStateLimit + 1) {
    fail_internal_invariant("packed inverse transitions need at most 2^24 states");
  }
  InverseTransitions inv;
  inv.wide_ = wide;
  inv.offsets_.assign(n + 1, 0);
  const auto& states = dfa.states();
  for (const DFAState& s : states) {
    for (const auto& e : s.transitions) {
      if (e.value >= n) fail_index("transition target", e.value, n);
      ++inv.offsets_[e.value + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) inv.offsets_[i + 1] += inv.offsets_[i];
  const size_t total = inv.offsets_[n];
  std::vector<uint32_t> cursor(inv.offsets_.begin(), inv.offsets_.end() - 1);
  if (wide) {
    inv.wide_entries_.resize(total);
  } else {
    inv.packed_.resize(total);
  }
  for (uint32_t src = 0; src < n; ++src) {
    for (const auto& e : states[src].transitions) {
      const uint32_t at = cursor[e.value]++;
      if (wide) {
        inv.wide_entries_[at] = {e.byte, src};
      } else {
        inv.packed_[at] = (uint32_t{e.byte} << 24) | src;
      }
    }
  }
  return inv;
}

// ---- Hopcroft refinement.
//
// Blocks are member vectors in their significant order. A split that moves
// the marked part out leaves tombstones (kDeadState) in the old vector, so
// it costs the size of the moved part; the vector is compacted once
// tombstones outnumber live members. A split that keeps the marked part
// rebuilds the vector, which costs at most twice the marked part. Together
// with Hopcroft's smaller-half rule this keeps the whole refinement at
// O(m log n) for m transitions.
Blocks hopcroft_refine_partition_impl_for_state_count(
    size_t n, std::vector<uint32_t> block_of, Blocks blocks,
    const InverseTransitions& inverse) {
  const size_t k = blocks.size();
  if (k == 0) return blocks;
  if (block_of.size() < n) fail_index("block_of length", block_of.size(), n);
  if (inverse.num_states() != n) {
    fail_internal_invariant("inverse transitions built for another state count");
  }
  std::vector<uint32_t> pos(n, kDeadState);
  std::vector<uint32_t> live(k);
  for (uint32_t b = 0; b < k; ++b) {
    const Block& members = blocks[b];
    for (uint32_t i = 0; i < members.size(); ++i) {
      const uint32_t s = members[i];
      if (s >= n) fail_index("block member", s, n);
      if (block_of[s] != b || pos[s] != kDeadState) {
        fail_internal_invariant("partition blocks disagree with block_of");
      }
      pos[s] = i;
    }
    live[b] = static_cast<uint32_t>(members.size());
  }

  std::vector<uint32_t> queue;
  queue.reserve(k);
  size_t head = 0;
  for (uint32_t b = 0; b < k; ++b) queue.push_back(b);
  std::vector<uint8_t> queued(k, 1);
  std::vector<uint8_t> flagged(n, 0);
  std::vector<uint32_t> preimage;
  preimage.reserve(std::min<size_t>(n, 10000));
  std::vector<uint8_t> touched(k, 0);
  std::vector<uint32_t> touched_list;
  touched_list.reserve(1024);
  std::vector<std::vector<uint32_t>> inter(k);
  std::vector<std::vector<uint32_t>> pred(256);
  std::vector<uint8_t> used_labels;
  used_labels.reserve(64);

  auto compact = [&](uint32_t b) {
    Block& m = blocks[b];
    size_t w = 0;
    for (size_t r = 0; r < m.size(); ++r) {
      if (m[r] == kDeadState) continue;
      pos[m[r]] = static_cast<uint32_t>(w);
      m[w++] = m[r];
    }
    m.resize(w);
  };

  while (head < queue.size()) {
    const uint32_t splitter = queue[head++];
    queued[splitter] = 0;
    if (live[splitter] == 0) continue;
    // Gather the splitter's predecessors per label.
    for (uint32_t q : blocks[splitter]) {
      if (q == kDeadState) continue;
      inverse.for_each_into(q, [&](uint8_t c, uint32_t p) {
        if (pred[c].empty()) used_labels.push_back(c);
        pred[c].push_back(p);
      });
    }
    for (uint8_t c : used_labels) {
      for (uint32_t p : pred[c]) {
        if (flagged[p]) continue;
        flagged[p] = 1;
        preimage.push_back(p);
        const uint32_t w = block_of[p];
        if (!touched[w]) {
          touched[w] = 1;
          touched_list.push_back(w);
        }
        inter[w].push_back(p);
      }
      pred[c].clear();
      for (uint32_t w : touched_list) {
        const std::vector<uint32_t>& marked = inter[w];
        const uint32_t size = live[w];
        if (size < 2 || marked.empty() || marked.size() >= size) continue;
        const uint32_t new_id = static_cast<uint32_t>(blocks.size());
        const uint32_t unmarked_count = size - static_cast<uint32_t>(marked.size());
        Block moved;
        if (unmarked_count < marked.size()) {
          // W keeps the marked part (marking order); the rest moves.
          moved.reserve(unmarked_count);
          for (uint32_t s : blocks[w]) {
            if (s != kDeadState && !flagged[s]) moved.push_back(s);
          }
          Block kept(marked.begin(), marked.end());
          for (uint32_t i = 0; i < kept.size(); ++i) pos[kept[i]] = i;
          blocks[w] = std::move(kept);
          live[w] = static_cast<uint32_t>(marked.size());
        } else {
          // W keeps the unmarked part in its order; the marked part moves.
          moved.assign(marked.begin(), marked.end());
          for (uint32_t s : marked) blocks[w][pos[s]] = kDeadState;
          live[w] = unmarked_count;
          if (blocks[w].size() > 2 * size_t{live[w]}) compact(w);
        }
        for (uint32_t i = 0; i < moved.size(); ++i) {
          block_of[moved[i]] = new_id;
          pos[moved[i]] = i;
        }
        const uint32_t moved_size = static_cast<uint32_t>(moved.size());
        blocks.push_back(std::move(moved));
        live.push_back(moved_size);
        queued.push_back(0);
        touched.push_back(0);
        inter.emplace_back();
        if (queued[w]) {
          queue.push_back(new_id);
          queued[new_id] = 1;
        } else if (moved_size < live[w]) {
          queue.push_back(new_id);
          queued[new_id] = 1;
        } else {
          queue.push_back(w);
          queued[w] = 1;
        }
      }
      for (uint32_t p : preimage) flagged[p] = 0;
      preimage.clear();
      for (uint32_t w : touched_list) {
        touched[w] = 0;
        inter[w].clear();
      }
      touched_list.clear();
    }
    used_labels.clear();
  }
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].size() != live[b]) compact(b);
  }
  return blocks;
}

// ---- Partitions.

Partition partition_by_finalizers(const DFA& dfa) {
  const size_t n = dfa.num_states();
  Partition p;
  p.block_of.resize(n);
  // Keys point into the DFA's states: no set is copied.
  struct SetHash {
    size_t operator()(const BitSet* b) const { return absl::HashOf(*b); }
  };
  struct SetEq {
    bool operator()(const BitSet* a, const BitSet* b) const { return *a == *b; }
  };
  absl::flat_hash_map<const BitSet*, uint32_t, SetHash, SetEq> ids;
  const auto& states = dfa.states();
  for (uint32_t s = 0; s < n; ++s) {
    auto [it, inserted] = ids.try_emplace(&states[s].finalizers,
                                          static_cast<uint32_t>(p.blocks.size()));
    if (inserted) p.blocks.emplace_back();
    p.block_of[s] = it->second;
    p.blocks[it->second].push_back(s);
  }
  return p;
}

namespace {

// Signature table of the pre-refinement: class ids keyed by their
// signature in a shared arena, looked up by a scratch span.
using Sig = std::span<const uint32_t>;
struct SigHash {
  using is_transparent = void;
  const std::vector<uint32_t>* arena;
  const std::vector<uint32_t>* off;
  size_t operator()(Sig s) const { return absl::HashOf(absl::MakeConstSpan(s.data(), s.size())); }
  size_t operator()(uint32_t k) const { return (*this)(get(k)); }
  Sig get(uint32_t k) const {
    return Sig(arena->data() + (*off)[k], (*off)[k + 1] - (*off)[k]);
  }
};
struct SigEq {
  using is_transparent = void;
  SigHash h;
  Sig get(Sig s) const { return s; }
  Sig get(uint32_t k) const { return h.get(k); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const Sig x = get(a), y = get(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

}  // namespace

PrerefineOutcome topology_prerefine_partition(const DFA& dfa,
                                              std::span<const uint32_t> block_of) {
  const size_t n = dfa.num_states();
  if (block_of.size() < n) fail_index("block_of length", block_of.size(), n);
  const CsrGraph adj = dedup_adjacency(dfa);
  const auto& states = dfa.states();

  // Post-order by iterative depth-first search.
  std::vector<uint32_t> post;
  post.reserve(n);
  {
    std::vector<uint8_t> visited(n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    for (uint32_t root = 0; root < n; ++root) {
      if (visited[root]) continue;
      visited[root] = 1;
      stack.emplace_back(root, adj.offsets[root]);
      while (!stack.empty()) {
        auto& [v, i] = stack.back();
        if (i < adj.offsets[v + 1]) {
          const uint32_t w = adj.targets[i++];
          if (!visited[w]) {
            visited[w] = 1;
            stack.emplace_back(w, adj.offsets[w]);
          }
          continue;
        }
        post.push_back(v);
        stack.pop_back();
      }
    }
  }
  // Components (Kosaraju): reverse adjacency, states in reverse post-order.
  std::vector<uint32_t> comp(n, kDeadState);
  bool has_cycle = dfa.derived_stats().has_self_loop;
  {
    std::vector<uint32_t> roff(n + 1, 0);
    for (uint32_t t : adj.targets) ++roff[t + 1];
    for (size_t i = 0; i < n; ++i) roff[i + 1] += roff[i];
    std::vector<uint32_t> rtargets(adj.targets.size());
    std::vector<uint32_t> cur(roff.begin(), roff.end() - 1);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t t : adj.row(s)) rtargets[cur[t]++] = s;
    }
    uint32_t next = 0;
    std::vector<uint32_t> stack;
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
      if (comp[*it] != kDeadState) continue;
      const uint32_t label = next++;
      size_t members = 0;
      comp[*it] = label;
      stack.push_back(*it);
      while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        ++members;
        for (uint32_t i = roff[v]; i < roff[v + 1]; ++i) {
          const uint32_t u = rtargets[i];
          if (comp[u] == kDeadState) {
            comp[u] = label;
            stack.push_back(u);
          }
        }
      }
      if (members >= 2) has_cycle = true;
    }
  }
  // Signatures in post-order. Class k's signature is stored at
  // sig_off[k]..sig_off[k+1] of one arena; the table holds class ids and
  // looks up the scratch signature without copying it.
  std::vector<uint32_t> class_of(n, kDeadState);
  std::vector<uint32_t> arena;
  std::vector<uint32_t> sig_off{0};
  const SigHash sig_hash{&arena, &sig_off};
  absl::flat_hash_set<uint32_t, SigHash, SigEq> classes(std::min<size_t>(n, 200000), sig_hash,
                                                        SigEq{sig_hash});
  std::vector<uint32_t> sig;
  sig.reserve(32);
  uint32_t num_classes = 0;
  for (uint32_t s : post) {
    sig.clear();
    sig.push_back(block_of[s]);
    for (const auto& e : states[s].transitions) {
      const uint32_t t = e.value;
      sig.push_back(e.byte);
      if (comp[t] == comp[s] || class_of[t] == kDeadState) {
        if (t >= block_of.size()) fail_index("block_of", t, block_of.size());
        sig.push_back(block_of[t]);
      } else {
        sig.push_back(class_of[t] | 0x80000000u);
      }
    }
    auto it = classes.find(Sig(sig));
    if (it != classes.end()) {
      class_of[s] = *it;
      continue;
    }
    arena.insert(arena.end(), sig.begin(), sig.end());
    sig_off.push_back(static_cast<uint32_t>(arena.size()));
    classes.insert(num_classes);
    class_of[s] = num_classes++;
  }
  PrerefineOutcome out;
  if (num_classes == n && has_cycle) {
    // Inside a cycle the signatures only see the finalizer blocks, so
    // distinct signatures do not prove states distinct.
    out.kind = PrerefineOutcome::Kind::SelfLoop;
    return out;
  }
  out.blocks.resize(num_classes);
  for (uint32_t s = 0; s < n; ++s) out.blocks[class_of[s]].push_back(s);
  if (num_classes == n) {
    out.kind = PrerefineOutcome::Kind::Singletons;
  } else {
    out.kind = PrerefineOutcome::Kind::Refined;
    out.class_of = std::move(class_of);
  }
  return out;
}

Blocks hopcroft_refine_partition(const DFA& dfa, std::vector<uint32_t> block_of,
                                 Blocks blocks) {
  const InverseTransitions inverse = InverseTransitions::build(dfa);
  return hopcroft_refine_partition_impl_for_state_count(
      dfa.num_states(), std::move(block_of), std::move(blocks), inverse);
}

namespace {

// Drops empty blocks and moves the first block holding state 0 to the front.
void normalize_blocks(Blocks& blocks) {
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                              [](const Block& b) { return b.empty(); }),
               blocks.end());
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (std::find(blocks[k].begin(), blocks[k].end(), 0u) != blocks[k].end()) {
      std::swap(blocks[0], blocks[k]);
      break;
    }
  }
}

}  // namespace

std::pair<DFA, StateMapping> rebuild_from_blocks_with_mapping(const DFA& dfa,
                                                              Blocks blocks) {
  const size_t n = dfa.num_states();
  StateMapping mapping(n, 0);
  normalize_blocks(blocks);
  for (uint32_t k = 0; k < blocks.size(); ++k) {
    for (uint32_t m : blocks[k]) {
      if (m >= n) fail_index("block member", m, n);
      mapping[m] = k;
    }
  }
  DFA out;
  out.ensure_group_capacity(dfa.num_groups());
  out.group_table_mut() = dfa.group_id_to_u8set();
  std::vector<DFAState> states(blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k) {
    const DFAState& rep = dfa.states()[blocks[k][0]];
    DFAState& s = states[k];
    s.finalizers = rep.finalizers;
    s.possible_future_group_ids = BitSet(dfa.num_groups());
    s.transitions = rep.transitions;
    retarget_transitions(s.transitions, mapping);
    s.epsilon_targets.reserve(rep.epsilon_targets.size());
    for (uint32_t e : rep.epsilon_targets) {
      if (e >= n) fail_index("epsilon target", e, n);
      s.epsilon_targets.push_back(mapping[e]);
    }
  }
  out.states_mut() = std::move(states);
  recompute_possible_futures(out);
  return {std::move(out), std::move(mapping)};
}

std::pair<DFA, StateMapping> rebuild_owned_from_blocks_with_mapping_impl(
    DFA dfa, Blocks blocks, std::optional<std::span<const bool>> liveness) {
  const size_t n = dfa.num_states();
  normalize_blocks(blocks);
  StateMapping mapping(n, 0);
  std::vector<uint32_t> mark(n, kDeadState);
  for (uint32_t k = 0; k < blocks.size(); ++k) {
    for (uint32_t m : blocks[k]) {
      if (m >= n) fail_index("block member", m, n);
      mapping[m] = k;
    }
    mark[blocks[k][0]] = k;
  }
  std::vector<DFAState> old = std::move(dfa.states_mut());
  std::vector<std::optional<DFAState>> slots(blocks.size());
  for (uint32_t s = 0; s < n; ++s) {
    if (mark[s] == kDeadState) continue;
    DFAState& st = old[s];
    if (liveness) {
      BitSet f(1);
      for (const auto& e : st.transitions) {
        if (e.value >= liveness->size()) {
          fail_index("liveness entry", e.value, liveness->size());
        }
        if ((*liveness)[e.value]) {
          f.set(0);
          break;
        }
      }
      st.possible_future_group_ids = std::move(f);
    }
    retarget_transitions(st.transitions, mapping);
    for (uint32_t& e : st.epsilon_targets) {
      if (e >= n) fail_index("epsilon target", e, n);
      e = mapping[e];
    }
    slots[mark[s]] = std::move(st);
  }
  std::vector<DFAState> states;
  states.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) fail_internal_invariant("partition representative missing");
    states.push_back(std::move(*slot));
  }
  dfa.states_mut() = std::move(states);
  if (!liveness) recompute_possible_futures(dfa);
  return {std::move(dfa), std::move(mapping)};
}

void canonicalize_partition_blocks(Blocks& blocks) {
  for (Block& b : blocks) std::sort(b.begin(), b.end());
  std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    const uint32_t ka = a.empty() ? kDeadState : a[0];
    const uint32_t kb = b.empty() ? kDeadState : b[0];
    return ka < kb;
  });
}

StateMapping compose_mappings(std::span<const uint32_t> first,
                              std::span<const uint32_t> second) {
  StateMapping out;
  out.reserve(first.size());
  for (uint32_t x : first) {
    if (x == kDeadState) {
      out.push_back(kDeadState);
    } else {
      if (x >= second.size()) fail_index("state mapping entry", x, second.size());
      out.push_back(second[x]);
    }
  }
  return out;
}

void clear_possible_futures_for_minimization(DFA& dfa) {
  const size_t words = (dfa.num_groups() + 63) / 64;
  for (DFAState& s : dfa.states_mut_futures_only()) {
    auto w = s.possible_future_group_ids.words_mut();
    const size_t k = std::min(words, w.size());
    std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k), 0);
  }
}

// ---- Entry points.

namespace {

// Final blocks of an epsilon-free DFA with at least 2 states, following the
// finalizer partition, the topology pre-refinement and Hopcroft.
Blocks final_blocks(const DFA& dfa) {
  Partition fin = partition_by_finalizers(dfa);
  Blocks candidate = fin.blocks;
  if (!dfa.derived_stats().has_self_loop) {
    PrerefineOutcome pre = topology_prerefine_partition(dfa, fin.block_of);
    switch (pre.kind) {
      case PrerefineOutcome::Kind::Singletons:
        return std::move(pre.blocks);
      case PrerefineOutcome::Kind::Refined:
        candidate = std::move(pre.blocks);
        break;
      case PrerefineOutcome::Kind::SelfLoop:
        break;
    }
  }
  const bool needs_refinement = std::any_of(
      candidate.begin(), candidate.end(), [](const Block& b) { return b.size() >= 2; });
  if (!needs_refinement) return candidate;
  return hopcroft_refine_partition(dfa, std::move(fin.block_of),
                                   std::move(fin.blocks));
}

StateMapping identity_mapping(size_t n) {
  StateMapping m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint32_t>(i);
  return m;
}

}  // namespace

std::pair<DFA, StateMapping> DFA::minimize_impl() const {
  const size_t n = states_.size();
  if (n == 0) return {*this, {}};
  // Epsilon edges are not minimized (the byte-only reachability and
  // refinement below would merge states they tell apart).
  if (has_epsilon_transitions()) return {*this, identity_mapping(n)};
  // Reachability from state 0 over byte transitions.
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> stack{0};
  reached[0] = 1;
  size_t reached_count = 1;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& e : states_[s].transitions) {
      if (e.value >= n) fail_index("transition target", e.value, n);
      if (!reached[e.value]) {
        reached[e.value] = 1;
        ++reached_count;
        stack.push_back(e.value);
      }
    }
  }
  if (reached_count == n && n >= 2) {
    // Nothing to remove: partition and rebuild straight from this DFA.
    // Neither reads possible futures, and the rebuild recomputes them, so
    // the copy with emptied futures is not needed.
    Blocks blocks = final_blocks(*this);
    auto [out, rebuilt] = rebuild_from_blocks_with_mapping(*this, std::move(blocks));
    return {std::move(out), std::move(rebuilt)};
  }
  DFA work = *this;
  StateMapping reach;
  if (reached_count == n) {
    reach = identity_mapping(n);
  } else {
    reach.assign(n, kDeadState);
    uint32_t next = 0;
    for (uint32_t s = 0; s < n; ++s) {
      if (reached[s]) reach[s] = next++;
    }
    std::vector<DFAState> kept;
    kept.reserve(reached_count);
    std::vector<DFAState>& all = work.states_mut();
    for (uint32_t s = 0; s < n; ++s) {
      if (!reached[s]) continue;
      DFAState st = std::move(all[s]);
      retarget_transitions(st.transitions, reach);
      std::vector<uint32_t> eps;
      for (uint32_t e : st.epsilon_targets) {
        if (e >= n) fail_index("epsilon target", e, n);
        if (reach[e] != kDeadState) eps.push_back(reach[e]);
      }
      st.epsilon_targets = std::move(eps);
      kept.push_back(std::move(st));
    }
    all = std::move(kept);
  }
  clear_possible_futures_for_minimization(work);
  if (work.num_states() < 2) {
    recompute_possible_futures(work);
    return {std::move(work), std::move(reach)};
  }
  Blocks blocks = final_blocks(work);
  auto [out, rebuilt] = rebuild_from_blocks_with_mapping(work, std::move(blocks));
  return {std::move(out), compose_mappings(reach, rebuilt)};
}

DFA DFA::minimize() const {
  if (has_epsilon_transitions()) return *this;
  return minimize_impl().first;
}

std::pair<DFA, StateMapping> minimize_with_state_mapping(const DFA& dfa) {
  if (dfa.has_epsilon_transitions()) {
    return {dfa, identity_mapping(dfa.num_states())};
  }
  return dfa.minimize_impl();
}

DFA minimize_owned_reachable(DFA dfa) {
  if (dfa.has_epsilon_transitions() || dfa.num_states() < 2) {
    recompute_possible_futures(dfa);
    return dfa;
  }
  clear_possible_futures_for_minimization(dfa);
  Blocks blocks = final_blocks(dfa);
  return rebuild_owned_from_blocks_with_mapping_impl(std::move(dfa),
                                                     std::move(blocks),
                                                     std::nullopt)
      .first;
}

}  // namespace kestrum::lexer
