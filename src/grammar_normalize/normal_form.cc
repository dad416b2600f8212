// Table-build normal-form gates of AnalyzedGrammar, the ordered-graph cycle
// search, reachability pruning and the dynamic GLR normal form.
#include "grammar_normalize/normal_form.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "grammar_normalize/null_inline.h"
#include "grammar_normalize/rule_dedup.h"

namespace kestrum::grammar_normalize {
namespace {

// Joins the texts of the failed checks with "\n", in call order.
Result<void> join_failures(std::initializer_list<Result<void>> checks) {
  std::string text;
  for (const Result<void>& c : checks) {
    if (c.ok()) continue;
    if (!text.empty()) text += '\n';
    text += c.error().message();
  }
  if (text.empty()) return {};
  return Error::compilation(std::move(text));
}

// Makes every lhs a key (also without successors).
OrderedGraph lhs_keys(const std::vector<Rule>& rules) {
  OrderedGraph g;
  for (const Rule& r : rules) g.try_emplace(r.lhs);
  return g;
}

}  // namespace

std::string format_id_list(std::span<const std::uint32_t> ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(ids[i]);
  }
  s += ']';
  return s;
}

std::optional<std::vector<std::uint32_t>> find_cycle(const OrderedGraph& graph,
                                                     std::uint32_t min_len) {
  // Visit state: 1 = on the current path, 2 = finished; absent = unvisited.
  std::map<std::uint32_t, std::uint8_t> state;
  std::vector<std::uint32_t> path;
  // Explicit depth-first stack: node, its successor set (null when the node
  // is not a key) and the next successor to look at.
  struct Frame {
    std::uint32_t node;
    const std::set<std::uint32_t>* succ;
    std::set<std::uint32_t>::const_iterator next;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint32_t n) {
    state[n] = 1;
    path.push_back(n);
    auto it = graph.find(n);
    const std::set<std::uint32_t>* succ = it == graph.end() ? nullptr : &it->second;
    stack.push_back(Frame{n, succ, succ ? succ->begin() : std::set<std::uint32_t>::const_iterator{}});
  };

  for (const auto& [root, unused] : graph) {
    if (state.contains(root)) continue;
    enter(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.succ == nullptr || f.next == f.succ->end()) {
        path.pop_back();
        state[f.node] = 2;
        stack.pop_back();
        continue;
      }
      const std::uint32_t m = *f.next++;
      auto st = state.find(m);
      if (st == state.end()) {
        enter(m);
      } else if (st->second == 1) {
        auto first = std::find(path.begin(), path.end(), m);
        std::vector<std::uint32_t> cycle(first, path.end());
        if (cycle.size() >= min_len) return cycle;
      }
    }
  }
  return std::nullopt;
}

OrderedGraph filter_graph_to_reachable(OrderedGraph graph,
                                       const std::set<std::uint32_t>& reachable) {
  OrderedGraph out;
  for (auto& [k, succ] : graph) {
    if (!reachable.contains(k)) continue;
    std::set<std::uint32_t>& kept = out[k];
    for (std::uint32_t m : succ)
      if (reachable.contains(m)) kept.insert(kept.end(), m);
  }
  return out;
}

Result<void> AnalyzedGrammar::check_no_nullable_nonterminals() const {
  if (nullable.empty()) return {};
  const std::set<std::uint32_t> reach = reachable_nonterminals();
  const std::uint32_t a = augmented_start();
  std::vector<std::uint32_t> bad;
  for (std::uint32_t n : nullable)
    if (n != a && reach.contains(n)) bad.push_back(n);
  if (bad.empty()) return {};
  return Error::compilation("nullable nonterminals reachable at the table-build boundary: " +
                            format_id_list(bad));
}

Result<void> AnalyzedGrammar::check_no_reachable_zero_length_productions() const {
  const std::set<std::uint32_t> reach = reachable_nonterminals();
  std::string list;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (!r.rhs.empty() || !reach.contains(r.lhs)) continue;
    if (!list.empty()) list += ", ";
    list += "rule#" + std::to_string(i) + ": lhs=N" + std::to_string(r.lhs);
  }
  if (list.empty()) return {};
  return Error::compilation("zero-length productions reachable at the table-build boundary: " +
                            list);
}

Result<void> AnalyzedGrammar::check_recursion_boundedness() const {
  const std::set<std::uint32_t> reach = reachable_nonterminals();
  std::string text;

  // lhs -> B when B is followed in some rule only by nullable nonterminals.
  OrderedGraph right = lhs_keys(rules);
  for (const Rule& r : rules) {
    for (std::size_t j = r.rhs.size(); j-- > 0;) {
      const Symbol& s = r.rhs[j];
      if (!s.is_nonterminal()) break;
      right[r.lhs].insert(s.id);
      if (!nullable.contains(s.id) || j == 0) break;
    }
  }
  if (auto cycle = find_cycle(filter_graph_to_reachable(std::move(right), reach), 1)) {
    text += "right-recursive cycle detected: " + format_id_list(*cycle) +
            ". Right recursion causes unbounded reduce chains in terminal characterisation. "
            "Convert to left recursion or inline the cycle.";
  }

  // lhs -> B when B is preceded in some rule only by nullable nonterminals.
  OrderedGraph left = lhs_keys(rules);
  for (const Rule& r : rules) {
    for (std::size_t j = 0; j < r.rhs.size(); ++j) {
      const Symbol& s = r.rhs[j];
      if (!s.is_nonterminal()) break;
      left[r.lhs].insert(s.id);
      if (!nullable.contains(s.id) || j + 1 == r.rhs.size()) break;
    }
  }
  // Direct left recursion (a self-loop) is fine for the GLR stack, hence 2.
  if (auto cycle = find_cycle(filter_graph_to_reachable(std::move(left), reach), 2)) {
    if (!text.empty()) text += '\n';
    text += "indirect left-recursive cycle detected: " + format_id_list(*cycle) +
            ". Indirect left recursion may create unbounded GSS growth. Inline or rewrite "
            "the cycle.";
  }
  if (text.empty()) return {};
  return Error::compilation(std::move(text));
}

Result<void> AnalyzedGrammar::check_table_build_normal_form() const {
  return join_failures({check_no_nullable_nonterminals(),
                        check_no_reachable_zero_length_productions(),
                        check_recursion_boundedness()});
}

Result<void> AnalyzedGrammar::check_dynamic_table_build_normal_form() const {
  return join_failures(
      {check_no_nullable_nonterminals(), check_no_reachable_zero_length_productions()});
}

std::vector<Rule> remove_unreachable_rules(std::span<const Rule> rules, std::uint32_t start) {
  // Hash-keyed index instead of id-indexed arrays: same marks, but a huge
  // start or rule id reserves nothing.
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> by_lhs;
  for (std::size_t i = 0; i < rules.size(); ++i)
    by_lhs[rules[i].lhs].push_back(static_cast<std::uint32_t>(i));
  absl::flat_hash_set<std::uint32_t> reachable;
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    if (!reachable.insert(x).second) continue;
    auto it = by_lhs.find(x);
    if (it == by_lhs.end()) continue;
    for (std::uint32_t ri : it->second)
      for (const Symbol& s : rules[ri].rhs)
        if (s.is_nonterminal() && !reachable.contains(s.id)) stack.push_back(s.id);
  }
  std::vector<Rule> out;
  for (const Rule& r : rules)
    if (reachable.contains(r.lhs)) out.push_back(r);
  return out;
}

Result<void> normalize_dynamic_glr_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  const std::uint64_t bound = nonterminal_id_bound(rules);
  const std::uint32_t count =
      bound == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
  Result<std::vector<Rule>> inlined = inline_null_productions(rules, count);
  if (!inlined.ok()) return std::move(inlined).error();
  std::vector<Rule> next = remove_unreachable_rules(inlined.value(), start);
  dedup_rules(next);
  rules = std::move(next);
  return {};
}

}  // namespace kestrum::grammar_normalize
