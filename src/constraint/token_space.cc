// The token space of a constraint: the four id spaces (original token ids,
// internal token classes, tokenizer states, internal TSIDs), the fallback
// chains that answer whichever table form is populated, the derived
// inverse tables (filled once into the record's once-cells), the initial
// parser-state map and the possible-match queries. Entry points:
// constraint.h ("Token space", "Internal TSID space").
#include <algorithm>
#include <deque>
#include <limits>

#include "base/diag.h"
#include "base/env.h"
#include "constraint/constraint.h"
#include "constraint/parser_state_map.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"

namespace kestrum::constraint {

namespace {

bool identity_token_space(const Constraint& c) {
  return c.original_token_to_internal.empty() &&
         (!c.packed_original_token_to_internal || c.packed_original_token_to_internal->count == 0);
}

std::size_t flat_entry_count(const Constraint& c) {
  if (!c.internal_token_buf_flat.empty()) return c.internal_token_buf_flat.size();
  if (c.backed_internal_token_buf_flat) return c.backed_internal_token_buf_flat->len;
  return 0;
}

// max(body max, last end token) + 1 in 64 bits; 0 with neither.
std::uint64_t identity_count(const Constraint& c) {
  std::optional<std::uint64_t> m;
  if (auto b = c.body_max_original_token_id()) m = *b;
  if (c.end_tokens && !c.end_tokens->empty())
    m = std::max<std::uint64_t>(m.value_or(0), c.end_tokens->back());
  return m ? *m + 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Original and internal token ids.

std::span<const std::uint32_t> Constraint::original_token_map() const {
  if (!original_token_to_internal.empty()) return original_token_to_internal;
  if (!packed_original_token_to_internal) return {};
  return deferred_original_token_to_internal.get_or_init(
      [&] { return packed_original_token_to_internal->materialize(); });
}

std::size_t Constraint::internal_token_count() const {
  if (!internal_token_to_tokens.empty()) return internal_token_to_tokens.size();
  if (const auto* groups = deferred_internal_token_to_tokens.get()) return groups->size();
  const std::size_t flat = flat_entry_count(*this);
  if (internal_token_buf_offsets.size() >= 2 && internal_token_buf_offsets.back() == flat)
    return internal_token_buf_offsets.size() - 1;
  if (!internal_token_buf_masks.empty()) return internal_token_buf_masks.size();
  std::optional<std::uint32_t> largest;
  for (std::uint32_t v : original_token_map())
    if (v != kNoInternalToken) largest = std::max(largest.value_or(0), v);
  if (largest) return std::size_t{*largest} + 1;
  return static_cast<std::size_t>(identity_count(*this));
}

const std::vector<std::vector<std::uint32_t>>* Constraint::internal_token_groups() const {
  if (!internal_token_to_tokens.empty()) return &internal_token_to_tokens;
  if (identity_token_space(*this)) return nullptr;
  return &deferred_internal_token_to_tokens.get_or_init([&] {
    const std::size_t n = internal_token_count();
    const std::span<const std::uint32_t> m = original_token_map();
    std::vector<std::size_t> counts(n, 0);
    for (std::uint32_t v : m) {
      if (v == kNoInternalToken) continue;
      checked_at(counts, v, "internal token groups") += 1;
    }
    std::vector<std::vector<std::uint32_t>> groups(n);
    for (std::size_t i = 0; i < n; ++i) groups[i].reserve(counts[i]);
    for (std::size_t t = 0; t < m.size(); ++t)
      if (m[t] != kNoInternalToken) groups[m[t]].push_back(static_cast<std::uint32_t>(t));
    return groups;
  });
}

RangeSetU32 Constraint::internal_token_universe() const {
  if (!identity_token_space(*this) || !internal_token_to_tokens.empty()) {
    const std::size_t n = internal_token_count();
    return RangeSetU32(0, n == 0 ? 0 : static_cast<std::uint32_t>(n - 1));
  }
  const std::uint64_t n = identity_count(*this);
  if (n == 0) return RangeSetU32();
  return RangeSetU32(0, static_cast<std::uint32_t>(n - 1));
}

std::optional<std::uint32_t> Constraint::final_internal_token_for_original(std::uint32_t t) const {
  std::uint32_t v = kNoInternalToken;
  if (t < original_token_to_internal.size()) {
    v = original_token_to_internal[t];
  } else if (packed_original_token_to_internal && t < packed_original_token_to_internal->count) {
    auto got = packed_original_token_to_internal->get(t);
    if (!got) return std::nullopt;
    v = *got;
  } else {
    return std::nullopt;
  }
  if (v == kNoInternalToken) return std::nullopt;
  if (v >= internal_token_count()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Initial parser-state map.

ParserStateMap Constraint::initial_state_map() const {
  std::vector<glr::StackWithAcc<glr::TerminalsDisallowed>> first;
  first.emplace_back(std::vector<std::uint32_t>{0}, glr::TerminalsDisallowed());
  ParseGss g0 = glr::from_stacks<glr::TerminalsDisallowed>(first);
  ParseGss g1 = g0;
  // TODO: the compact segmented parser closes the first stacks over its
  // components first, once composed constraints exist.
  if (template_parser) {
    if (template_parser->composition &&
        template_parser->composition->program_count > template_parser->composition->control_start)
      g1 = glr::close_control_stacks(retained_lr_table(), g0);
  } else {
    const parse_table::GLRTable& table = retained_lr_table();
    if (!table.control_terminals.empty()) g1 = glr::close_control_stacks(table, g0);
  }
  if (!uses_compact_segmented_parser_runtime()) {
    ParserStateMap map;
    map.push_back(0, std::move(g1));
    return map;
  }
  // TODO: partition the first stacks by the active leaf of the recursive
  // layout once it exists; until then no partition is available.
  fail_internal_invariant("recursive initial parser state must partition by active leaf");
}

// ---------------------------------------------------------------------------
// Possible matches.

namespace {

bool state_is_virtual(const tokenizer::Tokenizer& tok, std::uint32_t s) {
  return tok.state_is_virtual_runtime(s);
}

// The bounded reachability verdict: true = impossible, false = possible,
// none = unknown.
std::optional<bool> bounded_reachability(const Constraint& c, std::uint32_t s, std::uint32_t x,
                                         bool& epsilon, bool& is_virtual, std::size_t& max_len) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  max_len = c.max_token_byte_len();
  epsilon = false;
  is_virtual = false;
  if (max_len == 0 || s >= tok.num_states()) return true;
  epsilon = tok.state_has_epsilon_transitions(s);
  is_virtual = state_is_virtual(tok, s);
  if (epsilon || is_virtual) return std::nullopt;
  if (!tok.possible_future_terminals(s).contains(x)) return true;
  const std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
  absl::flat_hash_map<std::uint32_t, std::uint64_t> dist;
  std::deque<std::uint32_t> queue;
  dist[s] = 0;
  queue.push_back(s);
  bool uncertain = false;
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    const std::uint64_t du = dist[u];
    if (du >= max_len) continue;
    tokenizer::TokenizerTransitionsIter it = tok.transitions_from(u);
    while (auto p = it.next()) {
      const std::uint32_t v = p->second;
      if (tok.matched_terminal_bitset(v).contains(x)) return false;
      if (!tok.possible_future_terminals(v).contains(x)) continue;
      if (tok.state_has_epsilon_transitions(v) || state_is_virtual(tok, v)) {
        uncertain = true;
        continue;
      }
      auto [pos, inserted] = dist.try_emplace(v, kFar);
      if (du + 1 < pos->second) {
        pos->second = du + 1;
        queue.push_back(v);
      }
    }
  }
  if (uncertain) return std::nullopt;
  return true;
}

const char* opt_bool_word(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// The terminal's possible-match weight held as an interned weight.
// TODO: the pooled form (packed non-automaton weights) answers first once
// the packed weight views exist.
const Weight* possible_match_weight(const Constraint& c, std::uint32_t terminal) {
  auto it = c.possible_matches.find(terminal);
  return it == c.possible_matches.end() ? nullptr : &it->second;
}

}  // namespace

PossibleMatchEmptiness Constraint::possible_match_original_tokens_definitely_empty(
    std::uint32_t s, std::uint32_t x) const {
  bool epsilon = false, is_virtual = false;
  std::size_t max_len = 0;
  const std::optional<bool> impossible = bounded_reachability(*this, s, x, epsilon, is_virtual, max_len);
  const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_MASK");
  if (profile) {
    DiagLine(Channel::Profile, "pending_guard_bounded_reachability")
        .kv("state", s)
        .kv("terminal", x)
        .kv("impossible", opt_bool_word(impossible))
        .kv("epsilon", epsilon)
        .kv("virtual", is_virtual)
        .kv("max_token_len", max_len)
        .emit();
  }
  if (impossible == std::optional<bool>(true)) return PossibleMatchEmptiness::DefinitelyEmpty;
  if (!possible_matches_complete) return PossibleMatchEmptiness::Unknown;
  if (packed_non_dwa_weights) return PossibleMatchEmptiness::Unknown;
  const Weight* w = possible_match_weight(*this, x);
  if (!w) return PossibleMatchEmptiness::DefinitelyEmpty;
  const std::size_t n = internal_token_count();
  const std::size_t flat = flat_entry_count(*this);
  const bool flat_ready =
      internal_token_buf_offsets.size() == n + 1 && internal_token_buf_offsets.back() == flat;
  const bool materialized_ready = internal_token_buf_masks.size() == n;
  if (profile) {
    DiagLine(Channel::Profile, "possible_match_public_empty")
        .kv("internal_count", n)
        .kv("offsets", internal_token_buf_offsets.size())
        .kv("flat_len", flat)
        .kv("materialized", internal_token_buf_masks.size())
        .kv("flat_ready", flat_ready)
        .kv("materialized_ready", materialized_ready)
        .emit();
  }
  if (!flat_ready && !materialized_ready) return PossibleMatchEmptiness::Unknown;
  const std::uint64_t top = n == 0 ? 0 : n - 1;
  for (std::uint32_t tsid : internal_tsids_for_state(s)) {
    const TokenSet* set = w->token_set_for_tsid_ref(tsid);
    if (!set || set->empty()) continue;
    for (const U32Range& r : set->ranges()) {
      const std::uint64_t hi = std::min<std::uint64_t>(r.end, top);
      for (std::uint64_t i = r.start; i <= hi; ++i) {
        const bool live = flat_ready
                              ? internal_token_buf_offsets[i] != internal_token_buf_offsets[i + 1]
                              : !internal_token_buf_masks[i].empty();
        if (live) return PossibleMatchEmptiness::NotEmpty;
      }
    }
  }
  return PossibleMatchEmptiness::DefinitelyEmpty;
}

bool Constraint::visit_possible_match_original_tokens(
    std::uint32_t s, std::uint32_t x, absl::FunctionRef<void(std::uint32_t)> visit) const {
  if (!possible_matches_complete) return false;
  const Weight* w = possible_match_weight(*this, x);
  if (!w) return true;
  RangeSetU32 u;
  for (std::uint32_t tsid : internal_tsids_for_state(s)) {
    const TokenSet* set = w->token_set_for_tsid_ref(tsid);
    if (!set) continue;
    for (const U32Range& r : set->ranges()) u.insert(r.start, r.end);
  }
  const auto* groups = internal_token_groups();
  for (const U32Range& r : u.ranges()) {
    for (std::uint64_t g = r.start; g <= r.end; ++g) {
      if (groups) {
        if (g >= groups->size()) break;
        for (std::uint32_t t : (*groups)[g]) visit(t);
      } else {
        visit(static_cast<std::uint32_t>(g));
      }
    }
  }
  return true;
}

std::optional<std::uint32_t> Constraint::static_exclusion_state(std::uint32_t s) const {
  if (!static_dynamic_overlay || !static_dynamic_overlay->recursive_static_observation) return s;
  // TODO: leaf keys of recursive composed constraints come with their
  // recursive layout; without it no leaf owns the state.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Internal TSIDs.

std::uint32_t Constraint::tokenizer_start_state() const {
  if (runtime_source_state_offset && !runtime_product_exact_source_states.empty() &&
      runtime_product_exact_source_states[0] != 0xFFFFFFFFu)
    return *runtime_source_state_offset + runtime_product_exact_source_states[0];
  return 0;
}

std::span<const std::uint32_t> Constraint::internal_tsids_for_state(std::uint32_t s) const {
  if (runtime_backend == ConstraintRuntimeBackend::Static && tokenizer &&
      !tokenizer->virtual_residuals.empty() && dynamic_mask_vocab.mask_tokenizer)
    s = dynamic_mask_vocab.mask_projection_state(s);
  if (std::uint64_t{s} + 1 < state_internal_tsid_offsets.size()) {
    const std::uint32_t lo = state_internal_tsid_offsets[s];
    const std::uint32_t hi = state_internal_tsid_offsets[s + 1];
    if (hi >= lo && hi <= state_internal_tsids.size())
      return std::span<const std::uint32_t>(state_internal_tsids).subspan(lo, hi - lo);
  }
  if (s < state_to_internal_tsid.size())
    return std::span<const std::uint32_t>(state_to_internal_tsid).subspan(s, 1);
  return {};
}

std::size_t Constraint::internal_tsid_count() const {
  if (!internal_tsid_to_states.empty()) return internal_tsid_to_states.size();
  if (const auto* groups = deferred_internal_tsid_to_states.get()) return groups->size();
  std::optional<std::uint32_t> largest;
  for (std::uint32_t v : state_to_internal_tsid)
    if (v != 0xFFFFFFFFu) largest = std::max(largest.value_or(0), v);
  return largest ? std::size_t{*largest} + 1 : 0;
}

const std::vector<std::vector<std::uint32_t>>& Constraint::internal_tsid_groups() const {
  if (!internal_tsid_to_states.empty()) return internal_tsid_to_states;
  return deferred_internal_tsid_to_states.get_or_init([&] {
    std::vector<std::vector<std::uint32_t>> groups(internal_tsid_count());
    for (std::size_t s = 0; s < state_to_internal_tsid.size(); ++s) {
      const std::uint32_t t = state_to_internal_tsid[s];
      if (t != 0xFFFFFFFFu) groups[t].push_back(static_cast<std::uint32_t>(s));
    }
    return groups;
  });
}

std::optional<std::uint32_t> Constraint::runtime_product_state_for_source_subset(
    std::span<const std::uint32_t> sources) const {
  if (runtime_product_state_by_source_subset.empty()) return std::nullopt;
  auto it = runtime_product_state_by_source_subset.find(
      std::vector<std::uint32_t>(sources.begin(), sources.end()));
  if (it == runtime_product_state_by_source_subset.end()) return std::nullopt;
  return it->second;
}

bool Constraint::can_defer_internal_tsid_inverse() const {
  if (runtime_source_state_offset) return false;
  if (!tokenizer || state_to_internal_tsid.size() != tokenizer->num_states()) return false;
  std::uint32_t largest = 0;
  for (std::uint32_t v : state_to_internal_tsid) {
    if (v == 0xFFFFFFFFu) return false;
    largest = std::max(largest, v);
  }
  if (internal_tsid_to_states.empty()) return true;
  if (!state_to_internal_tsid.empty() && internal_tsid_to_states.size() != std::size_t{largest} + 1)
    return false;
  std::size_t listed = 0;
  std::vector<bool> seen(state_to_internal_tsid.size(), false);
  for (std::size_t t = 0; t < internal_tsid_to_states.size(); ++t) {
    for (std::uint32_t s : internal_tsid_to_states[t]) {
      if (s >= state_to_internal_tsid.size() || state_to_internal_tsid[s] != t || seen[s]) return false;
      seen[s] = true;
      ++listed;
    }
  }
  return listed == state_to_internal_tsid.size();
}

}  // namespace kestrum::constraint
