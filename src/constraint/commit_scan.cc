// Commit tokenizer scans. Entry points: commit_scan.h.
#include "constraint/commit_scan.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/invariant.h"

namespace kestrum::constraint {

std::uint32_t initial_lexer_state(const Constraint& c) { return c.tokenizer_start_state(); }

std::span<const std::uint32_t> closure_of(const tokenizer::Tokenizer& tok, std::uint32_t s,
                                          std::vector<std::uint32_t>& owned,
                                          std::uint32_t& single) {
  if (const lexer::SingletonEpsilonClosures* table = tok.cached_singleton_epsilon_closures())
    if (auto list = table->get(s)) return *list;
  if (!tok.state_has_epsilon_transitions(s)) {
    single = s;
    return {&single, 1};
  }
  owned = tok.singleton_epsilon_closure(s);
  return owned;
}

namespace {

void fail_recursive_scan() {
  // TODO: recursive composed constraints scan through their active leaf
  // once composition exists; no such constraint can be built yet.
  fail_internal_invariant("commit scans of recursive composed constraints are not supported yet");
}

// Appends `closure` to `out` when it fits the capacity (duplicates count).
bool append_closure(std::vector<std::uint32_t>& out, std::span<const std::uint32_t> closure) {
  if (out.size() + closure.size() > out.capacity()) return false;
  out.insert(out.end(), closure.begin(), closure.end());
  return true;
}

void sort_unique(std::vector<std::uint32_t>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i)
      for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Match bookkeeping after byte `w` over the (sorted) current states: per
// terminal one record, the longest; on equal width the smallest state wins.
bool record_matches(const tokenizer::Tokenizer& tok, ReusableTokenizerExecScratch& s, std::size_t w) {
  for (std::uint32_t state : s.current) {
    for (std::uint32_t k : tok.matched_terminals_iter(state)) {
      bool same_byte = false;
      for (const tokenizer::TokenizerMatch& m : s.matches)
        if (m.id == k && m.width >= w) same_byte = true;
      if (same_byte) continue;
      std::erase_if(s.matches, [k](const tokenizer::TokenizerMatch& m) { return m.id == k; });
      if (s.matches.size() >= s.matches.capacity()) return false;
      s.matches.push_back(tokenizer::TokenizerMatch{k, w, state});
    }
  }
  return true;
}

// Steps the current set over bytes[from..] with bookkeeping; `w` counts
// the bytes consumed before `from`.
bool run_bytes(const Constraint& c, std::span<const std::uint8_t> bytes, std::size_t from,
               ReusableTokenizerExecScratch& s) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  std::vector<std::uint32_t> owned;
  std::uint32_t single = 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    s.next.clear();
    for (std::uint32_t state : s.current) {
      const std::uint32_t t = c.tokenizer_fast_transitions.transition(tok, state, bytes[i]);
      if (t == lexer::kDeadState) continue;
      if (!append_closure(s.next, closure_of(tok, t, owned, single))) return false;
    }
    sort_unique(s.next);
    if (s.next.empty()) {
      s.current.clear();
      return true;
    }
    std::swap(s.next, s.current);
    if (!record_matches(tok, s, i + 1)) return false;
  }
  return true;
}

}  // namespace

tokenizer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& c,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint32_t start) {
  if (c.uses_compact_segmented_parser_runtime()) fail_recursive_scan();
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  if (c.tokenizer_has_epsilon_transitions) return tok.execute_from_state(bytes, start);
  tokenizer::TokenizerExecResult r;
  r.matches.reserve(8);
  std::uint32_t state = start;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = c.tokenizer_fast_transitions.transition(tok, state, bytes[i]);
    if (state == lexer::kDeadState) return r;
    for (std::uint32_t k : tok.matched_terminals_iter(state)) {
      // A later match of a terminal is always longer: overwrite in place.
      auto it = std::find_if(r.matches.begin(), r.matches.end(),
                             [k](const tokenizer::TokenizerMatch& m) { return m.id == k; });
      if (it != r.matches.end()) {
        it->width = i + 1;
        it->end_state = state;
      } else {
        r.matches.push_back(tokenizer::TokenizerMatch{k, i + 1, state});
      }
    }
  }
  r.end_states.assign(1, state);
  return r;
}

bool execute_tokenizer_reusable(const Constraint& c, std::span<const std::uint8_t> bytes,
                                std::uint32_t start, ReusableTokenizerExecScratch& s) {
  if (c.uses_compact_segmented_parser_runtime()) fail_recursive_scan();
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  s.current.clear();
  s.matches.clear();
  std::vector<std::uint32_t> owned;
  std::uint32_t single = 0;
  const std::span<const std::uint32_t> closure = closure_of(tok, start, owned, single);
  if (closure.size() <= s.current.capacity()) {
    s.current.assign(closure.begin(), closure.end());
    return run_bytes(c, bytes, 0, s);
  }
  // A start closure too large for the scratch: the first byte's frontier of
  // the tokenizer's start state stands in for it, when that is the start.
  if (bytes.empty() || start != initial_lexer_state(c)) return false;
  const auto frontiers = tok.initial_byte_frontiers();
  if (!frontiers || frontiers->size() <= bytes[0])
    fail_internal_invariant("tokenizer initial byte frontiers must cover every byte");
  const lexer::StateList& first = (*frontiers)[bytes[0]];
  if (first.size() > s.current.capacity()) return false;
  s.current.assign(first.begin(), first.end());
  if (s.current.empty()) return true;
  for (std::uint32_t state : s.current) {
    for (std::uint32_t k : tok.matched_terminals_iter(state)) {
      if (s.matches.size() >= s.matches.capacity()) return false;
      s.matches.push_back(tokenizer::TokenizerMatch{k, 1, state});
    }
  }
  return run_bytes(c, bytes, 1, s);
}

bool execute_tokenizer_reusable_from_states(const Constraint& c,
                                            std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint32_t> starts,
                                            ReusableTokenizerExecScratch& s) {
  if (starts.size() == 1) return execute_tokenizer_reusable(c, bytes, starts[0], s);
  if (c.uses_compact_segmented_parser_runtime()) fail_recursive_scan();
  s.current.clear();
  s.matches.clear();
  if (starts.empty()) return true;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  std::vector<std::uint32_t> owned;
  std::uint32_t single = 0;
  for (std::uint32_t start : starts)
    if (!append_closure(s.current, closure_of(tok, start, owned, single))) return false;
  sort_unique(s.current);
  return run_bytes(c, bytes, 0, s);
}

}  // namespace kestrum::constraint
