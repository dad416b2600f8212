// LR(1) closure, fingerprints, kernel matching and state expansion.
#include "parse_table/lr1_kernels.h"

#include <algorithm>
#include <deque>

#include "base/invariant.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

const Rule& rule_at(const AnalyzedGrammar& g, std::uint32_t r) {
  return checked_at(g.rules, r, "LR(1) items: rule list");
}

bool core_less(const std::pair<LR1ItemCore, BitSet>& a, const std::pair<LR1ItemCore, BitSet>& b) {
  return a.first < b.first;
}

// Sorts by core and unites the lookaheads of repeated cores.
void sort_and_merge(LR1ItemMap& map) {
  std::sort(map.begin(), map.end(), core_less);
  std::size_t w = 0;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (w > 0 && map[w - 1].first == map[i].first) {
      map[w - 1].second.union_with(map[i].second);
      continue;
    }
    if (w != i) map[w] = std::move(map[i]);
    ++w;
  }
  map.resize(w);
}

}  // namespace

std::string LR1ItemCore::debug_string() const {
  return "LR1ItemCore { rule: " + std::to_string(rule) + ", dot: " + std::to_string(dot) +
         ", stack_depth: " + std::to_string(stack_depth) +
         ", transferred: " + (transferred ? "true" : "false") + " }";
}

bool emitted_lr1_lookaheads_changed(Lr1EmissionCache& cache, std::uint32_t nonterminal,
                                    const BitSet& set) {
  auto [it, inserted] = cache.try_emplace(nonterminal, set);
  if (inserted) return true;
  return it->second.union_with_changed(set);
}

namespace {

// Per-thread position index of the fresh items of one closure, by rule:
// stamped so that nothing is cleared between closures (expansion jobs run
// on pool threads, each with its own scratch).
struct FreshItemIndex {
  std::vector<std::uint32_t> stamp_of;
  std::vector<std::uint32_t> pos;
  std::uint32_t stamp = 0;

  void begin(std::size_t rules) {
    if (stamp_of.size() < rules) {
      stamp_of.resize(rules, 0);
      pos.resize(rules, 0);
    }
    if (stamp == 0xFFFFFFFFu) {
      std::fill(stamp_of.begin(), stamp_of.end(), 0);
      stamp = 0;
    }
    ++stamp;
  }
  // Position of rule r's fresh item, or nullopt.
  std::optional<std::uint32_t> find(std::uint32_t r) const {
    if (stamp_of[r] != stamp) return std::nullopt;
    return pos[r];
  }
  void record(std::uint32_t r, std::uint32_t p) {
    stamp_of[r] = stamp;
    pos[r] = p;
  }
};

}  // namespace

LR1ItemMap lr1_closure(const LR1ItemMap& kernel, const AnalyzedGrammar& g,
                       const std::vector<RuleSuffixFirst>& suffix, bool use_emission_cache) {
  thread_local FreshItemIndex fresh_index;
  FreshItemIndex& index = fresh_index;
  index.begin(g.rules.size());
  LR1ItemMap result = kernel;
  result.reserve(kernel.size() + 8);
  std::deque<std::pair<std::uint32_t, BitSet>> queue;
  for (std::uint32_t i = 0; i < result.size(); ++i) {
    const LR1ItemCore& c = result[i].first;
    // A kernel item shaped like a fresh item (only the start item of
    // state 0) is the entry later emissions must reach.
    if (c.dot == 0 && !c.transferred &&
        c.stack_depth == rule_at(g, c.rule).rhs.size())
      index.record(c.rule, i);
    queue.emplace_back(i, result[i].second);
  }
  Lr1EmissionCache cache;
  const std::uint64_t domain = std::uint64_t{g.num_terminals} + 1;
  // Each queued entry carries bits newly added to an item whose set has at
  // most T + 1 bits, so the queue drains after at most items * (T + 1)
  // pushes beyond the kernel; the bound turns a broken invariant into an
  // error instead of a hang.
  std::uint64_t budget = 0;
  while (!queue.empty()) {
    auto [item_index, popped] = std::move(queue.front());
    queue.pop_front();
    const LR1ItemCore core = result[item_index].first;
    if (core.transferred) continue;
    const Rule& r = rule_at(g, core.rule);
    if (core.dot >= r.rhs.size()) continue;
    const Symbol b = r.rhs[core.dot];
    if (!b.is_nonterminal()) continue;
    const RuleSuffixFirst& sf = checked_at(suffix, core.rule, "LR(1) closure: suffix table");
    const BitSet& f = checked_at(sf.first, core.dot + 1, "LR(1) closure: suffix position");
    BitSet emitted = f;
    if (sf.nullable[core.dot + 1]) emitted.union_with(popped);
    const auto& rules_of_b = checked_at(g.rules_by_lhs, b.id, "LR(1) closure: rules by lhs");
    if (use_emission_cache && rules_of_b.size() > 1 &&
        !emitted_lr1_lookaheads_changed(cache, b.id, emitted))
      continue;
    for (std::uint32_t r2 : rules_of_b) {
      const auto len = static_cast<std::uint32_t>(rule_at(g, r2).rhs.size());
      std::uint32_t at = 0;
      if (auto p = index.find(r2)) {
        at = *p;
      } else {
        at = static_cast<std::uint32_t>(result.size());
        index.record(r2, at);
        result.emplace_back(LR1ItemCore{r2, 0, len, false}, BitSet(emitted.len()));
      }
      BitSet added = result[at].second.union_with_delta(emitted);
      if (added.is_empty()) continue;
      if (++budget > result.size() * (domain + 1) + kernel.size())
        fail_internal_invariant("LR(1) closure did not reach a fixed point");
      queue.emplace_back(at, std::move(added));
    }
  }
  std::sort(result.begin(), result.end(), core_less);
  return result;
}

std::uint64_t lr1_item_set_fingerprint(const LR1ItemMap& map) {
  FastHasher h;
  h.write_word(map.size());
  for (const auto& [c, la] : map) {
    h.write_word(c.rule);
    h.write_word(c.dot);
    h.write_word(c.stack_depth);
    h.write_word(c.transferred ? 1 : 0);
    const auto words = la.words();
    h.write_word(words.size());
    for (std::uint64_t w : words) h.write_word(w);
    h.write_word(la.len());
  }
  return h.finish();
}

bool lr1_kernel_matches_closed_state(const LR1ItemMap& kernel, const LR1ItemMap& closed) {
  std::size_t j = 0;
  for (const auto& [core, la] : kernel) {
    while (j < closed.size() && closed[j].first.dot == 0) ++j;
    if (j == closed.size()) return false;
    if (!(closed[j].first == core) || !(closed[j].second == la)) return false;
    ++j;
  }
  for (; j < closed.size(); ++j)
    if (closed[j].first.dot != 0) return false;
  return true;
}

std::vector<Item> lr1_core_key(const LR1ItemMap& map) {
  std::vector<Item> key;
  key.reserve(map.size());
  for (const auto& [c, la] : map) {
    const Item it{c.rule, c.dot, c.stack_depth};
    if (key.empty() || !(key.back() == it)) key.push_back(it);
  }
  return key;
}

std::optional<LR1Successor> lr1_successor(const Lr1ExpansionContext& ctx, Symbol symbol,
                                          LR1ItemMap kernel) {
  LR1Successor out;
  out.symbol = symbol;
  const bool keep = std::any_of(kernel.begin(), kernel.end(),
                                [](const auto& e) { return e.first.dot == 1; });
  if (!keep) {
    for (auto& [c, la] : kernel)
      if (!c.transferred && c.stack_depth > 0) --c.stack_depth;
    // Cores that now coincide unite their lookaheads, so no reduction is
    // lost (with depths starting at the rule length this does not happen).
    sort_and_merge(kernel);
    out.depth_rebased = true;
  }
  if (ctx.kernel_reuse) {
    out.kernel_fingerprint = lr1_item_set_fingerprint(kernel);
    auto it = ctx.kernel_index.find(out.kernel_fingerprint);
    if (it != ctx.kernel_index.end()) {
      for (std::uint32_t s : it->second) {
        const SharedLR1ItemMap& st = checked_at(ctx.states, s, "LR(1) kernel index");
        if (lr1_kernel_matches_closed_state(kernel, *st)) {
          out.existing = s;
          return out;
        }
      }
    }
  }
  LR1ItemMap closed = lr1_closure(kernel, ctx.grammar, ctx.suffix, ctx.emission_cache);
  if (closed.empty()) return std::nullopt;
  out.closed_fingerprint = lr1_item_set_fingerprint(closed);
  out.closed = std::make_shared<const LR1ItemMap>(std::move(closed));
  return out;
}

std::vector<LR1Successor> expand_lr1_state(const Lr1ExpansionContext& ctx, std::uint32_t state) {
  const LR1ItemMap& items = *checked_at(ctx.states, state, "LR(1) expansion: state list");
  // Items arrive in core order and advancing keeps that order, so sorting
  // the (symbol, position) pairs stably groups by symbol with each group's
  // kernel already in core order.
  std::vector<std::pair<Symbol, std::uint32_t>> moves;
  moves.reserve(items.size());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    const LR1ItemCore& c = items[i].first;
    const Rule& r = rule_at(ctx.grammar, c.rule);
    if (c.dot >= r.rhs.size()) continue;
    const Symbol s = r.rhs[c.dot];
    if (c.transferred && !s.is_nonterminal()) continue;
    moves.emplace_back(s, i);
  }
  std::stable_sort(moves.begin(), moves.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LR1Successor> out;
  for (std::size_t i = 0; i < moves.size();) {
    std::size_t j = i;
    LR1ItemMap kernel;
    bool merge = false;
    while (j < moves.size() && moves[j].first == moves[i].first) {
      const auto& [c, la] = items[moves[j].second];
      LR1ItemCore adv{c.rule, c.dot + 1, c.stack_depth, false};
      if (!kernel.empty() && !(kernel.back().first < adv)) merge = true;
      kernel.emplace_back(adv, la);
      ++j;
    }
    if (merge) sort_and_merge(kernel);
    if (auto succ = lr1_successor(ctx, moves[i].first, std::move(kernel)))
      out.push_back(std::move(*succ));
    i = j;
  }
  return out;
}

std::vector<LR1ItemMap> release_lr1_states(std::vector<SharedLR1ItemMap> states) {
  std::vector<LR1ItemMap> out;
  out.reserve(states.size());
  for (SharedLR1ItemMap& s : states) {
    if (!s || s.use_count() != 1) fail_internal_invariant("canonical item set still shared");
    // The map was created non-const by this builder and nobody else holds it.
    out.push_back(std::move(const_cast<LR1ItemMap&>(*s)));
    s.reset();
  }
  return out;
}

}  // namespace kestrum::parse_table
