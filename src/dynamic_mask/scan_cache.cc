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

namespace {

// Empties `v`, releasing its storage when it holds more than `max_bytes`.
template <class T>
void clear_capped(std::vector<T>& v, std::size_t max_bytes) {
  if (v.capacity() > max_bytes / sizeof(T)) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace

DynamicNfaScanCache::DynamicNfaScanCache(const constraint::Constraint& c, const tokenizer::Tokenizer& tok,
                                         bool own_tokenizer,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  reset(c, tok, own_tokenizer, deadline);
}

void DynamicNfaScanCache::reset(const constraint::Constraint& c, const tokenizer::Tokenizer& tok, bool own_tokenizer,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  c_ = &c;
  tok_ = &tok;
  own_tokenizer_ = own_tokenizer;
  epsilon_free_ = !tok.has_epsilon_transitions();
  if (own_tokenizer && dynamic_use_cached_topology()) epsilon_free_ = !c.tokenizer_has_epsilon_transitions;
  projection_enabled_ = !env_present("KESTRUM_DISABLE_PARSER_LEXER_PROJECTION");
  profile_ = config_transitions_profile_enabled();
  subset_union_mode = false;
  deadline_ = deadline;
  error_.reset();
  counters_ = Counters{};
  virtual_by_terminal_.clear();
  clear_capped(configs_, kKeptScratchBytes);
  ids_.clear();
  raw_start_ids_.clear();
  fresh_reset_ids_.clear();
  clear_capped(admitted_sets_, kKeptScratchBytes);
  admitted_set_ids_.clear();
  admitted_config_ids_.clear();
  // Working lists (also cleared where they are used).
  for (std::vector<std::uint32_t>* v : {&scratch_, &sorted_, &kept_, &merge_scratch_})
    clear_capped(*v, kKeptScratchBytes);
}

std::optional<std::string> DynamicNfaScanCache::check_growth(std::uint64_t current, std::uint64_t additional) const {
  if (!deadline_) return std::nullopt;
  if (std::chrono::steady_clock::now() >= *deadline_) return std::string("kestrum_dynamic mask generation timed out");
  if (current > kScanWorkCeiling || additional > kScanWorkCeiling - current)
    return std::string("kestrum_dynamic mask generation exceeded its work ceiling");
  return std::nullopt;
}

bool DynamicNfaScanCache::grow_ok(std::uint64_t current, std::uint64_t additional) {
  if (!deadline_) return true;
  if (error_) return false;
  error_ = check_growth(current, additional);
  return !error_;
}

std::uint32_t DynamicNfaScanCache::raw_coordinate(std::uint32_t state) const {
  if (state >= 0x7FFFFFFCu) fail_internal_invariant("dynamic lexer state exceeds representable raw-config coordinate");
  return state | kRawConfigTag;
}

const DynamicNfaScanCache::Config& DynamicNfaScanCache::interned(std::uint32_t id) const {
  return checked_at(configs_, id, "dynamic lexer config");
}

std::uint32_t DynamicNfaScanCache::config_for_raw_start(std::uint32_t state) {
  if (epsilon_free_) return state;
  if (!tok_->state_has_epsilon_transitions(state)) return raw_coordinate(state);
  if (auto it = raw_start_ids_.find(state); it != raw_start_ids_.end()) return it->second;
  const std::vector<std::uint32_t> closure = tok_->singleton_epsilon_closure(state);
  const std::uint32_t id = intern_config(closure);
  if (id != kDeadConfig) raw_start_ids_.emplace(state, id);
  return id;
}

std::uint32_t DynamicNfaScanCache::intern_config(std::span<const std::uint32_t> states) {
  if (epsilon_free_) {
    if (states.size() != 1) fail_internal_invariant("an epsilon-free lexer configuration holds one state");
    return states[0];
  }
  if (profile_) ++counters_.intern_calls;
  if (!grow_ok(0, states.size())) return kDeadConfig;
  if (!std::is_sorted(states.begin(), states.end()) || std::adjacent_find(states.begin(), states.end()) != states.end()) {
    sorted_.assign(states.begin(), states.end());
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    states = sorted_;
  }
  if (states.size() == 1 && !tok_->state_has_epsilon_transitions(states[0])) return raw_coordinate(states[0]);
  if (auto it = ids_.find(states); it != ids_.end()) {
    if (profile_) ++counters_.intern_hits;
    return it->second;
  }
  if (!grow_ok(configs_.size(), 1)) return kDeadConfig;
  if (configs_.size() >= kHotSlotCoordinateBase)
    fail_internal_invariant("dynamic lexer configuration-id namespace exhausted below raw-state tag");
  if (profile_) ++counters_.intern_new;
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
  const std::uint32_t raw_member = id & ~kRawConfigTag;
  const Config* cfg = is_raw(id) ? nullptr : &interned(id);
  const std::span<const std::uint32_t> members = cfg ? std::span<const std::uint32_t>(cfg->members)
                                                      : std::span<const std::uint32_t>(&raw_member, 1);
  const auto t0 = profile_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  const lexer::StateList next = tok_->step_all(members, byte);
  if (profile_) {
    counters_.physical_states_scanned += members.size();
    counters_.physical_member_calls += members.size();
    counters_.physical_member_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  if (next.empty()) return kDeadConfig;
  scratch_.assign(next.begin(), next.end());
  if (cfg && cfg->admitted_set) return intern_admitted_config(scratch_, *cfg->admitted_set);
  return intern_config(scratch_);
}

std::uint32_t DynamicNfaScanCache::fresh_reset_config(std::uint32_t id) {
  if (auto it = fresh_reset_ids_.find(id); it != fresh_reset_ids_.end()) return it->second;
  Config copy;
  if (is_raw(id)) {
    const std::uint32_t s = id & ~kRawConfigTag;
    copy.members = {s};
    copy.matched = tok_->matched_terminal_bitset(s);
    copy.futures = tok_->possible_future_terminals(s);
  } else {
    if (epsilon_free_) fail_internal_invariant("fresh reset configurations need a lexer with epsilon moves");
    copy = interned(id);
  }
  copy.fresh_reset = true;
  if (!grow_ok(configs_.size(), 1)) return kDeadConfig;
  if (configs_.size() >= kHotSlotCoordinateBase) fail_internal_invariant("dynamic lexer reset configuration-id namespace exhausted");
  const auto fresh = static_cast<std::uint32_t>(configs_.size());
  configs_.push_back(std::move(copy));
  fresh_reset_ids_.emplace(id, fresh);
  return fresh;
}

std::variant<std::uint32_t, std::string> DynamicNfaScanCache::fresh_empty_reset_config() {
  if (epsilon_free_) return std::string("empty fresh reset is only valid in the NFA-config coordinate");
  const std::uint32_t empty = intern_config({});
  if (empty == kDeadConfig) return *error_;
  const std::uint32_t fresh = fresh_reset_config(empty);
  if (fresh == kDeadConfig) return *error_;
  return fresh;
}

std::optional<std::uint32_t> DynamicNfaScanCache::merge_configs(std::span<const std::uint32_t> ids) {
  if (epsilon_free_ || ids.empty()) return std::nullopt;
  std::optional<std::uint32_t> admitted;
  std::vector<std::uint32_t>& members = merge_scratch_;
  members.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint32_t id = ids[i];
    if (is_raw(id)) {
      if (i > 0 && admitted) return std::nullopt;
      members.push_back(id & ~kRawConfigTag);
      continue;
    }
    const Config& cfg = interned(id);
    if (cfg.fresh_reset || (i > 0 && cfg.admitted_set != admitted)) return std::nullopt;
    admitted = cfg.admitted_set;
    members.insert(members.end(), cfg.members.begin(), cfg.members.end());
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const std::uint32_t id = admitted ? intern_admitted_config(members, *admitted) : intern_config(members);
  if (id == kDeadConfig) return std::nullopt;
  return id;
}

bool DynamicNfaScanCache::config_is_fresh_reset(std::uint32_t id) const {
  return !epsilon_free_ && !is_raw(id) && id < configs_.size() && configs_[id].fresh_reset;
}

std::optional<std::string> DynamicNfaScanCache::physical_states_for_config(
    std::uint32_t id, absl::InlinedVector<std::uint32_t, 8>& out) const {
  out.clear();
  if (epsilon_free_) {
    out.push_back(id);
  } else if (is_raw(id)) {
    out.push_back(id & ~kRawConfigTag);
  } else if (id < configs_.size()) {
    out.assign(configs_[id].members.begin(), configs_[id].members.end());
  } else {
    return std::string("dynamic lexer config index out of range");
  }
  return std::nullopt;
}

const BitSet& DynamicNfaScanCache::config_matched(std::uint32_t id) const {
  if (epsilon_free_) return tok_->matched_terminal_bitset(id);
  if (is_raw(id)) return tok_->matched_terminal_bitset(id & ~kRawConfigTag);
  return interned(id).matched;
}

const BitSet& DynamicNfaScanCache::config_futures(std::uint32_t id) const {
  if (epsilon_free_) return tok_->possible_future_terminals(id);
  if (is_raw(id)) return tok_->possible_future_terminals(id & ~kRawConfigTag);
  return interned(id).futures;
}

bool DynamicNfaScanCache::config_contains(std::uint32_t id, std::uint32_t state) const {
  if (epsilon_free_) return id == state;
  if (is_raw(id)) return (id & ~kRawConfigTag) == state;
  const auto& m = interned(id).members;
  return std::binary_search(m.begin(), m.end(), state);
}

}  // namespace kestrum::dynamic_mask
