#include "lexer_compiler/single_group_future.h"

#include <deque>
#include <limits>
#include <string>
#include <thread>

#include "base/invariant.h"

namespace kestrum::lexer_compiler {

namespace {

bool bit0(const BitSet& s) { return s.len() > 0 && s.get(0); }

// oneTBB offers no cooperative "run other pending tasks" call outside a
// task_group wait, so a long walk hands its core back to the OS scheduler.
void cooperative_yield() { std::this_thread::yield(); }

}  // namespace

bool single_group_dfa_state_is_live(const lexer::DFA& dfa, uint32_t state) {
  const lexer::DFAState& st = checked_at(dfa.states(), state, "single-group DFA state");
  return bit0(st.finalizers) || bit0(st.possible_future_group_ids);
}

std::optional<std::vector<std::optional<uint32_t>>> single_group_dfa_max_remaining(
    const lexer::DFA& dfa) {
  const size_t n = dfa.num_states();
  std::vector<std::optional<uint32_t>> result(n);
  if (n == 0) return result;
  std::vector<bool> live(n);
  for (size_t s = 0; s < n; ++s) live[s] = single_group_dfa_state_is_live(dfa, static_cast<uint32_t>(s));
  enum : uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<uint8_t> mark(n, kUnvisited);
  struct Frame {
    uint32_t state;
    size_t next;                    // next transition index to look at
    std::optional<uint32_t> value;  // running maximum
  };
  std::vector<Frame> stack;
  auto open = [&](uint32_t s) {
    mark[s] = kInProgress;
    std::optional<uint32_t> v;
    if (bit0(dfa.states()[s].finalizers)) v = 0;
    stack.push_back(Frame{s, 0, v});
  };
  for (uint32_t root = 0; root < n; ++root) {
    if (!live[root] || mark[root] != kUnvisited) continue;
    open(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto entries = dfa.states()[f.state].transitions.entries();
      bool descended = false;
      while (f.next < entries.size()) {
        const uint32_t t = entries[f.next].value;
        check_invariant(t < n, "single-group DFA transition target out of range");
        if (!live[t]) {
          ++f.next;
          continue;
        }
        if (mark[t] == kInProgress) return std::nullopt;  // cycle through live states
        if (mark[t] == kUnvisited) {
          open(t);  // `f` may dangle now; resume the frame when t is done
          descended = true;
          break;
        }
        const uint32_t r = *result[t];
        if (r == std::numeric_limits<uint32_t>::max()) return std::nullopt;
        const uint32_t v = r + 1;
        f.value = f.value ? std::max(*f.value, v) : v;
        ++f.next;
      }
      if (descended) continue;
      if (!f.value) return std::nullopt;  // live, yet neither accepts nor continues
      result[f.state] = f.value;
      mark[f.state] = kDone;
      stack.pop_back();
    }
  }
  return result;
}

void set_single_group_futures_from_class_graph(
    lexer::DFA& dfa, std::span<const std::vector<std::pair<uint8_t, uint32_t>>> rows) {
  const size_t n = dfa.num_states();
  // Distinct sources per target, counted with per-target epoch stamps.
  std::vector<uint32_t> stamp(n, 0);
  std::vector<uint32_t> counts(n, 0);
  uint32_t epoch = 0;
  auto next_epoch = [&] {
    if (epoch == std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("product state epoch overflow");
    return ++epoch;
  };
  for (const auto& row : rows) {
    const uint32_t e = next_epoch();
    for (const auto& [k, t] : row) {
      if (t >= n) fail_internal_invariant("class graph target " + std::to_string(t) + " out of range");
      if (stamp[t] != e) {
        stamp[t] = e;
        ++counts[t];
      }
    }
  }
  std::vector<uint32_t> offsets(n + 1, 0);
  for (size_t t = 0; t < n; ++t) offsets[t + 1] = offsets[t] + counts[t];
  std::vector<uint32_t> sources(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  std::fill(stamp.begin(), stamp.end(), 0);
  epoch = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t e = next_epoch();
    for (const auto& [k, t] : rows[i]) {
      if (stamp[t] != e) {
        stamp[t] = e;
        sources[fill[t]++] = static_cast<uint32_t>(i);
      }
    }
  }
  std::vector<bool> live(n, false);
  std::deque<uint32_t> queue;
  for (size_t s = 0; s < n; ++s) {
    if (bit0(dfa.states()[s].finalizers)) {
      live[s] = true;
      queue.push_back(static_cast<uint32_t>(s));
    }
  }
  while (!queue.empty()) {
    const uint32_t t = queue.front();
    queue.pop_front();
    for (uint32_t i = offsets[t]; i < offsets[t + 1]; ++i) {
      const uint32_t p = sources[i];
      if (p < n && !live[p]) {
        live[p] = true;
        queue.push_back(p);
      }
    }
  }
  auto& states = dfa.states_mut_futures_only();
  for (size_t i = 0; i < rows.size() && i < n; ++i) {
    BitSet fut(1);
    for (const auto& [k, t] : rows[i]) {
      if (live[t]) {
        fut.set(0);
        break;
      }
    }
    states[i].possible_future_group_ids = std::move(fut);
  }
}

std::vector<bool> compute_single_group_futures_from_class_graph_csr(
    const std::vector<bool>& accepting, std::span<const uint32_t> offsets,
    std::span<const uint32_t> targets, uint32_t yield_interval) {
  const size_t n = accepting.size();
  if (offsets.size() < n + 1) fail_internal_invariant("class graph offsets are shorter than the state count + 1");
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> seen_from(n, kNone);
  std::vector<uint32_t> head(n, kNone);
  std::vector<uint32_t> edge_source;
  std::vector<uint32_t> edge_next;
  for (size_t i = 0; i < n; ++i) {
    if (yield_interval != 0 && i % yield_interval == 0) cooperative_yield();
    const uint32_t a = offsets[i], b = offsets[i + 1];
    if (a > b || b > targets.size()) fail_internal_invariant("class graph offsets out of order or out of range");
    for (uint32_t j = a; j < b; ++j) {
      const uint32_t t = targets[j];
      if (t >= n) fail_internal_invariant("class graph target " + std::to_string(t) + " out of range");
      if (seen_from[t] == i) continue;
      seen_from[t] = static_cast<uint32_t>(i);
      edge_source.push_back(static_cast<uint32_t>(i));
      edge_next.push_back(head[t]);
      head[t] = static_cast<uint32_t>(edge_source.size() - 1);
    }
  }
  std::vector<bool> live = accepting;
  std::vector<bool> result(n, false);
  std::deque<uint32_t> queue;
  for (size_t s = 0; s < n; ++s)
    if (accepting[s]) queue.push_back(static_cast<uint32_t>(s));
  for (uint64_t popped = 0; !queue.empty(); ++popped) {
    if (yield_interval != 0 && popped % yield_interval == 0) cooperative_yield();
    const uint32_t t = queue.front();
    queue.pop_front();
    for (uint32_t e = head[t]; e != kNone; e = edge_next[e]) {
      const uint32_t src = edge_source[e];
      result[src] = true;
      if (!live[src]) {
        live[src] = true;
        queue.push_back(src);
      }
    }
  }
  return result;
}

void set_single_group_futures_from_class_graph_csr(lexer::DFA& dfa,
                                                   std::span<const uint32_t> offsets,
                                                   std::span<const uint32_t> targets,
                                                   uint32_t yield_interval) {
  const size_t n = dfa.num_states();
  std::vector<bool> accepting(n);
  for (size_t s = 0; s < n; ++s) accepting[s] = bit0(dfa.states()[s].finalizers);
  const std::vector<bool> flags =
      compute_single_group_futures_from_class_graph_csr(accepting, offsets, targets, yield_interval);
  auto& states = dfa.states_mut_futures_only();
  for (size_t i = 0; i < flags.size(); ++i) {
    BitSet fut(1);
    if (flags[i]) fut.set(0);
    states[i].possible_future_group_ids = std::move(fut);
  }
}

}  // namespace kestrum::lexer_compiler
