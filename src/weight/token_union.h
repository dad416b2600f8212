// Token-set unions and the multiway union of many weights in one pass.
//
// `shared_token_union` unites two interned token sets (an operand that
// contains the other is returned itself; other pairs are memoised per thread).
// `union_all_multiway*` gather every entry of every operand, sort them by
// first TSID and then either copy them (no overlaps), sweep the TSID axis with
// an ordered set of the present token sets (64 entries or more) or rescan the
// entries per segment (fewer). Unions of three or more sets are remembered in
// a `TokenUnionCache` (weight/weight_memo.h) keyed by the sets' identities.
//
// Entry: the multiway union is reached through Weight::union_all and friends
// (weight/weight_multiway.h), whose callers have removed full, empty and
// duplicate operands; the merge has no case of its own for the full weight.
//
// Threading: everything runs on the calling thread. A TokenUnionCache is used
// by one call at a time. Interned results may be shared with any thread.
#pragma once

#include <optional>
#include <span>

#include "weight/weight.h"
#include "weight/weight_memo.h"

namespace kestrum {

// Interned a ∪ b. Returns b when a and b are one stored set or equal, b when
// a ⊆ b, a when b ⊆ a; otherwise the per-thread memo, then a merge.
SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b);

// Union of `sets` (ascending identity order, no repeats for three or more):
// none for no set or an all-empty union; the set itself for one; the pairwise
// union for two (cache untouched); a cached union for three or more.
//
// NOTE: a cache entry keeps the sets of its key alive, so a key can never
// match sets stored later at a released set's address; a cache that outlives
// single calls (the one inside ScopedWeightOpCache) stays sound.
std::optional<SharedTokenSet> union_active_token_sets(std::span<const SharedTokenSet> sets,
                                                      TokenUnionCache& cache);

// Multiway union of `operands`, none of them full (callers filter). The
// reconstruction flag coalesces ranges that carry the same token set first
// when there are at least 2048 entries.
Weight union_all_multiway(std::span<const Weight* const> operands);
Weight union_all_multiway_impl(std::span<const Weight* const> operands, bool reconstruction);
Weight union_all_multiway_with_token_cache(std::span<const Weight* const> operands,
                                           TokenUnionCache& cache);
Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> operands,
                                                bool reconstruction, TokenUnionCache& cache);

// Convenience forms over a contiguous list of weights.
Weight union_all_multiway(std::span<const Weight> operands);

namespace token_union_internal {
// Coalesces entries that carry the same token set (by identity) when that
// shrinks the list at least 32-fold; returns whether `entries` was replaced.
// Exposed for tests.
bool coalesce_repeated_token_body_ranges(std::vector<WeightRangeEntry>& entries);
}  // namespace token_union_internal

}  // namespace kestrum
