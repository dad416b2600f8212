// Components, left-corner expansion (on an explicit stack), filter, apply.
#include "grammar_normalize/hidden_left_recursion.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>

#include "base/invariant.h"
#include "grammar_normalize/boundary_graph.h"

namespace kestrum::grammar_normalize {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Component number per node for strongly connected components of two or
// more nodes (Tarjan, iterative); kNone elsewhere.
std::vector<std::uint32_t> components(const BoundaryGraph& g) {
  const std::size_t n = g.edges.size();
  std::vector<std::uint32_t> order(n, kNone), low(n, 0), comp(n, kNone);
  std::vector<char> on(n, 0);
  std::vector<std::uint32_t> stack;
  std::uint32_t counter = 0, next_comp = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (order[root] != kNone) continue;
    std::vector<std::pair<std::uint32_t, std::size_t>> work{{root, 0}};
    order[root] = low[root] = counter++;
    stack.push_back(root);
    on[root] = 1;
    while (!work.empty()) {
      auto& [v, k] = work.back();
      if (k < g.edges[v].size()) {
        const std::uint32_t w = g.edges[v][k++];
        if (order[w] == kNone) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          on[w] = 1;
          work.emplace_back(w, 0);
        } else if (on[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      work.pop_back();
      if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
      if (low[done] != order[done]) continue;
      std::vector<std::uint32_t> members;
      for (;;) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        on[x] = 0;
        members.push_back(x);
        if (x == done) break;
      }
      if (members.size() < 2) continue;
      for (std::uint32_t x : members) comp[x] = next_comp;
      ++next_comp;
    }
  }
  return comp;
}

}  // namespace

bool eliminate_hidden_left_recursion(Edit& edit) {
  const Nullable nullable = Nullable::compute(edit.view());
  bool changed = false;
  // Each pass removes expanded rules or adds rules not yet live; far more
  // passes than rules would mean that guarantee broke.
  const std::size_t pass_limit = 64 + 16 * edit.handles().size();
  for (std::size_t pass = 0;; ++pass) {
    check_invariant(pass < pass_limit, "hidden left-recursion elimination did not converge");
    BoundaryGraph graph = BoundaryGraph::build(edit.view(), nullable, false);
    if (!graph.has_indirect_cycle()) return changed;
    for (auto& list : graph.edges) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    const std::vector<std::uint32_t> comp = components(graph);
    auto in = [&](const Symbol& s, std::uint32_t c) { return s.is_nonterminal() && s.id < comp.size() && comp[s.id] == c; };
    std::map<std::uint32_t, std::vector<std::vector<Symbol>>> bodies;
    for (std::size_t h : edit.handles()) {
      const Rule& r = edit.rule(h);
      if (r.lhs < comp.size() && comp[r.lhs] != kNone) bodies[r.lhs].push_back(r.rhs);
    }
    for (auto& [y, list] : bodies) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<Rule> candidates;
    const std::vector<std::size_t> handles = edit.handles();
    std::vector<char> expanded(handles.size(), 0);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      const Rule r = edit.rule(handles[i]);
      const std::uint32_t a = r.lhs;
      if (a >= comp.size() || comp[a] == kNone) continue;
      const std::uint32_t c = comp[a];
      std::size_t k = 0;
      while (k < r.rhs.size() && r.rhs[k].is_nonterminal() && nullable.contains(r.rhs[k].id)) ++k;
      for (std::size_t j = 1; j <= k; ++j)
        if (j < r.rhs.size() && in(r.rhs[j], c)) candidates.push_back(Rule{a, {r.rhs.begin() + j, r.rhs.end()}});
      if (k >= r.rhs.size() || !in(r.rhs[k], c) || r.rhs[k].id == a) continue;
      const std::vector<Symbol> tail(r.rhs.begin() + static_cast<std::ptrdiff_t>(k) + 1, r.rhs.end());
      // Depth-first expansion with an explicit stack of (nonterminal,
      // suffix, next body index); the path set holds the stack's members.
      struct Step {
        std::uint32_t y;
        std::vector<Symbol> suffix;
        std::size_t next = 0;
      };
      std::vector<Step> path{{r.rhs[k].id, {}, 0}};
      std::set<std::uint32_t> on_path{r.rhs[k].id};
      const std::size_t before = candidates.size();
      bool looped = false;
      while (!path.empty()) {
        Step& top = path.back();
        const std::vector<std::vector<Symbol>>& list = bodies[top.y];
        if (top.next == list.size()) {
          on_path.erase(top.y);
          path.pop_back();
          continue;
        }
        const std::vector<Symbol>& rho = list[top.next++];
        if (rho.empty() || rho[0].is_terminal() || rho[0].id == a || !in(rho[0], c)) {
          Rule made{a, rho};
          for (std::size_t p = path.size(); p-- > 0;)
            made.rhs.insert(made.rhs.end(), path[p].suffix.begin(), path[p].suffix.end());
          made.rhs.insert(made.rhs.end(), tail.begin(), tail.end());
          candidates.push_back(std::move(made));
          continue;
        }
        const std::uint32_t z = rho[0].id;
        if (on_path.contains(z)) {
          // A cycle that avoids A repeats its suffixes any number of times;
          // dropping it would drop those words, so this rule is not
          // expanded at all.
          looped = true;
          break;
        }
        on_path.insert(z);
        path.push_back(Step{z, {rho.begin() + 1, rho.end()}, 0});
      }
      if (looped)
        candidates.resize(before);
      else if (candidates.size() > before)
        expanded[i] = 1;
    }
    absl::flat_hash_set<Rule> live;
    for (std::size_t h : handles) live.insert(edit.rule(h));
    std::vector<Rule> kept;
    for (Rule& cand : candidates)
      if (live.insert(cand).second) kept.push_back(std::move(cand));
    if (std::any_of(expanded.begin(), expanded.end(), [](char e) { return e != 0; })) {
      std::vector<std::size_t> next;
      for (std::size_t i = 0; i < handles.size(); ++i)
        if (!expanded[i]) next.push_back(handles[i]);
      edit.handles() = std::move(next);
      changed = true;
    }
    if (kept.empty()) return changed;
    for (Rule& r : kept) edit.handles().push_back(edit.push(std::move(r)));
    changed = true;
  }
}

bool eliminate_hidden_left_recursion(std::vector<Rule>& rules) {
  Edit edit(std::move(rules));
  rules.clear();
  const bool changed = eliminate_hidden_left_recursion(edit);
  rules = std::move(edit).publish();
  return changed;
}

}  // namespace kestrum::grammar_normalize
