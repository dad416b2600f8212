// The recognizer stack-suffix quotient: a cell whose alternative stack
// effects pop the same states under the same guards but push different
// sequences (each would become a parse stack of its own) gets one effect
// pushing a suffix state instead. A suffix state stands for a set of
// pushed sequences; its rows are computed by running the rows of the
// sequences' top states symbolically, quotienting the effects met there in
// the same way. Limits from the environment bound the states made, the
// set and sequence sizes and the nesting; a group that cannot be
// quotiented within them stays as it was. Entry:
// quotient_recognizer_stack_suffixes_except().
//
// Runs at compile time on the calling thread, owning the table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parse_table/glr_table.h"
#include "table_optimize/stack_effect.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoRow;
using parse_table::GuardedStackShift;

using Suffix = std::vector<std::uint32_t>;     // bottom first, top last
using SuffixSet = std::vector<Suffix>;         // ascending, distinct

class SuffixQuotient {
 public:
  // Limits from KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_{STATES,ALTS,WIDTH,
  // DEPTH} (defaults 4096, 64, 8, 128).
  SuffixQuotient();

  // The replacement of one cell's action, or nullopt (no change, or a
  // result that would still hold two or more unguarded alternatives).
  std::optional<Action> normalize_action(GLRTable& table, Action action);
  std::optional<Action> quotient_effect_groups(GLRTable& table, std::vector<GuardedStackShift> effects);
  std::optional<std::uint32_t> ensure_suffix_state(GLRTable& table, SuffixSet suffixes);
  static bool action_row_has_multi_stack_shifts(const ActionRow& row);

  std::size_t created() const { return created_; }
  std::size_t max_states = 4096, max_alts = 64, max_width = 8, max_depth = 128;

 private:
  bool build_rows(GLRTable& table, const SuffixSet& suffixes, ActionRow& action, GotoRow& gotos);

  absl::flat_hash_map<SuffixSet, std::uint32_t> index_;
  absl::flat_hash_set<SuffixSet> failed_;
  std::size_t depth_ = 0, created_ = 0;
};

// Appends the effects of `action` of state `state` on `terminal` applied to
// `frame`; counts accepting paths. False when the walk is refused (a cycle
// on the path, or a guarded shift that cannot be composed).
bool collect_suffix_effects_from_frame(const GLRTable& table, std::uint32_t terminal, std::uint32_t state,
                                       const Action& action, StackEffectFrame frame, StackEffectVisited& visited,
                                       std::vector<GuardedStackShift>& effects, std::size_t& accepts);

// The pass over every cell of the states present at entry whose terminal
// is not in `except`; off with KESTRUM_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT.
// When anything changed: advance rows completed, structure checked,
// unreachable states pruned, identical rows merged, structure checked.
void quotient_recognizer_stack_suffixes_except(GLRTable& table, const BitSet& except);

}  // namespace kestrum::table_optimize
