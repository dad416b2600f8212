// NFA -> DFA: reachable groups, the direct path, the class-alphabet subset
// construction, and determinize-minimize-expand.
#include "lexer/lexer_dfa_determinize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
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

namespace {

// ---- Stages of the subset path, in order.

// The class alphabet: {all bytes} refined by every distinct byte set.
struct ClassAlphabet {
  size_t num_classes = 0;
  std::array<uint8_t, 256> byte_to_class{};
  ClassByteLists class_bytes;
};

ClassAlphabet build_class_alphabet(std::span<const NFAState> states) {
  std::vector<U8Set> class_sets{U8Set::full()};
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
  ClassAlphabet a;
  a.num_classes = class_sets.size();
  a.class_bytes.resize(a.num_classes);
  for (size_t c = 0; c < a.num_classes; ++c) {
    for (uint8_t b : class_sets[c]) {
      a.byte_to_class[b] = static_cast<uint8_t>(c);
      a.class_bytes[c].push_back(b);
    }
  }
  return a;
}

// Byte transitions in compressed rows, each with its set of class ids, and
// a bit per state that has any.
struct ClassTransitions {
  std::vector<uint32_t> off;
  std::vector<U8Set> classes;
  std::vector<uint32_t> target;
  std::vector<uint64_t> mask;
};

ClassTransitions remap_transitions(std::span<const NFAState> states, const ClassAlphabet& alphabet) {
  const size_t n = states.size();
  ClassTransitions t;
  t.off.reserve(n + 1);
  t.off.push_back(0);
  t.mask.assign((n + 63) / 64, 0);
  absl::flat_hash_map<U8Set, U8Set> class_set_of;
  for (uint32_t s = 0; s < n; ++s) {
    for (const auto& [set, target] : states[s].transitions) {
      if (target >= n) fail_index("NFA transition target", target, n);
      auto [it, inserted] = class_set_of.try_emplace(set);
      if (inserted) {
        for (uint8_t b : set) it->second.insert(alphabet.byte_to_class[b]);
      }
      t.classes.push_back(it->second);
      t.target.push_back(target);
    }
    if (!states[s].transitions.empty()) t.mask[s / 64] |= uint64_t{1} << (s % 64);
    t.off.push_back(static_cast<uint32_t>(t.target.size()));
  }
  return t;
}

// Epsilon edges in compressed rows, with each state's out-degree.
struct EpsilonRows {
  std::vector<uint32_t> off;
  std::vector<uint32_t> targets;
  std::vector<uint32_t> degree;
};

EpsilonRows compact_epsilon_edges(std::span<const NFAState> states) {
  const size_t n = states.size();
  EpsilonRows e;
  e.off.reserve(n + 1);
  e.off.push_back(0);
  e.degree.resize(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : states[s].epsilon_targets) {
      if (t >= n) fail_index("NFA epsilon target", t, n);
      e.targets.push_back(t);
    }
    e.off.push_back(static_cast<uint32_t>(e.targets.size()));
    e.degree[s] = e.off[s + 1] - e.off[s];
  }
  return e;
}

// Per state, the relevant part (states that can move or accept) of its
// epsilon closure, in compressed rows.
struct ClosedTargets {
  std::vector<uint32_t> off;
  std::vector<Pair> pairs;
  std::span<const Pair> of(uint32_t t) const {
    return {pairs.data() + off[t], off[t + 1] - off[t]};
  }
};

// Closures of the states with epsilon edges, in post-order so each reuses
// the closures of its targets, then the closed target of every state.
ClosedTargets compute_closed_targets(std::span<const NFAState> states, const EpsilonRows& eps) {
  const size_t n = states.size();
  const size_t words = (n + 63) / 64;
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
      if (eps.degree[s] != 0) {
        dfs_selective_post_order(s, eps.off, eps.targets, eps.degree, visited, post);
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
        for (uint32_t i = eps.off[u]; i < eps.off[u + 1]; ++i) {
          const uint32_t v = eps.targets[i];
          if (scratch.contains(v)) continue;
          scratch.insert(v);
          if (closure_of[v] >= 0) {
            closures[closure_of[v]].or_into(scratch);
          } else if (eps.degree[v] != 0) {
            stack.push_back(v);
          }
        }
      }
      closure_of[s] = static_cast<int32_t>(closures.size());
      closures.push_back(CompressedStateSet::from_sparse_masked(scratch, relevant));
    }
  }
  ClosedTargets ct;
  ct.off.reserve(n + 1);
  ct.off.push_back(0);
  for (uint32_t t = 0; t < n; ++t) {
    if (closure_of[t] >= 0) {
      const auto p = closures[closure_of[t]].pairs();
      ct.pairs.insert(ct.pairs.end(), p.begin(), p.end());
    } else if (is_relevant(t)) {
      ct.pairs.push_back({t / 64, uint64_t{1} << (t % 64)});
    }
    ct.off.push_back(static_cast<uint32_t>(ct.pairs.size()));
  }
  return ct;
}

[[noreturn]] void fail_budget(const char* what, size_t limit) {
  fail_compilation_resource_limit(std::string("lexer determinization exceeded its limit of ") +
                                  std::to_string(limit) + " " + what);
}

// The subset loop: interned subsets become DFA states, expanded newest
// first. Every new subset is charged against the limits before it is kept.
class SubsetConstruction {
 public:
  SubsetConstruction(const NFA& nfa, size_t group_count, std::span<const BitSet> reachable,
                     const ClassAlphabet& alphabet, const ClassTransitions& transitions,
                     const ClosedTargets& closed, const DeterminizeLimits& limits, bool timing)
      : states_(nfa.states),
        G_(group_count),
        reachable_(reachable),
        num_classes_(alphabet.num_classes),
        tr_(transitions),
        ct_(closed),
        limits_(limits),
        timing_(timing),
        intern_(nfa.states.size(), SubsetHash{&subsets_}, SubsetEq{&subsets_}),
        dfa_(1) {
    const size_t n = states_.size();
    if (G_ == 1) {
      // One group: metadata from two masks instead of per-state sets.
      single_fin_.assign((n + 63) / 64, 0);
      single_future_.assign((n + 63) / 64, 0);
      for (uint32_t s = 0; s < n; ++s) {
        if (!states_[s].finalizers.empty()) single_fin_[s / 64] |= uint64_t{1} << (s % 64);
        if (reachable_[s].contains(0)) single_future_[s / 64] |= uint64_t{1} << (s % 64);
      }
    }
    dfa_.ensure_group_capacity(G_);
    subsets_.push_back(CompressedStateSet::from_pairs(ct_.of(nfa.start)));
    stored_pairs_ = subsets_[0].pair_count();
    write_metadata(0);
    intern_.insert(0);
    work_.reserve(n);
    work_.push_back(0);
    acc_.reserve(num_classes_);
    for (size_t c = 0; c < num_classes_; ++c) acc_.emplace_back(n);
    seen_.assign(num_classes_, 0);
    used_.reserve(num_classes_);
  }

  DFA run() {
    while (!work_.empty()) {
      const uint32_t d = work_.back();
      work_.pop_back();
      collect(d);
      resolve(d);
    }
    return std::move(dfa_);
  }

  const LoopProfile& profile() const { return prof_; }

 private:
  uint64_t now_ns() const {
    if (!timing_) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  void write_metadata(uint32_t id) {
    auto [fin, fut] = compute_subset_metadata(subsets_[id].pairs(), states_, G_, reachable_,
                                              G_ == 1 ? &single_fin_ : nullptr,
                                              G_ == 1 ? &single_future_ : nullptr);
    dfa_.overwrite_state_metadata(id, std::move(fin), std::move(fut));
  }

  // ORs the closed targets of every move of subset d into its classes.
  void collect(uint32_t d) {
    const uint64_t t = now_ns();
    const CompressedStateSet& S = subsets_[d];
    if (timing_) {
      const uint64_t m = S.count_ones();
      prof_.subset_members += m;
      prof_.max_subset_members = std::max(prof_.max_subset_members, m);
    }
    for (const Pair& p : S.pairs()) {
      uint64_t bits = p.bits & tr_.mask[p.index];
      while (bits != 0) {
        const uint32_t u = p.index * 64 + static_cast<uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
        for (uint32_t i = tr_.off[u]; i < tr_.off[u + 1]; ++i) {
          const std::span<const Pair> closed = ct_.of(tr_.target[i]);
          for (uint8_t c : tr_.classes[i]) {
            if (!seen_[c]) {
              seen_[c] = 1;
              used_.push_back(c);
            }
            SparseStateSet& into = acc_[c];
            for (const Pair& q : closed) into.or_word(q.index, q.bits);
          }
        }
      }
    }
    prof_.collect_ns += now_ns() - t;
    prof_.used_classes += used_.size();
  }

  // Turns each used class into a DFA state (interned or new) and installs
  // the transitions of d.
  void resolve(uint32_t d) {
    entries_.clear();
    for (uint8_t c : used_) {
      uint64_t t = now_ns();
      probe_.reuse_from_sparse(acc_[c]);
      prof_.compress_ns += now_ns() - t;
      if (timing_) {
        const uint64_t m = probe_.count_ones();
        prof_.closed_members += m;
        prof_.max_closed_members = std::max(prof_.max_closed_members, m);
      }
      if (probe_.is_empty()) continue;
      if (timing_) {
        prof_.target_words += probe_.pair_count();
        prof_.max_target_words = std::max<uint64_t>(prof_.max_target_words, probe_.pair_count());
      }
      t = now_ns();
      uint32_t id;
      auto it = intern_.find(probe_);
      if (it != intern_.end()) {
        id = *it;
      } else {
        id = add_subset();
      }
      prof_.lookup_ns += now_ns() - t;
      entries_.push_back({c, id});
    }
    const uint64_t t = now_ns();
    std::sort(entries_.begin(), entries_.end(),
              [](const auto& a, const auto& b) { return a.byte < b.byte; });
    dfa_.set_transitions_from_sorted_entries(d, DfaTransitions::from_sorted_entries(entries_));
    for (uint8_t c : used_) {
      seen_[c] = 0;
      acc_[c].clear();
    }
    used_.clear();
    prof_.transition_ns += now_ns() - t;
  }

  uint32_t add_subset() {
    if (dfa_.num_states() >= limits_.max_states) fail_budget("states", limits_.max_states);
    stored_pairs_ += probe_.pair_count();
    if (stored_pairs_ > limits_.max_subset_words)
      fail_budget("subset words", limits_.max_subset_words);
    const uint32_t id = dfa_.add_state();
    subsets_.push_back(probe_);
    const uint64_t t = now_ns();
    write_metadata(id);
    prof_.metadata_ns += now_ns() - t;
    intern_.insert(id);
    work_.push_back(id);
    return id;
  }

  const std::vector<NFAState>& states_;
  const size_t G_;
  const std::span<const BitSet> reachable_;
  const size_t num_classes_;
  const ClassTransitions& tr_;
  const ClosedTargets& ct_;
  const DeterminizeLimits limits_;
  const bool timing_;
  std::vector<uint64_t> single_fin_, single_future_;
  std::deque<CompressedStateSet> subsets_;
  absl::flat_hash_set<uint32_t, SubsetHash, SubsetEq> intern_;
  DFA dfa_;
  size_t stored_pairs_ = 0;
  std::vector<uint32_t> work_;
  std::vector<SparseStateSet> acc_;
  std::vector<uint8_t> seen_;
  std::vector<uint8_t> used_;
  std::vector<DfaTransitions::Entry> entries_;
  CompressedStateSet probe_;
  LoopProfile prof_;
};

// Phase times of the subset path, for the profile line.
struct PhaseTimes {
  uint64_t reachable_ns = 0, classes_ns = 0, remap_ns = 0, compact_ns = 0, closure_ns = 0,
           loop_ns = 0, total_ns = 0;
};

void print_determinize_profile(size_t n, const ClassTransitions& tr, const EpsilonRows& eps,
                               size_t G, size_t num_classes, const DFA& dfa,
                               const LoopProfile& prof, const PhaseTimes& times) {
  const size_t dfa_states = dfa.num_states();
  const double per_state = static_cast<double>(std::max<size_t>(dfa_states, 1));
  const double per_class = static_cast<double>(std::max<uint64_t>(prof.used_classes, 1));
  DiagLine(Channel::Profile, "tokenizer")
      .append(" nfa_determinize_detail")
      .kv("alphabet", "class")
      .kv("nfa_states", n)
      .kv("nfa_transitions", tr.target.size())
      .kv("epsilon_edges", eps.targets.size())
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
      .ms("reachable_ms", ms(times.reachable_ns))
      .ms("classes_ms", ms(times.classes_ns))
      .ms("remap_ms", ms(times.remap_ns))
      .ms("compact_ms", ms(times.compact_ns))
      .ms("closure_precompute_ms", ms(times.closure_ns))
      .ms("collect_closed_ms", ms(prof.collect_ns))
      .ms("compress_ms", ms(prof.compress_ns))
      .ms("lookup_ms", ms(prof.lookup_ns))
      .ms("metadata_ms", ms(prof.metadata_ns))
      .ms("transition_ms", ms(prof.transition_ns))
      .ms("loop_ms", ms(times.loop_ns))
      .ms("total_ms", ms(times.total_ns))
      .emit();
}

// Direct-path test: no epsilon edges and disjoint byte sets per state.
bool is_epsilon_free_deterministic(std::span<const NFAState> states) {
  for (const NFAState& s : states) {
    if (!s.epsilon_targets.empty()) return false;
    U8Set seen;
    for (const auto& tr : s.transitions) {
      if (!seen.is_disjoint(tr.first)) return false;
      seen |= tr.first;
    }
  }
  return true;
}

}  // namespace

DeterminizeLimits DeterminizeLimits::from_env() {
  DeterminizeLimits limits;
  limits.max_states = static_cast<size_t>(
      env_u64("KESTRUM_LEXER_MAX_DFA_STATES", limits.max_states, EnvZero::UseDefault));
  return limits;
}

std::pair<DFA, std::optional<ClassByteLists>> NFA::determinize_impl() const {
  return determinize_impl(DeterminizeLimits::from_env());
}

std::pair<DFA, std::optional<ClassByteLists>> NFA::determinize_impl(
    const DeterminizeLimits& limits) const {
  const Clock clock{env_present(kTimingVar)};
  const auto t_total = clock.now();
  const size_t n = states.size();
  if (n == 0) fail_internal_invariant("NFA without states");
  if (start >= n) fail_index("NFA start state", start, n);
  const size_t G = nfa_group_count(states);
  PhaseTimes times;

  auto t_phase = clock.now();
  const std::vector<BitSet> reachable = compute_reachable_groups(states, G);
  times.reachable_ns = clock.since(t_phase);

  if (is_epsilon_free_deterministic(states)) {
    // One DFA state per NFA state, which the NFA builder's own limit bounds.
    return {determinize_epsilon_free_deterministic(*this, G, reachable), std::nullopt};
  }

  t_phase = clock.now();
  ClassAlphabet alphabet = build_class_alphabet(states);
  times.classes_ns = clock.since(t_phase);
  t_phase = clock.now();
  const ClassTransitions transitions = remap_transitions(states, alphabet);
  times.remap_ns = clock.since(t_phase);
  t_phase = clock.now();
  const EpsilonRows eps = compact_epsilon_edges(states);
  times.compact_ns = clock.since(t_phase);
  t_phase = clock.now();
  const ClosedTargets closed = compute_closed_targets(states, eps);
  times.closure_ns = clock.since(t_phase);

  const auto t_loop = clock.now();
  SubsetConstruction construction(*this, G, reachable, alphabet, transitions, closed, limits,
                                  clock.on);
  DFA dfa = construction.run();
  times.loop_ns = clock.since(t_loop);
  if (clock.on) {
    times.total_ns = clock.since(t_total);
    print_determinize_profile(n, transitions, eps, G, alphabet.num_classes, dfa,
                              construction.profile(), times);
  }
  return {std::move(dfa), std::move(alphabet.class_bytes)};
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
