// Subset-state creation and the merged rows it builds.
#include "table_optimize/subset_states.h"

#include <algorithm>

#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using parse_table::GotoMap;
using parse_table::GotoRow;
using parse_table::PendingAction;
using parse_table::Reduction;
using parse_table::kEofTerminal;
using parse_table::set_goto;
namespace {

constexpr std::size_t kMaxSubsetNesting = 256;

// One cell of a merged row: charges the budget, tests the clock.
bool charge_cell(UnitInlineBudget& b) {
  if (!b.charge_cell() || b.aborted()) return false;
  return b.check_time();
}

StateList united_origins(const SubsetStates& subsets, std::initializer_list<std::uint32_t> states) {
  StateList out;
  for (std::uint32_t s : states) {
    const StateList& o = checked_at(subsets.origins, s, "subset states: origin sets");
    out.insert(out.end(), o.begin(), o.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

SubsetStates SubsetStates::for_table(const GLRTable& t, UnitInlineBudget& budget) {
  SubsetStates s;
  s.origins.reserve(t.num_states);
  for (std::uint32_t q = 0; q < t.num_states; ++q) s.origins.push_back({q});
  s.budget = &budget;
  return s;
}

bool merge_shift_into_pending(PendingAction& cell, std::uint32_t target, bool replace, GLRTable& t,
                              SubsetStates& subsets) {
  if (!cell.shift) {
    cell.shift = GotoEntry{target, replace};
    return false;
  }
  if (cell.shift->replace != replace) return true;
  if (cell.shift->target == target) return false;
  const std::optional<std::uint32_t> s = ensure_subset_state(t, united_origins(subsets, {cell.shift->target, target}), subsets);
  if (!s) return true;
  cell.shift = GotoEntry{*s, replace};
  return false;
}

bool merge_action_into_pending(PendingAction& cell, Action action, GLRTable& t, SubsetStates& subsets) {
  switch (action.kind()) {
    case Action::Kind::Shift: {
      const auto* sh = action.get_if<Action::Shift>();
      return merge_shift_into_pending(cell, sh->target, sh->replace, t, subsets);
    }
    case Action::Kind::Reduce: {
      const auto* r = action.get_if<Action::Reduce>();
      cell.reduces.push_back(Reduction{r->nonterminal, r->pop});
      return false;
    }
    case Action::Kind::Split: {
      const auto* sp = action.get_if<Action::Split>();
      if (sp->shift && merge_shift_into_pending(cell, sp->shift->target, sp->shift->replace, t, subsets)) return true;
      cell.reduces.insert(cell.reduces.end(), sp->reduces.begin(), sp->reduces.end());
      if (sp->accept) cell.accept = true;
      return false;
    }
    case Action::Kind::Accept:
      cell.accept = true;
      return false;
    default:
      return true;
  }
}

std::optional<ActionRow> build_merged_action_row(GLRTable& t, const StateList& members, SubsetStates& subsets) {
  std::set<std::uint32_t> terminals;
  for (std::uint32_t m : members)
    checked_at(t.action, m, "merged rows: action rows").for_each([&](std::uint32_t term, const Action&) {
      terminals.insert(term);
    });
  std::vector<std::pair<std::uint32_t, Action>> cells;
  for (std::uint32_t term : terminals) {
    if (!charge_cell(*subsets.budget)) return std::nullopt;
    PendingAction cell;
    for (std::uint32_t m : members) {
      // Copy: building a subset state may append rows and move this one.
      const Action* a = t.action[m].get(term);
      if (a == nullptr) continue;
      if (merge_action_into_pending(cell, Action(*a), t, subsets)) return std::nullopt;
    }
    if (std::optional<Action> a = std::move(cell).maybe_finish()) cells.emplace_back(term, std::move(*a));
  }
  return ActionRow::from_sorted_entries(std::move(cells));
}

std::optional<GotoRow> build_merged_goto_row(GLRTable& t, const StateList& members, SubsetStates& subsets) {
  std::set<std::uint32_t> nonterminals;
  for (std::uint32_t m : members)
    checked_at(t.goto_, m, "merged rows: goto rows").for_each([&](std::uint32_t nt, const GotoEntry&) {
      nonterminals.insert(nt);
    });
  GotoMap row;
  for (std::uint32_t nt : nonterminals) {
    if (!charge_cell(*subsets.budget)) return std::nullopt;
    StateList targets;
    std::optional<bool> flag;
    for (std::uint32_t m : members) {
      const GotoEntry* e = t.goto_[m].get(nt);
      if (e == nullptr) continue;
      if (flag && *flag != e->replace) return std::nullopt;
      flag = e->replace;
      const StateList& o = checked_at(subsets.origins, e->target, "merged rows: origin sets");
      targets.insert(targets.end(), o.begin(), o.end());
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const std::optional<std::uint32_t> s = ensure_subset_state(t, targets, subsets);
    if (!s) return std::nullopt;
    set_goto(row, nt, GotoEntry{*s, *flag});
  }
  GotoRow out;
  for (const auto& [nt, e] : row) out.insert(nt, e);
  return out;
}

BitSet union_advance_rows(const GLRTable& t, const StateList& members) {
  BitSet out(t.num_terminals + 1);
  const bool advance_in_use = t.advance.size() == t.num_states;
  for (std::uint32_t m : members) {
    if (advance_in_use) {
      out.union_with(checked_at(t.advance, m, "merged rows: advance rows"));
      continue;
    }
    checked_at(t.action, m, "merged rows: action rows").for_each([&](std::uint32_t term, const Action&) {
      if (term == kEofTerminal)
        out.set(t.num_terminals);
      else if (term < t.num_terminals)
        out.set(term);
    });
  }
  return out;
}

std::optional<std::uint32_t> ensure_subset_state(GLRTable& t, const StateList& set, SubsetStates& subsets) {
  if (set.size() == 1) return set[0];
  if (auto it = subsets.index.find(set); it != subsets.index.end()) return it->second;
  if (subsets.failed.contains(set)) return std::nullopt;
  UnitInlineBudget& b = *subsets.budget;
  if (!b.charge_synthetic_state() || b.aborted() || !b.check_time()) return std::nullopt;
  const bool advance_in_use = t.advance.size() == t.num_states;
  const std::size_t action_rows = t.action.size(), goto_rows = t.goto_.size(), advance_rows = t.advance.size(),
                    origin_rows = subsets.origins.size();
  BitSet advance = advance_in_use ? union_advance_rows(t, set) : BitSet(0);
  const std::uint32_t q = t.num_states;
  ++t.num_states;
  t.action.push_back(ActionRow{});
  t.goto_.push_back(GotoRow{});
  if (advance_in_use) t.advance.push_back(std::move(advance));
  subsets.origins.push_back(set);
  subsets.index.emplace(set, q);
  // Nested creations recurse on the program stack: past this depth the
  // creation fails like any other that cannot be built.
  std::optional<ActionRow> action;
  std::optional<GotoRow> gotos;
  if (subsets.nesting < kMaxSubsetNesting) {
    ++subsets.nesting;
    action = build_merged_action_row(t, set, subsets);
    if (action) gotos = build_merged_goto_row(t, set, subsets);
    --subsets.nesting;
  }
  if (action && gotos) {
    t.action[q] = std::move(*action);
    t.goto_[q] = std::move(*gotos);
    return q;
  }
  absl::erase_if(subsets.index, [&](const auto& entry) { return entry.second >= q; });
  t.action.resize(action_rows);
  t.goto_.resize(goto_rows);
  if (advance_in_use) t.advance.resize(advance_rows);
  subsets.origins.resize(origin_rows);
  t.num_states = q;
  subsets.failed.insert(set);
  return std::nullopt;
}

void refresh_merged_states_depending_on(GLRTable& t, std::uint32_t first_synthetic, SubsetStates& subsets,
                                        const std::set<std::uint32_t>& changed) {
  UnitInlineBudget& b = *subsets.budget;
  for (std::uint32_t i = first_synthetic; i < t.num_states; ++i) {
    if (b.aborted() || !b.check_time()) return;
    const StateList origin = checked_at(subsets.origins, i, "merged rows: origin sets");
    if (std::none_of(origin.begin(), origin.end(), [&](std::uint32_t s) { return changed.contains(s); })) continue;
    std::optional<ActionRow> action = build_merged_action_row(t, origin, subsets);
    if (!action) continue;
    std::optional<GotoRow> gotos = build_merged_goto_row(t, origin, subsets);
    if (!gotos) continue;
    t.action[i] = std::move(*action);
    t.goto_[i] = std::move(*gotos);
    if (t.advance.size() == t.num_states) t.advance[i] = union_advance_rows(t, origin);
  }
}

}  // namespace kestrum::table_optimize
