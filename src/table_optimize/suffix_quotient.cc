// Suffix states, their rows, and the pass.
#include "table_optimize/suffix_quotient.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/lr_pending.h"
#include "table_optimize/row_merge.h"
#include "table_optimize/unit_inline_support.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using parse_table::GotoMap;
using parse_table::GotoRow;
using parse_table::GuardedStackShift;
using parse_table::Reduction;
using parse_table::StackShift;
using parse_table::StackShiftGuard;
using parse_table::action_presence_row;
using parse_table::set_goto;
namespace {

constexpr std::size_t kMaxSuffixNesting = 64;

}  // namespace

bool collect_suffix_effects_from_frame(const GLRTable& t, std::uint32_t term, std::uint32_t w, const Action& action,
                                       StackEffectFrame frame, StackEffectVisited& visited,
                                       std::vector<GuardedStackShift>& effects, std::size_t& accepts) {
  // The path set holds one key per level: a chain this deep (empty rules
  // under left recursion can grow frames without end) is refused rather
  // than followed on the program stack.
  if (visited.size() >= kMaxSuffixNesting) return false;
  StackEffectVisitKey key{w, term, static_cast<std::uint8_t>(action.kind()), frame};
  if (!visited.insert(key).second) return false;
  struct Leave {
    StackEffectVisited& v;
    const StackEffectVisitKey& k;
    ~Leave() { v.erase(k); }
  } leave{visited, key};
  auto recurse = [&](std::uint32_t s, const Action& a, StackEffectFrame f) {
    return collect_suffix_effects_from_frame(t, term, s, a, std::move(f), visited, effects, accepts);
  };
  switch (action.kind()) {
    case Action::Kind::Shift: {
      const auto* sh = action.get_if<Action::Shift>();
      if (sh->replace && !t.forwarded_shifts.contains({w, term}))
        overwrite_top(frame, sh->target);
      else
        frame.pushes.push_back(sh->target);
      effects.push_back(frame.to_effect());
      return true;
    }
    case Action::Kind::StackShifts:
      for (const StackShift& s : action.get_if<Action::StackShifts>()->shifts) {
        StackEffectFrame f = frame;
        pop_states(f, s.pop);
        f.pushes.insert(f.pushes.end(), s.pushes.begin(), s.pushes.end());
        effects.push_back(f.to_effect());
      }
      return true;
    case Action::Kind::GuardedStackShifts:
      for (const GuardedStackShift& s : action.get_if<Action::GuardedStackShifts>()->shifts) {
        ComposeResult c = compose_guarded_shift_with_frame(frame, s);
        if (c.outcome == ComposeOutcome::Unsupported) return false;
        if (c.outcome == ComposeOutcome::Composed) effects.push_back(c.frame.to_effect());
      }
      return true;
    case Action::Kind::Reduce: {
      const auto* r = action.get_if<Action::Reduce>();
      StackEffectFrame f = frame;
      pop_states(f, r->pop);
      std::vector<StackEffectFrame> frames;
      if (!f.pushes.empty()) {
        const GotoEntry* e = checked_at(t.goto_, f.pushes.back(), "suffix quotient: goto rows").get(r->nonterminal);
        if (e != nullptr) {
          apply_goto(f, *e);
          frames.push_back(std::move(f));
        }
      } else {
        const std::uint32_t d = f.pop;
        for (std::uint32_t c = 0; c < t.num_states; ++c) {
          const GotoEntry* e = checked_at(t.goto_, c, "suffix quotient: goto rows").get(r->nonterminal);
          if (e == nullptr) continue;
          StackEffectFrame g = f;
          const std::uint32_t only[] = {c};
          if (!add_guard_to_frame(g, d, only)) continue;
          apply_goto(g, *e);
          frames.push_back(std::move(g));
        }
      }
      std::sort(frames.begin(), frames.end());
      frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
      for (StackEffectFrame& g : frames) {
        if (g.pushes.empty()) continue;
        const std::uint32_t u = g.pushes.back();
        const Action* next = checked_at(t.action, u, "suffix quotient: action rows").get(term);
        if (next == nullptr) continue;
        const Action copy = *next;
        if (!recurse(u, copy, std::move(g))) return false;
      }
      return true;
    }
    case Action::Kind::Split: {
      const auto* sp = action.get_if<Action::Split>();
      if (sp->accept) ++accepts;
      if (sp->shift && !recurse(w, Action::shift(sp->shift->target, sp->shift->replace), frame)) return false;
      for (const Reduction& r : sp->reduces)
        if (!recurse(w, Action::reduce(r.nonterminal, r.pop), frame)) return false;
      return true;
    }
    case Action::Kind::Accept:
      ++accepts;
      return true;
    case Action::Kind::ReplaceShifts:
      for (std::uint32_t g : *action.get_if<Action::ReplaceShifts>()->targets) {
        StackEffectFrame f = frame;
        overwrite_top(f, g);
        effects.push_back(f.to_effect());
      }
      return true;
    case Action::Kind::Skip:
      effects.push_back(frame.to_effect());
      return true;
  }
  return true;
}

SuffixQuotient::SuffixQuotient()
    : max_states(env_usize("KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", 4096)),
      max_alts(env_usize("KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", 64)),
      max_width(env_usize("KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", 8)),
      max_depth(env_usize("KESTRUM_RECOGNIZER_SUFFIX_QUOTIENT_MAX_DEPTH", 128)) {}

bool SuffixQuotient::action_row_has_multi_stack_shifts(const ActionRow& row) {
  bool found = false;
  row.for_each([&](std::uint32_t, const Action& a) {
    const auto* ss = a.get_if<Action::StackShifts>();
    found = found || (ss && ss->shifts.size() >= 2);
  });
  return found;
}

std::optional<Action> SuffixQuotient::quotient_effect_groups(GLRTable& t, std::vector<GuardedStackShift> effects) {
  normalize_guarded_effects(effects, /*drop_empty=*/false);
  if (effects.empty()) return std::nullopt;
  std::map<std::pair<std::vector<StackShiftGuard>, std::uint32_t>, std::vector<std::vector<std::uint32_t>>> groups;
  for (GuardedStackShift& e : effects) groups[{e.guards, e.pop}].push_back(std::move(e.pushes));
  std::vector<GuardedStackShift> out;
  for (auto& [key, seqs] : groups) {
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    const bool none_empty = std::none_of(seqs.begin(), seqs.end(), [](const auto& s) { return s.empty(); });
    if (seqs.size() >= 2 && none_empty) {
      if (std::optional<std::uint32_t> q = ensure_suffix_state(t, seqs)) {
        out.push_back(GuardedStackShift{key.first, key.second, {*q}});
        continue;
      }
    }
    for (auto& s : seqs) out.push_back(GuardedStackShift{key.first, key.second, std::move(s)});
  }
  normalize_guarded_effects(out, /*drop_empty=*/false);
  if (std::any_of(out.begin(), out.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); }))
    return Action::guarded_stack_shifts(std::move(out));
  std::vector<StackShift> plain;
  for (GuardedStackShift& e : out) plain.push_back(StackShift{e.pop, std::move(e.pushes)});
  return stack_shift_action(std::move(plain));
}

bool SuffixQuotient::build_rows(GLRTable& t, const SuffixSet& set, ActionRow& action, GotoRow& gotos) {
  std::set<std::uint32_t> terminals, nonterminals;
  for (const Suffix& s : set) {
    checked_at(t.action, s.back(), "suffix quotient: action rows").for_each([&](std::uint32_t term, const Action&) {
      terminals.insert(term);
    });
    checked_at(t.goto_, s.back(), "suffix quotient: goto rows").for_each([&](std::uint32_t nt, const GotoEntry&) {
      nonterminals.insert(nt);
    });
  }
  std::vector<std::pair<std::uint32_t, Action>> cells;
  for (std::uint32_t term : terminals) {
    std::vector<GuardedStackShift> effects;
    std::size_t accepts = 0;
    for (const Suffix& s : set) {
      const Action* a = t.action[s.back()].get(term);
      if (a == nullptr) continue;
      const Action copy = *a;
      StackEffectVisited visited;
      if (!collect_suffix_effects_from_frame(t, term, s.back(), copy, StackEffectFrame{1, s, {}}, visited, effects,
                                             accepts))
        return false;
    }
    if (accepts > 0 && !effects.empty()) return false;
    if (accepts > 0) {
      cells.emplace_back(term, Action::accept());
    } else if (!effects.empty()) {
      std::optional<Action> a = quotient_effect_groups(t, std::move(effects));
      if (!a) return false;
      cells.emplace_back(term, std::move(*a));
    }
  }
  GotoMap row;
  for (std::uint32_t nt : nonterminals) {
    std::vector<Suffix> seqs;
    for (const Suffix& s : set) {
      const GotoEntry* e = t.goto_[s.back()].get(nt);
      if (e == nullptr) continue;
      Suffix next = s;
      if (e->replace)
        next.back() = e->target;
      else
        next.push_back(e->target);
      seqs.push_back(std::move(next));
    }
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    std::uint32_t target;
    if (seqs.size() == 1 && seqs[0].size() == 1) {
      target = seqs[0][0];
    } else {
      std::optional<std::uint32_t> q = ensure_suffix_state(t, std::move(seqs));
      if (!q) return false;
      target = *q;
    }
    set_goto(row, nt, GotoEntry{target, true});
  }
  action = ActionRow::from_sorted_entries(std::move(cells));
  for (const auto& [nt, e] : row) gotos.insert(nt, e);
  return true;
}

std::optional<std::uint32_t> SuffixQuotient::ensure_suffix_state(GLRTable& t, SuffixSet set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  if (set.empty() || set.size() > max_alts) return std::nullopt;
  for (const Suffix& s : set)
    if (s.empty() || s.size() > max_width) return std::nullopt;
  if (set.size() == 1 && set[0].size() == 1) return set[0][0];
  if (auto it = index_.find(set); it != index_.end()) return it->second;
  if (failed_.contains(set) || created_ >= max_states || depth_ >= max_depth) return std::nullopt;
  const bool advance_in_use = t.advance.size() == t.num_states;
  const std::uint32_t q = t.num_states;
  ++t.num_states;
  t.action.push_back(ActionRow{});
  t.goto_.push_back(GotoRow{});
  if (advance_in_use) t.advance.push_back(action_presence_row(t.action.back(), t.num_terminals));
  const std::size_t created_before = created_++;
  index_.emplace(set, q);
  ActionRow action;
  GotoRow gotos;
  ++depth_;
  const bool built = build_rows(t, set, action, gotos);
  --depth_;
  if (built && !action_row_has_multi_stack_shifts(action)) {
    if (advance_in_use) t.advance[q] = action_presence_row(action, t.num_terminals);
    t.action[q] = std::move(action);
    t.goto_[q] = std::move(gotos);
    return q;
  }
  absl::erase_if(index_, [&](const auto& entry) { return entry.second >= q; });
  t.action.resize(q);
  t.goto_.resize(q);
  if (advance_in_use) t.advance.resize(q);
  t.num_states = q;
  created_ = created_before;
  failed_.insert(std::move(set));
  return std::nullopt;
}

std::optional<Action> SuffixQuotient::normalize_action(GLRTable& t, Action action) {
  std::optional<Action> out;
  if (const auto* ss = action.get_if<Action::StackShifts>()) {
    std::vector<GuardedStackShift> effects;
    for (const StackShift& s : ss->shifts) effects.push_back(GuardedStackShift{{}, s.pop, s.pushes});
    out = quotient_effect_groups(t, std::move(effects));
  } else if (const auto* gs = action.get_if<Action::GuardedStackShifts>()) {
    out = quotient_effect_groups(t, gs->shifts);
  } else if (const auto* sp = action.get_if<Action::Split>()) {
    if (sp->reduces.empty() && !sp->accept && sp->shift) return Action::shift(sp->shift->target, sp->shift->replace);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (out) {
    if (const auto* ss = out->get_if<Action::StackShifts>(); ss && ss->shifts.size() >= 2) return std::nullopt;
  }
  return out;
}

void quotient_recognizer_stack_suffixes_except(GLRTable& t, const BitSet& except) {
  if (env_flag_enabled("KESTRUM_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT")) return;
  SuffixQuotient q;
  const std::uint32_t n = t.num_states;
  bool changed = false;
  for (std::uint32_t p = 0; p < n; ++p) {
    std::vector<std::uint32_t> terminals;
    t.action[p].for_each([&](std::uint32_t term, const Action&) { terminals.push_back(term); });
    for (std::uint32_t term : terminals) {
      if (term < except.len() && except.contains(term)) continue;
      const Action current = *t.action[p].get(term);
      std::optional<Action> next = q.normalize_action(t, current);
      if (!next || *next == current) continue;
      t.action[p].insert(term, std::move(*next));
      changed = true;
    }
  }
  if (!changed && q.created() == 0) return;
  t.extend_advance_rows_from_actions();
  t.validate_structure("recognizer suffix quotient before prune");
  prune_unreachable_states(t);
  merge_identical_rows(t);
  t.validate_structure("recognizer suffix quotient after merge");
}

}  // namespace kestrum::table_optimize
