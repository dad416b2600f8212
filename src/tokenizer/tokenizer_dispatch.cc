// Dispatch roots, dispatch components and scalar components.
#include "tokenizer/tokenizer_dispatch.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/env.h"
#include "base/invariant.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {

namespace {

// Epsilon targets of state 0 from whichever storage holds its metadata.
std::span<const uint32_t> start_epsilon_targets(const Tokenizer& tok) {
  if (const std::optional<PackedMetaLocation> loc = packed_metadata_location(tok, 0)) {
    // State 0 is local 0 of a table at offset 0, so local ids are global.
    return packed_epsilon_targets(*loc);
  }
  const std::vector<lexer::DFAState>& states = tok.dfa.states();
  if (states.empty()) return {};
  return states[0].epsilon_targets;
}

bool any_epsilon_edge(const Tokenizer& tok) {
  return packed_metadata_has_epsilon_states(tok) || tok.dfa.has_epsilon_transitions();
}

bool bit(const BitSet& set, uint32_t t) { return t < set.len() && set.contains(t); }

std::vector<uint32_t> sorted(const absl::flat_hash_set<uint32_t>& seen) {
  std::vector<uint32_t> out(seen.begin(), seen.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The walk's admission test for one state.
bool scalar_state(const Tokenizer& tok, uint32_t s, uint32_t n) {
  return s < n && !tok.state_is_virtual_runtime(s) && !tok.state_has_epsilon_transitions(s);
}

}  // namespace

std::optional<std::span<const uint32_t>> deterministic_dispatch_roots(const Tokenizer& tok) {
  const std::span<const uint32_t> targets = start_epsilon_targets(tok);
  if (targets.size() < 2) return std::nullopt;
  if (tok.transitions_from(0).next()) return std::nullopt;
  for (uint32_t t : targets)
    if (tok.state_has_epsilon_transitions(t)) return std::nullopt;
  return targets;
}

std::shared_ptr<const std::vector<uint32_t>> sorted_deterministic_dispatch_roots(
    const Tokenizer& tok) {
  const std::optional<std::span<const uint32_t>> roots = deterministic_dispatch_roots(tok);
  if (!roots) return nullptr;
  return tok.sorted_dispatch_roots_cache.get_or_init([&] {
    std::vector<uint32_t> v(roots->begin(), roots->end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return std::shared_ptr<const std::vector<uint32_t>>(
        std::make_shared<const std::vector<uint32_t>>(std::move(v)));
  });
}

absl::InlinedVector<uint32_t, 1> deterministic_reset_states(const Tokenizer& tok) {
  if (const auto roots = deterministic_dispatch_roots(tok))
    return absl::InlinedVector<uint32_t, 1>(roots->begin(), roots->end());
  return {0};
}

bool has_scalar_deterministic_dispatch(const Tokenizer& tok) {
  return tok.scalar_deterministic_dispatch_cache.get_or_init([&] {
    const std::optional<std::span<const uint32_t>> roots = deterministic_dispatch_roots(tok);
    if (!roots) return false;
    const uint32_t n = tok.num_states();
    std::vector<uint8_t> visited(n, 0);
    std::vector<uint32_t> stack(roots->begin(), roots->end());
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return false;
      if (visited[s]) continue;
      visited[s] = 1;
      if (!tok.state_is_virtual_runtime(s) && tok.state_has_epsilon_transitions(s)) return false;
      TokenizerTransitionsIter it = tok.transitions_from(s);
      while (const std::optional<TransitionPair> p = it.next()) stack.push_back(p->second);
    }
    return true;
  });
}

std::optional<std::vector<std::vector<uint32_t>>> disjoint_dispatch_components(
    const Tokenizer& tok) {
  const std::optional<std::span<const uint32_t>> roots = deterministic_dispatch_roots(tok);
  if (!roots) return std::nullopt;
  const std::vector<lexer::DFAState>& states = tok.dfa.states();
  const size_t n = states.size();
  if (n == 0) return std::nullopt;
  constexpr size_t kUnassigned = SIZE_MAX;
  std::vector<size_t> owner(n, kUnassigned);
  owner[0] = roots->size();
  std::vector<std::vector<uint32_t>> components;
  components.reserve(roots->size());
  std::vector<uint32_t> stack;
  for (size_t c = 0; c < roots->size(); ++c) {
    const uint32_t root = (*roots)[c];
    if (root >= n || owner[root] != kUnassigned) return std::nullopt;
    std::vector<uint32_t>& comp = components.emplace_back();
    stack.assign(1, root);
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return std::nullopt;
      if (owner[s] == c) continue;
      if (owner[s] != kUnassigned) return std::nullopt;
      owner[s] = c;
      comp.push_back(s);
      for (const auto& e : tok.dfa.transitions(s)) stack.push_back(e.value);
      for (uint32_t t : states[s].epsilon_targets) stack.push_back(t);
    }
    std::sort(comp.begin(), comp.end());
  }
  return components;
}

std::optional<uint32_t> terminal_dispatch_root_candidate(const Tokenizer& tok, uint32_t terminal) {
  if (bit(tok.state_finalizers(0), terminal)) return std::nullopt;
  if (!any_epsilon_edge(tok)) return 0u;
  const std::optional<std::span<const uint32_t>> roots = deterministic_dispatch_roots(tok);
  if (!roots || roots->empty()) return std::nullopt;
  auto serves = [&](uint32_t r) {
    return bit(tok.state_finalizers(r), terminal) || bit(tok.state_futures(r), terminal);
  };
  const auto first = std::find_if(roots->begin(), roots->end(), serves);
  if (first == roots->end()) return std::nullopt;
  if (std::find_if(first + 1, roots->end(), serves) != roots->end()) return std::nullopt;
  return *first;
}

std::optional<uint32_t> terminal_scalar_dispatch_root(const Tokenizer& tok, uint32_t terminal) {
  const std::optional<uint32_t> r = terminal_dispatch_root_candidate(tok, terminal);
  if (!r || !scalar_physical_component_root(tok, *r)) return std::nullopt;
  return r;
}

bool scalar_physical_component_root(const Tokenizer& tok, uint32_t root) {
  static const bool global_proof = !env_present("KESTRUM_DISABLE_GLOBAL_SCALAR_PROOF");
  const bool proven = global_proof && root < tok.num_states() && !tok.has_virtual_runtimes() &&
                      !any_epsilon_edge(tok);
  const bool answer = proven || scalar_physical_component_states(tok, root).has_value();
  static const bool assert_proof = env_present("KESTRUM_ASSERT_GLOBAL_SCALAR_PROOF");
  if (assert_proof) {
    const bool exact = scalar_physical_component_states(tok, root).has_value();
    if (exact != answer)
      fail_internal_invariant("global scalar proof differs from exact component traversal at " +
                              std::to_string(root) + " (proof " + (answer ? "true" : "false") +
                              ", traversal " + (exact ? "true" : "false") + ")");
  }
  return answer;
}

std::optional<std::vector<uint32_t>> scalar_physical_component_states(const Tokenizer& tok,
                                                                      uint32_t root) {
  const uint32_t n = tok.num_states();
  absl::flat_hash_set<uint32_t> seen;
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (!seen.insert(s).second) continue;
    if (!scalar_state(tok, s, n)) return std::nullopt;
    TokenizerTransitionsIter it = tok.transitions_from(s);
    while (const std::optional<TransitionPair> p = it.next()) stack.push_back(p->second);
  }
  return sorted(seen);
}

std::optional<std::vector<uint32_t>> scalar_physical_component_states_bounded(
    const Tokenizer& tok, uint32_t root, size_t max_states, size_t max_transitions) {
  if (max_states == 0) return std::nullopt;
  const uint32_t n = tok.num_states();
  absl::flat_hash_set<uint32_t> seen{root};
  std::vector<uint32_t> stack{root};
  size_t transitions = 0;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (!scalar_state(tok, s, n)) return std::nullopt;
    TokenizerTransitionsIter it = tok.transitions_from(s);
    while (const std::optional<TransitionPair> p = it.next()) {
      if (transitions == max_transitions) return std::nullopt;
      ++transitions;
      if (seen.contains(p->second)) continue;
      if (seen.size() == max_states) return std::nullopt;
      seen.insert(p->second);
      stack.push_back(p->second);
    }
  }
  return sorted(seen);
}

}  // namespace kestrum::tokenizer
