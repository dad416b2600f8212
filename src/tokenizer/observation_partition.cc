// Observation partitions. Entry: observation_partition.h.
#include "tokenizer/observation_partition.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "lexer/lexer_dfa_minimize_preserve.h"
#include "tokenizer/projected_quotient.h"
#include "tokenizer/tokenizer_dispatch.h"

namespace kestrum::tokenizer {

namespace {

constexpr uint32_t kUnlisted = 0xFFFFFFFFu;

uint8_t observation_code(bool matched, bool future) { return static_cast<uint8_t>((matched ? 2 : 0) | (future ? 1 : 0)); }

uint8_t state_code(const Tokenizer& tok, uint32_t s, uint32_t t) {
  return observation_code(tok.state_finalizers(s).contains(t), tok.state_futures(s).contains(t));
}

uint32_t saturating_next(uint32_t& next) {
  const uint32_t v = next;
  if (next != 0xFFFFFFFFu) ++next;
  return v;
}

// Live states the partition left at class 0 get classes of their own,
// numbered after the largest class.
void give_remaining_live_states_classes(const Tokenizer& tok, uint32_t t, std::vector<uint32_t>& classes) {
  uint32_t next = 1;
  for (uint32_t c : classes) next = std::max(next, c == 0xFFFFFFFFu ? c : c + 1);
  for (uint32_t s = 0; s < classes.size(); ++s)
    if (classes[s] == 0 && state_live_for_terminal(tok, s, t)) classes[s] = saturating_next(next);
}

std::optional<TerminalObservationPartition> scalar_path(const Tokenizer& tok, uint32_t t, uint32_t root,
                                                        size_t max_states, size_t max_transitions) {
  const uint32_t n = tok.num_states();
  std::vector<uint32_t> local(n, kUnlisted);
  std::vector<uint32_t> listed{root};
  local[root] = 0;
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows;
  std::vector<uint8_t> codes;
  size_t transitions = 0;
  for (size_t head = 0; head < listed.size(); ++head) {
    if (listed.size() > max_states) return std::nullopt;
    const uint32_t s = listed[head];
    codes.push_back(state_code(tok, s, t));
    rows.emplace_back();
    TokenizerTransitionsIter it = tok.transitions_from(s);
    while (const std::optional<TransitionPair> tr = it.next()) {
      if (transitions != SIZE_MAX) ++transitions;
      if (transitions > max_transitions) return std::nullopt;
      const uint32_t target = tr->second;
      if (!state_live_for_terminal(tok, target, t)) continue;
      if (local[target] == kUnlisted) {
        local[target] = static_cast<uint32_t>(listed.size());
        listed.push_back(target);
      }
      rows.back().emplace_back(tr->first, local[target]);
    }
  }
  const std::vector<uint32_t> cls = lexer::hopcroft_projected_observation_partition(rows, codes);
  TerminalObservationPartition out;
  out.classes.assign(n, 0);
  for (size_t i = 0; i < listed.size(); ++i) out.classes[listed[i]] = cls[i];
  give_remaining_live_states_classes(tok, t, out.classes);
  out.configs = listed.size();
  return out;
}

struct VecHash {
  size_t operator()(const std::vector<uint32_t>& v) const { return absl::HashOf(v); }
};

std::optional<TerminalObservationPartition> configuration_path(const Tokenizer& tok, uint32_t t, size_t max_states,
                                                               size_t max_transitions) {
  const uint32_t n = tok.num_states();
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, VecHash> ids;
  std::vector<std::vector<uint32_t>> configs;  // configs[i] has id i + 1
  bool over = false;
  auto intern = [&](std::vector<uint32_t> c) -> uint32_t {
    if (c.empty()) return 0;
    if (auto it = ids.find(c); it != ids.end()) return it->second;
    if (configs.size() >= max_states || configs.size() >= 0xFFFFFFFEu) {
      over = true;
      return 0;
    }
    const auto id = static_cast<uint32_t>(configs.size() + 1);
    ids.emplace(c, id);
    configs.push_back(std::move(c));
    return id;
  };
  std::vector<uint32_t> start(n);
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t one[1] = {u};
    start[u] = intern(terminal_projected_epsilon_closure(tok, one, t));
    if (over) return std::nullopt;
  }
  std::vector<uint8_t> codes;
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows;
  uint64_t work = 0;
  for (size_t i = 0; i < configs.size(); ++i) {
    bool matched = false, future = false;
    U8Set bytes;
    for (uint32_t s : configs[i]) {
      matched |= tok.state_finalizers(s).contains(t);
      future |= tok.state_futures(s).contains(t);
      TokenizerTransitionsIter it = tok.transitions_from(s);
      while (const std::optional<TransitionPair> tr = it.next()) bytes.insert(tr->first);
    }
    codes.push_back(observation_code(matched, future));
    std::vector<std::pair<uint8_t, uint32_t>> row;
    // `configs` grows below: step a copy of the members.
    const std::vector<uint32_t> members = configs[i];
    for (unsigned b = 0; b < 256; ++b) {
      if (!bytes.contains(static_cast<uint8_t>(b))) continue;
      std::optional<std::vector<uint32_t>> next =
          terminal_projected_step(tok, members, t, static_cast<uint8_t>(b), work, max_transitions);
      if (!next) return std::nullopt;
      const uint32_t id = intern(std::move(*next));
      if (over) return std::nullopt;
      if (id != 0) row.emplace_back(static_cast<uint8_t>(b), id);
    }
    rows.push_back(std::move(row));
  }
  // Moore refinement: a configuration's key is its observation and the
  // current classes of its successors, until no class splits.
  const size_t m = configs.size();
  std::vector<uint32_t> cls(codes.begin(), codes.end());
  size_t rounds = 0;
  for (;;) {
    ++rounds;
    absl::flat_hash_map<std::vector<uint32_t>, uint32_t, VecHash> keys;
    std::vector<uint32_t> next_cls(m);
    uint32_t next_id = 1;
    std::vector<uint32_t> key;
    for (size_t i = 0; i < m; ++i) {
      key.clear();
      key.push_back(codes[i]);
      for (const auto& [b, target] : rows[i]) {
        key.push_back(b);
        key.push_back(cls[target - 1]);
      }
      auto [it, fresh] = keys.try_emplace(key, 0);
      if (fresh) it->second = saturating_next(next_id);
      next_cls[i] = it->second;
    }
    // One to one: every old class maps to one new class and back.
    absl::flat_hash_map<uint32_t, uint32_t> fwd, back;
    bool same = true;
    for (size_t i = 0; i < m && same; ++i) {
      auto [f, f_new] = fwd.try_emplace(cls[i], next_cls[i]);
      auto [r, r_new] = back.try_emplace(next_cls[i], cls[i]);
      same = f->second == next_cls[i] && r->second == cls[i];
    }
    cls = std::move(next_cls);
    if (same) break;
  }
  TerminalObservationPartition out;
  out.classes.resize(n);
  for (uint32_t u = 0; u < n; ++u) out.classes[u] = start[u] == 0 ? 0 : cls[start[u] - 1];
  out.configs = m;
  out.rounds = rounds;
  return out;
}

}  // namespace

std::optional<TerminalObservationPartition> exact_terminal_observation_partition(const Tokenizer& tok,
                                                                                 uint32_t terminal,
                                                                                 size_t max_states,
                                                                                 size_t max_transitions) {
  if (tok.has_virtual_runtimes() || terminal >= tok.num_terminals || max_states == 0 || max_transitions == 0)
    return std::nullopt;
  if (const std::optional<uint32_t> root = terminal_scalar_dispatch_root(tok, terminal))
    return scalar_path(tok, terminal, *root, max_states, max_transitions);
  return configuration_path(tok, terminal, max_states, max_transitions);
}

std::optional<ResidualObservationPartition> terminal_residual_coordinate_observation_partition(const Tokenizer& tok,
                                                                                               uint32_t terminal) {
  const std::optional<LiveResidualCoordinates> coords = terminal_live_residual_coordinates(tok, terminal);
  if (!coords) return std::nullopt;
  const lexer::DFA* d = coords->dfa;
  const uint32_t n = tok.num_states();
  ResidualObservationPartition out;
  out.classes.assign(n, 0);
  std::vector<bool> used(d->num_states(), false);
  size_t used_count = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t l = coords->local[k];
    if (l == kNoQuotientTarget) continue;
    out.classes[k] = l + 1;
    if (used[l]) {
      out.merges = true;
    } else {
      used[l] = true;
      ++used_count;
    }
  }
  if (d->num_states() >= 0xFFFFFFFFu) return std::nullopt;
  uint64_t next = uint64_t{d->num_states()} + 1;
  size_t fresh = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (out.classes[s] != 0 || !state_live_for_terminal(tok, s, terminal)) continue;
    if (next >= 0xFFFFFFFFu) return std::nullopt;
    out.classes[s] = static_cast<uint32_t>(next++);
    ++fresh;
  }
  out.configs = used_count + fresh;
  return out;
}

}  // namespace kestrum::tokenizer
