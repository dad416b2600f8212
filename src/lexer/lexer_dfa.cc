// Lexer DFA model: construction, editing, queries and the derived caches.
#include "lexer/lexer_dfa.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/invariant.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace kestrum::lexer {
namespace {

// Below this many states the metadata constructors build serially.
constexpr size_t kParallelBuildThreshold = 16384;

[[noreturn]] void fail_state_index(size_t i, size_t n) {
  fail_internal_invariant("lexer DFA state index " + std::to_string(i) +
                          " out of range (state count " + std::to_string(n) +
                          ")");
}

// FxHash over 64-bit words: h = (rotl(h, 5) ^ w) * K.
struct FxHasher {
  uint64_t h = 0;
  void add(uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517cc1b727220a95ull; }
  void add_bitset(const BitSet& s) {
    add(s.words().size());
    for (uint64_t w : s.words()) add(w);
    add(s.len());
  }
};

// Reads offsets[i], offsets[i+1] and checks them against `values`.
std::pair<size_t, size_t> checked_range(std::span<const uint32_t> offsets,
                                        size_t i, size_t value_count,
                                        const char* what) {
  if (i + 1 >= offsets.size()) {
    fail_internal_invariant(std::string("lexer DFA sparse metadata: ") + what +
                            " offsets too short");
  }
  const size_t a = offsets[i];
  const size_t b = offsets[i + 1];
  if (a > b || b > value_count) {
    fail_internal_invariant(std::string("lexer DFA sparse metadata: ") + what +
                            " offsets out of range");
  }
  return {a, b};
}

bool pool_has_two_threads() {
  return tbb::this_task_arena::max_concurrency() >= 2;
}

}  // namespace

DFA::DFA(size_t num_states) : states_(num_states) {}

DFA DFA::new_from_sparse_metadata(std::vector<U8Set> group_id_to_u8set,
                                  std::span<const uint32_t> epsilon_offsets,
                                  std::span<const uint32_t> epsilon_targets,
                                  std::span<const uint32_t> finalizer_offsets,
                                  std::span<const uint32_t> finalizers,
                                  std::span<const uint32_t> future_offsets,
                                  std::span<const uint32_t> futures) {
  const size_t n = epsilon_offsets.empty() ? 0 : epsilon_offsets.size() - 1;
  const size_t groups = group_id_to_u8set.size();
  DFA dfa;
  dfa.group_id_to_u8set_ = std::move(group_id_to_u8set);
  std::vector<DFAState> states(n);
  auto build = [&](size_t i) {
    DFAState& s = states[i];
    auto [fa, fb] = checked_range(finalizer_offsets, i, finalizers.size(),
                                  "finalizer");
    s.finalizers =
        BitSet::from_sparse_u32(groups, finalizers.subspan(fa, fb - fa));
    auto [ua, ub] = checked_range(future_offsets, i, futures.size(), "future");
    s.possible_future_group_ids =
        BitSet::from_sparse_u32(groups, futures.subspan(ua, ub - ua));
    auto [ea, eb] = checked_range(epsilon_offsets, i, epsilon_targets.size(),
                                  "epsilon");
    s.epsilon_targets.assign(epsilon_targets.begin() + ea,
                             epsilon_targets.begin() + eb);
  };
  if (n < kParallelBuildThreshold || !pool_has_two_threads()) {
    for (size_t i = 0; i < n; ++i) build(i);
  } else {
    tbb::parallel_for(size_t{0}, n, build);
  }
  dfa.states_ = std::move(states);
  return dfa;
}

DFA DFA::new_with_single_group_metadata(const std::vector<bool>& accepting,
                                        const std::vector<bool>& future,
                                        const U8Set& group_u8set) {
  if (accepting.size() != future.size()) {
    fail_internal_invariant(
        "assertion failed: accepting and future flag lists differ in length (" +
        std::to_string(accepting.size()) + " vs " +
        std::to_string(future.size()) + ")");
  }
  const size_t n = accepting.size();
  DFA dfa;
  dfa.group_id_to_u8set_.push_back(group_u8set);
  std::vector<DFAState> states(n);
  auto build = [&](size_t i) {
    DFAState& s = states[i];
    s.finalizers = BitSet(1);
    s.possible_future_group_ids = BitSet(1);
    if (accepting[i]) s.finalizers.set(0);
    if (future[i]) s.possible_future_group_ids.set(0);
  };
  // std::vector<bool> packs bits: parallel tasks only read it.
  if (n < kParallelBuildThreshold) {
    for (size_t i = 0; i < n; ++i) build(i);
  } else {
    tbb::parallel_for(size_t{0}, n, build);
  }
  dfa.states_ = std::move(states);
  return dfa;
}

std::optional<DFA> DFA::new_from_compact_single_group(
    size_t num_states, std::span<const uint32_t> row_offsets,
    std::span<const uint8_t> row_bytes, std::span<const uint16_t> row_targets,
    std::span<const uint64_t> accepting_words,
    std::span<const uint64_t> future_words, const U8Set& group_u8set) {
  const size_t n = num_states;
  if (row_offsets.empty()) return std::nullopt;
  if (n < 1 || n > 65535) return std::nullopt;
  if (row_offsets.size() != n + 1) return std::nullopt;
  if (row_offsets[0] != 0) return std::nullopt;
  if (row_bytes.size() != row_targets.size()) return std::nullopt;
  if (row_bytes.size() != row_offsets[n]) return std::nullopt;
  const size_t words = (n + 63) / 64;
  if (accepting_words.size() != words || future_words.size() != words) {
    return std::nullopt;
  }
  DFA dfa;
  dfa.group_id_to_u8set_.push_back(group_u8set);
  dfa.states_.resize(n);
  std::vector<DfaTransitions::Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    const size_t lo = row_offsets[i];
    const size_t hi = row_offsets[i + 1];
    if (hi < lo || hi > row_bytes.size()) return std::nullopt;
    entries.clear();
    for (size_t j = lo; j < hi; ++j) {
      if (row_targets[j] >= n) return std::nullopt;
      if (j > lo && row_bytes[j] <= row_bytes[j - 1]) return std::nullopt;
      entries.push_back({row_bytes[j], static_cast<uint32_t>(row_targets[j])});
    }
    DFAState& s = dfa.states_[i];
    s.transitions = DfaTransitions::from_sorted_entries(entries);
    s.finalizers = BitSet(1);
    s.possible_future_group_ids = BitSet(1);
    if ((accepting_words[i / 64] >> (i % 64)) & 1) s.finalizers.set(0);
    if ((future_words[i / 64] >> (i % 64)) & 1) {
      s.possible_future_group_ids.set(0);
    }
  }
  return dfa;
}

// ---- Editing.

uint32_t DFA::add_state() {
  clear_all_caches();
  const uint32_t id = static_cast<uint32_t>(states_.size());
  DFAState& s = states_.emplace_back();
  s.finalizers = BitSet(num_groups());
  s.possible_future_group_ids = BitSet(num_groups());
  return id;
}

void DFA::add_transition(uint32_t state, uint8_t byte, uint32_t target) {
  clear_all_caches();
  if (state >= states_.size()) return;
  states_[state].transitions.insert(byte, target);
}

void DFA::add_epsilon_transition(uint32_t state, uint32_t target) {
  clear_all_caches();
  if (state >= states_.size()) return;
  auto& eps = states_[state].epsilon_targets;
  if (std::find(eps.begin(), eps.end(), target) == eps.end()) {
    eps.push_back(target);
  }
}

void DFA::set_transitions_from_sorted_entries(uint32_t state,
                                              std::vector<ByteTarget> entries) {
  clear_all_caches();
  if (state >= states_.size()) return;
  std::vector<DfaTransitions::Entry> e;
  e.reserve(entries.size());
  for (auto [b, t] : entries) e.push_back({b, t});
  states_[state].transitions = DfaTransitions::from_sorted_entries(std::move(e));
}

void DFA::set_transitions_from_sorted_entries(uint32_t state,
                                              DfaTransitions transitions) {
  clear_all_caches();
  if (state >= states_.size()) return;
  states_[state].transitions = std::move(transitions);
}

uint32_t DFA::clone_state(uint32_t state) {
  clear_all_caches();
  if (state >= states_.size()) fail_state_index(state, states_.size());
  DFAState copy = states_[state];
  const uint32_t id = static_cast<uint32_t>(states_.size());
  states_.push_back(std::move(copy));
  return id;
}

std::vector<DFAState>& DFA::states_mut() {
  clear_all_caches();
  return states_;
}

namespace {
// A set of `n` bits holding the members of `s` below n.
BitSet widened(const BitSet& s, size_t n) {
  BitSet out(n);
  for (uint64_t g : s.iter_ones()) out.set(g);
  return out;
}
}  // namespace

void DFA::ensure_group_capacity(size_t n) {
  clear_hash_cache();
  if (group_id_to_u8set_.size() < n) group_id_to_u8set_.resize(n);
  for (DFAState& s : states_) {
    if (s.finalizers.len() < n) {
      s.finalizers = widened(s.finalizers, n);
      s.possible_future_group_ids = widened(s.possible_future_group_ids, n);
    }
  }
}

void DFA::overwrite_state_metadata(uint32_t state, BitSet finalizers,
                                   BitSet possible_future_group_ids) {
  clear_match_and_hash_caches();
  if (state >= states_.size()) return;
  states_[state].finalizers = std::move(finalizers);
  states_[state].possible_future_group_ids =
      std::move(possible_future_group_ids);
}

BitSet DFA::clear_finalizers_for_state(uint32_t state) {
  clear_match_and_hash_caches();
  if (state >= states_.size()) return BitSet(0);
  BitSet old = std::move(states_[state].finalizers);
  states_[state].finalizers = BitSet(num_groups());
  return old;
}

void DFA::set_group_u8set(uint32_t group, const U8Set& bytes) {
  clear_hash_cache();
  if (group >= group_id_to_u8set_.size()) return;
  group_id_to_u8set_[group] = bytes;
}

void DFA::set_possible_future_group_ids(uint32_t state, BitSet futures) {
  clear_hash_cache();
  if (state >= states_.size()) return;
  states_[state].possible_future_group_ids = std::move(futures);
}

bool DFA::apply_group_exclusions(const GroupTable& table) {
  bool changed = false;
  std::vector<uint32_t> marked;
  for (DFAState& s : states_) {
    BitSet& fin = s.finalizers;
    if (fin.count_ones() < 2) continue;
    marked.clear();
    for (const auto& [a, bs] : table) {
      if (!fin.contains(a)) continue;
      for (uint32_t b : bs) {
        if (fin.contains(b)) {
          marked.push_back(a);
          break;
        }
      }
    }
    for (uint32_t a : marked) fin.clear(a);
    if (!marked.empty()) changed = true;
  }
  if (changed) clear_match_and_hash_caches();
  return changed;
}

bool DFA::apply_group_intersections(const GroupTable& table) {
  bool changed = false;
  std::vector<uint32_t> marked;
  for (DFAState& s : states_) {
    BitSet& fin = s.finalizers;
    marked.clear();
    for (const auto& [a, bs] : table) {
      if (!fin.contains(a)) continue;
      for (uint32_t b : bs) {
        if (!fin.contains(b)) {
          marked.push_back(a);
          break;
        }
      }
    }
    for (uint32_t a : marked) fin.clear(a);
    if (!marked.empty()) changed = true;
  }
  if (changed) clear_match_and_hash_caches();
  return changed;
}

// ---- Queries.

const DfaTransitions& DFA::transitions(uint32_t state) const {
  if (state >= states_.size()) fail_state_index(state, states_.size());
  return states_[state].transitions;
}

std::optional<uint32_t> DFA::step(uint32_t state, uint8_t byte) const {
  if (state >= states_.size()) return std::nullopt;
  const uint32_t* t = states_[state].transitions.get(byte);
  if (t == nullptr) return std::nullopt;
  return *t;
}

StateList DFA::epsilon_closure(std::span<const uint32_t> ids) const {
  const size_t n = states_.size();
  bool fast = true;
  for (uint32_t id : ids) {
    if (id >= n || !states_[id].epsilon_targets.empty()) {
      fast = false;
      break;
    }
  }
  StateList out;
  if (fast) {
    out.assign(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  absl::flat_hash_set<uint32_t> visited;
  visited.reserve(std::max<size_t>(4, ids.size()));
  std::vector<uint32_t> stack;
  for (uint32_t id : ids) {
    if (id < n && visited.insert(id).second) stack.push_back(id);
  }
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    if (u >= n) fail_state_index(u, n);
    out.push_back(u);
    for (uint32_t t : states_[u].epsilon_targets) {
      if (visited.insert(t).second) stack.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

StateList DFA::step_all(std::span<const uint32_t> ids, uint8_t byte) const {
  const size_t n = states_.size();
  if (ids.size() == 1) {
    const uint32_t id = ids[0];
    if (id >= n) fail_state_index(id, n);
    const DFAState& s = states_[id];
    if (s.epsilon_targets.empty()) {
      const uint32_t* t = s.transitions.get(byte);
      if (t == nullptr) return {};
      if (*t >= n) fail_state_index(*t, n);
      if (states_[*t].epsilon_targets.empty()) return StateList{*t};
    }
  }
  const StateList closure = epsilon_closure(ids);
  std::vector<uint32_t> targets;
  for (uint32_t q : closure) {
    if (const uint32_t* t = states_[q].transitions.get(byte)) {
      targets.push_back(*t);
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return epsilon_closure(targets);
}

const DfaDerivedStats& DFA::derived_stats() const {
  return derived_stats_.get_or_init([this] {
    DfaDerivedStats st;
    for (size_t i = 0; i < states_.size(); ++i) {
      const DFAState& s = states_[i];
      st.transition_count += s.transitions.size();
      st.epsilon_edge_count += s.epsilon_targets.size();
      if (!st.has_self_loop) {
        for (const auto& e : s.transitions) {
          if (e.value == i) {
            st.has_self_loop = true;
            break;
          }
        }
      }
    }
    return st;
  });
}

std::optional<size_t> DFA::min_match_byte_len() const {
  return min_match_byte_len_.get_or_init(
      [this] { return compute_min_match_byte_len(); });
}

std::optional<size_t> DFA::compute_min_match_byte_len() const {
  const size_t n = states_.size();
  if (n == 0) return std::nullopt;
  constexpr size_t kUnreached = std::numeric_limits<size_t>::max();
  std::vector<size_t> dist(n, kUnreached);
  std::deque<uint32_t> queue;
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    const size_t d = dist[s];
    const DFAState& st = states_[s];
    if (!st.finalizers.is_zero()) return d;
    for (uint32_t t : st.epsilon_targets) {
      if (t >= n) fail_state_index(t, n);
      if (d < dist[t]) {
        dist[t] = d;
        queue.push_front(t);
      }
    }
    const size_t d1 = d == kUnreached ? d : d + 1;
    for (const auto& e : st.transitions) {
      if (e.value >= n) fail_state_index(e.value, n);
      if (d1 < dist[e.value]) {
        dist[e.value] = d1;
        queue.push_back(e.value);
      }
    }
  }
  return std::nullopt;
}

uint64_t DFA::structural_hash() const {
  return structural_hash_.get_or_init(
      [this] { return compute_structural_hash(); });
}

uint64_t DFA::compute_structural_hash() const {
  FxHasher h;
  h.add(states_.size());
  for (const DFAState& s : states_) {
    h.add(s.transitions.size());
    for (const auto& e : s.transitions) {
      h.add(e.byte);
      h.add(e.value);
    }
    h.add_bitset(s.finalizers);
    h.add_bitset(s.possible_future_group_ids);
    // The targets as a little-endian byte string: two per 8-byte word, the
    // earlier in the low half; an odd last target is a word of its own.
    const auto& eps = s.epsilon_targets;
    h.add(eps.size());
    size_t i = 0;
    for (; i + 1 < eps.size(); i += 2) {
      h.add(uint64_t{eps[i]} | (uint64_t{eps[i + 1]} << 32));
    }
    if (i < eps.size()) h.add(eps[i]);
  }
  h.add(group_id_to_u8set_.size());
  for (const U8Set& g : group_id_to_u8set_) {
    for (unsigned w = 0; w < 4; ++w) h.add(g.word(w));
  }
  return h.h;
}

// ---- SingletonEpsilonClosures.

SingletonEpsilonClosures SingletonEpsilonClosures::dense(
    std::vector<std::vector<uint32_t>> lists) {
  SingletonEpsilonClosures c;
  c.kind_ = Kind::Dense;
  c.dense_ = std::move(lists);
  return c;
}

SingletonEpsilonClosures SingletonEpsilonClosures::identity_with_overrides(
    std::vector<uint32_t> identities,
    std::vector<std::optional<std::vector<uint32_t>>> overrides) {
  SingletonEpsilonClosures c;
  c.kind_ = Kind::IdentityWithOverrides;
  c.identities_ = std::move(identities);
  c.overrides_ = std::move(overrides);
  return c;
}

std::optional<std::span<const uint32_t>> SingletonEpsilonClosures::get(
    uint32_t state) const {
  if (kind_ == Kind::Dense) {
    if (state >= dense_.size()) return std::nullopt;
    return std::span<const uint32_t>(dense_[state]);
  }
  if (state >= identities_.size()) return std::nullopt;
  if (state >= overrides_.size()) {
    fail_internal_invariant(
        "singleton epsilon closure override table shorter than identities");
  }
  if (overrides_[state].has_value()) {
    return std::span<const uint32_t>(*overrides_[state]);
  }
  return std::span<const uint32_t>(identities_.data() + state, 1);
}

std::span<const uint32_t> SingletonEpsilonClosures::operator[](
    uint32_t state) const {
  auto r = get(state);
  if (!r) fail_internal_invariant("singleton epsilon closure state out of range");
  return *r;
}

namespace {
void append_list(std::string& out, std::span<const uint32_t> xs) {
  out += '[';
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(xs[i]);
  }
  out += ']';
}
}  // namespace

std::string SingletonEpsilonClosures::debug_string() const {
  std::string out;
  if (kind_ == Kind::Dense) {
    out = "Dense([";
    for (size_t i = 0; i < dense_.size(); ++i) {
      if (i) out += ", ";
      append_list(out, dense_[i]);
    }
    out += "])";
    return out;
  }
  out = "IdentityWithOverrides { identities: ";
  append_list(out, identities_);
  out += ", overrides: [";
  for (size_t i = 0; i < overrides_.size(); ++i) {
    if (i) out += ", ";
    if (overrides_[i]) {
      append_list(out, *overrides_[i]);
    } else {
      out += "-";
    }
  }
  out += "] }";
  return out;
}

}  // namespace kestrum::lexer
