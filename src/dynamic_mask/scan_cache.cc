// Lexer configuration interning. Entry: scan_cache.h.
#include "dynamic_mask/scan_cache.h"

#include <algorithm>
#include <chrono>

#include "base/env.h"
#include "base/invariant.h"
#include "dynamic_mask/engine_switches.h"

namespace kestrum::dynamic_mask {

std::size_t DynamicNfaScanCache::SpanHash::operator()(std::span<const std::uint32_t> s) const {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  for (std::uint32_t x : s) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
  return static_cast<std::size_t>(h);
}

DynamicNfaScanCache::DynamicNfaScanCache(const constraint::Constraint& c, const tokenizer::Tokenizer& tok,
                                         bool own_tokenizer)
    : c_(&c),
      tok_(&tok),
      own_tokenizer_(own_tokenizer),
      epsilon_free_(!tok.has_epsilon_transitions()),
      projection_enabled_(!env_present("KESTRUM_DISABLE_PARSER_LEXER_PROJECTION")),
      profile_(config_transitions_profile_enabled()) {
  if (own_tokenizer && dynamic_use_cached_topology()) epsilon_free_ = !c.tokenizer_has_epsilon_transitions;
}

std::uint32_t DynamicNfaScanCache::config_for_raw_start(std::uint32_t state) {
  if (epsilon_free_) return state;
  if (auto it = raw_start_ids_.find(state); it != raw_start_ids_.end()) return it->second;
  const std::vector<std::uint32_t> closure = tok_->singleton_epsilon_closure(state);
  const std::uint32_t id = intern_config(closure);
  raw_start_ids_.emplace(state, id);
  return id;
}

std::uint32_t DynamicNfaScanCache::intern_config(std::span<const std::uint32_t> states) {
  if (epsilon_free_) {
    if (states.size() != 1) fail_internal_invariant("an epsilon-free lexer configuration holds one state");
    return states[0];
  }
  if (profile_) ++counters_.intern_calls;
  if (auto it = ids_.find(states); it != ids_.end()) {
    if (profile_) ++counters_.intern_hits;
    return it->second;
  }
  if (profile_) ++counters_.intern_new;
  if (configs_.size() >= 0x7FFFFFFCu) fail_internal_invariant("dynamic lexer configuration count exceeds u31");
  const auto id = static_cast<std::uint32_t>(configs_.size());
  Config cfg;
  cfg.members.assign(states.begin(), states.end());
  cfg.matched = BitSet(tok_->num_terminals);
  cfg.futures = BitSet(tok_->num_terminals);
  for (std::uint32_t s : states) {
    cfg.matched.union_with(tok_->matched_terminal_bitset(s));
    cfg.futures.union_with(tok_->possible_future_terminals(s));
  }
  configs_.push_back(std::move(cfg));
  ids_.emplace(configs_.back().members, id);
  return id;
}

std::uint32_t DynamicNfaScanCache::step_config(std::uint32_t id, std::uint8_t byte) {
  if (profile_) {
    ++counters_.step_calls;
    ++counters_.step_cache_misses;
  }
  if (epsilon_free_) {
    if (profile_) {
      ++counters_.physical_states_scanned;
      ++counters_.physical_member_calls;
    }
    const std::uint32_t t = tok_->get_transition(id, byte);
    return t == lexer::kDeadState ? kDeadConfig : t;
  }
  const auto t0 = profile_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  const lexer::StateList next = tok_->step_all(configs_[id].members, byte);
  if (profile_) {
    counters_.physical_states_scanned += configs_[id].members.size();
    counters_.physical_member_calls += configs_[id].members.size();
    counters_.physical_member_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  if (next.empty()) return kDeadConfig;
  scratch_.assign(next.begin(), next.end());
  if (const std::optional<std::uint32_t> k = configs_[id].admitted_set) return intern_admitted_config(scratch_, *k);
  return intern_config(scratch_);
}

std::span<const std::uint32_t> DynamicNfaScanCache::config_members(std::uint32_t id) const {
  if (epsilon_free_) return std::span<const std::uint32_t>();
  return configs_[id].members;
}

const BitSet& DynamicNfaScanCache::config_matched(std::uint32_t id) const {
  return epsilon_free_ ? tok_->matched_terminal_bitset(id) : configs_[id].matched;
}

const BitSet& DynamicNfaScanCache::config_futures(std::uint32_t id) const {
  return epsilon_free_ ? tok_->possible_future_terminals(id) : configs_[id].futures;
}

bool DynamicNfaScanCache::config_contains(std::uint32_t id, std::uint32_t state) const {
  if (epsilon_free_) return id == state;
  const auto& m = configs_[id].members;
  return std::binary_search(m.begin(), m.end(), state);
}

}  // namespace kestrum::dynamic_mask
