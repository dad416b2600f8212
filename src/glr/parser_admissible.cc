// Entries: the finishing and may-advance queries, stack_admissible_terminals
// and the three exact simulations (set, any, single terminal). The
// simulations share the frontier queue, the shape deduplication and the
// evaluation of one action.
#include "glr/parser_admissible.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/invariant.h"
#include "base/saturating.h"
#include "glr/gss_push_pop.h"
#include "glr/gss_semantic_key.h"
#include "glr/parser.h"
#include "glr/parser_nondet.h"
#include "glr/parser_stack_shift.h"

namespace kestrum::glr {
namespace {

bool advance_sets_present(const parse_table::GLRTable& table) {
  return table.advance.size() == table.num_states;
}

// Action-row key of a bit position: end of input sits at num_terminals.
std::uint32_t key_of_bit(const parse_table::GLRTable& table, std::uint64_t bit) {
  return bit == table.num_terminals ? parse_table::kEofTerminal : static_cast<std::uint32_t>(bit);
}

// Frontiers already queued, by graph shape: the semantic key, equal for
// graphs holding the same stacks however their nodes are laid out (the
// accumulators play no part in admission).
class FrontierShapes {
 public:
  // The shape number of `g` (dense, from 0), and whether it is new.
  std::pair<std::size_t, bool> intern(const ParseGss& g) {
    const std::uint32_t k = interner_.key(g);
    const auto [it, fresh] = numbers_.try_emplace(k, numbers_.size());
    return {it->second, fresh};
  }

 private:
  GssSemanticKeyInterner<TerminalsDisallowed> interner_;  // unlimited: never declines
  absl::flat_hash_map<std::uint32_t, std::size_t> numbers_;
};

// Frontiers a simulation may take before it gives up: reductions that grow
// the stacks without end (empty rules under left recursion) never run dry.
// Each queued frontier is one reduction result; a finite simulation needs at
// most a reduction chain per level of the deepest stack, per state, per top
// state, per terminal.
class FrontierBudget {
 public:
  FrontierBudget(const parse_table::GLRTable& table, const ParseGss& g, std::uint64_t terminals)
      : table_(table), depth_(g.root.depth()) {
    std::uint64_t l = saturating_mul(std::uint64_t{depth_} + 2, std::uint64_t{table.num_states} + 2);
    l = saturating_mul(l, std::uint64_t{g.root.children_keys().size()} + 1);
    limit_ = saturating_mul(l, terminals + 1);
  }
  void take() {
    if (++taken_ <= limit_) return;
    fail_internal_invariant("exact admission simulation did not converge: frontiers=" +
                            std::to_string(taken_) + " states=" +
                            std::to_string(table_.num_states) + " depth=" + std::to_string(depth_));
  }

 private:
  const parse_table::GLRTable& table_;
  std::uint32_t depth_;
  std::uint64_t limit_ = 0;
  std::uint64_t taken_ = 0;
};

// ---- Single-terminal form ------------------------------------------------------

struct SingleQueue {
  std::deque<ParseGss> queue;
  FrontierShapes seen;
};

void exact_admission_enqueue_frontier(ParseGss f, SingleQueue& q) {
  if (is_empty(f)) return;
  if (q.seen.intern(f).second) q.queue.push_back(std::move(f));
}

void exact_admission_enqueue_reduce(const std::vector<parse_table::GotoRow>& goto_rows,
                                    const ParseGss& isolated, std::uint32_t nonterminal,
                                    std::uint32_t n, SingleQueue& q) {
  for (ReduceBranch& b : reduce_branches_from_isolated(goto_rows, isolated, nonterminal, n)) {
    ParseGss base = b.replace ? popn(b.stacks, 1) : std::move(b.stacks);
    exact_admission_enqueue_frontier(push(base, b.target), q);
  }
}

// ---- Set and any forms -----------------------------------------------------------

struct SetItem {
  ParseGss frontier;
  BitSet terminals;
};

struct SetQueue {
  std::deque<SetItem> queue;
  FrontierShapes shapes;
  std::vector<BitSet> queued;  // per shape: the terminal bits queued so far
};

void exact_admission_enqueue_frontier_any(ParseGss f, const BitSet& terminals, SetQueue& q) {
  if (is_empty(f) || terminals.is_empty()) return;
  const auto [shape, fresh] = q.shapes.intern(f);
  if (fresh) {
    q.queued.push_back(terminals);
    q.queue.push_back(SetItem{std::move(f), terminals});
    return;
  }
  BitSet d = terminals.difference(q.queued[shape]);
  if (d.is_empty()) return;
  q.queued[shape].union_with(d);
  q.queue.push_back(SetItem{std::move(f), std::move(d)});
}

void exact_admission_enqueue_reduce_any(const std::vector<parse_table::GotoRow>& goto_rows,
                                        const ParseGss& isolated, std::uint32_t nonterminal,
                                        std::uint32_t n, const BitSet& terminals, SetQueue& q) {
  for (ReduceBranch& b : reduce_branches_from_isolated(goto_rows, isolated, nonterminal, n)) {
    ParseGss base = b.replace ? popn(b.stacks, 1) : std::move(b.stacks);
    exact_admission_enqueue_frontier_any(push(base, b.target), terminals, q);
  }
}

// One reduction to make for a frontier's top, with the terminals needing it.
struct PendingReduce {
  std::uint32_t nonterminal;
  std::uint32_t length;
  BitSet bits;
};
using PendingList = absl::InlinedVector<PendingReduce, 8>;

void exact_admission_add_pending_reduce(PendingList& pending, std::uint32_t nonterminal,
                                        std::uint32_t length, std::uint64_t bit,
                                        std::uint64_t domain) {
  for (PendingReduce& p : pending) {
    if (p.nonterminal == nonterminal && p.length == length) {
      p.bits.set(bit);
      return;
    }
  }
  BitSet bits(domain);
  bits.set(bit);
  pending.push_back(PendingReduce{nonterminal, length, std::move(bits)});
}

// Whether `action` consumes the terminal on the isolated stacks (acceptance
// flag clear); reductions are recorded in `pending` instead.
bool exact_admission_process_action_any(const ParseGss& isolated, std::uint32_t key,
                                        std::uint64_t bit, const parse_table::Action& action,
                                        std::uint64_t domain, PendingList& pending) {
  switch (action.kind()) {
    case parse_table::Action::Kind::Shift:
    case parse_table::Action::Kind::ReplaceShifts:
    case parse_table::Action::Kind::Skip:
      return true;
    case parse_table::Action::Kind::StackShifts:
      return !is_empty(
          apply_stack_shifts(isolated, action.get_if<parse_table::Action::StackShifts>()->shifts));
    case parse_table::Action::Kind::GuardedStackShifts:
      return stack_may_apply_guarded_shifts(
          isolated, action.get_if<parse_table::Action::GuardedStackShifts>()->shifts);
    case parse_table::Action::Kind::Reduce: {
      const auto& r = *action.get_if<parse_table::Action::Reduce>();
      exact_admission_add_pending_reduce(pending, r.nonterminal, r.pop, bit, domain);
      return false;
    }
    case parse_table::Action::Kind::Split: {
      const auto& sp = *action.get_if<parse_table::Action::Split>();
      if ((key == parse_table::kEofTerminal && sp.accept) || sp.shift) return true;
      for (const parse_table::Reduction& r : sp.reduces)
        exact_admission_add_pending_reduce(pending, r.nonterminal, r.pop, bit, domain);
      return false;
    }
    case parse_table::Action::Kind::Accept:
      return key == parse_table::kEofTerminal;
  }
  return false;
}

// The set and any simulations share this walk; `result` is null for the any
// form (then the first admitted terminal ends the walk and true is returned).
bool run_set_simulation(const parse_table::GLRTable& table, const ParseGss& g,
                        const BitSet& candidates, BitSet* result) {
  const std::uint64_t domain = candidates.len();
  const bool adv = advance_sets_present(table);
  FrontierBudget budget(table, g, candidates.count_ones());
  SetQueue q;
  for (std::uint32_t s : g.root.children_keys())
    exact_admission_enqueue_frontier_any(isolate(g, std::optional<std::uint32_t>(s)), candidates, q);

  // Evaluates (state s, bit b, action) and records the outcome.
  auto admit = [&](std::uint64_t b) -> bool {
    if (result == nullptr) return true;
    result->set(b);
    return false;
  };

  while (!q.queue.empty()) {
    SetItem item = std::move(q.queue.front());
    q.queue.pop_front();
    budget.take();
    BitSet rem = result ? item.terminals.difference(*result) : std::move(item.terminals);
    if (rem.is_empty()) continue;
    for (std::uint32_t s : item.frontier.root.children_keys()) {
      if (!table.advance_row_intersects(s, rem)) continue;
      const ParseGss isolated = isolate(item.frontier, std::optional<std::uint32_t>(s));
      PendingList pending;
      if (s < table.action.size() && !rem.is_empty()) {
        const parse_table::ActionRow& row = table.action[s];
        if (row.len() > rem.count_ones()) {
          for (std::uint64_t b : rem.iter_ones()) {
            if (b > table.num_terminals) continue;
            const std::uint32_t key = key_of_bit(table, b);
            const parse_table::Action* a = row.get(key);
            if (a == nullptr) continue;
            if (adv && (s >= table.advance.size() || !table.advance[s].contains(b))) continue;
            if (exact_admission_process_action_any(isolated, key, b, *a, domain, pending) &&
                admit(b))
              return true;
          }
        } else {
          bool stop = false;
          row.for_each([&](std::uint32_t key, const parse_table::Action& a) {
            if (stop) return;
            std::uint64_t b;
            if (key == parse_table::kEofTerminal) {
              b = table.num_terminals;
            } else if (key >= table.num_terminals) {
              return;
            } else {
              b = key;
            }
            if (!rem.contains(b)) return;
            if (adv && (s >= table.advance.size() || !table.advance[s].contains(b))) return;
            if (exact_admission_process_action_any(isolated, key, b, a, domain, pending) &&
                admit(b))
              stop = true;
          });
          if (stop) return true;
        }
      }
      for (const PendingReduce& p : pending) {
        BitSet d = result ? p.bits.difference(*result) : p.bits;
        if (!d.is_empty())
          exact_admission_enqueue_reduce_any(table.goto_, isolated, p.nonterminal, p.length, d, q);
      }
    }
  }
  return false;
}

// ---- Row presence ------------------------------------------------------------------

bool row_presence_may_advance_on(const parse_table::GLRTable& table, const ParseGss& g,
                                 std::uint32_t t) {
  const StateSmallVec tops = g.root.children_keys();
  if (advance_sets_present(table)) {
    std::uint64_t bit;
    if (t == parse_table::kEofTerminal) {
      bit = table.num_terminals;
    } else if (t < table.num_terminals) {
      bit = t;
    } else {
      return false;
    }
    for (std::uint32_t s : tops)
      if (s < table.advance.size() && table.advance[s].contains(bit)) return true;
    return false;
  }
  for (std::uint32_t s : tops)
    if (s < table.action.size() && table.action[s].get(t) != nullptr) return true;
  return false;
}

std::string stacks_text(const ParseGss& g) {
  auto stacks = to_stacks(g, 4096);
  if (!stacks) fail_internal("stack enumeration exceeded explicit limit");
  std::string out = "[";
  bool first_stack = true;
  for (const auto& [states, acc] : *stacks) {
    if (!first_stack) out += ", ";
    first_stack = false;
    out += "([";
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(states[i]);
    }
    out += "], " + acc.debug_string() + ")";
  }
  return out + "]";
}

std::string bits_text(const BitSet& b) {
  std::string out = "[";
  bool first = true;
  for (std::uint64_t i : b.iter_ones()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(i);
  }
  return out + "]";
}

[[noreturn]] void fail_row_presence_mismatch(std::string head, bool row, bool exact) {
  fail_internal(head + "\n  left: " + (row ? "true" : "false") + "\n right: " +
                (exact ? "true" : "false"));
}

}  // namespace

// ---- Finishing and may-advance queries ----------------------------------------------

bool stacks_finished(const parse_table::GLRTable& table, const ParseGss& g) {
  if (is_empty(g)) return false;
  if (table.control_terminals.empty()) return stacks_finished_control_closed(table, g);
  return stacks_finished_control_closed(table, control_closure(table, g));
}

bool stacks_finished_control_closed(const parse_table::GLRTable& table, const ParseGss& g) {
  if (is_empty(g)) return false;
  if (!table.rules.empty() && table.embedded_start_nullable() && g.root.depth() == 1) {
    const StateSmallVec tops = g.root.children_keys();
    if (tops.size() == 1 && tops[0] == 0) return true;
  }
  return exact_admission_may_advance_on_mode(table, g, parse_table::kEofTerminal, true);
}

bool stack_may_advance_on(const parse_table::GLRTable& table, const ParseGss& g,
                          std::uint32_t terminal) {
  if (table.control_terminals.empty()) return stack_may_advance_on_control_closed(table, g, terminal);
  return stack_may_advance_on_control_closed(table, control_closure(table, g), terminal);
}

bool stack_may_advance_on_control_closed(const parse_table::GLRTable& table, const ParseGss& g,
                                         std::uint32_t terminal) {
  if (table.admission_policy == parse_table::AdmissionPolicy::ExactSimulation)
    return exact_admission_may_advance_on_mode(table, g, terminal, false);
  const bool row = row_presence_may_advance_on(table, g, terminal);
  if (assert_row_presence_exact_enabled()) {
    const bool exact = exact_admission_may_advance_on_mode(table, g, terminal, false);
    if (row != exact)
      fail_row_presence_mismatch("RowPresenceExact mismatch for terminal " +
                                     std::to_string(terminal) + ": construction=" +
                                     std::string(construction_name(table.construction)) +
                                     " stacks=" + stacks_text(g),
                                 row, exact);
  }
  return row;
}

bool stack_may_advance_on_any(const parse_table::GLRTable& table, const ParseGss& g,
                              const BitSet& terminals) {
  if (table.control_terminals.empty())
    return stack_may_advance_on_any_control_closed(table, g, terminals);
  return stack_may_advance_on_any_control_closed(table, control_closure(table, g), terminals);
}

bool stack_may_advance_on_any_control_closed(const parse_table::GLRTable& table, const ParseGss& g,
                                             const BitSet& terminals) {
  if (table.admission_policy == parse_table::AdmissionPolicy::ExactSimulation)
    return exact_admission_may_advance_on_any(table, g, terminals);
  bool row = false;
  for (std::uint32_t s : g.root.children_keys()) {
    if (table.advance_row_intersects(s, terminals)) {
      row = true;
      break;
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const bool exact = exact_admission_may_advance_on_any(table, g, terminals);
    if (row != exact)
      fail_row_presence_mismatch("RowPresenceExact mismatch for terminal set " +
                                     bits_text(terminals) + ": construction=" +
                                     std::string(construction_name(table.construction)) +
                                     " stacks=" + stacks_text(g),
                                 row, exact);
  }
  return row;
}

// ---- Admissible sets -------------------------------------------------------------------

BitSet stack_admissible_terminals(const parse_table::GLRTable& table, const ParseGss& g,
                                  const BitSet& candidates) {
  const ParseGss closed = table.control_terminals.empty() ? g : control_closure(table, g);
  if (table.admission_policy == parse_table::AdmissionPolicy::ExactSimulation)
    return exact_admission_admissible_terminals(table, closed, candidates);
  BitSet out(candidates.len());
  const StateSmallVec tops = closed.root.children_keys();
  if (advance_sets_present(table)) {
    for (std::uint32_t u : tops) {
      if (u >= table.advance.size()) continue;
      for (std::uint64_t b : table.advance[u].iter_ones())
        if (candidates.contains(b)) out.set(b);
    }
  } else {
    for (std::uint64_t b : candidates.iter_ones()) {
      if (b > table.num_terminals) continue;
      const std::uint32_t key = key_of_bit(table, b);
      for (std::uint32_t u : tops) {
        if (u < table.action.size() && table.action[u].get(key) != nullptr) {
          out.set(b);
          break;
        }
      }
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const BitSet exact = exact_admission_admissible_terminals(table, closed, candidates);
    if (!(exact == out))
      fail_internal("RowPresenceExact admissible-set mismatch\n  left: " + bits_text(out) +
                    "\n right: " + bits_text(exact));
  }
  return out;
}

std::optional<std::uint32_t> stack_sole_admissible_terminal(const parse_table::GLRTable& table, const ParseGss& g,
                                                            std::uint32_t limit) {
  if (table.admission_policy != parse_table::AdmissionPolicy::ExactSimulation && table.control_terminals.empty() &&
      advance_sets_present(table) && !assert_row_presence_exact_enabled()) {
    std::optional<std::uint32_t> sole;
    for (std::uint32_t u : g.root.children_keys()) {
      if (u >= table.advance.size()) continue;
      for (std::uint64_t b : table.advance[u].iter_ones()) {
        if (b >= limit) break;
        if (sole && *sole != b) return std::nullopt;
        sole = static_cast<std::uint32_t>(b);
      }
    }
    return sole;
  }
  const BitSet admitted = stack_admissible_terminals(table, g, BitSet::all(limit));
  if (admitted.count_ones() != 1) return std::nullopt;
  return static_cast<std::uint32_t>(*admitted.iter_ones().begin());
}

BitSet exact_admission_admissible_terminals(const parse_table::GLRTable& table, const ParseGss& g,
                                            const BitSet& candidates) {
  BitSet result(candidates.len());
  if (candidates.is_empty()) return result;
  run_set_simulation(table, g, candidates, &result);
  return result;
}

bool exact_admission_may_advance_on_any(const parse_table::GLRTable& table, const ParseGss& g,
                                        const BitSet& terminals) {
  if (terminals.is_empty()) return false;
  return run_set_simulation(table, g, terminals, nullptr);
}

bool exact_admission_may_advance_on_mode(const parse_table::GLRTable& table, const ParseGss& g,
                                         std::uint32_t terminal, bool acceptance) {
  SingleQueue q;
  for (std::uint32_t s : g.root.children_keys())
    exact_admission_enqueue_frontier(isolate(g, std::optional<std::uint32_t>(s)), q);
  const bool adv = advance_sets_present(table);
  const bool in_range = terminal == parse_table::kEofTerminal || terminal < table.num_terminals;
  const std::uint64_t bit = terminal == parse_table::kEofTerminal ? table.num_terminals : terminal;
  FrontierBudget budget(table, g, 1);
  while (!q.queue.empty()) {
    ParseGss f = std::move(q.queue.front());
    q.queue.pop_front();
    budget.take();
    for (std::uint32_t s : f.root.children_keys()) {
      if (adv) {
        if (!in_range || s >= table.advance.size() || !table.advance[s].contains(bit)) continue;
      } else if (s >= table.action.size() || table.action[s].get(terminal) == nullptr) {
        continue;
      }
      if (s >= table.action.size()) continue;
      const parse_table::Action* a = table.action[s].get(terminal);
      if (a == nullptr) continue;
      const ParseGss isolated = isolate(f, std::optional<std::uint32_t>(s));
      switch (a->kind()) {
        case parse_table::Action::Kind::Shift:
        case parse_table::Action::Kind::ReplaceShifts:
        case parse_table::Action::Kind::Skip:
          if (!acceptance) return true;
          break;
        case parse_table::Action::Kind::StackShifts:
          if (!acceptance && !is_empty(apply_stack_shifts(
                                 isolated, a->get_if<parse_table::Action::StackShifts>()->shifts)))
            return true;
          break;
        case parse_table::Action::Kind::GuardedStackShifts:
          if (!acceptance &&
              stack_may_apply_guarded_shifts(
                  isolated, a->get_if<parse_table::Action::GuardedStackShifts>()->shifts))
            return true;
          break;
        case parse_table::Action::Kind::Reduce: {
          const auto& r = *a->get_if<parse_table::Action::Reduce>();
          exact_admission_enqueue_reduce(table.goto_, isolated, r.nonterminal, r.pop, q);
          break;
        }
        case parse_table::Action::Kind::Split: {
          const auto& sp = *a->get_if<parse_table::Action::Split>();
          if (terminal == parse_table::kEofTerminal && sp.accept) return true;
          if (!acceptance && sp.shift) return true;
          for (const parse_table::Reduction& r : sp.reduces)
            exact_admission_enqueue_reduce(table.goto_, isolated, r.nonterminal, r.pop, q);
          break;
        }
        case parse_table::Action::Kind::Accept:
          if (terminal == parse_table::kEofTerminal) return true;
          break;
      }
    }
  }
  return false;
}

}  // namespace kestrum::glr
