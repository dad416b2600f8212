// Adaptive merge of partitioned lexer components. Entry points in
// adaptive_limits.h; the union construction is a bounded subset
// construction over the components placed under a common epsilon root.
#include "lexer_compiler/adaptive_limits.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/env.h"
#include "base/error.h"
#include "base/invariant.h"

namespace kestrum::lexer_compiler {
namespace {

constexpr size_t kDefaultStateLimit = 32768;
constexpr size_t kDefaultOverheadStates = 256;
constexpr size_t kDefaultGrowthPercent = 100;
constexpr size_t kDefaultTransitionGrowthPercent = 600;
constexpr const char* kDepthVar = "KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH";
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

// Trimmed value of a set variable that is valid UTF-8 (letter case kept).
std::optional<std::string> trimmed_env(const char* name) {
  std::optional<std::string> raw = env_raw(name);
  if (!raw || !normalize_env_value(*raw)) return std::nullopt;  // invalid UTF-8: unset
  const auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = raw->size();
  while (b < e && is_space(static_cast<unsigned char>((*raw)[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>((*raw)[e - 1]))) --e;
  return raw->substr(b, e - b);
}

size_t numeric_env(const char* name, size_t fallback, bool zero_is_default) {
  const std::optional<std::string> v = trimmed_env(name);
  if (!v) return fallback;
  const std::optional<uint64_t> n = parse_env_u64(*v);
  if (!n || n > kSizeMax || (zero_is_default && *n == 0)) return fallback;
  return static_cast<size_t>(*n);
}

size_t sat_add(size_t a, size_t b) { return a > kSizeMax - b ? kSizeMax : a + b; }
size_t sat_mul(size_t a, size_t b) {
  return (a != 0 && b > kSizeMax / a) ? kSizeMax : a * b;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t total_states(std::span<const LexerComponent> cs) {
  size_t s = 0;
  for (const auto& c : cs) s = sat_add(s, c.dfa.num_states());
  return s;
}
size_t total_transitions(std::span<const LexerComponent> cs) {
  size_t t = 0;
  for (const auto& c : cs) t = sat_add(t, c.dfa.transition_count());
  return t;
}

// Merges components that no residual protects (at least two) into one
// product DFA when that stays small: within `adaptive_merge_state_cap`
// (the components' own states grown by `growth_percent`, or by the bounded
// overhead under a depth bound, never past `state_limit`) and with at most
// `transition_growth_percent` percent of their transitions. Otherwise the
// components stay apart: they already accept the same terminals side by
// side, and a product that blows up costs more than it saves.
std::vector<LexerComponent> merge_if_small(std::vector<LexerComponent> components,
                                           size_t state_limit, size_t growth_percent,
                                           size_t transition_growth_percent,
                                           std::optional<size_t> max_depth) {
  const size_t overhead = adaptive_lexer_bounded_overhead_states();
  const size_t cap = adaptive_merge_state_cap(components, state_limit, growth_percent,
                                              max_depth, overhead);
  const size_t t = total_transitions(components);
  const size_t budget = std::max<size_t>(1, sat_mul(t, transition_growth_percent) / 100);
  std::optional<lexer::DFA> merged =
      try_product_union_components(components, cap, budget, max_depth);
  if (!merged || merged->num_states() > cap ||
      sat_mul(merged->transition_count(), 100) > sat_mul(t, transition_growth_percent))
    return components;
  LexerComponent out;
  for (const auto& c : components)
    out.terminals.insert(out.terminals.end(), c.terminals.begin(), c.terminals.end());
  out.dfa = std::move(*merged);
  out.protected_residual = false;
  std::vector<LexerComponent> result;
  result.push_back(std::move(out));
  return result;
}

// Subset of combined-automaton states (ascending, epsilon-closed) -> id.
struct StateListHash {
  size_t operator()(const lexer::StateList& s) const {
    size_t h = s.size();
    for (uint32_t v : s) h = h * 0x9E3779B97F4A7C15ull + v;
    return h;
  }
};

}  // namespace

bool adaptive_lexer_enabled() {
  if (!env_normalized("KESTRUM_LEXER_ADAPTIVE")) return env_present(kDepthVar);
  return env_flag("KESTRUM_LEXER_ADAPTIVE", false);
}

size_t adaptive_lexer_state_limit() {
  return numeric_env("KESTRUM_ADAPTIVE_LEXER_MAX_STATES", kDefaultStateLimit, true);
}
size_t adaptive_lexer_bounded_overhead_states() {
  return numeric_env("KESTRUM_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES",
                     kDefaultOverheadStates, false);
}
size_t adaptive_lexer_growth_percent() {
  return numeric_env("KESTRUM_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT", kDefaultGrowthPercent, true);
}
size_t adaptive_lexer_transition_growth_percent() {
  return numeric_env("KESTRUM_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT",
                     kDefaultTransitionGrowthPercent, true);
}

std::optional<size_t> adaptive_lexer_max_depth() {
  const std::optional<std::string> v = trimmed_env(kDepthVar);
  if (!v) return size_t{1};
  const std::string lower = ascii_lower(*v);
  if (lower == "full" || lower == "unbounded") return std::nullopt;
  const std::optional<uint64_t> n = parse_env_u64(*v);
  if (!n || *n > kSizeMax)
    fail_internal_invariant("invalid KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH=" + debug_quote(*v) +
                            "; expected a byte depth or full");
  return static_cast<size_t>(*n);
}

std::vector<LexerComponent> adaptively_determinize_components(
    std::vector<LexerComponent> components, size_t state_limit) {
  const size_t growth = adaptive_lexer_growth_percent();
  const size_t transition_growth = adaptive_lexer_transition_growth_percent();
  const std::optional<size_t> depth = adaptive_lexer_max_depth();
  return adaptively_determinize_components_with_limits(std::move(components), state_limit,
                                                       growth, transition_growth, depth);
}

size_t adaptive_merge_state_cap(std::span<const LexerComponent> components,
                                size_t state_limit, size_t growth_percent,
                                std::optional<size_t> max_depth, size_t overhead) {
  size_t baseline = total_states(components);
  if (components.size() > 1) baseline = sat_add(baseline, 1);
  size_t cap;
  if (max_depth) {
    cap = sat_add(baseline, overhead);
  } else {
    const size_t scaled = sat_mul(baseline, growth_percent);
    cap = scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
  }
  return std::max<size_t>(1, std::min(cap, state_limit));
}

std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, size_t state_limit, size_t growth_percent,
    size_t transition_growth_percent, std::optional<size_t> max_depth) {
  const bool any_protected =
      std::any_of(components.begin(), components.end(),
                  [](const LexerComponent& c) { return c.protected_residual; });
  if (!any_protected) {
    if (components.size() < 2) return components;
    return merge_if_small(std::move(components), state_limit, growth_percent,
                          transition_growth_percent, max_depth);
  }
  std::vector<LexerComponent> open, kept;
  for (auto& c : components) (c.protected_residual ? kept : open).push_back(std::move(c));
  if (open.size() >= 2)
    open = merge_if_small(std::move(open), state_limit, growth_percent,
                          transition_growth_percent, max_depth);
  for (auto& c : kept) open.push_back(std::move(c));
  std::sort(open.begin(), open.end(), [](const LexerComponent& a, const LexerComponent& b) {
    const size_t ka = a.terminals.empty() ? kSizeMax : a.terminals.front();
    const size_t kb = b.terminals.empty() ? kSizeMax : b.terminals.front();
    return ka < kb;
  });
  return open;
}

std::optional<lexer::DFA> try_product_union_components(std::span<const LexerComponent> components,
                                                       size_t max_states, size_t max_transitions,
                                                       std::optional<size_t> max_depth) {
  // The components side by side under an epsilon root, groups renumbered
  // along the concatenated terminal lists.
  size_t group_count = 0;
  for (const auto& c : components) group_count = sat_add(group_count, c.terminals.size());
  lexer::DFA combined(1);
  combined.ensure_group_capacity(group_count);
  size_t offset = 0;
  for (const auto& c : components) {
    if (c.dfa.num_states() == 0) fail_internal_invariant("lexer component has no states");
    std::vector<size_t> ids(c.terminals.size());
    for (size_t k = 0; k < ids.size(); ++k) ids[k] = offset + k;
    offset += ids.size();
    const uint32_t start = combined.append_rebased_component_ref(c.dfa, ids);
    combined.add_epsilon_transition(0, start);
  }
  const size_t original = combined.num_states();
  // With a depth bound the component states stay (the root is replaced by
  // the first subset state, so it is not kept).
  const size_t kept = max_depth ? original - 1 : 0;
  if (kept > max_states) return std::nullopt;

  std::vector<lexer::StateList> subsets;
  std::vector<size_t> depth_of;
  absl::flat_hash_map<lexer::StateList, uint32_t, StateListHash> index;
  const auto& cstates = combined.states();
  // Subset id -> result state id: subsets first, kept originals after them,
  // so original state q (q >= 1) becomes kept_base + q - 1.
  std::vector<std::vector<lexer::ByteTarget>> rows;
  std::vector<std::vector<uint32_t>> fallbacks;  // epsilon edges of frontier subsets
  size_t transitions = 0;
  // Subsets of deterministic components hold one state per component; a
  // component with epsilon edges could make them wider, so their total size
  // is bounded as well.
  const size_t max_subset_entries = sat_mul(max_states, components.size() + 1);
  size_t subset_entries = 0;
  const auto intern = [&](lexer::StateList s, size_t depth) -> std::optional<uint32_t> {
    auto it = index.find(s);
    if (it != index.end()) return it->second;
    if (sat_add(subsets.size() + 1, kept) > max_states) return std::nullopt;
    subset_entries = sat_add(subset_entries, s.size());
    if (subset_entries > max_subset_entries) return std::nullopt;
    const uint32_t id = static_cast<uint32_t>(subsets.size());
    index.emplace(s, id);
    subsets.push_back(std::move(s));
    depth_of.push_back(depth);
    return id;
  };
  uint32_t zero = 0;
  if (!intern(combined.epsilon_closure({&zero, 1}), 0)) return std::nullopt;
  for (size_t i = 0; i < subsets.size(); ++i) {
    rows.emplace_back();
    fallbacks.emplace_back();
    if (max_depth && depth_of[i] >= *max_depth) {
      // Frontier: hand over to the original states (the root itself has no
      // byte edges and is represented by its closure).
      for (uint32_t q : subsets[i])
        if (q != 0) fallbacks.back().push_back(q);
      continue;
    }
    for (int b = 0; b < 256; ++b) {
      lexer::StateList next =
          combined.step_all({subsets[i].data(), subsets[i].size()}, static_cast<uint8_t>(b));
      if (next.empty()) continue;
      const std::optional<uint32_t> id = intern(std::move(next), depth_of[i] + 1);
      if (!id) return std::nullopt;
      if (++transitions > max_transitions) return std::nullopt;
      rows.back().emplace_back(static_cast<uint8_t>(b), *id);
    }
  }

  const size_t n_sub = subsets.size();
  lexer::DFA out(n_sub + kept);
  out.ensure_group_capacity(group_count);
  for (uint32_t g = 0; g < group_count; ++g)
    out.set_group_u8set(g, combined.group_id_to_u8set()[g]);
  const auto kept_id = [&](uint32_t q) { return static_cast<uint32_t>(n_sub + q - 1); };
  for (size_t i = 0; i < n_sub; ++i) {
    BitSet fin(group_count), fut(group_count);
    for (uint32_t q : subsets[i]) {
      for (uint64_t g : cstates[q].finalizers.iter_ones()) fin.set(g);
      for (uint64_t g : cstates[q].possible_future_group_ids.iter_ones()) fut.set(g);
    }
    const uint32_t s = static_cast<uint32_t>(i);
    out.set_transitions_from_sorted_entries(s, std::move(rows[i]));
    for (uint32_t q : fallbacks[i]) out.add_epsilon_transition(s, kept_id(q));
    out.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  if (kept) {
    if (transitions > max_transitions ||
        sat_add(transitions, combined.transition_count()) > max_transitions)
      return std::nullopt;
    for (uint32_t q = 1; q < original; ++q) {
      const lexer::DFAState& src = cstates[q];
      std::vector<lexer::ByteTarget> row;
      for (const auto& [byte, target] : src.transitions) row.emplace_back(byte, kept_id(target));
      const uint32_t s = kept_id(q);
      out.set_transitions_from_sorted_entries(s, std::move(row));
      for (uint32_t e : src.epsilon_targets) out.add_epsilon_transition(s, kept_id(e));
      out.overwrite_state_metadata(s, src.finalizers, src.possible_future_group_ids);
    }
  }
  return out;
}

}  // namespace kestrum::lexer_compiler
