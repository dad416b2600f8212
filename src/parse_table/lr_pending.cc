// Pending cells, transition and goto maps, and the construction override.
#include "parse_table/lr_pending.h"

#include <algorithm>

#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::parse_table {

std::string Item::debug_string() const {
  return "Item { rule: " + std::to_string(rule) + ", dot: " + std::to_string(dot) +
         ", stack_depth: " + std::to_string(stack_depth) + " }";
}

std::string debug_items(const std::vector<Item>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += items[i].debug_string();
  }
  return s + "]";
}

const TransitionTarget* find_transition(const TransitionMap& map, Symbol symbol) {
  auto it = std::lower_bound(
      map.begin(), map.end(), symbol,
      [](const std::pair<Symbol, TransitionTarget>& e, Symbol s) { return e.first < s; });
  if (it == map.end() || it->first != symbol) return nullptr;
  return &it->second;
}

void PendingAction::normalize_reduces() {
  if (reduces.size() < 2) return;
  std::sort(reduces.begin(), reduces.end());
  reduces.erase(std::unique(reduces.begin(), reduces.end()), reduces.end());
}

std::optional<Action> PendingAction::maybe_finish() && {
  normalize_reduces();
  if (!shift) {
    if (reduces.empty()) {
      if (accept) return Action::accept();
      return std::nullopt;
    }
    if (reduces.size() == 1 && !accept)
      return Action::reduce(reduces[0].nonterminal, reduces[0].pop);
    return Action::split(std::nullopt, std::move(reduces), accept);
  }
  if (reduces.empty() && !accept) return Action::shift(shift->target, shift->replace);
  return Action::split(shift, std::move(reduces), accept);
}

Action PendingAction::finish() && {
  std::optional<Action> a = std::move(*this).maybe_finish();
  if (!a) fail_internal_invariant("PendingAction::finish called on an empty action");
  return std::move(*a);
}

void set_goto(GotoMap& map, std::uint32_t nonterminal, GotoEntry entry) {
  if (map.empty() || map.back().first < nonterminal) {
    map.emplace_back(nonterminal, entry);
    return;
  }
  auto it = std::lower_bound(
      map.begin(), map.end(), nonterminal,
      [](const std::pair<std::uint32_t, GotoEntry>& e, std::uint32_t k) { return e.first < k; });
  if (it != map.end() && it->first == nonterminal) {
    it->second = entry;
  } else {
    map.insert(it, {nonterminal, entry});
  }
}

const GotoEntry* find_goto(const GotoMap& map, std::uint32_t nonterminal) {
  auto it = std::lower_bound(
      map.begin(), map.end(), nonterminal,
      [](const std::pair<std::uint32_t, GotoEntry>& e, std::uint32_t k) { return e.first < k; });
  if (it == map.end() || it->first != nonterminal) return nullptr;
  return &it->second;
}

PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions) {
  PendingTable out;
  out.pending.resize(transitions.size());
  out.gotos.resize(transitions.size());
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    const auto state = static_cast<std::uint32_t>(i);
    for (const auto& [symbol, t] : transitions[i]) {
      if (symbol.is_nonterminal()) {
        set_goto(out.gotos[i], symbol.id, GotoEntry{t.target, t.replace});
        continue;
      }
      PendingAction& cell = pending_cell(out.pending[i], symbol.id);
      if (!cell.shift) cell.shift = GotoEntry{t.target, t.replace};
      if (t.forwarded) out.forwarded.insert({state, symbol.id});
    }
  }
  return out;
}

std::optional<GlrTableConstruction> glr_table_construction_override() {
  const std::optional<std::string> v = env_normalized("KESTRUM_GLR_TABLE_CONSTRUCTION");
  if (!v) return std::nullopt;
  if (*v == "legacy" || *v == "legacy-row-bisim" || *v == "row-bisim")
    return GlrTableConstruction::LegacyRowBisim;
  if (*v == "lalr") return GlrTableConstruction::Lalr;
  if (*v == "core-lac") return GlrTableConstruction::ExperimentalCoreMerged;
  return std::nullopt;
}

}  // namespace kestrum::parse_table
