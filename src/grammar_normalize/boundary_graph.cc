// Nullable flags, boundary graphs, and right-recursion elimination.
#include "grammar_normalize/boundary_graph.h"

#include <algorithm>
#include <deque>
#include <map>

#include "base/invariant.h"

namespace kestrum::grammar_normalize {
namespace {

// Refuses an id space the rules cannot back before sizing arrays by it.
std::size_t node_count(const View& view) {
  std::uint64_t mentions = 0;
  view.for_each([&](const Rule& r) {
    ++mentions;
    for (const Symbol& s : r.rhs) mentions += s.is_nonterminal();
  });
  const std::uint64_t count = static_cast<std::uint64_t>(view.max_nt()) + 1;
  check_nonterminal_id_space(count, mentions, "grammar normalization");
  return static_cast<std::size_t>(count);
}

}  // namespace

Nullable Nullable::compute(const View& view) {
  Nullable out;
  bool any_empty = false;
  view.for_each([&](const Rule& r) { any_empty = any_empty || r.rhs.empty(); });
  if (!any_empty) return out;
  const std::size_t m = node_count(view);
  out.flags.assign(m, false);
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::vector<std::size_t> remaining(view.size(), kUnset);
  std::vector<std::vector<std::size_t>> users(m);
  std::vector<std::uint32_t> queue;
  auto mark = [&](std::uint32_t n) {
    if (out.flags[n]) return;
    out.flags[n] = true;
    queue.push_back(n);
    ++out.nullable_count;
  };
  for (std::size_t p = 0; p < view.size(); ++p) {
    const Rule& r = view.at(p);
    if (r.rhs.empty()) {
      remaining[p] = 0;
      mark(r.lhs);
      continue;
    }
    bool all_nonterminals = true;
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal()) {
        all_nonterminals = false;
        break;
      }
      users[s.id].push_back(p);
    }
    if (all_nonterminals) remaining[p] = r.rhs.size();
  }
  for (std::size_t q = 0; q < queue.size(); ++q) {
    for (std::size_t p : users[queue[q]]) {
      if (remaining[p] == kUnset || remaining[p] == 0) continue;
      if (--remaining[p] == 0) mark(view.at(p).lhs);
    }
  }
  return out;
}

BoundaryGraph BoundaryGraph::build(const View& view, const Nullable& nullable, bool right) {
  BoundaryGraph g;
  g.edges.resize(node_count(view));
  view.for_each([&](const Rule& r) {
    const std::size_t len = r.rhs.size();
    for (std::size_t k = 0; k < len; ++k) {
      const Symbol& s = r.rhs[right ? len - 1 - k : k];
      if (s.is_terminal()) break;
      g.edges[r.lhs].push_back(s.id);
      if (!nullable.contains(s.id)) break;
    }
  });
  return g;
}

bool BoundaryGraph::has_indirect_cycle() const {
  const std::size_t n = edges.size();
  if (n == 0) return false;
  std::vector<std::size_t> indegree(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint32_t s : edges[i])
      if (s != i) ++indegree[s];
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(i);
  std::size_t passed = 0;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    ++passed;
    for (std::uint32_t s : edges[i])
      if (s != i && --indegree[s] == 0) queue.push_back(s);
  }
  return passed < n;
}

std::optional<std::vector<std::uint32_t>> BoundaryGraph::first_indirect_cycle() {
  if (!normalized) {
    for (auto& list : edges) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    normalized = true;
  }
  const std::size_t n = edges.size();
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::vector<std::uint8_t> state(n, 0);
  std::vector<std::size_t> position(n, kUnset);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (state[r] != 0) continue;
    state[r] = 1;
    position[r] = 0;
    stack.emplace_back(r, 0);
    while (!stack.empty()) {
      auto& [b, k] = stack.back();
      if (k == edges[b].size()) {
        state[b] = 2;
        position[b] = kUnset;
        stack.pop_back();
        continue;
      }
      const std::uint32_t s = edges[b][k++];
      if (s == b || state[s] == 2) continue;
      if (state[s] == 1) {
        std::vector<std::uint32_t> cycle;
        for (std::size_t i = position[s]; i < stack.size(); ++i) cycle.push_back(stack[i].first);
        return cycle;
      }
      state[s] = 1;
      position[s] = stack.size();
      stack.emplace_back(s, 0);
    }
  }
  return std::nullopt;
}

bool has_indirect_left_recursion(const std::vector<Rule>& rules) {
  const View view{rules, std::nullopt};
  const Nullable nullable = Nullable::compute(view);
  return BoundaryGraph::build(view, nullable, false).has_indirect_cycle();
}

void inline_right_end(Edit& edit, std::uint32_t a, std::uint32_t b, const Nullable& nullable) {
  std::vector<std::size_t> of_b;
  for (std::size_t h : edit.handles())
    if (edit.rule(h).lhs == b) of_b.push_back(h);
  if (of_b.empty()) return;
  std::vector<std::size_t> next;
  for (std::size_t h : edit.handles()) {
    const Rule& r = edit.rule(h);
    std::optional<std::size_t> at;
    if (r.lhs == a && !r.rhs.empty()) {
      for (std::size_t p = r.rhs.size(); p-- > 0;) {
        const Symbol& s = r.rhs[p];
        if (s.is_terminal()) break;
        if (s.id == b) {
          at = p;
          break;
        }
        if (p == 0 || !nullable.contains(s.id)) break;
      }
    }
    if (!at) {
      next.push_back(h);
      continue;
    }
    // Copies: pushing may move the rules.
    const Rule replaced = r;
    for (std::size_t hb : of_b) {
      Rule made{a, {}};
      made.rhs.assign(replaced.rhs.begin(), replaced.rhs.begin() + static_cast<std::ptrdiff_t>(*at));
      const std::vector<Symbol> body = edit.rule(hb).rhs;
      made.rhs.insert(made.rhs.end(), body.begin(), body.end());
      made.rhs.insert(made.rhs.end(), replaced.rhs.begin() + static_cast<std::ptrdiff_t>(*at) + 1, replaced.rhs.end());
      next.push_back(edit.push(std::move(made)));
    }
  }
  edit.handles() = std::move(next);
}

void resolve_direct_right_recursion(Edit& edit, const std::function<std::uint32_t()>& fresh) {
  std::map<std::uint32_t, std::uint32_t> primed;
  for (std::size_t h : edit.handles()) {
    const Rule& r = edit.rule(h);
    if (!r.rhs.empty() && r.rhs.back() == Symbol::nonterminal(r.lhs)) primed.emplace(r.lhs, 0);
  }
  if (primed.empty()) return;
  for (auto& [a, p] : primed) p = fresh();
  std::map<std::uint32_t, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> split;
  std::vector<std::size_t> next;
  for (std::size_t h : edit.handles()) {
    const Rule& r = edit.rule(h);
    if (!primed.contains(r.lhs)) {
      next.push_back(h);
      continue;
    }
    auto& [recursive, other] = split[r.lhs];
    (!r.rhs.empty() && r.rhs.back() == Symbol::nonterminal(r.lhs) ? recursive : other).push_back(h);
  }
  for (const auto& [a, p] : primed) {
    const auto& [recursive, other] = split[a];
    next.insert(next.end(), other.begin(), other.end());
    for (std::size_t h : other) {
      Rule made{a, {Symbol::nonterminal(p)}};
      const std::vector<Symbol> beta = edit.rule(h).rhs;
      made.rhs.insert(made.rhs.end(), beta.begin(), beta.end());
      next.push_back(edit.push(std::move(made)));
    }
    for (std::size_t h : recursive) {
      std::vector<Symbol> alpha = edit.rule(h).rhs;
      alpha.pop_back();
      next.push_back(edit.push(Rule{p, alpha}));
    }
    for (std::size_t h : recursive) {
      std::vector<Symbol> alpha = edit.rule(h).rhs;
      alpha.pop_back();
      alpha.insert(alpha.begin(), Symbol::nonterminal(p));
      next.push_back(edit.push(Rule{p, std::move(alpha)}));
    }
  }
  edit.handles() = std::move(next);
}

bool eliminate_right_recursion(std::vector<Rule>& rules, const std::function<std::uint32_t()>& fresh) {
  Edit edit(std::move(rules));
  rules.clear();
  const bool complete = eliminate_right_recursion_in(edit, fresh);
  rules = std::move(edit).publish();
  return complete;
}

}  // namespace kestrum::grammar_normalize
