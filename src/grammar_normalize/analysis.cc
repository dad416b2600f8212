// Builds AnalyzedGrammar: nullable, FIRST and FOLLOW by counter/worklist
// propagation, rules by lhs, reachability, and the right-hand-side
// flattening used to compare rule bodies. The normal-form checks live in
// normal_form.cc.
#include "grammar_normalize/analysis.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <utility>

namespace kestrum::grammar_normalize {
namespace {

// Sorts and deduplicates every dependency list, so that one propagation step
// visits each dependent once.
void sort_unique(std::vector<std::vector<std::uint32_t>>& lists) {
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
}

// sets[d] |= sets[n] along deps[n] until nothing grows. A nonterminal is
// re-queued only when its set grew, so the number of dequeues is at most
// N + N * domain; exceeding that means the sets are not growing
// monotonically, which would be a bug, not an input property.
void propagate(std::vector<BitSet>& sets,
               const std::vector<std::vector<std::uint32_t>>& deps,
               std::uint64_t domain, const char* what) {
  const std::size_t n = sets.size();
  std::deque<std::uint32_t> queue;
  std::vector<bool> queued(n, false);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!sets[i].is_empty()) {
      queue.push_back(i);
      queued[i] = true;
    }
  }
  const std::uint64_t bound = static_cast<std::uint64_t>(n) * (domain + 1) + 1;
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    if (++steps > bound)
      fail_internal_invariant(std::string(what) +
                              " propagation did not reach a fixed point");
    const std::uint32_t b = queue.front();
    queue.pop_front();
    queued[b] = false;
    const BitSet s = sets[b];
    for (std::uint32_t a : deps[b]) {
      if (sets[a].union_with_changed(s) && !queued[a]) {
        queue.push_back(a);
        queued[a] = true;
      }
    }
  }
}

// The bit a terminal id sets in FIRST/FOLLOW, or none.
std::optional<std::uint32_t> terminal_bit(std::uint32_t t, std::uint32_t num_terminals) {
  if (t == kEndOfInputTerminal) return num_terminals;
  if (t < num_terminals) return t;
  return std::nullopt;
}

std::vector<std::vector<std::uint32_t>> group_rules_by_lhs(std::span<const Rule> rules,
                                                           std::uint32_t n) {
  std::vector<std::vector<std::uint32_t>> by_lhs(n);
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].lhs < n) by_lhs[rules[i].lhs].push_back(static_cast<std::uint32_t>(i));
  return by_lhs;
}

void analyse(AnalyzedGrammar& g, std::uint32_t start) {
  const std::uint32_t n = g.num_nonterminals;
  g.nullable = compute_nullable(g.rules, n);
  g.first = compute_first(g.rules, n, g.num_terminals, g.nullable);
  g.follow = compute_follow(g.rules, n, g.num_terminals, start, g.first, g.nullable);
  g.rules_by_lhs = group_rules_by_lhs(g.rules, n);
}

}  // namespace

std::uint64_t nonterminal_id_bound(std::span<const Rule> rules, std::uint64_t* occurrences) {
  std::uint64_t bound = 0;
  std::uint64_t mentions = 0;
  for (const Rule& r : rules) {
    bound = std::max<std::uint64_t>(bound, std::uint64_t{r.lhs} + 1);
    ++mentions;
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) {
        bound = std::max<std::uint64_t>(bound, std::uint64_t{s.id} + 1);
        ++mentions;
      }
    }
  }
  if (occurrences != nullptr) *occurrences = mentions;
  return bound;
}

void check_nonterminal_id_space(std::uint64_t count, std::uint64_t occurrences,
                                std::string_view what) {
  // Gaps in the numbering are legal (nonterminals without rules), so allow
  // generous slack; what is refused is an id space orders of magnitude
  // larger than the grammar, or one that does not fit u32 ids at all.
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  const std::uint64_t limit = std::min<std::uint64_t>(
      std::numeric_limits<std::uint32_t>::max(), occurrences * 16 + kSlack);
  if (count > limit)
    fail_compilation_resource_limit(std::string(what) + ": nonterminal id space of " +
                                    std::to_string(count) + " ids for " +
                                    std::to_string(occurrences) +
                                    " nonterminal mentions is too sparse");
}

std::set<std::uint32_t> compute_nullable(std::span<const Rule> rules,
                                         std::uint32_t num_nonterminals) {
  const std::uint32_t n = num_nonterminals;
  std::set<std::uint32_t> result;
  const bool any_empty = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.lhs < n && r.rhs.empty();
  });
  if (!any_empty) return result;

  // Remaining-count per rule; -1 = the rule can never become nullable.
  std::vector<std::int64_t> remaining(rules.size(), -1);
  std::vector<std::vector<std::uint32_t>> users(n);
  std::deque<std::uint32_t> queue;
  auto mark = [&](std::uint32_t nt) {
    if (result.insert(nt).second) queue.push_back(nt);
  };

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.lhs >= n) continue;
    if (r.rhs.empty()) {
      remaining[i] = 0;
      mark(r.lhs);
      continue;
    }
    bool complete = true;
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal() || s.id >= n) {
        complete = false;
        break;
      }
      users[s.id].push_back(static_cast<std::uint32_t>(i));
    }
    if (complete) remaining[i] = static_cast<std::int64_t>(r.rhs.size());
  }

  while (!queue.empty()) {
    const std::uint32_t nt = queue.front();
    queue.pop_front();
    for (std::uint32_t r : users[nt]) {
      if (remaining[r] > 0 && --remaining[r] == 0) mark(rules[r].lhs);
    }
  }
  return result;
}

std::vector<BitSet> compute_first(std::span<const Rule> rules, std::uint32_t num_nonterminals,
                                  std::uint32_t num_terminals,
                                  const std::set<std::uint32_t>& nullable) {
  const std::uint32_t n = num_nonterminals;
  const std::uint64_t domain = std::uint64_t{num_terminals} + 1;
  std::vector<BitSet> first(n, BitSet(domain));
  std::vector<std::vector<std::uint32_t>> deps(n);

  for (const Rule& r : rules) {
    if (r.lhs >= n) continue;
    const std::uint32_t a = r.lhs;
    for (std::size_t j = 0; j < r.rhs.size(); ++j) {
      const Symbol& s = r.rhs[j];
      if (s.is_terminal()) {
        if (auto bit = terminal_bit(s.id, num_terminals)) first[a].set(*bit);
        break;
      }
      if (s.id >= n) break;
      deps[s.id].push_back(a);
      if (!nullable.contains(s.id) || j + 1 == r.rhs.size()) break;
    }
  }
  sort_unique(deps);
  propagate(first, deps, domain, "FIRST");
  return first;
}

std::vector<BitSet> compute_follow(std::span<const Rule> rules, std::uint32_t num_nonterminals,
                                   std::uint32_t num_terminals, std::uint32_t start,
                                   const std::vector<BitSet>& first,
                                   const std::set<std::uint32_t>& nullable) {
  const std::uint32_t n = num_nonterminals;
  const std::uint64_t domain = std::uint64_t{num_terminals} + 1;
  if (first.size() < n)
    fail_internal_invariant("FOLLOW needs a FIRST set per nonterminal: " +
                            std::to_string(first.size()) + " < " + std::to_string(n));
  std::vector<BitSet> follow(n, BitSet(domain));
  // deps[a]: the nonterminals whose FOLLOW includes FOLLOW(a).
  std::vector<std::vector<std::uint32_t>> deps(n);
  if (start < n) follow[start].set(num_terminals);

  for (const Rule& r : rules) {
    if (r.lhs >= n) continue;
    const std::uint32_t a = r.lhs;
    const std::size_t len = r.rhs.size();
    for (std::size_t i = 0; i < len; ++i) {
      const Symbol& sb = r.rhs[i];
      if (!sb.is_nonterminal() || sb.id >= n) continue;
      const std::uint32_t b = sb.id;
      if (i + 1 == len) {
        deps[a].push_back(b);
        continue;
      }
      for (std::size_t j = i + 1; j < len; ++j) {
        const Symbol& s = r.rhs[j];
        if (s.is_terminal()) {
          if (auto bit = terminal_bit(s.id, num_terminals)) follow[b].set(*bit);
          break;
        }
        if (s.id >= n) break;
        follow[b].union_with(first[s.id]);
        if (!nullable.contains(s.id)) break;
        if (j + 1 == len) deps[a].push_back(b);
      }
    }
  }
  sort_unique(deps);
  propagate(follow, deps, domain, "FOLLOW");
  return follow;
}

AnalyzedGrammar AnalyzedGrammar::from_grammar_def(const GrammarDef& def) {
  AnalyzedGrammar g;
  if (def.terminals.size() >= std::numeric_limits<std::uint32_t>::max())
    fail_compilation_resource_limit("grammar analysis: too many terminals");
  g.num_terminals = static_cast<std::uint32_t>(def.terminals.size());
  g.special_token_terminals = BitSet(g.num_terminals);
  for (const grammar::Terminal& t : def.terminals)
    if (const auto* sp = t.get_if<grammar::Terminal::SpecialToken>())
      g.special_token_terminals.set(sp->id);
  g.terminal_display_names.reserve(g.num_terminals);
  for (std::uint32_t t = 0; t < g.num_terminals; ++t)
    g.terminal_display_names.push_back(def.terminal_display_name(t));
  g.residual_isolation_classes = def.residual_isolation_classes;
  g.requires_global_terminal_observation = def.requires_global_terminal_observation;

  if (def.direct_regular_automaton.has_value()) {
    g.direct_regular_automaton = def.direct_regular_automaton;
    return g;
  }

  std::uint64_t mentions = 0;
  const std::uint64_t a64 = nonterminal_id_bound(def.rules, &mentions);
  // The augmented start takes id a64, so a64 itself must be a valid id.
  check_nonterminal_id_space(a64 + 1, mentions + 1, "grammar analysis");
  const std::uint32_t a = static_cast<std::uint32_t>(a64);

  g.rules.reserve(def.rules.size() + 1);
  g.rules.push_back(Rule{a, {Symbol::nonterminal(def.start)}});
  g.rules.insert(g.rules.end(), def.rules.begin(), def.rules.end());
  g.num_nonterminals = a + 1;
  analyse(g, a);

  g.nonterminal_display_names.reserve(g.num_nonterminals);
  for (std::uint32_t i = 0; i <= a; ++i) {
    if (i == a) {
      g.nonterminal_display_names.push_back("<augmented-start>");
    } else if (auto it = def.nonterminal_names.find(i); it != def.nonterminal_names.end()) {
      g.nonterminal_display_names.push_back(it->second);
    } else {
      std::string name = "N";  // built in place: avoids a GCC 12 -Wrestrict false positive
      name += std::to_string(i);
      g.nonterminal_display_names.push_back(std::move(name));
    }
  }
  return g;
}

AnalyzedGrammar AnalyzedGrammar::from_composed_rules(
    std::vector<Rule> rules, std::uint32_t num_terminals,
    std::vector<std::string> terminal_display_names,
    std::vector<std::string> nonterminal_display_names, std::uint32_t start) {
  AnalyzedGrammar g;
  if (nonterminal_display_names.size() > std::numeric_limits<std::uint32_t>::max())
    fail_compilation_resource_limit("grammar analysis: too many nonterminals");
  g.rules = std::move(rules);
  g.num_terminals = num_terminals;
  g.terminal_display_names = std::move(terminal_display_names);
  g.num_nonterminals = static_cast<std::uint32_t>(nonterminal_display_names.size());
  g.nonterminal_display_names = std::move(nonterminal_display_names);
  g.special_token_terminals = BitSet(num_terminals);
  g.requires_global_terminal_observation = true;
  analyse(g, start);
  return g;
}

std::set<std::uint32_t> AnalyzedGrammar::reachable_nonterminals() const {
  const std::uint32_t root = augmented_start();
  std::set<std::uint32_t> result{root};
  std::deque<std::uint32_t> queue{root};
  while (!queue.empty()) {
    const std::uint32_t n = queue.front();
    queue.pop_front();
    if (n >= rules_by_lhs.size()) continue;
    for (std::uint32_t idx : rules_by_lhs[n]) {
      if (idx >= rules.size())
        fail_internal_invariant("rules_by_lhs index " + std::to_string(idx) +
                                " out of range (len " + std::to_string(rules.size()) + ")");
      for (const Symbol& s : rules[idx].rhs)
        if (s.is_nonterminal() && result.insert(s.id).second) queue.push_back(s.id);
    }
  }
  return result;
}

namespace {

struct MapFlattenPolicy {
  const std::map<std::uint32_t, std::vector<Symbol>>& single_productions;
  const std::set<std::uint32_t>& expandable_set;
  ExpansionMemo& memo;

  bool expandable(std::uint32_t n) const { return expandable_set.contains(n); }
  const std::vector<Symbol>* body(std::uint32_t n) const {
    auto it = single_productions.find(n);
    return it == single_productions.end() ? nullptr : &it->second;
  }
  int memo_get(std::uint32_t n, const std::vector<Symbol>** out) const {
    auto it = memo.find(n);
    if (it == memo.end()) return 0;
    if (!it->second.has_value()) return 1;
    *out = &*it->second;
    return 2;
  }
  void memo_set_too_long(std::uint32_t n) { memo[n] = std::nullopt; }
  void memo_set(std::uint32_t n, const std::vector<Symbol>& e) { memo[n] = e; }
};

}  // namespace

std::vector<Symbol> flatten_rhs_symbols(
    std::span<const Symbol> rhs,
    const std::map<std::uint32_t, std::vector<Symbol>>& single_productions,
    const std::set<std::uint32_t>& expandable, ExpansionMemo& expansion_memo) {
  MapFlattenPolicy policy{single_productions, expandable, expansion_memo};
  std::vector<Symbol> out;
  for (const Symbol& s : rhs) {
    analysis_internal::flatten_symbol_into(s, out, policy);
    if (out.size() > kMaxFlattenedSymbols) return {rhs.begin(), rhs.end()};
  }
  return out;
}

}  // namespace kestrum::grammar_normalize
