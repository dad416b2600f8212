// Terminal metadata of tokenizer states: finalizer and future sets, the
// accepted-terminal lists, epsilon edges and epsilon closures. Each query
// asks the storages in a fixed order (virtual runtimes, packed metadata,
// metadata segments, the DFA) and the first that covers the state answers.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {

namespace {

bool has_packed_metadata(const Tokenizer& t) {
  return t.packed_runtime_metadata != nullptr || !shared_empty(t.packed_runtime_metadata_segments);
}

[[noreturn]] void fail_packed_row(const PackedMetaLocation& loc, const char* wide_message) {
  fail_internal_invariant(loc.in_segment ? "packed tokenizer metadata segment must cover every state"
                                         : wide_message);
}

[[noreturn]] void fail_uncovered(uint32_t state, size_t n) {
  fail_internal_invariant("tokenizer state " + std::to_string(state) +
                          " has no metadata (DFA has " + std::to_string(n) + " states)");
}

}  // namespace

// TODO: virtual runtimes answer first for the states they own; none exist
// yet, so the packed tables and the DFA are the only sources.

const BitSet& Tokenizer::state_finalizers(uint32_t state) const {
  if (has_packed_metadata(*this)) {
    if (auto loc = packed_metadata_location(*this, state)) {
      if (const BitSet* f = packed_finalizers(*loc)) return *f;
      fail_packed_row(*loc, "packed tokenizer finalizer row must cover every state");
    }
  }
  const std::vector<lexer::DFAState>& states = dfa.states();
  if (state >= states.size()) fail_uncovered(state, states.size());
  return states[state].finalizers;
}

const BitSet& Tokenizer::state_futures(uint32_t state) const {
  if (has_packed_metadata(*this)) {
    if (auto loc = packed_metadata_location(*this, state)) {
      if (const BitSet* f = packed_futures(*loc)) return *f;
      fail_packed_row(*loc, "packed tokenizer future row must cover every state");
    }
  }
  const std::vector<lexer::DFAState>& states = dfa.states();
  if (state >= states.size()) fail_uncovered(state, states.size());
  return states[state].possible_future_group_ids;
}

std::span<const uint32_t> Tokenizer::matched_terminals_slice(uint32_t state) const {
  if (has_packed_metadata(*this)) {
    if (auto loc = packed_metadata_location(*this, state)) {
      if (auto list = packed_finalizer_list(*loc)) return *list;
      fail_packed_row(*loc, "packed tokenizer finalizer row must cover every state");
    }
  }
  const MatchedTerminalLists& lists = *matched_terminals_cache.get_or_init([this] {
    auto out = std::make_shared<MatchedTerminalLists>();
    const uint32_t n = num_states();
    out->offsets.reserve(size_t{n} + 1);
    out->offsets.push_back(0);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t t : TerminalIdRange(state_finalizers(s))) out->entries.push_back(t);
      out->offsets.push_back(out->entries.size());
    }
    return std::shared_ptr<const MatchedTerminalLists>(std::move(out));
  });
  if (size_t{state} + 1 >= lists.offsets.size()) return {};
  return std::span<const uint32_t>(lists.entries)
      .subspan(lists.offsets[state], lists.offsets[state + 1] - lists.offsets[state]);
}

std::set<uint32_t> Tokenizer::matched_terminals(uint32_t state) const {
  std::set<uint32_t> out;
  const uint32_t one[1] = {state};
  for (uint32_t s : epsilon_closure_states(one)) {
    for (uint32_t t : TerminalIdRange(state_finalizers(s))) out.insert(t);
  }
  return out;
}

bool Tokenizer::has_epsilon_transitions() const {
  return packed_metadata_has_epsilon_states(*this) || dfa.has_epsilon_transitions();
}

bool Tokenizer::state_has_epsilon_transitions(uint32_t state) const {
  if (has_packed_metadata(*this)) {
    if (auto loc = packed_metadata_location(*this, state)) {
      return !packed_epsilon_targets(*loc).empty();
    }
  }
  const std::vector<lexer::DFAState>& states = dfa.states();
  return state < states.size() && !states[state].epsilon_targets.empty();
}

template <class F>
void Tokenizer::for_each_epsilon_target(uint32_t state, F&& f) const {
  if (has_packed_metadata(*this)) {
    if (auto loc = packed_metadata_location(*this, state)) {
      for (uint32_t t : packed_epsilon_targets(*loc)) f(t + loc->state_offset);
      return;
    }
  }
  const std::vector<lexer::DFAState>& states = dfa.states();
  if (state < states.size()) {
    for (uint32_t t : states[state].epsilon_targets) f(t);
  }
}

lexer::StateList Tokenizer::epsilon_closure_states(std::span<const uint32_t> list) const {
  if (!has_packed_metadata(*this)) {
    const size_t n = dfa.num_states();
    if (std::all_of(list.begin(), list.end(), [n](uint32_t s) { return s < n; }))
      return dfa.epsilon_closure(list);
  }
  lexer::StateList out;
  if (std::none_of(list.begin(), list.end(),
                   [this](uint32_t s) { return state_has_epsilon_transitions(s); })) {
    out.assign(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  absl::InlinedVector<uint32_t, 8> work(list.begin(), list.end());
  // Closures are small: a linear membership test until the result grows,
  // then a hash set, so a wide split stays linear.
  constexpr size_t kLinearLimit = 32;
  absl::flat_hash_set<uint32_t> seen;
  while (!work.empty()) {
    const uint32_t s = work.back();
    work.pop_back();
    if (out.size() < kLinearLimit) {
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      if (out.size() + 1 == kLinearLimit) seen.insert(out.begin(), out.end());
    }
    if (out.size() + 1 >= kLinearLimit && !seen.insert(s).second) continue;
    out.push_back(s);
    for_each_epsilon_target(s, [&](uint32_t t) { work.push_back(t); });
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Tokenizer::epsilon_closure_into(std::span<const uint32_t> seeds, std::vector<uint32_t>& out,
                                     std::vector<uint32_t>& work) const {
  out.clear();
  if (std::none_of(seeds.begin(), seeds.end(),
                   [this](uint32_t s) { return state_has_epsilon_transitions(s); })) {
    out.assign(seeds.begin(), seeds.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return;
  }
  // Scan sets are small; a wide one takes the general path (which may
  // allocate) rather than a quadratic membership test.
  constexpr size_t kLinearLimit = 64;
  work.assign(seeds.begin(), seeds.end());
  while (!work.empty()) {
    const uint32_t s = work.back();
    work.pop_back();
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    if (out.size() == kLinearLimit) {
      const lexer::StateList c = epsilon_closure_states(seeds);
      out.assign(c.begin(), c.end());
      return;
    }
    out.push_back(s);
    for_each_epsilon_target(s, [&](uint32_t t) { work.push_back(t); });
  }
  std::sort(out.begin(), out.end());
}

std::vector<uint32_t> Tokenizer::singleton_epsilon_closure(uint32_t state) const {
  const uint32_t one[1] = {state};
  const lexer::StateList c = epsilon_closure_states(one);
  return std::vector<uint32_t>(c.begin(), c.end());
}

std::shared_ptr<const lexer::SingletonEpsilonClosures> Tokenizer::all_singleton_epsilon_closures()
    const {
  return singleton_epsilon_closures.get_or_init([this] {
    if (!has_packed_metadata(*this)) {
      return std::make_shared<const lexer::SingletonEpsilonClosures>(
          dfa.all_singleton_epsilon_closures());
    }
    const uint32_t n = num_states();
    std::vector<std::vector<uint32_t>> lists;
    lists.reserve(n);
    for (uint32_t s = 0; s < n; ++s) lists.push_back(singleton_epsilon_closure(s));
    return std::make_shared<const lexer::SingletonEpsilonClosures>(
        lexer::SingletonEpsilonClosures::dense(std::move(lists)));
  });
}

const lexer::SingletonEpsilonClosures* Tokenizer::cached_singleton_epsilon_closures() const {
  if (!singleton_epsilon_closures.is_filled()) return nullptr;
  return all_singleton_epsilon_closures().get();
}

}  // namespace kestrum::tokenizer
