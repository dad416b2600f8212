// End-state admission: after a scan, a lexer state inside an unfinished
// token survives (paired with its source stack set) only when the token can
// still lead somewhere: the parser can advance on one of the terminals the
// state may still complete, or the state may still complete the ignore
// terminal. Boundary states (where a new token starts) are always kept.
// Also the parser queries behind it (may the stacks advance on a terminal,
// on any of a set; which candidates do they admit), shared with mask
// filling and the special-token step.
//
// The cached forms keep, per stack set (by identity) in the commit buffers'
// admission cache, the terminals decided so far and a memo of single-state
// answers; both caches hold 8 entries, oldest evicted first. Stack sets are
// immutable, so a decision stays true for as long as the entry lives.
//
// Called on the committing thread; the caches belong to one state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "glr/parser_union.h"
#include "vocab/bitset.h"

namespace kestrum::constraint {

bool parser_may_advance_on(const Constraint& c, const glr::ParseGss& g, std::uint32_t terminal);
bool parser_may_advance_on_any(const Constraint& c, const glr::ParseGss& g, const BitSet& terminals);
// The candidates the stacks admit (the candidates' domain).
BitSet exact_admitted_terminals_for_candidates(const Constraint& c, const glr::ParseGss& g,
                                               const BitSet& candidates);
bool runtime_future_contains_ignore(const Constraint& c, const BitSet& terminals);

// A boundary state: the lexer state in which a new token starts.
bool is_boundary_end_state(const Constraint& c, std::uint32_t e);

bool end_state_may_advance(const Constraint& c, const glr::ParseGss& g, std::uint32_t e);

// The admitted terminals among the futures of the non-boundary end states;
// none with a template parser or fewer than two such states.
std::optional<BitSet> batched_end_state_admitted_terminals(const Constraint& c,
                                                           const glr::ParseGss& g,
                                                           std::span<const std::uint32_t> ends);
bool end_state_may_advance_with_batch(const Constraint& c, const glr::ParseGss& g,
                                      std::uint32_t e, const std::optional<BitSet>& batch);

// (true, entry index) when the batch applies; the entry then answers for
// every end state through `end_state_may_advance_from_cache_entry`.
std::pair<bool, std::size_t> cached_batched_end_state_admission(const Constraint& c,
                                                                const glr::ParseGss& g,
                                                                std::span<const std::uint32_t> ends,
                                                                CommitBuffers& buffers);
bool end_state_may_advance_from_cache_entry(const Constraint& c, std::uint32_t e,
                                            const ParserAdmissionCacheEntry& entry);
bool cached_single_end_state_may_advance(const Constraint& c, const glr::ParseGss& g,
                                         std::uint32_t e, CommitBuffers& buffers);
// The entry of `g` (found by identity), created with `bits`-bit sets when
// missing; the oldest entry goes when 8 are held.
std::size_t admission_cache_entry_index(absl::InlinedVector<ParserAdmissionCacheEntry, 8>& cache,
                                        const glr::ParseGss& g, std::uint64_t bits);

}  // namespace kestrum::constraint
