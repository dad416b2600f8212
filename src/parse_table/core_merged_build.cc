// Core-merged partition refinement and the two ways of building its rows.
#include "parse_table/core_merged_build.h"

#include <algorithm>
#include <map>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>

#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/lr1_build.h"
#include "parse_table/row_emit.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

using Sig = ExperimentalCoreCompatibilitySig;

std::uint32_t class_of(const std::vector<std::uint32_t>& classes, std::uint32_t s) {
  return checked_at(classes, s, "core-merged class list");
}

// Core-key ids by first appearance, then refinement until stable. Every
// signature holds its state's class, so a pass only splits classes and an
// unchanged partition renumbers to the same list.
template <class SignatureOf>
std::vector<std::uint32_t> refine_core_classes(const std::vector<std::vector<Item>>& core_keys,
                                               SignatureOf signature) {
  const std::size_t n = core_keys.size();
  std::vector<std::uint32_t> classes(n);
  {
    absl::flat_hash_map<std::vector<Item>, std::uint32_t> ids;
    for (std::size_t s = 0; s < n; ++s)
      classes[s] = ids.emplace(core_keys[s], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  for (;;) {
    absl::flat_hash_map<Sig, std::uint32_t> ids;
    std::vector<std::uint32_t> next(n);
    for (std::size_t s = 0; s < n; ++s)
      next[s] = ids.emplace(signature(static_cast<std::uint32_t>(s), classes), static_cast<std::uint32_t>(ids.size()))
                    .first->second;
    if (next == classes) return classes;
    classes = std::move(next);
  }
}

std::vector<std::vector<Item>> core_keys_of(const std::vector<LR1ItemMap>& item_sets) {
  std::vector<std::vector<Item>> keys(item_sets.size());
  tbb::parallel_for(std::size_t{0}, item_sets.size(), [&](std::size_t s) { keys[s] = lr1_core_key(item_sets[s]); });
  return keys;
}

std::uint32_t merged_count(const std::vector<std::uint32_t>& classes) {
  return classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;
}

void finish_core_merged(GLRTable& t) {
  t.construction = GlrTableConstruction::ExperimentalCoreMerged;
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  t.rebuild_advance_rows_from_actions();
}

}  // namespace

Sig Sig::from_transitions(const TransitionMap& transitions, std::uint32_t state,
                          const std::vector<std::uint32_t>& classes) {
  Sig sig;
  sig.state_class = class_of(classes, state);
  for (const auto& [symbol, to] : transitions) {
    if (symbol.is_terminal())
      sig.shifts.push_back({symbol.id, class_of(classes, to.target), to.replace, to.forwarded});
    else
      sig.gotos.push_back({symbol.id, class_of(classes, to.target), to.replace});
  }
  std::sort(sig.shifts.begin(), sig.shifts.end());
  std::sort(sig.gotos.begin(), sig.gotos.end());
  return sig;
}

Sig Sig::from_rows(const GLRTable& t, std::uint32_t state, const std::vector<std::uint32_t>& classes) {
  Sig sig;
  sig.state_class = class_of(classes, state);
  auto add_shift = [&](std::uint32_t terminal, std::uint32_t target, bool replace) {
    sig.shifts.push_back({terminal, class_of(classes, target), replace, t.forwarded_shifts.contains({state, terminal})});
  };
  checked_at(t.action, state, "core-merged action rows").for_each([&](std::uint32_t terminal, const Action& a) {
    if (const auto* sh = a.get_if<Action::Shift>()) add_shift(terminal, sh->target, sh->replace);
    if (const auto* sp = a.get_if<Action::Split>(); sp && sp->shift)
      add_shift(terminal, sp->shift->target, sp->shift->replace);
  });
  checked_at(t.goto_, state, "core-merged goto rows").for_each([&](std::uint32_t nt, const GotoEntry& e) {
    sig.gotos.push_back({nt, class_of(classes, e.target), e.replace});
  });
  std::sort(sig.shifts.begin(), sig.shifts.end());
  std::sort(sig.gotos.begin(), sig.gotos.end());
  return sig;
}

bool direct_core_table_disabled() { return env_true_only("KESTRUM_DISABLE_DIRECT_CORE_TABLE"); }

GLRTable build_core_merged_table_from_items(const AnalyzedGrammar& g, const std::vector<LR1ItemMap>& item_sets,
                                            const std::vector<TransitionMap>& transitions,
                                            const std::vector<std::uint32_t>& classes,
                                            const std::vector<std::vector<std::uint32_t>>& members) {
  const std::size_t k = members.size();
  PendingTable rows;
  rows.pending.resize(k);
  rows.gotos.resize(k);
  std::vector<std::vector<std::uint32_t>> forwarded(k);
  // Each task writes only its own merged state's rows.
  tbb::parallel_for(std::size_t{0}, k, [&](std::size_t m) {
    const std::vector<std::uint32_t>& group = members[m];
    if (group.empty()) return;
    PendingRow& row = rows.pending[m];
    // The signature makes every member agree on shifts and gotos.
    for (const auto& [symbol, to] : checked_at(transitions, group.front(), "core-merged transitions")) {
      const GotoEntry entry{class_of(classes, to.target), to.replace};
      if (!symbol.is_terminal()) {
        set_goto(rows.gotos[m], symbol.id, entry);
        continue;
      }
      PendingAction& cell = pending_cell(row, symbol.id);
      if (!cell.shift) cell.shift = entry;
      if (to.forwarded) forwarded[m].push_back(symbol.id);
    }
    for (std::uint32_t s : group) {
      for (const auto& [c, la] : checked_at(item_sets, s, "core-merged item sets")) {
        if (c.transferred) continue;
        const Rule& r = checked_at(g.rules, c.rule, "core-merged rule list");
        if (c.dot != r.rhs.size()) continue;
        for (std::uint64_t p : la.iter_ones()) {
          if (p > g.num_terminals) break;
          PendingAction& cell = pending_cell(row, lookahead_key(p, g.num_terminals));
          if (c.rule == 0)
            cell.accept = true;
          else
            cell.reduces.push_back(Reduction{r.lhs, c.stack_depth});
        }
      }
    }
  });
  for (std::uint32_t m = 0; m < k; ++m)
    for (std::uint32_t term : forwarded[m]) rows.forwarded.insert({m, term});
  GLRTable t = finish_table(g, std::move(rows), GlrTableConstruction::ExperimentalCoreMerged,
                            AdmissionPolicy::ExactSimulation);
  finish_core_merged(t);
  return t;
}

std::optional<GLRTable> union_experimental_core_rows(const GLRTable& lr1, const std::vector<std::uint32_t>& classes,
                                                     std::uint32_t merged_states) {
  std::vector<std::map<std::uint32_t, PendingAction>> pending(merged_states);
  std::vector<GotoMap> gotos(merged_states);
  ForwardedShifts forwarded;
  for (std::uint32_t s = 0; s < lr1.num_states; ++s) {
    const std::uint32_t k = class_of(classes, s);
    auto& row = checked_at(pending, k, "core-merged merged rows");
    bool declined = false;
    checked_at(lr1.action, s, "core-merged action rows").for_each([&](std::uint32_t terminal, const Action& a) {
      if (declined) return;
      PendingAction& cell = row[terminal];
      auto take_shift = [&](const GotoEntry& e) {
        if (!cell.shift) cell.shift = GotoEntry{class_of(classes, e.target), e.replace};
        if (lr1.forwarded_shifts.contains({s, terminal})) forwarded.insert({k, terminal});
      };
      if (const auto* sh = a.get_if<Action::Shift>()) {
        take_shift(GotoEntry{sh->target, sh->replace});
      } else if (const auto* r = a.get_if<Action::Reduce>()) {
        cell.reduces.push_back(Reduction{r->nonterminal, r->pop});
      } else if (const auto* sp = a.get_if<Action::Split>()) {
        if (sp->shift) take_shift(*sp->shift);
        cell.reduces.insert(cell.reduces.end(), sp->reduces.begin(), sp->reduces.end());
        if (sp->accept) cell.accept = true;
      } else if (a.kind() == Action::Kind::Accept) {
        cell.accept = true;
      } else {
        declined = true;  // a cell kind the canonical construction never makes
      }
    });
    if (declined) return std::nullopt;
    checked_at(lr1.goto_, s, "core-merged goto rows").for_each([&](std::uint32_t nt, const GotoEntry& e) {
      const GotoEntry merged{class_of(classes, e.target), e.replace};
      if (const GotoEntry* have = find_goto(gotos[k], nt)) {
        if (!(*have == merged)) declined = true;  // members disagree on a goto
      } else {
        set_goto(gotos[k], nt, merged);
      }
    });
    if (declined) return std::nullopt;
  }
  GLRTable t;
  t.action.reserve(merged_states);
  t.goto_.reserve(merged_states);
  for (std::uint32_t k = 0; k < merged_states; ++k) {
    PendingRow row;
    for (auto& [key, cell] : pending[k])
      if (!cell.empty()) row.emplace(key, std::move(cell));
    t.action.push_back(emit_action_row(std::move(row)));
    t.goto_.push_back(emit_goto_row(std::move(gotos[k])));
  }
  t.num_states = merged_states;
  t.num_terminals = lr1.num_terminals;
  t.num_rules = lr1.num_rules;
  t.rules = lr1.rules;
  t.nonterminal_display_names = lr1.nonterminal_display_names;
  t.forwarded_shifts = std::move(forwarded);
  t.control_terminals = lr1.control_terminals;
  t.skip_terminals = lr1.skip_terminals;
  for (DirectRegularWideFrontierDescriptor d : lr1.direct_regular_wide_frontiers) {
    d.source_state = class_of(classes, d.source_state);
    for (std::uint32_t& q : d.target_states) q = class_of(classes, q);
    std::sort(d.target_states.begin(), d.target_states.end());
    d.target_states.erase(std::unique(d.target_states.begin(), d.target_states.end()), d.target_states.end());
    t.direct_regular_wide_frontiers.push_back(std::move(d));
  }
  finish_core_merged(t);
  return t;
}

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& g,
                                                             const std::vector<LR1ItemMap>& item_sets,
                                                             const std::vector<TransitionMap>& transitions) {
  if (direct_core_table_disabled()) {
    const GLRTable lr1 = build_lr1_table(g, item_sets, transitions);
    const std::vector<std::uint32_t> classes =
        refine_core_classes(core_keys_of(item_sets), [&](std::uint32_t s, const std::vector<std::uint32_t>& c) {
          return Sig::from_rows(lr1, s, c);
        });
    return union_experimental_core_rows(lr1, classes, merged_count(classes));
  }
  if (item_sets.size() != transitions.size()) return std::nullopt;
  const std::vector<std::uint32_t> classes =
      refine_core_classes(core_keys_of(item_sets), [&](std::uint32_t s, const std::vector<std::uint32_t>& c) {
        return Sig::from_transitions(transitions[s], s, c);
      });
  std::vector<std::vector<std::uint32_t>> members(merged_count(classes));
  for (std::uint32_t s = 0; s < classes.size(); ++s) members[classes[s]].push_back(s);
  return build_core_merged_table_from_items(g, item_sets, transitions, classes, members);
}

}  // namespace kestrum::parse_table
