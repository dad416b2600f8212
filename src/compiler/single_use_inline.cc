// Single-use nonterminal inlining, before and after the reduction-length
// bound.
#include "compiler/single_use_inline.h"

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/invariant.h"
#include "grammar_normalize/analysis.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

bool rhs_mentions(const std::vector<Symbol>& rhs, uint32_t n) {
  return std::find(rhs.begin(), rhs.end(), Symbol::nonterminal(n)) != rhs.end();
}

// Conditions shared by both passes (everything but the use-count rule and
// the post-bound length test).
std::optional<uint32_t> common_rule(const GrammarDef& g, const SingleUseInlineIndexes& idx,
                                    uint32_t u, uint32_t start,
                                    const std::set<uint32_t>& protected_nts,
                                    bool inline_protected) {
  if (u == start || idx.has_multiple_rules[u] || !idx.rule_of_lhs[u]) return std::nullopt;
  const uint32_t r = *idx.rule_of_lhs[u];
  const std::vector<Symbol>& rhs = g.rules[r].rhs;
  if (rhs.empty() || rhs_mentions(rhs, u)) return std::nullopt;
  if (idx.use_count[u] == 0) return std::nullopt;
  if (!inline_protected && protected_nts.contains(u)) return std::nullopt;
  // Inlining u into B's rules would make B its own left corner when B's
  // rules already begin with u.
  if (rhs.front().is_nonterminal() && idx.left_corner_pairs.contains({u, rhs.front().id}))
    return std::nullopt;
  return r;
}

// Candidate positions (ascending id) with a lookup from id to position.
struct CandidateList {
  std::vector<uint32_t> ids;
  std::map<uint32_t, size_t> position;

  explicit CandidateList(const InlineCandidates& c) {
    for (const auto& [id, entry] : c) {
      position.emplace(id, ids.size());
      ids.push_back(id);
    }
  }
  std::optional<size_t> find(uint32_t id) const {
    auto it = position.find(id);
    if (it == position.end()) return std::nullopt;
    return it->second;
  }
};

const std::vector<Symbol>& stored_rhs(const InlineCandidates& c, uint32_t id) {
  auto it = c.find(id);
  if (it == c.end()) fail_internal_invariant("candidate id must be present");
  return it->second.second;
}

void prune_cycles(InlineCandidates& candidates) {
  if (env_present("KESTRUM_DISABLE_INLINE_CANDIDATE_SCC")) {
    remove_cyclic_inline_candidates_by_reachability(candidates);
    return;
  }
  if (env_present("KESTRUM_VALIDATE_INLINE_CANDIDATE_SCC")) {
    InlineCandidates reference = candidates;
    remove_cyclic_inline_candidates_by_reachability(reference);
    remove_cyclic_inline_candidates_by_scc(candidates);
    if (reference != candidates)
      fail_internal("assertion failed: SCC pruning changed exact inline candidates");
    return;
  }
  remove_cyclic_inline_candidates_by_scc(candidates);
}

// Expands every candidate's body until it mentions no other candidate, in
// dependency order (a chain of k nested candidates costs one sweep).
void expand_candidates(InlineCandidates& candidates) {
  const CandidateList list(candidates);
  const size_t m = list.ids.size();
  std::vector<std::vector<size_t>> dependents(m);
  std::vector<size_t> pending(m, 0);
  for (size_t k = 0; k < m; ++k) {
    std::vector<size_t> deps;
    for (const Symbol& s : stored_rhs(candidates, list.ids[k])) {
      if (!s.is_nonterminal()) continue;
      auto p = list.find(s.id);
      if (!p || *p == k || std::find(deps.begin(), deps.end(), *p) != deps.end()) continue;
      deps.push_back(*p);
    }
    pending[k] = deps.size();
    for (size_t p : deps) dependents[p].push_back(k);
  }
  std::vector<size_t> ready;
  for (size_t k = 0; k < m; ++k)
    if (pending[k] == 0) ready.push_back(k);

  std::vector<std::optional<std::vector<Symbol>>> expanded(m);
  size_t done = 0;
  while (!ready.empty()) {
    const size_t k = ready.back();
    ready.pop_back();
    std::vector<Symbol> out;
    for (const Symbol& s : stored_rhs(candidates, list.ids[k])) {
      auto p = s.is_nonterminal() ? list.find(s.id) : std::nullopt;
      if (!p || *p == k) {
        out.push_back(s);
        continue;
      }
      if (!expanded[*p]) fail_internal_invariant("dependency must be expanded before its dependent");
      out.insert(out.end(), expanded[*p]->begin(), expanded[*p]->end());
    }
    expanded[k] = std::move(out);
    ++done;
    for (size_t d : dependents[k])
      if (--pending[d] == 0) ready.push_back(d);
  }
  if (done < m) {
    expand_inline_candidates_iteratively(candidates);
    return;
  }
  for (size_t k = 0; k < m; ++k) {
    if (!expanded[k]) fail_internal_invariant("all candidates must have expanded RHS");
    auto it = candidates.find(list.ids[k]);
    if (it == candidates.end()) fail_internal_invariant("candidate id must be present");
    it->second.second = std::move(*expanded[k]);
  }
}

}  // namespace

bool env_var_enabled() { return env_flag_enabled_by_default("KESTRUM_INLINE_PROTECTED_NONTERMINALS"); }

SingleUseInlineIndexes SingleUseInlineIndexes::build(std::span<const Rule> rules) {
  uint64_t mentions = 0;
  const uint64_t n64 = std::max<uint64_t>(1, grammar_normalize::nonterminal_id_bound(rules, &mentions));
  grammar_normalize::check_nonterminal_id_space(n64, mentions, "single-use inlining");
  const size_t n = static_cast<size_t>(n64);

  SingleUseInlineIndexes idx;
  idx.rule_of_lhs.assign(n, std::nullopt);
  idx.has_multiple_rules.assign(n, false);
  idx.use_count.assign(n, 0);
  idx.single_user_rule.assign(n, std::nullopt);
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (idx.rule_of_lhs[r.lhs]) idx.has_multiple_rules[r.lhs] = true;
    idx.rule_of_lhs[r.lhs] = i;
    for (const Symbol& s : r.rhs) {
      if (!s.is_nonterminal()) continue;
      idx.single_user_rule[s.id] = ++idx.use_count[s.id] == 1 ? std::optional<uint32_t>(i)
                                                              : std::nullopt;
    }
    if (!r.rhs.empty() && r.rhs.front().is_nonterminal())
      idx.left_corner_pairs.insert({r.rhs.front().id, r.lhs});
  }
  return idx;
}

void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates) {
  const CandidateList list(candidates);
  const size_t m = list.ids.size();
  std::vector<bool> cyclic(m, false);
  std::vector<bool> marked(m);
  std::vector<size_t> stack;
  for (size_t k = 0; k < m; ++k) {
    const uint32_t own = list.ids[k];
    std::fill(marked.begin(), marked.end(), false);
    stack.assign(1, k);
    marked[k] = true;
    while (!stack.empty() && !cyclic[k]) {
      const size_t p = stack.back();
      stack.pop_back();
      for (const Symbol& s : stored_rhs(candidates, list.ids[p])) {
        if (!s.is_nonterminal()) continue;
        if (s.id == own) {
          cyclic[k] = true;
          break;
        }
        auto q = list.find(s.id);
        if (q && !marked[*q]) {
          marked[*q] = true;
          stack.push_back(*q);
        }
      }
    }
  }
  for (size_t k = 0; k < m; ++k)
    if (cyclic[k]) candidates.erase(list.ids[k]);
}

void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates) {
  const CandidateList list(candidates);
  const size_t m = list.ids.size();
  std::vector<std::vector<size_t>> edges(m), reverse(m);
  std::vector<bool> self_loop(m, false);
  for (size_t k = 0; k < m; ++k)
    for (const Symbol& s : stored_rhs(candidates, list.ids[k])) {
      if (!s.is_nonterminal()) continue;
      auto q = list.find(s.id);
      if (!q) continue;
      edges[k].push_back(*q);
      reverse[*q].push_back(k);
      if (*q == k) self_loop[k] = true;
    }

  // First pass: finish order of an iterative depth-first walk.
  std::vector<bool> visited(m, false);
  std::vector<size_t> finish;
  finish.reserve(m);
  std::vector<std::pair<size_t, size_t>> stack;  // (node, next edge)
  for (size_t root = 0; root < m; ++root) {
    if (visited[root]) continue;
    visited[root] = true;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < edges[node].size()) {
        const size_t to = edges[node][next++];
        if (!visited[to]) {
          visited[to] = true;
          stack.push_back({to, 0});
        }
      } else {
        finish.push_back(node);
        stack.pop_back();
      }
    }
  }

  // Second pass: components along reversed edges, latest finish first.
  std::fill(visited.begin(), visited.end(), false);
  std::vector<bool> cyclic(m, false);
  std::vector<size_t> work, component;
  for (auto it = finish.rbegin(); it != finish.rend(); ++it) {
    if (visited[*it]) continue;
    visited[*it] = true;
    component.clear();
    work.assign(1, *it);
    while (!work.empty()) {
      const size_t node = work.back();
      work.pop_back();
      component.push_back(node);
      for (size_t from : reverse[node])
        if (!visited[from]) {
          visited[from] = true;
          work.push_back(from);
        }
    }
    if (component.size() >= 2 || self_loop[component.front()])
      for (size_t node : component) cyclic[node] = true;
  }
  for (size_t k = 0; k < m; ++k)
    if (cyclic[k]) candidates.erase(list.ids[k]);
}

void expand_inline_candidates_iteratively(InlineCandidates& candidates) {
  std::set<uint32_t> ids;
  for (const auto& [id, entry] : candidates) ids.insert(id);
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<std::pair<uint32_t, std::vector<Symbol>>> snapshot;
    for (const auto& [id, entry] : candidates) snapshot.emplace_back(id, entry.second);
    for (const auto& [id, rhs] : snapshot) {
      bool mentions_other = false;
      for (const Symbol& s : rhs)
        mentions_other |= s.is_nonterminal() && s.id != id && ids.contains(s.id);
      if (!mentions_other) continue;
      std::vector<Symbol> next;
      for (const Symbol& s : rhs) {
        if (s.is_nonterminal() && s.id != id && ids.contains(s.id)) {
          const std::vector<Symbol>& body = stored_rhs(candidates, s.id);
          next.insert(next.end(), body.begin(), body.end());
        } else {
          next.push_back(s);
        }
      }
      if (next == rhs) continue;
      auto it = candidates.find(id);
      if (it == candidates.end()) fail_internal_invariant("inline candidate should still exist");
      it->second.second = std::move(next);
      changed = true;
    }
  }
}

void inline_single_use_nonterminals(GrammarDef& grammar,
                                    const std::set<uint32_t>& protected_nonterminals,
                                    uint32_t start) {
  const bool inline_protected = env_var_enabled();
  for (;;) {
    const SingleUseInlineIndexes idx = SingleUseInlineIndexes::build(grammar.rules);
    InlineCandidates candidates;
    for (uint32_t u = 0; u < idx.size(); ++u) {
      auto r = common_rule(grammar, idx, u, start, protected_nonterminals, inline_protected);
      if (!r) continue;
      if (grammar.rules[*r].rhs.size() != 1 && idx.use_count[u] != 1) continue;
      candidates.emplace(u, std::make_pair(*r, grammar.rules[*r].rhs));
    }
    if (candidates.empty()) return;
    prune_cycles(candidates);
    if (candidates.empty()) return;
    expand_candidates(candidates);

    std::vector<bool> dropped(grammar.rules.size(), false);
    for (const auto& [id, entry] : candidates) dropped[entry.first] = true;
    std::vector<Rule> next;
    next.reserve(grammar.rules.size() - candidates.size());
    for (size_t i = 0; i < grammar.rules.size(); ++i) {
      if (dropped[i]) continue;
      Rule& r = grammar.rules[i];
      std::vector<Symbol> rhs;
      rhs.reserve(r.rhs.size());
      for (const Symbol& s : r.rhs) {
        auto it = s.is_nonterminal() ? candidates.find(s.id) : candidates.end();
        if (it == candidates.end())
          rhs.push_back(s);
        else
          rhs.insert(rhs.end(), it->second.second.begin(), it->second.second.end());
      }
      next.push_back(Rule{r.lhs, std::move(rhs)});
    }
    grammar.rules = std::move(next);
  }
}

bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar,
                                               const std::set<uint32_t>& protected_nonterminals,
                                               size_t max_reduction_len, uint32_t start) {
  const bool inline_protected = env_var_enabled();
  bool changed = false;
  for (;;) {
    const SingleUseInlineIndexes idx = SingleUseInlineIndexes::build(grammar.rules);
    bool inlined = false;
    for (uint32_t u = 0; u < idx.size() && !inlined; ++u) {
      if (idx.use_count[u] != 1) continue;
      auto r = common_rule(grammar, idx, u, start, protected_nonterminals, inline_protected);
      if (!r) continue;
      if (!idx.single_user_rule[u]) fail_internal_invariant("one use must have a recorded user rule");
      const uint32_t user = *idx.single_user_rule[u];
      const std::vector<Symbol>& body = grammar.rules[*r].rhs;
      const size_t merged_len = grammar.rules[user].rhs.size() - 1 + body.size();
      if (merged_len > max_reduction_len) continue;

      std::vector<Symbol> merged;
      merged.reserve(merged_len);
      for (const Symbol& s : grammar.rules[user].rhs) {
        if (s == Symbol::nonterminal(u))
          merged.insert(merged.end(), body.begin(), body.end());
        else
          merged.push_back(s);
      }
      std::vector<Rule> next;
      next.reserve(grammar.rules.size() - 1);
      for (uint32_t i = 0; i < grammar.rules.size(); ++i) {
        if (i == *r) continue;
        if (i == user)
          next.push_back(Rule{grammar.rules[i].lhs, std::move(merged)});
        else
          next.push_back(std::move(grammar.rules[i]));
      }
      grammar.rules = std::move(next);
      changed = inlined = true;
    }
    if (!inlined) return changed;
  }
}

}  // namespace kestrum::compiler
