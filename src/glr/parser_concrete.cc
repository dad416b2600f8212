// Entries: the concrete-stack operations and the per-stack reference step.
#include "glr/parser_concrete.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;

bool same_accumulator(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return a.shares_map_with(b) || (a.is_subset_of(b) && b.is_subset_of(a));
}

std::vector<ConcreteStack> enumerate(const ParseGss& g) {
  std::optional<std::vector<StackWithAcc<TerminalsDisallowed>>> stacks =
      to_stacks(g, kConcreteStackLimit);
  if (!stacks) fail_internal("stack enumeration exceeded explicit limit");
  return std::move(*stacks);
}

void file_result(ConcreteSeenMap& results, std::optional<std::vector<std::uint32_t>> stack,
                 const TerminalsDisallowed& acc) {
  if (stack) merge_concrete_path_accumulator(results, std::move(*stack), acc);
}

constexpr std::size_t kMaxPathStates = 64;
constexpr std::size_t kMaxPathStacks = 32;
constexpr std::size_t kMaxPathActions = 16;

using WorkStack = absl::InlinedVector<std::uint32_t, kMaxPathStates>;
using PathResults = absl::InlinedVector<std::pair<WorkStack, TerminalsDisallowed>, kMaxPathStacks>;

const Action* action_of(const parse_table::GLRTable& table, std::uint32_t s, std::uint32_t terminal) {
  return s < table.action.size() ? table.action[s].get(terminal) : nullptr;
}

const parse_table::GotoEntry* goto_of(const parse_table::GLRTable& table, std::uint32_t s, std::uint32_t nt) {
  return s < table.goto_.size() ? table.goto_[s].get(nt) : nullptr;
}

bool guards_hold(const WorkStack& w, const parse_table::GuardedStackShift& shift) {
  return std::all_of(shift.guards.begin(), shift.guards.end(), [&](const parse_table::StackShiftGuard& guard) {
    if (guard.pop >= w.size()) return false;
    const std::uint32_t state = w[w.size() - 1 - guard.pop];
    return std::binary_search(guard.states.begin(), guard.states.end(), state);
  });
}

// The first pair naming `state`.
std::optional<std::uint32_t> assigned_terminal(TerminalAssignment assignment, std::uint32_t state) {
  for (const auto& [s, t] : assignment)
    if (s == state) return t;
  return std::nullopt;
}

enum class PathEnd { Nothing, Record, Abort };

// One stack (top first in `path`) advanced on `terminal`; on Record, `w`
// holds the result bottom first. `skip_and_replace`: Skip keeps the stack
// and a one-target ReplaceShifts overwrites its top (else both abort).
PathEnd simulate_path(const parse_table::GLRTable& table, std::span<const std::uint32_t> path,
                      std::uint32_t terminal, bool skip_and_replace, WorkStack& w) {
  if (path.size() > kMaxPathStates) return PathEnd::Abort;
  if (path.empty()) return PathEnd::Nothing;
  w.assign(path.rbegin(), path.rend());
  auto effect = [&](std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
    if (w.size() < pop || w.size() - pop + pushes.size() > kMaxPathStates) return PathEnd::Abort;
    w.resize(w.size() - pop);
    w.insert(w.end(), pushes.begin(), pushes.end());
    return PathEnd::Record;
  };
  for (std::size_t budget = kMaxPathActions;;) {
    if (w.empty()) return PathEnd::Nothing;
    const Action* a = action_of(table, w.back(), terminal);
    if (a == nullptr) return PathEnd::Nothing;
    switch (a->kind()) {
      case Action::Kind::Reduce: {
        const auto& r = *a->get_if<Action::Reduce>();
        if (r.pop >= w.size()) return PathEnd::Abort;
        w.resize(w.size() - r.pop);
        const parse_table::GotoEntry* e = goto_of(table, w.back(), r.nonterminal);
        if (e == nullptr) return PathEnd::Nothing;
        if (e->replace) {
          w.back() = e->target;
        } else {
          if (w.size() == kMaxPathStates) return PathEnd::Abort;
          w.push_back(e->target);
        }
        if (--budget == 0) return PathEnd::Abort;
        continue;
      }
      case Action::Kind::Shift: {
        const auto& sh = *a->get_if<Action::Shift>();
        if (sh.replace) {
          w.back() = sh.target;
        } else {
          if (w.size() == kMaxPathStates) return PathEnd::Abort;
          w.push_back(sh.target);
        }
        return PathEnd::Record;
      }
      case Action::Kind::StackShifts: {
        const auto& shifts = a->get_if<Action::StackShifts>()->shifts;
        if (shifts.size() != 1) return PathEnd::Abort;
        return effect(shifts[0].pop, shifts[0].pushes);
      }
      case Action::Kind::GuardedStackShifts: {
        const parse_table::GuardedStackShift* only = nullptr;
        for (const parse_table::GuardedStackShift& s : a->get_if<Action::GuardedStackShifts>()->shifts) {
          if (!guards_hold(w, s)) continue;
          if (only != nullptr) return PathEnd::Abort;
          only = &s;
        }
        if (only == nullptr) return PathEnd::Nothing;
        return effect(only->pop, only->pushes);
      }
      case Action::Kind::ReplaceShifts: {
        const auto& targets = *a->get_if<Action::ReplaceShifts>()->targets;
        if (!skip_and_replace || targets.size() != 1) return PathEnd::Abort;
        w.back() = targets[0];
        return PathEnd::Record;
      }
      case Action::Kind::Skip:
        return skip_and_replace ? PathEnd::Record : PathEnd::Abort;
      case Action::Kind::Accept:
        return PathEnd::Nothing;
      case Action::Kind::Split:
        return PathEnd::Abort;
    }
  }
}

// False when the list is full (the caller aborts).
bool record(PathResults& results, const WorkStack& w, const TerminalsDisallowed& acc) {
  for (auto& [stack, stored] : results) {
    if (stack == w) {
      stored = merge(stored, acc);
      return true;
    }
  }
  if (results.size() == kMaxPathStacks) return false;
  results.emplace_back(w, acc);
  return true;
}

// Simulates every stack; none on a bound or an abort.
template <class TerminalOf>
std::optional<PathResults> simulate_all(const parse_table::GLRTable& table, const ParseGss& g, bool skip_and_replace,
                                        TerminalOf&& terminal_of) {
  PathResults results;
  WorkStack w;
  bool aborted = false;
  const bool all = for_each_stack_top_first_bounded(
      g, kMaxPathStacks, [&](std::span<const std::uint32_t> path, const TerminalsDisallowed& acc) {
        if (aborted) return;
        if (path.size() > kMaxPathStates) {
          aborted = true;
          return;
        }
        if (path.empty()) return;
        const std::optional<std::uint32_t> t = terminal_of(path.front());
        if (!t) return;
        switch (simulate_path(table, path, *t, skip_and_replace, w)) {
          case PathEnd::Nothing:
            return;
          case PathEnd::Abort:
            aborted = true;
            return;
          case PathEnd::Record:
            if (!record(results, w, acc)) aborted = true;
            return;
        }
      });
  if (!all || aborted) return std::nullopt;
  return results;
}

bool same_group_accumulator(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return a.shares_map_with(b) || (a.is_subset_of(b) && b.is_subset_of(a));
}

std::optional<ParseGss> rebuild(const PathResults& results) {
  if (results.empty()) return ParseGss();
  struct Group {
    const TerminalsDisallowed* acc;
    absl::InlinedVector<std::span<const std::uint32_t>, kMaxPathStacks> slices;
  };
  absl::InlinedVector<Group, 4> groups;
  for (const auto& [stack, acc] : results) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& gr) { return same_group_accumulator(*gr.acc, acc); });
    if (it == groups.end()) {
      groups.push_back(Group{&acc, {}});
      it = groups.end() - 1;
    }
    it->slices.emplace_back(stack.data(), stack.size());
  }
  ParseGss out;
  for (const Group& gr : groups) {
    std::optional<ParseGss> built = from_small_stack_slices_shared_prefix<TerminalsDisallowed>(gr.slices, *gr.acc);
    if (!built) return std::nullopt;
    merge_into(out, std::move(*built));
  }
  return out;
}

}  // namespace

std::vector<ConcreteStack> normalized_concrete_stacks(const ParseGss& g) {
  std::vector<ConcreteStack> out;
  for (auto& [stack, acc] : enumerate(g)) {
    auto same = std::find_if(out.begin(), out.end(), [&](const ConcreteStack& e) { return e.first == stack; });
    if (same != out.end()) {
      same->second = merge(same->second, acc);
    } else {
      out.emplace_back(std::move(stack), std::move(acc));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ConcreteStack& a, const ConcreteStack& b) { return a.first < b.first; });
  return out;
}

std::string concrete_stacks_text(const std::vector<ConcreteStack>& stacks) {
  std::string out = "[";
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (std::size_t k = 0; k < stacks[i].first.size(); ++k) {
      if (k) out += " ";
      out += std::to_string(stacks[i].first[k]);
    }
    out += "] " + stacks[i].second.debug_string();
  }
  return out + "]";
}

bool same_concrete_stacks(const std::vector<ConcreteStack>& a, const std::vector<ConcreteStack>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !same_accumulator(a[i].second, b[i].second)) return false;
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> apply_concrete_stack_effect(std::span<const std::uint32_t> stack,
                                                                      std::size_t pop,
                                                                      std::span<const std::uint32_t> pushes) {
  if (stack.size() < pop) return std::nullopt;
  std::vector<std::uint32_t> out(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(pop));
  out.insert(out.end(), pushes.begin(), pushes.end());
  return out;
}

bool merge_concrete_path_accumulator(ConcreteSeenMap& seen, std::vector<std::uint32_t> stack,
                                     TerminalsDisallowed acc) {
  auto it = seen.find(stack);
  if (it == seen.end()) {
    seen.emplace(std::move(stack), std::move(acc));
    return true;
  }
  TerminalsDisallowed merged = merge(it->second, acc);
  if (same_accumulator(merged, it->second)) return false;
  it->second = std::move(merged);
  return true;
}

void enqueue_concrete_reduction(const std::vector<parse_table::GotoRow>& goto_rows,
                                std::span<const std::uint32_t> path, const TerminalsDisallowed& acc,
                                std::uint32_t nonterminal, std::uint32_t pop, ConcreteSeenMap& seen,
                                ConcreteQueue& queue) {
  if (pop >= path.size()) return;
  std::vector<std::uint32_t> prefix(path.begin(), path.end() - pop);
  const std::uint32_t q = prefix.back();
  if (q >= goto_rows.size()) return;
  const parse_table::GotoEntry* e = goto_rows[q].get(nonterminal);
  if (e == nullptr) return;
  if (e->replace) {
    const std::uint32_t target[] = {e->target};
    std::optional<std::vector<std::uint32_t>> next = apply_concrete_stack_effect(prefix, 1, target);
    if (!next) return;
    prefix = std::move(*next);
  } else {
    prefix.push_back(e->target);
  }
  if (merge_concrete_path_accumulator(seen, prefix, acc)) queue.push_back(std::move(prefix));
}

std::vector<ConcreteStack> concrete_reference_advance(const parse_table::GLRTable& table, const ParseGss& before,
                                                      std::uint32_t terminal) {
  ConcreteSeenMap seen;
  ConcreteQueue queue;
  for (auto& [stack, acc] : enumerate(before)) {
    if (merge_concrete_path_accumulator(seen, stack, std::move(acc))) queue.push_back(std::move(stack));
  }
  ConcreteSeenMap results;
  while (!queue.empty()) {
    const std::vector<std::uint32_t> st = std::move(queue.front());
    queue.pop_front();
    const TerminalsDisallowed a = seen.at(st);
    if (st.empty()) continue;
    const std::uint32_t top = st.back();
    if (top >= table.action.size()) continue;
    const Action* action = table.action[top].get(terminal);
    if (action == nullptr) continue;
    auto effect = [&](std::size_t pop, std::span<const std::uint32_t> pushes) {
      file_result(results, apply_concrete_stack_effect(st, pop, pushes), a);
    };
    switch (action->kind()) {
      case Action::Kind::Shift: {
        const auto& sh = *action->get_if<Action::Shift>();
        const std::uint32_t push[] = {sh.target};
        effect(sh.replace ? 1 : 0, push);
        break;
      }
      case Action::Kind::StackShifts:
        for (const parse_table::StackShift& s : action->get_if<Action::StackShifts>()->shifts)
          effect(s.pop, s.pushes);
        break;
      case Action::Kind::GuardedStackShifts:
        for (const parse_table::GuardedStackShift& s : action->get_if<Action::GuardedStackShifts>()->shifts) {
          const bool holds = std::all_of(s.guards.begin(), s.guards.end(), [&](const auto& guard) {
            if (guard.pop >= st.size()) return false;
            const std::uint32_t state = st[st.size() - 1 - guard.pop];
            return std::binary_search(guard.states.begin(), guard.states.end(), state);
          });
          if (holds) effect(s.pop, s.pushes);
        }
        break;
      case Action::Kind::Reduce: {
        const auto& r = *action->get_if<Action::Reduce>();
        enqueue_concrete_reduction(table.goto_, st, a, r.nonterminal, r.pop, seen, queue);
        break;
      }
      case Action::Kind::Split: {
        const auto& sp = *action->get_if<Action::Split>();
        if (sp.shift) {
          const bool replace = sp.shift->replace && !table.forwarded_shifts.contains({top, terminal});
          const std::uint32_t push[] = {sp.shift->target};
          effect(replace ? 1 : 0, push);
        }
        for (const parse_table::Reduction& r : sp.reduces)
          enqueue_concrete_reduction(table.goto_, st, a, r.nonterminal, r.pop, seen, queue);
        break;
      }
      case Action::Kind::ReplaceShifts:
        for (std::uint32_t target : *action->get_if<Action::ReplaceShifts>()->targets) {
          const std::uint32_t push[] = {target};
          effect(1, push);
        }
        break;
      case Action::Kind::Skip:
        effect(0, {});
        break;
      case Action::Kind::Accept:
        break;
    }
  }
  std::vector<ConcreteStack> out;
  out.reserve(results.size());
  for (auto& [stack, acc] : results) out.emplace_back(stack, acc);
  return out;
}

std::optional<ParseGss> try_advance_bounded_concrete_paths(const parse_table::GLRTable& table, const ParseGss& g,
                                                           std::uint32_t terminal) {
  const auto tops = g.root.children_keys();
  if (tops.empty() || tops.size() > 4 || g.root.depth() > kMaxPathStates) return std::nullopt;
  bool reducing = false;
  for (std::uint32_t s : tops) {
    const Action* a = action_of(table, s, terminal);
    if (a == nullptr) continue;
    switch (a->kind()) {
      case Action::Kind::Shift:
        break;
      case Action::Kind::StackShifts:
        if (a->get_if<Action::StackShifts>()->shifts.size() != 1) return std::nullopt;
        break;
      case Action::Kind::ReplaceShifts:
        // Passes here, but its stacks abort the simulation below.
        if (a->get_if<Action::ReplaceShifts>()->targets->size() != 1) return std::nullopt;
        break;
      case Action::Kind::Reduce:
      case Action::Kind::GuardedStackShifts:
        reducing = true;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!reducing) return std::nullopt;
  std::optional<PathResults> results =
      simulate_all(table, g, /*skip_and_replace=*/false, [&](std::uint32_t) { return std::optional(terminal); });
  if (!results) return std::nullopt;
  return rebuild(*results);
}

std::optional<ParseGss> advance_stacks_disjoint_top_terminals_bounded(const parse_table::GLRTable& table,
                                                                      const ParseGss& g,
                                                                      TerminalAssignment assignment) {
  if (assignment.size() < 2 || assignment.size() > 8) return std::nullopt;
  for (std::size_t i = 0; i < assignment.size(); ++i)
    for (std::size_t k = i + 1; k < assignment.size(); ++k)
      if (assignment[i].first == assignment[k].first) return std::nullopt;
  const auto tops = g.root.children_keys();
  if (g.root.depth() > kMaxPathStates || tops.empty() || tops.size() > 8) return std::nullopt;
  bool reducing = false;
  for (std::uint32_t s : tops) {
    const std::optional<std::uint32_t> t = assigned_terminal(assignment, s);
    if (!t) continue;
    const Action* a = action_of(table, s, *t);
    if (a == nullptr) continue;
    switch (a->kind()) {
      case Action::Kind::Shift:
      case Action::Kind::Skip:
        break;
      case Action::Kind::StackShifts:
        if (a->get_if<Action::StackShifts>()->shifts.size() != 1) return std::nullopt;
        break;
      case Action::Kind::ReplaceShifts:
        if (a->get_if<Action::ReplaceShifts>()->targets->size() != 1) return std::nullopt;
        break;
      case Action::Kind::Reduce:
      case Action::Kind::GuardedStackShifts:
        reducing = true;
        break;
      case Action::Kind::Split:
      case Action::Kind::Accept:
        return std::nullopt;
    }
  }
  if (!reducing) return std::nullopt;
  std::optional<PathResults> results = simulate_all(
      table, g, /*skip_and_replace=*/true, [&](std::uint32_t top) { return assigned_terminal(assignment, top); });
  if (!results) return std::nullopt;
  return rebuild(*results);
}

std::optional<bool> stack_may_advance_disjoint_top_terminals_bounded(const parse_table::GLRTable& table,
                                                                     const ParseGss& g,
                                                                     TerminalAssignment assignment) {
  if (assignment.empty() || assignment.size() > 8 || g.root.depth() > kMaxPathStates) return std::nullopt;
  bool yes = false, undecided = false;
  WorkStack w;
  auto visit = [&](std::span<const std::uint32_t> path) {
    if (yes || undecided) return;
    if (path.size() > kMaxPathStates) {
      undecided = true;
      return;
    }
    if (path.empty()) return;
    const std::optional<std::uint32_t> t = assigned_terminal(assignment, path.front());
    if (!t) return;
    w.assign(path.rbegin(), path.rend());
    auto leaves_a_stack = [&](std::uint32_t pop, std::size_t pushes) {
      return pop <= w.size() && w.size() - pop + pushes != 0;
    };
    for (std::size_t budget = kMaxPathActions;;) {
      if (w.empty()) return;
      const Action* a = action_of(table, w.back(), *t);
      if (a == nullptr) return;
      switch (a->kind()) {
        case Action::Kind::Reduce: {
          const auto& r = *a->get_if<Action::Reduce>();
          if (r.pop >= w.size()) {
            undecided = true;
            return;
          }
          w.resize(w.size() - r.pop);
          const parse_table::GotoEntry* e = goto_of(table, w.back(), r.nonterminal);
          if (e == nullptr) return;
          if (e->replace) {
            w.back() = e->target;
          } else {
            if (w.size() == kMaxPathStates) {
              undecided = true;
              return;
            }
            w.push_back(e->target);
          }
          if (--budget == 0) {
            undecided = true;
            return;
          }
          continue;
        }
        case Action::Kind::Shift:
        case Action::Kind::ReplaceShifts:
        case Action::Kind::Skip:
          yes = true;
          return;
        case Action::Kind::StackShifts:
          for (const parse_table::StackShift& s : a->get_if<Action::StackShifts>()->shifts)
            if (leaves_a_stack(s.pop, s.pushes.size())) yes = true;
          return;
        case Action::Kind::GuardedStackShifts:
          for (const parse_table::GuardedStackShift& s : a->get_if<Action::GuardedStackShifts>()->shifts)
            if (guards_hold(w, s) && leaves_a_stack(s.pop, s.pushes.size())) yes = true;
          return;
        case Action::Kind::Split: {
          const auto& sp = *a->get_if<Action::Split>();
          if (sp.shift || (*t == parse_table::kEofTerminal && sp.accept)) {
            yes = true;
          } else if (!sp.reduces.empty()) {
            undecided = true;
          }
          return;
        }
        case Action::Kind::Accept:
          if (*t == parse_table::kEofTerminal) yes = true;
          return;
      }
    }
  };
  const bool all = for_each_stack_top_first_bounded(
      g, kMaxPathStacks, [&](std::span<const std::uint32_t> path, const TerminalsDisallowed&) { visit(path); });
  if (!all || undecided) return std::nullopt;
  return yes;
}

}  // namespace kestrum::glr
