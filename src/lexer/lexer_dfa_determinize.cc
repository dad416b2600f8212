// NFA -> DFA: reachable groups, the direct path, the class-alphabet subset
// construction, and determinize-minimize-expand.
#include "lexer/lexer_dfa_determinize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <deque>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_epsilon.h"
#include "lexer/lexer_dfa_future.h"
#include "vocab/compressed_state_set.h"
#include "vocab/sparse_state_set.h"

namespace kestrum::lexer {
namespace {

constexpr const char* kTimingVar = "KESTRUM_PROFILE_TOKENIZER_TIMING";

[[noreturn]] void fail_index(const char* what, size_t i, size_t n) {
  fail_internal_invariant(std::string(what) + " " + std::to_string(i) +
                          " out of range (" + std::to_string(n) + ")");
}

using Pair = CompressedStateSet::Pair;

// Interning of subsets by content: the table holds subset ids and hashes /
// compares through the subset list, so each subset is stored once.
struct SubsetHash {
  using is_transparent = void;
  const std::deque<CompressedStateSet>* list;
  static size_t mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  size_t operator()(uint32_t id) const { return mix((*list)[id].hash()); }
  size_t operator()(const CompressedStateSet& s) const { return mix(s.hash()); }
};
struct SubsetEq {
  using is_transparent = void;
  const std::deque<CompressedStateSet>* list;
  const CompressedStateSet& get(uint32_t id) const { return (*list)[id]; }
  const CompressedStateSet& get(const CompressedStateSet& s) const { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return get(a) == get(b);
  }
};

// Nanosecond accumulators of the subset loop (only read with timing on).
struct LoopProfile {
  uint64_t collect_ns = 0, compress_ns = 0, lookup_ns = 0, metadata_ns = 0,
           transition_ns = 0;
  uint64_t subset_members = 0, max_subset_members = 0;
  uint64_t used_classes = 0;
  uint64_t closed_members = 0, max_closed_members = 0;
  uint64_t target_words = 0, max_target_words = 0;
};

// Time since `t` in ns when timing, else 0 (and no clock read).
struct Clock {
  bool on;
  std::chrono::steady_clock::time_point now() const {
    return on ? std::chrono::steady_clock::now()
              : std::chrono::steady_clock::time_point{};
  }
  uint64_t since(std::chrono::steady_clock::time_point t) const {
    if (!on) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - t)
            .count());
  }
};

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

size_t nfa_group_count(std::span<const NFAState> states) {
  size_t g = 0;
  for (const NFAState& s : states) {
    if (!s.finalizers.empty()) {
      g = std::max<size_t>(g, size_t{*s.finalizers.rbegin()} + 1);
    }
  }
  return g;
}

std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states,
                                             size_t group_count) {
  const size_t n = states.size();
  if (group_count == 0) return std::vector<BitSet>(n);
  if (group_count == 1) {
    // Backward search from the accepting states over predecessor lists.
    std::vector<uint32_t> off(n + 1, 0);
    auto each_succ = [&](uint32_t s, auto&& f) {
      for (uint32_t t : states[s].epsilon_targets) f(t);
      for (const auto& tr : states[s].transitions) f(tr.second);
    };
    for (uint32_t s = 0; s < n; ++s) {
      each_succ(s, [&](uint32_t t) {
        if (t >= n) fail_index("NFA target", t, n);
        ++off[t + 1];
      });
    }
    for (size_t i = 0; i < n; ++i) off[i + 1] += off[i];
    std::vector<uint32_t> preds(off[n]);
    std::vector<uint32_t> cur(off.begin(), off.end() - 1);
    for (uint32_t s = 0; s < n; ++s) {
      each_succ(s, [&](uint32_t t) { preds[cur[t]++] = s; });
    }
    std::vector<uint8_t> reached(n, 0);
    std::deque<uint32_t> queue;
    for (uint32_t s = 0; s < n; ++s) {
      if (!states[s].finalizers.empty()) {
        reached[s] = 1;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const uint32_t t = queue.front();
      queue.pop_front();
      for (uint32_t i = off[t]; i < off[t + 1]; ++i) {
        if (!reached[preds[i]]) {
          reached[preds[i]] = 1;
          queue.push_back(preds[i]);
        }
      }
    }
    std::vector<BitSet> out(n, BitSet(1));
    for (uint32_t s = 0; s < n; ++s) {
      if (reached[s]) out[s].set(0);
    }
    return out;
  }
  // G >= 2: components of the combined graph, sets pushed against edges.
  CsrGraph g;
  g.offsets.reserve(n + 1);
  std::vector<uint32_t> row;
  for (const NFAState& s : states) {
    row.assign(s.epsilon_targets.begin(), s.epsilon_targets.end());
    for (const auto& tr : s.transitions) row.push_back(tr.second);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    g.targets.insert(g.targets.end(), row.begin(), row.end());
    g.offsets.push_back(static_cast<uint32_t>(g.targets.size()));
  }
  uint32_t num = 0;
  const std::vector<uint32_t> comp = strongly_connected_components(g, num);
  std::vector<BitSet> sets(num, BitSet(group_count));
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t grp : states[s].finalizers) sets[comp[s]].set(grp);
  }
  std::vector<std::vector<uint32_t>> succ(num);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : g.row(s)) {
      if (comp[t] != comp[s]) succ[comp[s]].push_back(comp[t]);
    }
  }
  // Components are numbered sinks first: successors are final when their
  // predecessor is processed in ascending order.
  for (uint32_t c = 0; c < num; ++c) {
    auto& l = succ[c];
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
    for (uint32_t d : l) sets[c].union_with(sets[d]);
  }
  std::vector<BitSet> out;
  out.reserve(n);
  for (uint32_t s = 0; s < n; ++s) out.push_back(sets[comp[s]]);
  return out;
}

DFA determinize_epsilon_free_deterministic(const NFA& nfa, size_t group_count,
                                           std::span<const BitSet> reachable) {
  const size_t n = nfa.states.size();
  if (n == 0) fail_internal_invariant("NFA without states");
  if (nfa.start >= n) fail_index("NFA start state", nfa.start, n);
  if (reachable.size() != n) fail_index("reachable group sets", reachable.size(), n);
  std::vector<uint32_t> new_id(n);
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(nfa.start);
  for (uint32_t s = 0; s < n; ++s) {
    if (s != nfa.start) order.push_back(s);
  }
  for (uint32_t i = 0; i < n; ++i) new_id[order[i]] = i;
  DFA dfa(n);
  dfa.ensure_group_capacity(group_count);
  std::vector<ByteTarget> entries;
  for (uint32_t i = 0; i < n; ++i) {
    const NFAState& s = nfa.states[order[i]];
    BitSet fin(group_count);
    for (uint32_t g : s.finalizers) fin.set(g);
    entries.clear();
    for (const auto& [set, target] : s.transitions) {
      if (target >= n) fail_index("NFA transition target", target, n);
      for (uint8_t b : set) entries.emplace_back(b, new_id[target]);
    }
    std::sort(entries.begin(), entries.end());
    dfa.overwrite_state_metadata(i, std::move(fin), reachable[order[i]]);
    dfa.set_transitions_from_sorted_entries(i, entries);
  }
  return dfa;
}

std::vector<DfaTransitions> expand_byte_class_transitions(
    std::span<const DFAState> states, const ClassByteLists& classes) {
  std::vector<DfaTransitions> out(states.size());
  std::vector<DfaTransitions::Entry> entries;
  for (size_t i = 0; i < states.size(); ++i) {
    entries.clear();
    for (const auto& e : states[i].transitions) {
      if (e.byte >= classes.size()) fail_index("byte class", e.byte, classes.size());
      for (uint8_t b : classes[e.byte]) entries.push_back({b, e.value});
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.byte < b.byte; });
    out[i] = DfaTransitions::from_sorted_entries(entries);
  }
  return out;
}

std::pair<DFA, std::optional<ClassByteLists>> NFA::determinize_impl() const {
  const Clock clock{env_present(kTimingVar)};
  const auto t_total = clock.now();
  const size_t n = states.size();
  if (n == 0) fail_internal_invariant("NFA without states");
  if (start >= n) fail_index("NFA start state", start, n);
  const size_t G = nfa_group_count(states);

  auto t_phase = clock.now();
  const std::vector<BitSet> reachable = compute_reachable_groups(states, G);
  const uint64_t reachable_ns = clock.since(t_phase);

  // Direct path: no epsilon edges, disjoint byte sets per state.
  bool direct = true;
  for (const NFAState& s : states) {
    if (!s.epsilon_targets.empty()) {
      direct = false;
      break;
    }
    U8Set seen;
    for (const auto& tr : s.transitions) {
      if (!seen.is_disjoint(tr.first)) {
        direct = false;
        break;
      }
      seen |= tr.first;
    }
    if (!direct) break;
  }
  if (direct) {
    return {determinize_epsilon_free_deterministic(*this, G, reachable),
            std::nullopt};
  }

  // Class alphabet: refine {all bytes} by every distinct byte set.
  t_phase = clock.now();
  std::vector<U8Set> class_sets{U8Set::full()};
  {
    absl::flat_hash_set<U8Set> met;
    std::vector<U8Set> next;
    for (const NFAState& s : states) {
      for (const auto& tr : s.transitions) {
        if (!met.insert(tr.first).second) continue;
        next.clear();
        for (const U8Set& c : class_sets) {
          const U8Set in = c & tr.first;
          const U8Set out = c.difference(tr.first);
          if (!in.is_empty()) next.push_back(in);
          if (!out.is_empty()) next.push_back(out);
        }
        class_sets.swap(next);
      }
    }
  }
  const size_t num_classes = class_sets.size();
  std::array<uint8_t, 256> byte_to_class{};
  ClassByteLists class_bytes(num_classes);
  for (size_t c = 0; c < num_classes; ++c) {
    for (uint8_t b : class_sets[c]) {
      byte_to_class[b] = static_cast<uint8_t>(c);
      class_bytes[c].push_back(b);
    }
  }
  const uint64_t classes_ns = clock.since(t_phase);

  // Transitions in compressed rows with class sets.
  t_phase = clock.now();
  const size_t words = (n + 63) / 64;
  std::vector<uint32_t> tr_off;
  tr_off.reserve(n + 1);
  tr_off.push_back(0);
  std::vector<U8Set> tr_classes;
  std::vector<uint32_t> tr_target;
  std::vector<uint64_t> tr_mask(words, 0);
  size_t nfa_transitions = 0;
  {
    absl::flat_hash_map<U8Set, U8Set> class_set_of;
    for (uint32_t s = 0; s < n; ++s) {
      for (const auto& [set, target] : states[s].transitions) {
        if (target >= n) fail_index("NFA transition target", target, n);
        auto [it, inserted] = class_set_of.try_emplace(set);
        if (inserted) {
          for (uint8_t b : set) it->second.insert(byte_to_class[b]);
        }
        tr_classes.push_back(it->second);
        tr_target.push_back(target);
      }
      if (!states[s].transitions.empty()) tr_mask[s / 64] |= uint64_t{1} << (s % 64);
      tr_off.push_back(static_cast<uint32_t>(tr_target.size()));
    }
    nfa_transitions = tr_target.size();
  }
  const uint64_t remap_ns = clock.since(t_phase);

  // Epsilon edges in compressed rows.
  t_phase = clock.now();
  std::vector<uint32_t> eps_off;
  eps_off.reserve(n + 1);
  eps_off.push_back(0);
  std::vector<uint32_t> eps_targets;
  std::vector<uint32_t> eps_degree(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : states[s].epsilon_targets) {
      if (t >= n) fail_index("NFA epsilon target", t, n);
      eps_targets.push_back(t);
    }
    eps_off.push_back(static_cast<uint32_t>(eps_targets.size()));
    eps_degree[s] = eps_off[s + 1] - eps_off[s];
  }
  const uint64_t compact_ns = clock.since(t_phase);

  // Closures of the states with epsilon edges, restricted to relevant
  // states (those that can move or accept), in post-order so each reuses the
  // closures of its targets.
  t_phase = clock.now();
  std::vector<uint64_t> relevant(words, 0);
  for (uint32_t s = 0; s < n; ++s) {
    if (!states[s].transitions.empty() || !states[s].finalizers.empty()) {
      relevant[s / 64] |= uint64_t{1} << (s % 64);
    }
  }
  auto is_relevant = [&](uint32_t s) { return (relevant[s / 64] >> (s % 64)) & 1; };
  std::vector<int32_t> closure_of(n, -1);  // index into `closures`
  std::vector<CompressedStateSet> closures;
  {
    std::vector<bool> visited(n, false);
    std::vector<size_t> post;
    for (uint32_t s = 0; s < n; ++s) {
      if (eps_degree[s] != 0) {
        dfs_selective_post_order(s, eps_off, eps_targets, eps_degree, visited, post);
      }
    }
    SparseStateSet scratch(n);
    std::vector<uint32_t> stack;
    for (size_t s : post) {
      scratch.clear();
      scratch.insert(static_cast<uint32_t>(s));
      stack.push_back(static_cast<uint32_t>(s));
      while (!stack.empty()) {
        const uint32_t u = stack.back();
        stack.pop_back();
        for (uint32_t i = eps_off[u]; i < eps_off[u + 1]; ++i) {
          const uint32_t v = eps_targets[i];
          if (scratch.contains(v)) continue;
          scratch.insert(v);
          if (closure_of[v] >= 0) {
            closures[closure_of[v]].or_into(scratch);
          } else if (eps_degree[v] != 0) {
            stack.push_back(v);
          }
        }
      }
      closure_of[s] = static_cast<int32_t>(closures.size());
      closures.push_back(CompressedStateSet::from_sparse_masked(scratch, relevant));
    }
  }
  // Closed targets of every state, in compressed rows.
  std::vector<uint32_t> ct_off;
  ct_off.reserve(n + 1);
  ct_off.push_back(0);
  std::vector<Pair> ct_pairs;
  for (uint32_t t = 0; t < n; ++t) {
    if (closure_of[t] >= 0) {
      const auto p = closures[closure_of[t]].pairs();
      ct_pairs.insert(ct_pairs.end(), p.begin(), p.end());
    } else if (is_relevant(t)) {
      ct_pairs.push_back({t / 64, uint64_t{1} << (t % 64)});
    }
    ct_off.push_back(static_cast<uint32_t>(ct_pairs.size()));
  }
  closures.clear();
  closures.shrink_to_fit();
  const uint64_t closure_ns = clock.since(t_phase);

  // Start subset and its metadata.
  std::vector<uint64_t> single_fin, single_future;
  if (G == 1) {
    single_fin.assign(words, 0);
    single_future.assign(words, 0);
    for (uint32_t s = 0; s < n; ++s) {
      if (!states[s].finalizers.empty()) single_fin[s / 64] |= uint64_t{1} << (s % 64);
      if (reachable[s].contains(0)) single_future[s / 64] |= uint64_t{1} << (s % 64);
    }
  }
  const std::vector<uint64_t>* fin_mask = G == 1 ? &single_fin : nullptr;
  const std::vector<uint64_t>* fut_mask = G == 1 ? &single_future : nullptr;

  std::deque<CompressedStateSet> subsets;
  absl::flat_hash_set<uint32_t, SubsetHash, SubsetEq> intern(
      n, SubsetHash{&subsets}, SubsetEq{&subsets});
  DFA dfa(1);
  dfa.ensure_group_capacity(G);
  {
    const std::span<const Pair> sp(ct_pairs.data() + ct_off[start],
                                   ct_off[start + 1] - ct_off[start]);
    subsets.push_back(CompressedStateSet::from_pairs(sp));
    auto [fin, fut] = compute_subset_metadata(subsets[0].pairs(), states, G,
                                              reachable, fin_mask, fut_mask);
    dfa.overwrite_state_metadata(0, std::move(fin), std::move(fut));
    intern.insert(0);
  }
  std::vector<uint32_t> work{0};
  work.reserve(n);
  std::vector<SparseStateSet> acc;
  acc.reserve(num_classes);
  for (size_t c = 0; c < num_classes; ++c) acc.emplace_back(n);
  std::vector<uint8_t> seen(num_classes, 0);
  std::vector<uint8_t> used;
  used.reserve(num_classes);
  std::vector<DfaTransitions::Entry> entries;
  CompressedStateSet probe;
  LoopProfile prof;

  const auto t_loop = clock.now();
  while (!work.empty()) {
    const uint32_t d = work.back();
    work.pop_back();
    // Collect: OR the closed targets of every move into its classes.
    auto t = clock.now();
    {
      const CompressedStateSet& S = subsets[d];
      if (clock.on) {
        const uint64_t m = S.count_ones();
        prof.subset_members += m;
        prof.max_subset_members = std::max(prof.max_subset_members, m);
      }
      for (const Pair& p : S.pairs()) {
        uint64_t bits = p.bits & tr_mask[p.index];
        while (bits != 0) {
          const uint32_t u = p.index * 64 + static_cast<uint32_t>(std::countr_zero(bits));
          bits &= bits - 1;
          for (uint32_t i = tr_off[u]; i < tr_off[u + 1]; ++i) {
            const uint32_t target = tr_target[i];
            const uint32_t a = ct_off[target], b = ct_off[target + 1];
            for (uint8_t c : tr_classes[i]) {
              if (!seen[c]) {
                seen[c] = 1;
                used.push_back(c);
              }
              SparseStateSet& into = acc[c];
              for (uint32_t k = a; k < b; ++k) into.or_word(ct_pairs[k].index, ct_pairs[k].bits);
            }
          }
        }
      }
    }
    prof.collect_ns += clock.since(t);
    prof.used_classes += used.size();
    // Resolve each used class to a DFA state.
    entries.clear();
    for (uint8_t c : used) {
      t = clock.now();
      probe.reuse_from_sparse(acc[c]);
      prof.compress_ns += clock.since(t);
      if (clock.on) {
        const uint64_t m = probe.count_ones();
        prof.closed_members += m;
        prof.max_closed_members = std::max(prof.max_closed_members, m);
      }
      if (probe.is_empty()) continue;
      if (clock.on) {
        prof.target_words += probe.pair_count();
        prof.max_target_words = std::max<uint64_t>(prof.max_target_words, probe.pair_count());
      }
      t = clock.now();
      uint32_t id;
      auto it = intern.find(probe);
      if (it != intern.end()) {
        id = *it;
      } else {
        id = dfa.add_state();
        subsets.push_back(probe);
        const auto t_meta = clock.now();
        auto [fin, fut] = compute_subset_metadata(subsets.back().pairs(), states, G,
                                                  reachable, fin_mask, fut_mask);
        dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
        prof.metadata_ns += clock.since(t_meta);
        intern.insert(id);
        work.push_back(id);
      }
      prof.lookup_ns += clock.since(t);
      entries.push_back({c, id});
    }
    t = clock.now();
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.byte < b.byte; });
    dfa.set_transitions_from_sorted_entries(d, DfaTransitions::from_sorted_entries(entries));
    for (uint8_t c : used) {
      seen[c] = 0;
      acc[c].clear();
    }
    used.clear();
    prof.transition_ns += clock.since(t);
  }
  const uint64_t loop_ns = clock.since(t_loop);

  if (clock.on) {
    const size_t dfa_states = dfa.num_states();
    const double per_state = static_cast<double>(std::max<size_t>(dfa_states, 1));
    const double per_class = static_cast<double>(std::max<uint64_t>(prof.used_classes, 1));
    size_t eps_edges = eps_targets.size();
    DiagLine(Channel::Profile, "tokenizer")
        .append(" nfa_determinize_detail")
        .kv("alphabet", "class")
        .kv("nfa_states", n)
        .kv("nfa_transitions", nfa_transitions)
        .kv("epsilon_edges", eps_edges)
        .kv("groups", G)
        .kv("classes", num_classes)
        .kv("dfa_states", dfa_states)
        .kv("dfa_transitions", dfa.transition_count())
        .kv("avg_subset_members", static_cast<double>(prof.subset_members) / per_state, 2)
        .kv("max_subset_members", prof.max_subset_members)
        .kv("avg_used_classes", static_cast<double>(prof.used_classes) / per_state, 2)
        .kv("avg_closed_target_members", static_cast<double>(prof.closed_members) / per_class, 2)
        .kv("max_closed_target_members", prof.max_closed_members)
        .kv("avg_target_words", static_cast<double>(prof.target_words) / per_class, 2)
        .kv("max_target_words", prof.max_target_words)
        .ms("reachable_ms", ms(reachable_ns))
        .ms("classes_ms", ms(classes_ns))
        .ms("remap_ms", ms(remap_ns))
        .ms("compact_ms", ms(compact_ns))
        .ms("closure_precompute_ms", ms(closure_ns))
        .ms("collect_closed_ms", ms(prof.collect_ns))
        .ms("compress_ms", ms(prof.compress_ns))
        .ms("lookup_ms", ms(prof.lookup_ns))
        .ms("metadata_ms", ms(prof.metadata_ns))
        .ms("transition_ms", ms(prof.transition_ns))
        .ms("loop_ms", ms(loop_ns))
        .ms("total_ms", ms(clock.since(t_total)))
        .emit();
  }
  return {std::move(dfa), std::move(class_bytes)};
}

DFA NFA::to_minimized_dfa() const {
  const Clock clock{env_present(kTimingVar)};
  const auto t_total = clock.now();
  auto t = clock.now();
  auto [det, classes] = determinize_impl();
  const uint64_t determinize_ns = clock.since(t);
  const size_t pre_states = det.num_states();
  const size_t pre_transitions = clock.on ? det.transition_count() : 0;
  t = clock.now();
  DFA out = det.minimize();
  const uint64_t minimize_ns = clock.since(t);
  det = DFA();
  const size_t post_states = out.num_states();
  const size_t post_class_transitions = clock.on ? out.transition_count() : 0;
  t = clock.now();
  if (classes) {
    std::vector<DfaTransitions> rows =
        expand_byte_class_transitions(out.states(), *classes);
    std::vector<DFAState>& states = out.states_mut();
    for (size_t i = 0; i < rows.size(); ++i) states[i].transitions = std::move(rows[i]);
  }
  const uint64_t expand_ns = clock.since(t);
  if (clock.on) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" class_alphabet_minimize")
        .kv("pre_states", pre_states)
        .kv("pre_class_transitions", pre_transitions)
        .kv("post_states", post_states)
        .kv("post_class_transitions", post_class_transitions)
        .kv("post_byte_transitions", out.transition_count())
        .ms("determinize_ms", ms(determinize_ns))
        .ms("minimize_ms", ms(minimize_ns))
        .ms("expand_ms", ms(expand_ns))
        .ms("total_ms", ms(clock.since(t_total)))
        .emit();
  }
  return out;
}

}  // namespace kestrum::lexer
