// Rows and indexes derived from a table's action rows: presence rows
// (`advance`), unconditional-advance rows, the guarded-shift index, the
// default-row compression pass, and the table-wide queries.
//
// The three rebuilds and the compression pass run on the task pool for
// tables of 128 rows or more when the pool has more than one thread; each
// row's result depends only on that row and results are stored by row
// index, so the outcome never depends on the split.
#include <algorithm>
#include <iterator>
#include <set>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/invariant.h"
#include "parse_table/glr_table.h"

namespace kestrum::parse_table {

namespace {

constexpr std::size_t kParallelRowThreshold = 128;

bool use_pool(std::size_t rows) {
  return rows >= kParallelRowThreshold && tbb::this_task_arena::max_concurrency() > 1;
}

// out[i] = f(rows[i]) for every row, in parallel when it pays.
template <class Out, class F>
std::vector<Out> map_rows(const std::vector<ActionRow>& rows, F&& f) {
  std::vector<Out> out(rows.size());
  if (use_pool(rows.size())) {
    tbb::parallel_for(std::size_t{0}, rows.size(),
                      [&](std::size_t i) { out[i] = f(rows[i]); });
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = f(rows[i]);
  }
  return out;
}

bool qualifies_unconditional(const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Shift:
    case Action::Kind::ReplaceShifts:
    case Action::Kind::Skip:
      return true;
    case Action::Kind::Split:
      return a.get_if<Action::Split>()->shift.has_value();
    default:
      return false;
  }
}

}  // namespace

BitSet action_presence_row(const ActionRow& row, std::uint32_t num_terminals) {
  BitSet bits(std::uint64_t{num_terminals} + 1);
  row.for_each_key([&](std::uint32_t t) {
    if (t == kEofTerminal) {
      bits.set(num_terminals);
    } else if (t < num_terminals) {
      bits.set(t);
    }
  });
  return bits;
}

std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows,
                                         std::uint32_t num_terminals) {
  return map_rows<BitSet>(
      rows, [&](const ActionRow& r) { return action_presence_row(r, num_terminals); });
}

BitSet action_unconditional_advance_row(const ActionRow& row,
                                        std::uint32_t num_terminals) {
  BitSet bits(num_terminals);
  // A default row over the same terminal range: start from the default and
  // patch the exceptions instead of walking every terminal.
  if (const auto* d = row.as_default(); d != nullptr && d->num_terminals == num_terminals) {
    if (qualifies_unconditional(d->default_action)) bits = BitSet::all(num_terminals);
    d->exceptions.for_each([&](std::uint32_t t, const std::optional<Action>& e) {
      if (e && qualifies_unconditional(*e)) {
        bits.set(t);
      } else {
        bits.clear(t);
      }
    });
    return bits;
  }
  row.for_each([&](std::uint32_t t, const Action& a) {
    if (t < num_terminals && qualifies_unconditional(a)) bits.set(t);
  });
  return bits;
}

GuardedShiftCellIndex guarded_shift_cell_index(const std::vector<GuardedStackShift>& shifts) {
  GuardedShiftCellIndex idx;
  idx.guard_counts.assign(shifts.size(), 0);
  std::set<std::uint32_t> pops;
  for (std::size_t i = 0; i < shifts.size(); ++i) {
    const auto& g = shifts[i];
    if (g.guards.empty()) {
      idx.unguarded_indices.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    // The count is 16-bit; a cell with more guards cannot be indexed.
    check_invariant(g.guards.size() <= 0xFFFF,
                    "guarded stack shift has more than 65535 guards");
    for (const auto& guard : g.guards) {
      pops.insert(guard.pop);
      ++idx.guard_counts[i];
      for (std::uint32_t s : guard.states)
        idx.by_guard_key[{guard.pop, s}].push_back(static_cast<std::uint32_t>(i));
    }
  }
  idx.guard_pops.assign(pops.begin(), pops.end());
  for (auto& [k, v] : idx.by_guard_key) v.shrink_to_fit();
  return idx;
}

GuardedShiftRowIndex guarded_shift_row_index(const ActionRow& row) {
  GuardedShiftRowIndex map;
  row.for_each([&](std::uint32_t t, const Action& a) {
    if (const auto* g = a.get_if<Action::GuardedStackShifts>())
      map.insert_or_assign(t, guarded_shift_cell_index(g->shifts));
  });
  return map;
}

std::optional<GuardConstraints> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards) {
  GuardConstraints map;
  for (const auto& g : guards) {
    std::set<std::uint32_t> s(g.states.begin(), g.states.end());
    if (s.empty()) return std::nullopt;
    auto it = map.find(g.pop);
    if (it == map.end()) {
      map.emplace(g.pop, std::move(s));
      continue;
    }
    std::set<std::uint32_t> kept;
    std::set_intersection(it->second.begin(), it->second.end(), s.begin(), s.end(),
                          std::inserter(kept, kept.end()));
    if (kept.empty()) return std::nullopt;
    it->second = std::move(kept);
  }
  return map;
}

namespace {

bool sets_disjoint(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return false;
    if (*i < *j) ++i;
    else ++j;
  }
  return true;
}

// Whether two satisfiable guard constraint maps can hold on one stack.
bool constraints_conflict(const GuardConstraints& a, const GuardConstraints& b) {
  if (a.empty() || b.empty()) return true;
  for (const auto& [depth, states] : a) {
    auto it = b.find(depth);
    if (it != b.end() && sets_disjoint(states, it->second)) return false;
  }
  return true;
}

}  // namespace

std::optional<ActionAmbiguity> action_ambiguity(const Action& action) {
  switch (action.kind()) {
    case Action::Kind::Split: {
      const auto& s = *action.get_if<Action::Split>();
      const std::uint64_t count =
          (s.shift ? 1 : 0) + s.reduces.size() + (s.accept ? 1 : 0);
      if (count >= 2)
        return ActionAmbiguity{ActionAmbiguity::Kind::Split,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                   count, 0xFFFFFFFFu))};
      return std::nullopt;
    }
    case Action::Kind::StackShifts: {
      const auto& v = action.get_if<Action::StackShifts>()->shifts;
      if (v.size() >= 2)
        return ActionAmbiguity{ActionAmbiguity::Kind::StackShifts,
                               static_cast<std::uint32_t>(v.size())};
      return std::nullopt;
    }
    case Action::Kind::GuardedStackShifts: {
      const auto& v = action.get_if<Action::GuardedStackShifts>()->shifts;
      if (v.size() < 2) return std::nullopt;
      std::vector<std::optional<GuardConstraints>> cons;
      cons.reserve(v.size());
      for (const auto& g : v) cons.push_back(guarded_stack_shift_constraints(g.guards));
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!cons[i]) continue;
        for (std::size_t j = i + 1; j < v.size(); ++j) {
          if (!cons[j]) continue;
          if (constraints_conflict(*cons[i], *cons[j]))
            return ActionAmbiguity{ActionAmbiguity::Kind::GuardedStackShifts,
                                   static_cast<std::uint32_t>(v.size())};
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Members.

void GLRTable::rebuild_advance_rows_from_actions() {
  advance = action_presence_rows(action, num_terminals);
}

void GLRTable::extend_advance_rows_from_actions() {
  if (advance.empty() || advance.size() >= action.size()) return;
  for (std::size_t i = advance.size(); i < action.size(); ++i)
    advance.push_back(action_presence_row(action[i], num_terminals));
}

void GLRTable::rebuild_unconditional_advance_rows() {
  const std::uint32_t n = num_terminals;
  unconditional_advance = map_rows<BitSet>(
      action, [n](const ActionRow& r) { return action_unconditional_advance_row(r, n); });
}

void GLRTable::rebuild_guarded_shift_index() {
  guarded_shift_index = map_rows<GuardedShiftRowIndex>(
      action, [](const ActionRow& r) { return guarded_shift_row_index(r); });
}

bool GLRTable::advance_row_intersects(std::uint32_t state, const BitSet& terminals) const {
  if (advance.size() == num_states && state < num_states) {
    const auto a = advance[state].words();
    const auto b = terminals.words();
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
      if ((a[i] & b[i]) != 0) return true;
    return false;
  }
  if (state < action.size()) {
    bool hit = false;
    action[state].for_each_key([&](std::uint32_t t) {
      if (hit) return;
      if (t == kEofTerminal) {
        hit = terminals.contains(num_terminals);
      } else if (t < num_terminals) {
        hit = terminals.contains(t);
      }
    });
    return hit;
  }
  return false;
}

bool GLRTable::has_guarded_stack_shifts() const {
  for (const auto& row : action) {
    bool found = false;
    row.for_each([&](std::uint32_t, const Action& a) {
      found = found || a.kind() == Action::Kind::GuardedStackShifts;
    });
    if (found) return true;
  }
  return false;
}

bool GLRTable::has_ambiguity() const {
  for (const auto& row : action) {
    bool found = false;
    row.for_each([&](std::uint32_t, const Action& a) {
      found = found || action_ambiguity(a).has_value();
    });
    if (found) return true;
  }
  return false;
}

void GLRTable::compress_default_action_rows() {
  const std::uint32_t n = num_terminals;
  if (use_pool(action.size())) {
    tbb::parallel_for(std::size_t{0}, action.size(),
                      [&](std::size_t i) { action[i].compress_default(n); });
  } else {
    for (auto& row : action) row.compress_default(n);
  }
}

}  // namespace kestrum::parse_table
