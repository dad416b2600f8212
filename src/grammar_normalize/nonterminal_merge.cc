// Signatures, refinement passes, confirmation and the rewrite.
#include "grammar_normalize/nonterminal_merge.h"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/invariant.h"
#include "base/siphash.h"

namespace kestrum::grammar_normalize {
namespace {

constexpr std::uint64_t kSelf = 0xffffffffffffffffull;
constexpr std::uint64_t kCoarse = 0xfffffffffffffffeull;
constexpr std::uint64_t kSpread = 0x9e3779b97f4a7c15ull;

enum class Form { Raw, Coarse, Refined };

void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Ctx {
  std::vector<std::uint32_t> lhs;                              // index -> id
  absl::flat_hash_map<std::uint32_t, std::uint32_t> index_of;  // id -> index
  std::vector<std::vector<std::vector<Symbol>>> flattened;     // per index
};

std::uint64_t signature(const Ctx& c, std::size_t i, Form form, const std::vector<std::uint64_t>& marks) {
  const std::uint32_t self = c.lhs[i];
  std::uint64_t sum = 0;
  std::vector<std::uint8_t> bytes;
  for (const std::vector<Symbol>& r : c.flattened[i]) {
    bytes.clear();
    for (const Symbol& s : r) {
      if (s.is_terminal()) {
        bytes.push_back(0x00);
        put(bytes, s.id, 4);
      } else if (s.id == self) {
        bytes.push_back(0x01);
        put(bytes, kSelf, 8);
      } else if (auto it = c.index_of.find(s.id); it != c.index_of.end() && form != Form::Raw) {
        bytes.push_back(0x01);
        put(bytes, form == Form::Coarse ? kCoarse : marks[it->second], 8);
      } else {
        bytes.push_back(0x02);
        put(bytes, s.id, 4);
      }
    }
    sum += siphash13(0, 0, bytes) * kSpread;
  }
  return sum;
}

// Class ids by first occurrence; returns the class count.
std::size_t dense(const std::vector<std::uint64_t>& values, std::vector<std::uint64_t>& ids) {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> seen;
  ids.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) ids[i] = seen.emplace(values[i], seen.size()).first->second;
  return seen.size();
}

// Processing order: indices by ascending height of their strongly connected
// component in the reference graph, ascending index among equal heights.
std::vector<std::uint32_t> processing_order(const Ctx& c,
                                            const std::map<std::uint32_t, std::set<std::vector<Symbol>>>& sets) {
  const std::size_t n = c.lhs.size();
  std::vector<std::vector<std::uint32_t>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::vector<Symbol>& rhs : sets.at(c.lhs[i]))
      for (const Symbol& s : rhs)
        if (s.is_nonterminal() && s.id != c.lhs[i])
          if (auto it = c.index_of.find(s.id); it != c.index_of.end()) edges[i].push_back(it->second);
    std::sort(edges[i].begin(), edges[i].end());
    edges[i].erase(std::unique(edges[i].begin(), edges[i].end()), edges[i].end());
  }
  // Tarjan, iteratively; components come out sinks first.
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> order_of(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<std::uint32_t> stack, heights;
  std::vector<char> on_stack(n, 0);
  std::uint32_t counter = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (order_of[root] != kUnset) continue;
    std::vector<std::pair<std::uint32_t, std::size_t>> work{{root, 0}};
    order_of[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!work.empty()) {
      auto& [v, next] = work.back();
      if (next < edges[v].size()) {
        const std::uint32_t w = edges[v][next++];
        if (order_of[w] == kUnset) {
          order_of[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          work.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order_of[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      work.pop_back();
      if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
      if (low[done] != order_of[done]) continue;
      const std::uint32_t id = static_cast<std::uint32_t>(heights.size());
      std::vector<std::uint32_t> members;
      for (;;) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        on_stack[x] = 0;
        comp[x] = id;
        members.push_back(x);
        if (x == done) break;
      }
      // Successor components are finished already.
      std::uint32_t h = 0;
      bool any = false;
      for (std::uint32_t x : members)
        for (std::uint32_t y : edges[x])
          if (comp[y] != id) {
            h = std::max(h, heights[comp[y]]);
            any = true;
          }
      heights.push_back(any ? h + 1 : 0);
    }
  }
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return heights[comp[a]] < heights[comp[b]]; });
  return order;
}

}  // namespace

SingleProductions compute_expandable_single_productions(
    const std::map<std::uint32_t, std::set<std::vector<Symbol>>>& sets) {
  SingleProductions out;
  for (const auto& [lhs, rhss] : sets)
    if (rhss.size() == 1) out.single_productions.emplace(lhs, *rhss.begin());
  enum class Visit : std::uint8_t { Visiting, Expandable, NotExpandable };
  std::map<std::uint32_t, Visit> state;
  // Depth-first over single productions with an explicit stack: a node is
  // expandable when every single-production child is; meeting a node still
  // being visited (a cycle) fails every node on the path.
  for (const auto& [root, body] : out.single_productions) {
    if (state.contains(root)) continue;
    std::vector<std::pair<std::uint32_t, std::size_t>> path{{root, 0}};
    state[root] = Visit::Visiting;
    while (!path.empty()) {
      auto& [n, next] = path.back();
      const std::vector<Symbol>& rhs = out.single_productions.at(n);
      bool descended = false, failed = false;
      while (next < rhs.size()) {
        const Symbol& s = rhs[next++];
        if (!s.is_nonterminal() || !out.single_productions.contains(s.id)) continue;
        auto it = state.find(s.id);
        if (it == state.end()) {
          state[s.id] = Visit::Visiting;
          path.emplace_back(s.id, 0);
          descended = true;
          break;
        }
        if (it->second != Visit::Expandable) {
          failed = true;
          break;
        }
      }
      if (descended) continue;
      if (failed) {
        // Every node on the path fails with it.
        for (const auto& [m, unused] : path) state[m] = Visit::NotExpandable;
        path.clear();
        break;
      }
      state[n] = Visit::Expandable;
      out.expandable.insert(n);
      path.pop_back();
    }
  }
  return out;
}

std::vector<Rule> merge_identical_nonterminals(const std::vector<Rule>& rules, std::uint32_t start) {
  if (rules.empty()) return {};
  std::map<std::uint32_t, std::set<std::vector<Symbol>>> sets;
  for (const Rule& r : rules) sets[r.lhs].insert(r.rhs);
  if (sets.size() < 2) return rules;
  Ctx c;
  for (const auto& [lhs, rhss] : sets) {
    c.index_of.emplace(lhs, static_cast<std::uint32_t>(c.lhs.size()));
    c.lhs.push_back(lhs);
  }
  const std::size_t n = c.lhs.size();
  const SingleProductions sp = compute_expandable_single_productions(sets);
  ExpansionMemo memo;
  c.flattened.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::vector<Symbol>& rhs : sets.at(c.lhs[i]))
      c.flattened[i].push_back(flatten_rhs_symbols(rhs, sp.single_productions, sp.expandable, memo));

  std::vector<std::uint64_t> marks(n), ids;
  {
    std::vector<std::uint64_t> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = signature(c, i, Form::Raw, marks);
    if (dense(raw, ids) == n) return rules;
  }
  std::vector<std::uint64_t> coarse(n);
  for (std::size_t i = 0; i < n; ++i) coarse[i] = signature(c, i, Form::Coarse, marks);
  if (dense(coarse, marks) == n) return rules;
  const std::vector<std::uint32_t> order = processing_order(c, sets);
  std::vector<std::uint64_t> classes;
  for (;;) {
    const std::vector<std::uint64_t> kept = marks;
    for (std::uint32_t i : order) marks[i] = signature(c, i, Form::Refined, marks);
    const std::size_t count = dense(marks, ids);
    if (ids == kept) {
      classes = ids;
      break;
    }
    if (count == n) return rules;
    marks = ids;
  }
  // Representatives: the smallest member, or the start nonterminal.
  std::map<std::uint64_t, std::uint32_t> rep_of_class;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = rep_of_class.emplace(classes[i], c.lhs[i]);
    if (c.lhs[i] == start) it->second = start;
  }
  std::map<std::uint32_t, std::uint32_t> rename;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t rep = rep_of_class.at(classes[i]);
    if (rep != c.lhs[i]) rename.emplace(c.lhs[i], rep);
  }
  if (rename.empty()) return rules;
  auto renamed = [&](std::uint32_t id) {
    auto it = rename.find(id);
    return it == rename.end() ? id : it->second;
  };
  // Exact confirmation on the flattened rule sets under the renaming.
  auto canonical = [&](std::size_t i) {
    std::set<std::vector<Symbol>> out;
    for (std::vector<Symbol> r : c.flattened[i]) {
      for (Symbol& s : r)
        if (s.is_nonterminal() && c.index_of.contains(s.id)) s.id = renamed(s.id);
      out.insert(std::move(r));
    }
    return out;
  };
  std::map<std::uint32_t, std::set<std::vector<Symbol>>> rep_sets;
  for (const auto& [id, rep] : rename) {
    auto it = rep_sets.find(rep);
    if (it == rep_sets.end()) it = rep_sets.emplace(rep, canonical(c.index_of.at(rep))).first;
    if (canonical(c.index_of.at(id)) != it->second) return rules;
  }
  std::vector<Rule> out;
  absl::flat_hash_set<Rule> emitted;
  for (const Rule& r : rules) {
    Rule w{renamed(r.lhs), r.rhs};
    for (Symbol& s : w.rhs)
      if (s.is_nonterminal()) s.id = renamed(s.id);
    if (w.rhs.size() == 1 && w.rhs[0] == Symbol::nonterminal(w.lhs)) continue;
    if (!emitted.insert(w).second) continue;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace kestrum::grammar_normalize
