// Entries: advance_stacks_profiled (the profiled core lives with the
// dispatcher in parser.cc), the trace summaries and the self-checks.
#include "glr/parser_profile.h"

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/invariant.h"
#include "glr/parser.h"
#include "glr/parser_concrete.h"
#include "glr/parser_nondet.h"

namespace kestrum::glr {
namespace {

using parse_table::Action;

std::string_view action_kind_name(const Action* a) {
  if (a == nullptr) return "none";
  switch (a->kind()) {
    case Action::Kind::Shift:
      return "shift";
    case Action::Kind::StackShifts:
      return "stack-shifts";
    case Action::Kind::GuardedStackShifts:
      return "guarded-stack-shifts";
    case Action::Kind::Reduce:
      return "reduce";
    case Action::Kind::Split:
      return a->get_if<Action::Split>()->accept ? "split-accept" : "split";
    case Action::Kind::Accept:
      return "accept";
    case Action::Kind::ReplaceShifts:
      return "replace-shifts";
    case Action::Kind::Skip:
      return "skip";
  }
  return "none";
}

template <class T, class Less>
void sort_short(std::vector<T>& v, Less less) {
  // Insertion sort for the usual handful of entries; stable either way.
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      for (std::size_t k = i; k > 0 && less(v[k], v[k - 1]); --k) std::swap(v[k], v[k - 1]);
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
}

[[noreturn]] void fail_mismatch(std::string head, const std::vector<ConcreteStack>& left,
                                const std::vector<ConcreteStack>& right) {
  fail_internal(head + "\n  left: " + concrete_stacks_text(left) + "\n right: " + concrete_stacks_text(right));
}

std::string check_head(const char* what, const parse_table::GLRTable& table, std::uint32_t terminal,
                       const std::vector<ConcreteStack>& before) {
  return std::string(what) + " for terminal " + std::to_string(terminal) +
         ": construction=" + std::string(parse_table::construction_name(table.construction)) +
         " before=" + concrete_stacks_text(before);
}

}  // namespace

bool advance_trace_enabled() { return KESTRUM_ENV_ONCE(env_true_only("KESTRUM_PROFILE_ADVANCE_TRACE")); }

std::pair<ParseGss, AdvanceProfile> advance_stacks_profiled(const parse_table::GLRTable& table, const ParseGss& g,
                                                            std::uint32_t terminal) {
  if (!table.control_terminals.empty()) {
    const ParseGss closed = control_closure(table, g);
    auto [after, profile] = advance_stacks_profiled_core(table, closed, terminal);
    return {control_closure(table, after), std::move(profile)};
  }
  auto out = advance_stacks_profiled_core(table, g, terminal);
  if (const std::uint8_t flags = advance_assertion_flags(); flags != 0)
    run_advance_self_checks(table, g, terminal, out.first, flags);
  return out;
}

AdvanceTraceStep trace_action_summary(const parse_table::GLRTable& table, std::uint32_t s, const ParseGss& g,
                                      const Action* action) {
  AdvanceTraceStep step;
  step.source_state = s;
  step.action_kind = std::string(action_kind_name(action));
  if (action == nullptr) return step;
  if (const auto* sh = action->get_if<Action::Shift>()) {
    step.shift_target = sh->target;
    step.shift_replace = sh->replace;
  } else if (const auto* r = action->get_if<Action::Reduce>()) {
    step.reduces.push_back(trace_reduce_summary(table, g, r->nonterminal, r->pop));
  } else if (const auto* sp = action->get_if<Action::Split>()) {
    if (sp->shift) {
      step.shift_target = sp->shift->target;
      step.shift_replace = sp->shift->replace;
    }
    for (const parse_table::Reduction& red : sp->reduces)
      step.reduces.push_back(trace_reduce_summary(table, g, red.nonterminal, red.pop));
  }
  return step;
}

AdvanceTraceReduce trace_reduce_summary(const parse_table::GLRTable& table, const ParseGss& g,
                                        std::uint32_t nonterminal, std::uint32_t pop) {
  AdvanceTraceReduce out;
  out.lhs_nt = nonterminal;
  out.pop_len = pop;
  if (nonterminal < table.nonterminal_display_names.size())
    out.lhs_name = table.nonterminal_display_names[nonterminal];
  for (const auto& [f, popped] : reduce_sources_from_isolated(g, pop)) {
    out.goto_sources.push_back(f);
    if (f < table.goto_.size()) {
      if (const parse_table::GotoEntry* e = table.goto_[f].get(nonterminal))
        out.goto_targets.push_back({f, e->target, e->replace});
    }
  }
  sort_short(out.goto_sources, std::less<>());
  out.goto_sources.erase(std::unique(out.goto_sources.begin(), out.goto_sources.end()), out.goto_sources.end());
  auto key = [](const AdvanceTraceGoto& x) { return std::tuple(x.source_state, x.target_state, x.replace); };
  sort_short(out.goto_targets, [&](const AdvanceTraceGoto& a, const AdvanceTraceGoto& b) { return key(a) < key(b); });
  out.goto_targets.erase(std::unique(out.goto_targets.begin(), out.goto_targets.end()), out.goto_targets.end());
  return out;
}

void assert_advance_matches_concrete_reference(const parse_table::GLRTable& table, const ParseGss& before,
                                               std::uint32_t terminal, const ParseGss& after) {
  const std::vector<ConcreteStack> reference = concrete_reference_advance(table, before, terminal);
  const std::vector<ConcreteStack> got = normalized_concrete_stacks(after);
  if (same_concrete_stacks(got, reference)) return;
  fail_mismatch(check_head("parser fast-path advance mismatch", table, terminal, normalized_concrete_stacks(before)),
                got, reference);
}

void assert_advance_distributes_over_concrete_paths(const parse_table::GLRTable& table, const ParseGss& before,
                                                    std::uint32_t terminal, const ParseGss& after) {
  std::optional<std::vector<StackWithAcc<TerminalsDisallowed>>> stacks = to_stacks(before, kConcreteStackLimit);
  if (!stacks) fail_internal("stack enumeration exceeded explicit limit");
  if (stacks->size() < 2) return;
  ParseGss united;
  for (auto& [stack, acc] : *stacks)
    merge_into(united, advance_stacks_core(table, from_single_stack(std::move(stack), std::move(acc)), terminal));
  const std::vector<ConcreteStack> got = normalized_concrete_stacks(after);
  const std::vector<ConcreteStack> want = normalized_concrete_stacks(united);
  if (same_concrete_stacks(got, want)) return;
  fail_mismatch(check_head("parser advance is not distributive over GSS path union", table, terminal,
                           normalized_concrete_stacks(before)),
                got, want);
}

void run_advance_self_checks(const parse_table::GLRTable& table, const ParseGss& before, std::uint32_t terminal,
                             const ParseGss& after, std::uint8_t flags) {
  if (flags & 2) assert_advance_matches_concrete_reference(table, before, terminal, after);
  if (flags & 1) assert_advance_distributes_over_concrete_paths(table, before, terminal, after);
}

}  // namespace kestrum::glr
