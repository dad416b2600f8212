// LR(0) item sets, rule-suffix FIRST sets and LALR(1) lookahead propagation.
#include "parse_table/lr0_items.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "base/diag.h"
#include "base/invariant.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
using grammar_normalize::kEndOfInputTerminal;
namespace {

using Clock = std::chrono::steady_clock;

const Rule& rule_at(const AnalyzedGrammar& g, std::uint32_t r) {
  return checked_at(g.rules, r, "LR(0) items: rule list");
}

std::uint32_t rhs_len(const Rule& r) { return static_cast<std::uint32_t>(r.rhs.size()); }

Item start_item(const AnalyzedGrammar& g) {
  if (g.rules.empty())
    fail_internal_invariant("LR(0) items: grammar has no rules (index 0 out of bounds)");
  return Item{0, 0, rhs_len(g.rules[0])};
}

// Lowers every depth by one (not below 0) and re-sorts: the kernel of a
// replacing transition.
void rebase_kernel(std::vector<Item>& kernel) {
  for (Item& it : kernel)
    if (it.stack_depth > 0) --it.stack_depth;
  std::sort(kernel.begin(), kernel.end());
  kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
}

bool has_dot_one(const std::vector<Item>& kernel) {
  return std::any_of(kernel.begin(), kernel.end(), [](const Item& i) { return i.dot == 1; });
}

// Shared state numbering of both builders: look the kernel up, create the
// state when new, record the transition.
struct Lr0Interner {
  const AnalyzedGrammar& g;
  Lr0Automaton& out;
  Lr0ClosureWorkspace ws;
  absl::flat_hash_map<std::vector<Item>, std::uint32_t> kernel_map;
  std::deque<std::uint32_t> queue;

  Lr0Interner(const AnalyzedGrammar& grammar, Lr0Automaton& automaton)
      : g(grammar), out(automaton), ws(grammar.rules_by_lhs.size()) {}

  std::uint32_t intern(std::vector<Item> kernel) {
    auto it = kernel_map.find(kernel);
    if (it != kernel_map.end()) return it->second;
    if (out.states.size() >= kMaxLrStates)
      fail_compilation_resource_limit("LR(0) item sets: more than " +
                                      std::to_string(kMaxLrStates) + " states");
    const auto id = static_cast<std::uint32_t>(out.states.size());
    Lr0State st;
    st.items = lr0_closure_fast(g, kernel, ws);
    st.kernel = std::make_shared<const std::vector<Item>>(kernel);
    out.states.push_back(std::move(st));
    out.transitions.emplace_back();
    kernel_map.emplace(std::move(kernel), id);
    queue.push_back(id);
    return id;
  }

  void add_successor(std::uint32_t s, Symbol sym, std::vector<Item> kernel) {
    const bool replace = !has_dot_one(kernel);
    if (replace) rebase_kernel(kernel);
    const std::uint32_t target = intern(std::move(kernel));
    out.transitions[s].emplace_back(sym, TransitionTarget{target, replace, false});
  }
};

}  // namespace

std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& g, const std::vector<Item>& kernel,
                                   Lr0ClosureWorkspace& ws) {
  if (ws.stamp == 0xFFFFFFFFu) {
    std::fill(ws.stamps.begin(), ws.stamps.end(), 0);
    ws.stamp = 1;
  } else {
    ++ws.stamp;
  }
  ws.queue.clear();
  std::vector<Item> result;
  result.reserve(kernel.size() + 8);
  result.insert(result.end(), kernel.begin(), kernel.end());
  auto visit = [&](Symbol sym) {
    if (!sym.is_nonterminal() || sym.id >= ws.stamps.size()) return;
    if (ws.stamps[sym.id] == ws.stamp) return;
    ws.stamps[sym.id] = ws.stamp;
    ws.queue.push_back(sym.id);
  };
  for (const Item& it : kernel) {
    const Rule& r = rule_at(g, it.rule);
    if (it.dot < r.rhs.size()) visit(r.rhs[it.dot]);
  }
  for (std::size_t head = 0; head < ws.queue.size(); ++head) {
    const std::uint32_t b = ws.queue[head];
    for (std::uint32_t ri : checked_at(g.rules_by_lhs, b, "LR(0) closure: rules by lhs")) {
      const Rule& r = rule_at(g, ri);
      result.push_back(Item{ri, 0, rhs_len(r)});
      if (!r.rhs.empty()) visit(r.rhs[0]);
    }
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

Lr0Automaton build_lr0_item_sets(const AnalyzedGrammar& g) {
  Lr0Automaton out;
  Lr0Interner in(g, out);
  in.intern({start_item(g)});
  std::vector<std::pair<Symbol, Item>> pairs;
  std::vector<Item> kernel;
  while (!in.queue.empty()) {
    const std::uint32_t s = in.queue.front();
    in.queue.pop_front();
    pairs.clear();
    for (const Item& it : out.states[s].items) {
      const Rule& r = rule_at(g, it.rule);
      if (it.dot < r.rhs.size())
        pairs.emplace_back(r.rhs[it.dot], Item{it.rule, it.dot + 1, it.stack_depth});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i;
      kernel.clear();
      while (j < pairs.size() && pairs[j].first == pairs[i].first) kernel.push_back(pairs[j++].second);
      in.add_successor(s, pairs[i].first, kernel);
      i = j;
    }
  }
  return out;
}

Lr0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& g) {
  Lr0Automaton out;
  Lr0Interner in(g, out);
  in.intern({start_item(g)});
  while (!in.queue.empty()) {
    const std::uint32_t s = in.queue.front();
    in.queue.pop_front();
    std::map<Symbol, std::set<Item>> groups;
    for (const Item& it : out.states[s].items) {
      const Rule& r = rule_at(g, it.rule);
      if (it.dot < r.rhs.size())
        groups[r.rhs[it.dot]].insert(Item{it.rule, it.dot + 1, it.stack_depth});
    }
    for (auto& [sym, items] : groups)
      in.add_successor(s, sym, std::vector<Item>(items.begin(), items.end()));
  }
  return out;
}

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& g) {
  const std::uint32_t t_count = g.num_terminals;
  const std::uint64_t domain = std::uint64_t{t_count} + 1;
  std::vector<RuleSuffixFirst> out(g.rules.size());
  for (std::size_t ri = 0; ri < g.rules.size(); ++ri) {
    const auto& rhs = g.rules[ri].rhs;
    const std::size_t n = rhs.size();
    RuleSuffixFirst& sf = out[ri];
    sf.first.assign(n + 1, BitSet(domain));
    sf.nullable.assign(n + 1, false);
    sf.nullable[n] = true;
    for (std::size_t i = n; i-- > 0;) {
      const Symbol s = rhs[i];
      if (s.is_terminal()) {
        // The end-of-input terminal id stands for bit T; other ids past the
        // terminal count name no lookahead.
        sf.first[i].set(s.id == kEndOfInputTerminal ? t_count : s.id);
        continue;
      }
      sf.first[i] = checked_at(g.first, s.id, "rule suffix FIRST: FIRST sets");
      if (g.nullable.contains(s.id)) {
        sf.first[i].union_with(sf.first[i + 1]);
        sf.nullable[i] = sf.nullable[i + 1];
      }
    }
  }
  return out;
}

std::vector<std::vector<BitSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& g,
                                                              const Lr0Automaton& lr0,
                                                              bool profile) {
  auto timer = [&]() { return profile ? Clock::now() : Clock::time_point{}; };
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = timer();
  const std::vector<RuleSuffixFirst> suffix = rule_suffix_first_sets(g);
  const auto t1 = timer();

  const std::size_t num_states = lr0.states.size();
  if (lr0.transitions.size() != num_states)
    fail_internal_invariant("LALR lookaheads: transition map count differs from state count");
  std::vector<std::size_t> offset(num_states + 1, 0);
  for (std::size_t s = 0; s < num_states; ++s)
    offset[s + 1] = offset[s] + lr0.states[s].items.size();
  const std::size_t total = offset[num_states];
  // Items are sorted, so a lookup is a bisection of the state's item list.
  auto node_of = [&](std::size_t s, const Item& item) -> std::ptrdiff_t {
    const auto& items = lr0.states[s].items;
    auto it = std::lower_bound(items.begin(), items.end(), item);
    if (it == items.end() || !(*it == item)) return -1;
    return static_cast<std::ptrdiff_t>(offset[s] + (it - items.begin()));
  };
  const auto t2 = timer();

  const std::uint64_t domain = std::uint64_t{g.num_terminals} + 1;
  std::vector<BitSet> sets(total, BitSet(domain));
  std::vector<std::vector<std::uint32_t>> succ(total);
  std::deque<std::uint32_t> queue;
  std::vector<char> queued(total, 0);
  const auto t3 = timer();

  if (total == 0) fail_internal_invariant("LALR lookaheads: no LR(0) states");
  {
    const std::ptrdiff_t seed = node_of(0, start_item(g));
    if (seed < 0) fail_internal_invariant("LALR lookaheads: start item missing from state 0");
    sets[static_cast<std::size_t>(seed)].set(g.num_terminals);
    queue.push_back(static_cast<std::uint32_t>(seed));
    queued[static_cast<std::size_t>(seed)] = 1;
  }

  std::uint64_t spontaneous = 0;
  for (std::size_t s = 0; s < num_states; ++s) {
    const auto& items = lr0.states[s].items;
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Item& it = items[k];
      const Rule& r = rule_at(g, it.rule);
      if (it.dot >= r.rhs.size()) continue;
      const std::size_t node = offset[s] + k;
      const Symbol x = r.rhs[it.dot];
      if (const TransitionTarget* tr = find_transition(lr0.transitions[s], x)) {
        const std::uint32_t depth =
            tr->replace ? (it.stack_depth > 0 ? it.stack_depth - 1 : 0) : it.stack_depth;
        checked_at(lr0.states, tr->target, "LALR lookaheads: transition target");
        const std::ptrdiff_t adv = node_of(tr->target, Item{it.rule, it.dot + 1, depth});
        if (adv >= 0) succ[node].push_back(static_cast<std::uint32_t>(adv));
      }
      if (!x.is_nonterminal()) continue;
      const RuleSuffixFirst& sf = checked_at(suffix, it.rule, "LALR lookaheads: suffix table");
      const BitSet& f = checked_at(sf.first, it.dot + 1, "LALR lookaheads: suffix position");
      const bool nullable_rest = sf.nullable[it.dot + 1];
      const bool f_empty = f.is_empty();
      for (std::uint32_t r2 : checked_at(g.rules_by_lhs, x.id, "LALR lookaheads: rules by lhs")) {
        const std::ptrdiff_t g2 = node_of(s, Item{r2, 0, rhs_len(rule_at(g, r2))});
        if (g2 < 0) continue;
        const auto n2 = static_cast<std::size_t>(g2);
        if (!f_empty && sets[n2].union_with_changed(f)) {
          ++spontaneous;
          if (!queued[n2]) {
            queued[n2] = 1;
            queue.push_back(static_cast<std::uint32_t>(n2));
          }
        }
        if (nullable_rest) succ[node].push_back(static_cast<std::uint32_t>(n2));
      }
    }
  }
  const auto t4 = timer();
  std::uint64_t edges = 0;
  for (auto& list : succ) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    edges += list.size();
  }
  const auto t5 = timer();

  // Every requeue follows a strict growth of a set of at most T + 1 bits, so
  // pops never exceed nodes * (T + 2); more means a broken invariant, not a
  // slow input.
  const std::uint64_t max_pops = static_cast<std::uint64_t>(total) * (domain + 1);
  std::uint64_t pops = 0, updates = 0;
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    queued[node] = 0;
    if (++pops > max_pops)
      fail_internal_invariant("LALR lookahead propagation did not reach a fixed point");
    for (std::uint32_t n2 : succ[node]) {
      if (n2 == node) continue;
      if (sets[n2].union_with_changed(sets[node])) {
        ++updates;
        if (!queued[n2]) {
          queued[n2] = 1;
          queue.push_back(n2);
        }
      }
    }
  }
  const auto t6 = timer();

  std::vector<std::vector<BitSet>> out(num_states);
  for (std::size_t s = 0; s < num_states; ++s)
    out[s].assign(std::make_move_iterator(sets.begin() + static_cast<std::ptrdiff_t>(offset[s])),
                  std::make_move_iterator(sets.begin() + static_cast<std::ptrdiff_t>(offset[s + 1])));
  const auto t7 = timer();

  if (profile) {
    DiagLine(Channel::Profile, "lalr_lookahead")
        .kv("states", num_states)
        .kv("total_nodes", total)
        .kv("edges", edges)
        .kv("spontaneous_updates", spontaneous)
        .kv("propagation_pops", pops)
        .kv("propagation_updates", updates)
        .ms("suffix_ms", ms(t0, t1))
        .ms("index_ms", ms(t1, t2))
        .ms("alloc_ms", ms(t2, t3))
        .ms("graph_ms", ms(t3, t4))
        .ms("dedup_ms", ms(t4, t5))
        .ms("propagation_ms", ms(t5, t6))
        .ms("collect_ms", ms(t6, t7))
        .ms("total_ms", ms(t0, t7))
        .emit();
  }
  return out;
}

}  // namespace kestrum::parse_table
