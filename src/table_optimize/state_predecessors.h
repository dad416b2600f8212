// Which states can lie below a state on the parse stack at run time: the
// predecessor table (one ascending list per state), and the states a given
// number of levels below a state, walked through that table, memoised and
// charged to a pass budget. Used by computations that pop past the states
// they pushed themselves.
//
// A plain transition (a Shift, a Split's shift or a goto with the replace
// flag clear) puts its source's seed list below its target. A replacing
// one overwrites the top, so its target inherits whatever could lie below
// its source; those are propagated by sweeps over the first `sweep` states
// until nothing grows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "parse_table/glr_table.h"
#include "table_optimize/unit_inline_support.h"

namespace kestrum::table_optimize {

using parse_table::GLRTable;

using StateList = absl::InlinedVector<std::uint32_t, 2>;
using StatePredecessors = std::vector<StateList>;
// (state, depth) -> the states at that depth below it; nullopt: none can be.
using StatesAtDepthMemo = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<StateList>>;

// One entry per state. `seeds[p]` is what p stands for when it lies below
// another state (identity seeds: {p}). A target or a plain-transition
// source outside the table or the seeds, or a sweep count above
// num_states, is an internal invariant failure.
StatePredecessors build_runtime_state_predecessors(const GLRTable& table, std::uint32_t sweep,
                                                   const std::vector<StateList>& seeds);

// The states `depth` levels below `state` (depth 0: the state itself), or
// null when none can lie there, the budget stopped the walk, or a state
// had no entry. Each level walked charges one stack-effect visit; only
// definite answers are memoised.
const StateList* states_at_depth(const StatePredecessors& preds, std::uint32_t state, std::uint32_t depth,
                                 StatesAtDepthMemo& memo, UnitInlineBudget& budget);

}  // namespace kestrum::table_optimize
