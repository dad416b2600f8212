// Appending rebased components, group projection and group tables.
#include "lexer/lexer_dfa_compose.h"

#include <limits>
#include <string>

#include "base/env.h"
#include "base/invariant.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace kestrum::lexer {
namespace {

// Component states from this size on are rewritten in parallel.
constexpr size_t kParallelRebaseThreshold = 4096;
constexpr const char* kSerialRebaseVar = "KESTRUM_SERIAL_APPEND_REBASE";
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Shifts every target of `s` by `offset`.
void rebase_targets(DFAState& s, uint32_t offset) {
  s.transitions.map_values([&](uint8_t, uint32_t& t) {
    if (t > kU32Max - offset) {
      fail_internal_invariant("lexer DFA transition target overflow");
    }
    t += offset;
  });
  for (uint32_t& t : s.epsilon_targets) {
    if (t > kU32Max - offset) {
      fail_internal_invariant("lexer DFA epsilon target overflow");
    }
    t += offset;
  }
}

// The set of global ids of the members of `set` under `map`, domain G.
BitSet map_groups(const BitSet& set, std::span<const size_t> map, size_t G) {
  BitSet out(G);
  for (uint64_t g : set.iter_ones()) {
    if (g >= map.size()) {
      fail_internal_invariant("component group " + std::to_string(g) +
                              " out of range of the global group map (length " +
                              std::to_string(map.size()) + ")");
    }
    out.set(map[g]);
  }
  return out;
}

void rewrite_state(DFAState& s, uint32_t offset, bool identity,
                   std::span<const size_t> map, size_t G) {
  rebase_targets(s, offset);
  if (!identity) {
    s.finalizers = map_groups(s.finalizers, map, G);
    s.possible_future_group_ids = map_groups(s.possible_future_group_ids, map, G);
  }
}

BitSet single_group(const BitSet& set, size_t global, size_t G) {
  BitSet out(G);
  if (set.contains(0)) out.set(global);
  return out;
}

bool rebase_in_parallel(size_t component_states) {
  return component_states >= kParallelRebaseThreshold &&
         tbb::this_task_arena::max_concurrency() >= 2 &&
         !env_present(kSerialRebaseVar);
}

}  // namespace

BitSet project_bitset(const BitSet& set, size_t n) {
  BitSet out(n);
  for (uint64_t g : set.iter_ones()) {
    if (g >= n) break;
    out.set(g);
  }
  return out;
}

BitSet resized_bitset(const BitSet& set, size_t n) { return project_bitset(set, n); }

namespace {

// Steps shared by both single-component appends; returns (offset, identity).
std::pair<uint32_t, bool> prepare_append(std::vector<DFAState>& states,
                                         std::vector<U8Set>& groups,
                                         const DFA& component,
                                         std::span<const size_t> map) {
  if (component.num_groups() != map.size()) {
    fail_internal_invariant(
        "one global group ID is required per component group (component "
        "groups: " +
        std::to_string(component.num_groups()) +
        ", global ids: " + std::to_string(map.size()) + ")");
  }
  if (states.size() > kU32Max) fail_internal_invariant("lexer DFA state ID overflow");
  const uint32_t offset = static_cast<uint32_t>(states.size());
  const size_t G = groups.size();
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i] >= G) fail_internal_invariant("global lexer group ID is out of range");
    groups[map[i]] = component.group_id_to_u8set()[i];
  }
  bool identity = map.size() == G;
  for (size_t i = 0; identity && i < map.size(); ++i) identity = map[i] == i;
  return {offset, identity};
}

}  // namespace

uint32_t DFA::append_rebased_component(DFA component,
                                       std::span<const size_t> map) {
  clear_all_caches();
  auto [offset, identity] =
      prepare_append(states_, group_id_to_u8set_, component, map);
  const size_t G = group_id_to_u8set_.size();
  std::vector<DFAState>& cs = component.states_mut();
  auto rewrite = [&](size_t i) { rewrite_state(cs[i], offset, identity, map, G); };
  if (rebase_in_parallel(cs.size())) {
    tbb::parallel_for(size_t{0}, cs.size(), rewrite);
  } else {
    for (size_t i = 0; i < cs.size(); ++i) rewrite(i);
  }
  states_.reserve(states_.size() + cs.size());
  for (DFAState& s : cs) states_.push_back(std::move(s));
  return offset;
}

uint32_t DFA::append_rebased_component_ref(const DFA& component,
                                           std::span<const size_t> map) {
  clear_all_caches();
  auto [offset, identity] =
      prepare_append(states_, group_id_to_u8set_, component, map);
  const size_t G = group_id_to_u8set_.size();
  const auto& cs = component.states();
  if (rebase_in_parallel(cs.size())) {
    std::vector<DFAState> copies(cs.size());
    tbb::parallel_for(size_t{0}, cs.size(), [&](size_t i) {
      copies[i] = cs[i];
      rewrite_state(copies[i], offset, identity, map, G);
    });
    states_.reserve(states_.size() + copies.size());
    for (DFAState& s : copies) states_.push_back(std::move(s));
  } else {
    states_.reserve(states_.size() + cs.size());
    for (const DFAState& s : cs) {
      DFAState copy = s;
      rewrite_state(copy, offset, identity, map, G);
      states_.push_back(std::move(copy));
    }
  }
  return offset;
}

std::optional<std::vector<uint32_t>>
DFA::append_rebased_single_group_component_refs_batch(
    std::span<const std::pair<const DFA*, size_t>> components) {
  if (components.empty()) return std::vector<uint32_t>{};
  clear_all_caches();
  if (states_.size() > kU32Max) return std::nullopt;
  const size_t G = group_id_to_u8set_.size();
  std::vector<uint32_t> bases;
  bases.reserve(components.size());
  uint64_t running = states_.size();
  for (const auto& [component, global] : components) {
    if (component == nullptr) return std::nullopt;
    if (global >= G) return std::nullopt;
    if (component->num_groups() != 1) return std::nullopt;
    const uint64_t count = component->num_states();
    if (count > kU32Max || running + count > kU32Max) return std::nullopt;
    bases.push_back(static_cast<uint32_t>(running));
    group_id_to_u8set_[global] = component->group_id_to_u8set()[0];
    running += count;
  }
  std::vector<std::vector<DFAState>> parts(components.size());
  tbb::parallel_for(size_t{0}, components.size(), [&](size_t k) {
    const DFA& c = *components[k].first;
    const size_t global = components[k].second;
    std::vector<DFAState>& out = parts[k];
    out.reserve(c.num_states());
    for (const DFAState& s : c.states()) {
      DFAState copy = s;
      rebase_targets(copy, bases[k]);
      copy.finalizers = single_group(s.finalizers, global, G);
      copy.possible_future_group_ids =
          single_group(s.possible_future_group_ids, global, G);
      out.push_back(std::move(copy));
    }
  });
  states_.reserve(static_cast<size_t>(running));
  for (auto& part : parts) {
    for (DFAState& s : part) states_.push_back(std::move(s));
  }
  return bases;
}

DFA DFA::project_groups(size_t n) const {
  if (n > num_groups()) {
    fail_internal_invariant("group projection to " + std::to_string(n) +
                            " groups exceeds the group count " +
                            std::to_string(num_groups()));
  }
  DFA out(states_.size());
  out.ensure_group_capacity(n);
  std::vector<DFAState>& dst = out.states_mut();
  for (size_t i = 0; i < states_.size(); ++i) {
    dst[i].transitions = states_[i].transitions;
    dst[i].epsilon_targets = states_[i].epsilon_targets;
    dst[i].finalizers = project_bitset(states_[i].finalizers, n);
    dst[i].possible_future_group_ids =
        project_bitset(states_[i].possible_future_group_ids, n);
  }
  for (size_t g = 0; g < n; ++g) out.group_id_to_u8set_[g] = group_id_to_u8set_[g];
  out.clear_all_caches();
  return out;
}

void DFA::project_groups_in_place(size_t n) {
  if (n > num_groups()) {
    fail_internal_invariant("assertion failed: num_groups <= self.num_groups()");
  }
  clear_all_caches();
  for (DFAState& s : states_) {
    s.finalizers.truncate(n);
    s.possible_future_group_ids.truncate(n);
  }
  group_id_to_u8set_.resize(n);
}

}  // namespace kestrum::lexer
