// Run-time predecessors and the walk to a depth below a state.
#include "table_optimize/state_predecessors.h"

#include <algorithm>
#include <bit>

#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::GLRTable;
using parse_table::GotoEntry;
namespace {

void sort_unique(StateList& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Calls f(target, replace) for every shift-like transition of `state`.
template <class F>
void for_each_transition(const GLRTable& t, std::uint32_t state, F&& f) {
  checked_at(t.action, state, "predecessors: action rows").for_each([&](std::uint32_t, const Action& a) {
    if (const auto* sh = a.get_if<Action::Shift>()) f(sh->target, sh->replace);
    if (const auto* sp = a.get_if<Action::Split>(); sp && sp->shift) f(sp->shift->target, sp->shift->replace);
  });
  checked_at(t.goto_, state, "predecessors: goto rows").for_each([&](std::uint32_t, const GotoEntry& e) {
    f(e.target, e.replace);
  });
}

}  // namespace

StatePredecessors build_runtime_state_predecessors(const GLRTable& t, std::uint32_t sweep,
                                                   const std::vector<StateList>& seeds) {
  const std::uint32_t n = t.num_states;
  check_invariant(sweep <= n, "predecessors: sweep count above the state count");
  StatePredecessors preds(n);
  for (std::uint32_t p = 0; p < n; ++p) {
    for_each_transition(t, p, [&](std::uint32_t target, bool replace) {
      if (replace) return;
      const StateList& seed = checked_at(seeds, p, "predecessors: seed lists");
      StateList& entry = checked_at(preds, target, "predecessors: transition target");
      entry.insert(entry.end(), seed.begin(), seed.end());
    });
  }
  for (StateList& e : preds) sort_unique(e);
  if (sweep == 0) return preds;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t p = 0; p < sweep; ++p) {
      const StateList below = preds[p];
      for_each_transition(t, p, [&](std::uint32_t target, bool replace) {
        if (!replace) return;
        StateList& entry = checked_at(preds, target, "predecessors: transition target");
        const std::size_t before = entry.size();
        entry.insert(entry.end(), below.begin(), below.end());
        sort_unique(entry);
        changed = changed || entry.size() > before;
      });
    }
  }
  return preds;
}

const StateList* states_at_depth(const StatePredecessors& preds, std::uint32_t state, std::uint32_t depth,
                                 StatesAtDepthMemo& memo, UnitInlineBudget& budget) {
  const auto key = std::pair(state, depth);
  if (auto it = memo.find(key); it != memo.end()) return it->second ? &*it->second : nullptr;
  if (depth == 0) return &*memo.emplace(key, StateList{state}).first->second;
  const std::size_t entries = preds.size();
  // Large unions go through a bit vector instead of sort and dedup.
  const std::size_t threshold = entries <= 1024 ? 64 : 4 * ((entries + 63) / 64);
  StateList cur{state};
  StateList next;
  std::vector<std::uint64_t> bits;
  for (std::uint32_t level = 0; level < depth; ++level) {
    if (!budget.charge_stack_effect_visit() || budget.aborted()) return nullptr;
    std::size_t total = 0;
    for (std::uint32_t s : cur) {
      if (s >= entries) return nullptr;
      total += preds[s].size();
    }
    next.clear();
    if (cur.size() >= 4 && entries <= 65536 && total >= threshold) {
      bits.assign((entries + 63) / 64, 0);
      for (std::uint32_t s : cur)
        for (std::uint32_t q : preds[s]) bits[q / 64] |= std::uint64_t{1} << (q % 64);
      for (std::size_t w = 0; w < bits.size(); ++w)
        for (std::uint64_t x = bits[w]; x != 0; x &= x - 1)
          next.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(x)));
    } else {
      for (std::uint32_t s : cur) next.insert(next.end(), preds[s].begin(), preds[s].end());
      sort_unique(next);
    }
    if (next.empty()) {
      memo.emplace(key, std::nullopt);
      return nullptr;
    }
    std::swap(cur, next);
  }
  return &*memo.emplace(key, std::move(cur)).first->second;
}

}  // namespace kestrum::table_optimize
