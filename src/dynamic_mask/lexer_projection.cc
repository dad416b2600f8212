// Parser-admitted lexer projection: the restricted configurations of the
// scan cache (scan_cache.h). A walk root at the lexer's start whose stacks
// admit only a few terminals starts from the lexer states that can still
// produce one of them, so tokens that could only lead to a rejected
// terminal die at their first byte instead of at their token end.
#include <algorithm>
#include <string>
#include <vector>

#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "dynamic_mask/lexer_projection.h"
#include "dynamic_mask/scan_cache.h"

namespace kestrum::dynamic_mask {

namespace {

bool intersects(const BitSet& a, const BitSet& b) {
  const auto wa = a.words(), wb = b.words();
  for (std::size_t i = 0; i < std::min(wa.size(), wb.size()); ++i)
    if ((wa[i] & wb[i]) != 0) return true;
  return false;
}

bool has_byte_transition(const tokenizer::Tokenizer& tok, std::uint32_t s) {
  return tok.transitions_from(s).next().has_value();
}

}  // namespace

std::size_t DynamicNfaScanCache::AdmittedKeyHash::operator()(const AdmittedKeyView& k) const {
  return absl::HashOf(k.first, absl::MakeSpan(k.second.data(), k.second.size()));
}

std::size_t DynamicNfaScanCache::WordsHash::operator()(std::span<const std::uint64_t> w) const {
  return absl::HashOf(absl::MakeSpan(w.data(), w.size()));
}

std::optional<std::uint32_t> DynamicNfaScanCache::config_admitted_set(std::uint32_t id) const {
  if (epsilon_free_ || id >= configs_.size()) return std::nullopt;
  return configs_[id].admitted_set;
}

std::uint32_t DynamicNfaScanCache::intern_admitted_config(std::span<const std::uint32_t> states,
                                                          std::uint32_t admitted_set) {
  const BitSet& a = checked_at(admitted_sets_, admitted_set, "admitted lexer-projection set");
  if (!grow_ok(0, states.size())) return kDeadConfig;
  std::vector<std::uint32_t>& kept = kept_;
  kept.clear();
  for (std::uint32_t s : states) {
    if (intersects(tok_->matched_terminal_bitset(s), a)) {
      kept.push_back(s);
    } else if (!intersects(tok_->possible_future_terminals(s), a)) {
      continue;
    } else if (!(tok_->state_has_epsilon_transitions(s) && !has_byte_transition(*tok_, s))) {
      kept.push_back(s);
    }
  }
  if (kept.empty()) return kDeadConfig;
  if (kept.size() > 1) {
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  }
  if (auto it = admitted_config_ids_.find(AdmittedKeyView(admitted_set, kept)); it != admitted_config_ids_.end())
    return it->second;
  AdmittedKey key(admitted_set, kept);
  const std::vector<std::uint32_t>& kept_states = key.second;
  BitSet matched(tok_->num_terminals), futures(tok_->num_terminals);
  for (std::uint32_t s : kept_states) {
    matched.union_with(tok_->matched_terminal_bitset(s));
    futures.union_with(tok_->possible_future_terminals(s));
  }
  std::uint32_t id;
  if (matched.is_subset(a) && futures.is_subset(a)) {
    // Nothing to cut: the plain configuration, shared with unrestricted
    // walks (its rows and successors included).
    id = intern_config(kept_states);
  } else {
    if (!grow_ok(configs_.size(), 1)) return kDeadConfig;
    if (configs_.size() >= 0x80000000u) fail_internal_invariant("dynamic lexer projected configuration-id namespace exhausted");
    matched.intersect_with(a);
    futures.intersect_with(a);
    id = static_cast<std::uint32_t>(configs_.size());
    configs_.push_back(Config{kept_states, std::move(matched), std::move(futures), admitted_set, false});
  }
  admitted_config_ids_.emplace(std::move(key), id);
  return id;
}

std::optional<std::uint32_t> DynamicNfaScanCache::config_for_parser_admitted(std::uint32_t state,
                                                                             const BitSet& admitted) {
  if (!epsilon_free_ && projection_enabled_) {
    std::span<const std::uint64_t> words = admitted.words();
    while (!words.empty() && words.back() == 0) words = words.first(words.size() - 1);  // equal sets, equal keys
    std::uint32_t k;
    if (auto it = admitted_set_ids_.find(words); it != admitted_set_ids_.end()) {
      k = it->second;
    } else {
      k = static_cast<std::uint32_t>(admitted_sets_.size());
      admitted_sets_.push_back(admitted);
      admitted_set_ids_.emplace(std::vector<std::uint64_t>(words.begin(), words.end()), k);
    }
    const std::uint32_t id = intern_admitted_config(tok_->singleton_epsilon_closure(state), k);
    if (id == kDeadConfig) return std::nullopt;
    return id;
  }
  if (epsilon_free_ || !tok_->state_has_epsilon_transitions(state)) return std::nullopt;
  // Projection switched off: drop the states that cannot produce an
  // admitted terminal, keep the plain configuration of the rest.
  std::vector<std::uint32_t> kept;
  for (std::uint32_t s : tok_->singleton_epsilon_closure(state)) {
    if (intersects(tok_->matched_terminal_bitset(s), admitted)) {
      kept.push_back(s);
    } else if (intersects(tok_->possible_future_terminals(s), admitted) && has_byte_transition(*tok_, s)) {
      kept.push_back(s);
    }
  }
  if (kept.empty()) return std::nullopt;
  return intern_config(kept);
}

std::optional<std::string> check_stored_lexer_futures(const tokenizer::Tokenizer& tok) {
  if (tok.has_virtual_runtimes()) return std::nullopt;
  const std::uint32_t n = tok.num_states();
  std::vector<std::vector<std::uint32_t>> closures(n);
  auto closure = [&](std::uint32_t s) -> const std::vector<std::uint32_t>& {
    std::vector<std::uint32_t>& c = closures[s];
    if (c.empty()) c = tok.has_epsilon_transitions() ? tok.singleton_epsilon_closure(s) : std::vector<std::uint32_t>{s};
    return c;
  };
  BitSet want(tok.num_terminals);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> touched;
  for (std::uint32_t s = 0; s < n; ++s) {
    want = BitSet(tok.num_terminals);
    for (std::uint32_t e : closure(s)) {
      tokenizer::TokenizerTransitionsIter it = tok.transitions_from(e);
      while (const std::optional<tokenizer::TransitionPair> edge = it.next()) {
        if (edge->second >= n) return "lexer state " + std::to_string(e) + " has a transition past the last state";
        if (seen[edge->second]) continue;
        seen[edge->second] = 1;
        touched.push_back(edge->second);
        for (std::uint32_t u : closure(edge->second)) {
          want.union_with(tok.matched_terminal_bitset(u));
          want.union_with(tok.possible_future_terminals(u));
        }
      }
    }
    for (std::uint32_t t : touched) seen[t] = 0;
    touched.clear();
    const BitSet& have = tok.possible_future_terminals(s);
    if (!(have.is_subset(want) && want.is_subset(have)))
      return "lexer state " + std::to_string(s) + ": stored possible-future terminals disagree with its transitions";
  }
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask
