// The lookup key of the dynamic mask result cache (mask_vocab/
// result_cache.h) and the protocol the overwriting fill follows with it.
//
// A state's key is a canonical description of everything its mask depends
// on: one entry per (lexer state, parse stack set) of its ParserStateMap,
// pairing a lexer-state key (the lexer state; its observation class when
// the stacks admit one terminal that has an observation row; or its mask
// projection when the vocabulary has a mask tokenizer; with whether it is
// the start state)
// with every stack path of the set: the parser states top first and the
// path's lookahead accumulator. Entries are sorted and de-duplicated, so
// equal states get equal keys and hashes whatever order their map and
// stacks were built in; nothing in a key is an address or a per-fill id.
// A state with a stack deeper than 256 levels or more than 4096 stack
// paths has no key and fills uncached.
//
// Keys are formed into a caller-owned scratch that holds typical keys
// without allocating; `to_owned_state_key` copies one for storing.
// Key formation only reads; any number of states may form keys at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "constraint/constraint_state.h"
#include "dynamic_mask/engine_switches.h"
#include "glr/terminals_disallowed.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/observation_classes.h"

namespace kestrum::dynamic_mask {

struct TransientPath {
  glr::TerminalsDisallowed disallowed;
  std::uint32_t start = 0, end = 0;  // range of `values`
};
struct TransientEntry {
  mask_vocab::DynamicMaskLexerStateKey key;
  std::uint32_t start = 0, end = 0;  // range of `paths`
};

class DynamicMaskLookupScratch {
 public:
  absl::InlinedVector<TransientPath, 8> paths;
  absl::InlinedVector<std::uint32_t, 128> values;
  absl::InlinedVector<TransientEntry, 4> entries;

  // Structural equality with a stored key.
  bool matches_state(const mask_vocab::DynamicMaskStateKey& stored) const;
  mask_vocab::DynamicMaskStateKey to_owned_state_key() const;
  std::span<const std::uint32_t> path_values(const TransientPath& p) const {
    return std::span<const std::uint32_t>(values).subspan(p.start, p.end - p.start);
  }
};

using DynamicMaskLookupQuery = std::optional<std::pair<std::uint64_t, DynamicMaskLookupScratch>>;

// The key of `state` against `vocab` and its hash; none when the state has
// no key.
DynamicMaskLookupQuery dynamic_mask_lookup_query_for_vocab(const constraint::ConstraintState& state,
                                                           const mask_vocab::DynamicMaskVocab& vocab);

// Whether the run-time vocabulary's cache holds a usable mask for `state`.
bool dynamic_mask_state_has_cached_result(const constraint::ConstraintState& state);

// Orders of a formed key.
int cmp_terminals_disallowed(const glr::TerminalsDisallowed& a, const glr::TerminalsDisallowed& b);
int cmp_transient_entries(const TransientEntry& a, const TransientEntry& b, const DynamicMaskLookupScratch& s);

// ---- Terminal observation classes (mask_vocab/observation_classes.h).

// Installs the rows the key reads: kept from the index when it has rows
// with one class per state of the constraint's lexer (or has a mask
// tokenizer with a state map: then nothing is built), else built from the
// constraint's lexer and parser; none when switched off.
void install_terminal_observation_classes(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v);
// Per parser state the terminals it can shift: the native parser's sets,
// else the parse table's presence rows; nothing for a composed parser or a
// table without one row per state.
mask_vocab::ParserPossibleTerminals parser_possible_terminals(const constraint::Constraint& c);

// ---- Switches of the result cache.

// KESTRUM_DISABLE_DYNAMIC_MASK_CACHE unset (read once per process), and no
// ResultCacheBypass alive on this thread.
bool dynamic_mask_result_cache_enabled();
// The key-only, lookup-only and minimum-store switches are in
// engine_switches.h.

// While alive, fills on the constructing thread neither look up nor store
// results: the uncached walk, for reference checks and benchmarks.
class ResultCacheBypass {
 public:
  ResultCacheBypass();
  ~ResultCacheBypass();
  ResultCacheBypass(const ResultCacheBypass&) = delete;
  ResultCacheBypass& operator=(const ResultCacheBypass&) = delete;
};

}  // namespace kestrum::dynamic_mask
