// Weighted determinization of acyclic NWAs.
//
// determinize turns an acyclic NWA into a DWA that gives every label word the
// same Weight: a breadth-first weighted subset construction whose states are
// canonical subsets of (NWA state, Weight) members, interned by content. The
// construction groups edges by weight object (one intersection serves every
// edge sharing it), finishes labels whose targets have no epsilon edges
// without closure, can prepare such labels in parallel in waves, and widens
// the members of closed subsets by the pairs outside the label weight so that
// subsets differing only there merge. determinize_depth2 is the fast path
// for automata whose accepted words have at most two labels.
//
// Determinism: the labels of a subset are processed in ascending label order
// and every interning and every change to the DWA happens on the calling
// thread in a fixed order; parallel steps only compute values delivered at
// the index of their input. State numbering and weights therefore do not
// depend on the thread count (with singleton normalisation on, parallel
// wave preparation may merge fewer singleton subsets; the weights of all
// words are the same either way).
//
// Switches (read at each call): KESTRUM_PROFILE_DETERMINIZE (exactly "1"),
// KESTRUM_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS,
// KESTRUM_DETERMINIZE_NORMALIZE_SINGLETONS,
// KESTRUM_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES (default 16384),
// KESTRUM_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS and
// KESTRUM_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE (self-checks by a second
// run and find_difference), KESTRUM_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES,
// KESTRUM_DETERMINIZE_PARALLEL_DIRECT_WAVES, KESTRUM_DETERMINIZE_WAVE_MAX
// (default 1000), KESTRUM_DETERMINIZE_PARALLEL_DIRECT_LABELS.
#pragma once

#include <cstddef>

#include "weighted_automata/dwa.h"
#include "weighted_automata/nwa.h"
#include "weighted_automata/wa_error.h"

namespace kestrum::weighted_automata {

// Errors: "weighted determinization currently supports only acyclic NWAs",
// the difference search's error, and the self-check failures.
WaResult<DWA> determinize(const NWA& nwa);

// Whether singleton normalisation is on for an NWA of `states` states.
bool normalize_direct_singletons_enabled(size_t states);

WaResult<DWA> determinize_impl_with_options(const NWA& nwa, bool group_weights, bool profile,
                                            bool normalize_singletons);

// For NWAs whose accepting paths read at most two labels. Errors:
// "depth-2 weighted determinization supports only acyclic NWAs" and
// "depth-2 determinization received an accepted path deeper than two labels".
WaResult<DWA> determinize_depth2(const NWA& nwa);

}  // namespace kestrum::weighted_automata
