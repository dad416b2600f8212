// Nullable-terminal expansion and unreachable-rule pruning.
#include "compiler/rule_pruning.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace kestrum::compiler {

using grammar::Rule;
using grammar::Symbol;

namespace {

// Largest of `start` and every nonterminal id in the rules.
uint32_t largest_nonterminal(std::span<const Rule> rules, uint32_t start) {
  uint32_t h = start;
  for (const Rule& r : rules) {
    h = std::max(h, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) h = std::max(h, s.id);
  }
  return h;
}

}  // namespace

void expand_nullable_terminals(grammar::GrammarDef& grammar, uint32_t start,
                               const std::set<uint32_t>& nullable_terminals) {
  if (nullable_terminals.empty()) return;
  uint32_t h = largest_nonterminal(grammar.rules, start);
  std::map<uint32_t, uint32_t> replacement;
  std::vector<Rule> added;
  added.reserve(nullable_terminals.size() * 2);
  for (uint32_t t : nullable_terminals) {
    const uint32_t n = ++h;
    replacement.emplace(t, n);
    added.push_back(Rule{n, {}});
    added.push_back(Rule{n, {Symbol::terminal(t)}});
  }
  for (Rule& r : grammar.rules)
    for (Symbol& s : r.rhs)
      if (s.is_terminal())
        if (auto it = replacement.find(s.id); it != replacement.end())
          s = Symbol::nonterminal(it->second);
  grammar.rules.insert(grammar.rules.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
}

std::vector<Rule> prune_unreachable_rules(std::span<const Rule> rules, uint32_t start) {
  // Keyed by id rather than indexed: ids may be sparse.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> rules_of;
  for (uint32_t i = 0; i < rules.size(); ++i) rules_of[rules[i].lhs].push_back(i);
  absl::flat_hash_set<uint32_t> reached;
  std::vector<uint32_t> stack{start};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    if (!reached.insert(n).second) continue;
    auto it = rules_of.find(n);
    if (it == rules_of.end()) continue;
    for (uint32_t ri : it->second)
      for (const Symbol& s : rules[ri].rhs)
        if (s.is_nonterminal() && !reached.contains(s.id)) stack.push_back(s.id);
  }
  std::vector<Rule> out;
  for (const Rule& r : rules)
    if (reached.contains(r.lhs)) out.push_back(r);
  return out;
}

}  // namespace kestrum::compiler
