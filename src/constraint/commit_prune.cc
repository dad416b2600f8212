// Disallowed-terminal accumulators along committed bytes. Entry points:
// commit_prune.h.
#include "constraint/commit_prune.h"

#include <algorithm>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_matches.h"
#include "constraint/commit_scan.h"
#include "constraint/parser_state_map.h"
#include "glr/gss_acc_rewrite.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "glr/parser_lookahead_factor.h"

namespace kestrum::constraint {

using glr::TerminalsDisallowed;
using glr::TerminalsDisallowedMap;

namespace {

const BitSet& futures_of(const Constraint& c, std::uint32_t e) {
  // TODO: scoped futures of recursive composed constraints.
  if (c.uses_compact_segmented_parser_runtime())
    fail_internal_invariant("accumulator pruning of recursive composed constraints is not supported yet");
  return c.tokenizer->possible_future_terminals(e);
}

}  // namespace

std::optional<TerminalsDisallowed> advance_terminals_disallowed_over_bytes(
    const Constraint& c, const TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes,
    const PruneReuseContext* reuse) {
  if (acc.empty()) return acc;
  TerminalsDisallowedMap out;
  for (const TerminalsDisallowed::Entry entry : acc.iter()) {
    tokenizer::TokenizerExecResult owned;
    std::span<const std::uint32_t> ends;
    std::span<const tokenizer::TokenizerMatch> matches;
    if (reuse != nullptr && reuse->state == entry.state) {
      ends = reuse->end_states;
      matches = reuse->matches;
    } else {
      owned = execute_tokenizer_from_state_small(c, bytes, entry.state);
      ends = owned.end_states;
      matches = owned.matches;
    }
    for (const tokenizer::TokenizerMatch& m : matches)
      if (entry.terminals.contains(m.id)) return std::nullopt;
    for (std::uint32_t e : ends) {
      const BitSet& f = futures_of(c, e);
      for (std::uint32_t t : entry.terminals)
        if (f.contains(t)) out[e].insert(t);
    }
  }
  return TerminalsDisallowed::from_map(std::move(out));
}

std::optional<TerminalsDisallowed> advance_uniform_disallowed_interest_only(
    const Constraint& c, const TerminalsDisallowed& acc, std::span<const std::uint8_t> bytes) {
  if (acc.empty()) return acc;
  if (c.tokenizer_has_epsilon_transitions) return std::nullopt;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  TerminalsDisallowedMap out;
  for (const TerminalsDisallowed::Entry entry : acc.iter()) {
    std::uint32_t m = entry.state;
    bool dead = false;
    for (std::uint8_t b : bytes) {
      m = c.tokenizer_fast_transitions.transition(tok, m, b);
      if (m == lexer::kDeadState) {
        dead = true;
        break;
      }
      const BitSet& matched = tok.matched_terminal_bitset(m);
      for (std::uint32_t t : entry.terminals)
        if (matched.contains(t)) return std::nullopt;
    }
    if (dead) continue;
    const BitSet& f = futures_of(c, m);
    for (std::uint32_t t : entry.terminals)
      if (f.contains(t)) out[m].insert(t);
  }
  return TerminalsDisallowed::from_map(std::move(out));
}

glr::ParseGss prune_single_initial_state_for_parts(const Constraint& c, const glr::ParseGss& g,
                                                   const PruneReuseContext* reuse,
                                                   std::span<const std::uint8_t> bytes) {
  return glr::apply_and_prune_no_promote(g, [&](const TerminalsDisallowed& acc) {
    return advance_terminals_disallowed_over_bytes(c, acc, bytes, reuse);
  });
}

glr::ParseGss prune_single_initial_state_for_exec(const Constraint& c, const glr::ParseGss& g,
                                                  std::uint32_t state,
                                                  const tokenizer::TokenizerExecResult& scan,
                                                  std::span<const std::uint8_t> bytes) {
  const PruneReuseContext reuse{scan.end_states, state, scan.matches};
  return prune_single_initial_state_for_parts(c, g, &reuse, bytes);
}

glr::ParseGss prune_single_initial_state_for_terminal(const glr::ParseGss& g, std::uint32_t state,
                                                      std::uint32_t terminal,
                                                      std::optional<std::uint32_t> next) {
  return glr::apply_and_prune_no_promote(
      g, [&](const TerminalsDisallowed& acc) -> std::optional<TerminalsDisallowed> {
        if (acc.empty()) return acc;
        const std::optional<glr::TerminalSetRef> at = acc.get(state);
        if (at && at->contains(terminal)) return std::nullopt;
        if (!next || !at) return TerminalsDisallowed();
        TerminalsDisallowedMap out;
        for (std::uint32_t t : *at) out[*next].insert(t);
        return TerminalsDisallowed::from_map(std::move(out));
      });
}

std::optional<glr::ParseGss> try_prune_single_initial_state_batched_accumulators(
    const Constraint& c, const glr::ParseGss& g, std::span<const std::uint8_t> bytes,
    ReusableTokenizerExecScratch& scratch) {
  absl::InlinedVector<TerminalsDisallowed, 8> distinct;
  bool too_many = false;
  glr::for_each_acc(g, [&](const TerminalsDisallowed& a) {
    if (a.empty() || too_many) return;
    for (const TerminalsDisallowed& d : distinct)
      if (d == a) return;
    if (distinct.size() == 8) {
      too_many = true;
      return;
    }
    distinct.push_back(a);
  });
  if (too_many || distinct.size() < 2) return std::nullopt;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> pairs;
  for (const TerminalsDisallowed& d : distinct) {
    const auto* one = std::get_if<TerminalsDisallowed::One>(&d.repr());
    if (one == nullptr) return std::nullopt;
    pairs.emplace_back(one->state, one->terminal);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (std::size_t j = i + 1; j < pairs.size(); ++j)
      if (!futures_of(c, pairs[i].first).is_disjoint(futures_of(c, pairs[j].first)))
        return std::nullopt;
  absl::InlinedVector<std::uint32_t, 8> keys;
  for (const auto& p : pairs) keys.push_back(p.first);
  if (!execute_tokenizer_reusable_from_states(c, bytes, keys, scratch)) return std::nullopt;
  absl::InlinedVector<std::optional<TerminalsDisallowed>, 8> results;
  for (const auto& [k, t] : pairs) {
    bool killed = false;
    for (const tokenizer::TokenizerMatch& m : scratch.matches)
      if (m.id == t) killed = true;
    if (killed) {
      results.push_back(std::nullopt);
      continue;
    }
    TerminalsDisallowedMap big;
    for (std::uint32_t e : scratch.current)
      if (futures_of(c, e).contains(t)) big[e].insert(t);
    results.push_back(TerminalsDisallowed::from_map(std::move(big)));
  }
  return glr::apply_and_prune_no_promote(
      g, [&](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
        if (a.empty()) return a;
        for (std::size_t i = 0; i < distinct.size(); ++i)
          if (distinct[i] == a) return results[i];
        return std::nullopt;
      });
}

std::optional<TerminalsDisallowed> prune_uniform_accumulator_for_parts(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    const TerminalsDisallowed& acc, std::uint32_t state, std::span<const std::uint32_t> end_states,
    std::span<const tokenizer::TokenizerMatch> matches) {
  if (acc.empty()) return acc;
  absl::InlinedVector<std::uint32_t, 8> acted;
  for (const tokenizer::TokenizerMatch& m : matches) {
    if (c.ignore_terminal && *c.ignore_terminal == m.id) continue;
    if (is_actionable_terminal(actionable, c, m.id)) acted.push_back(m.id);
  }
  const std::optional<glr::TerminalSetRef> at = acc.get(state);
  if (at && !acted.empty() &&
      std::all_of(acted.begin(), acted.end(), [&](std::uint32_t t) { return at->contains(t); }))
    return std::nullopt;
  if (auto inline_result = acc.try_remap_single_state_inline(state, end_states)) return inline_result;
  if (!at || end_states.empty() || at->size() == 0) return TerminalsDisallowed();
  TerminalsDisallowedMap out;
  for (std::uint32_t e : end_states)
    for (std::uint32_t t : *at) out[e].insert(t);
  return TerminalsDisallowed::from_map(std::move(out));
}

bool has_nonempty_accumulator(const glr::ParseGss& g) {
  return !glr::all_accs_satisfy(g, [](const TerminalsDisallowed& a) { return a.empty(); });
}

glr::ParseGss apply_future_terminal_disallow_for_states(const Constraint& c,
                                                        std::span<const std::uint32_t> states,
                                                        std::uint32_t terminal, glr::ParseGss g) {
  if (states.empty() || glr::is_empty(g)) return g;
  absl::InlinedVector<std::uint32_t, 64> selected;
  for (std::uint32_t s : states)
    if (futures_of(c, s).contains(terminal)) selected.push_back(s);
  if (selected.empty()) return g;
  return glr::apply(g, [&](const TerminalsDisallowed& a) {
    TerminalsDisallowed out = a;
    for (std::uint32_t s : selected) out = out.with_insert(s, terminal);
    return out;
  });
}

void maybe_normalize_lookahead_invariant_reductions(const Constraint& c, ParserStateMap& map) {
  if (c.template_parser || !c.static_dynamic_overlay || c.uses_compact_segmented_parser_runtime())
    return;
  if (!env_present("KESTRUM_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS")) return;
  // Reductions every admissible lookahead takes alike are applied now, so
  // equivalent stacks take one canonical shape; keys and order stay.
  const parse_table::GLRTable& table = c.retained_lr_table();
  for (std::size_t i = 0; i < map.size(); ++i)
    map[i].second = glr::normalize_lookahead_invariant_reductions(table, map[i].second);
}

}  // namespace kestrum::constraint
