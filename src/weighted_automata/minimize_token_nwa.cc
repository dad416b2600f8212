// Token-deterministic NWA minimisation, acyclic epsilon elimination and the
// disjoint-source quotient (see minimize_token_nwa.h).
#include "weighted_automata/minimize_token_nwa.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/diag.h"
#include "base/env.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNoClass = UINT32_MAX;

bool profile_enabled() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY") ||
         env_present("KESTRUM_PROFILE_TOKEN_NWA_MINIMIZE");
}

using IdentityPair = std::pair<uintptr_t, uintptr_t>;
IdentityPair key_of(const Weight& a, const Weight& b) {
  const uintptr_t x = a.identity(), y = b.identity();
  return x < y ? IdentityPair{x, y} : IdentityPair{y, x};
}

Weight intersect_cached(absl::flat_hash_map<IdentityPair, Weight>& cache, const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.is_full()) return b;
  if (b.is_full() || a.same_stored(b)) return a;
  auto [it, inserted] = cache.try_emplace(key_of(a, b));
  if (inserted) it->second = a.intersection(b);
  return it->second;
}

Weight union_unique(const std::vector<Weight>& ws) {
  absl::flat_hash_set<uintptr_t> seen;
  std::vector<Weight> kept;
  for (const Weight& w : ws)
    if (!w.is_empty() && seen.insert(w.identity()).second) kept.push_back(w);
  return Weight::union_all(kept);
}

// Local domain: final weight and every outgoing edge weight.
Weight local_domain(const NWAState& s) {
  std::vector<Weight> parts;
  if (s.final_weight) parts.push_back(*s.final_weight);
  for (const auto& [label, edges] : s.transitions)
    for (const NwaEdge& e : edges) parts.push_back(e.weight);
  return union_unique(parts);
}

using Signature = std::map<std::pair<int32_t, uint32_t>, Weight>;

}  // namespace

bool is_token_deterministic_epsilon_free(const NWA& nwa) {
  for (const NWAState& s : nwa.states) {
    if (!s.epsilons.empty()) return false;
    for (const auto& [label, edges] : s.transitions)
      for (size_t i = 0; i < edges.size(); ++i)
        for (size_t j = i + 1; j < edges.size(); ++j)
          if (!edges[i].weight.is_disjoint(edges[j].weight)) return false;
  }
  return true;
}

std::optional<std::vector<size_t>> topo_order(const NWA& nwa) {
  const size_t n = nwa.states.size();
  std::vector<uint32_t> indegree(n, 0);
  for (const NWAState& s : nwa.states) {
    if (!s.epsilons.empty()) return std::nullopt;
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges) {
        if (e.target >= n) return std::nullopt;
        ++indegree[e.target];
      }
  }
  std::vector<size_t> order;
  for (size_t s = 0; s < n; ++s)
    if (indegree[s] == 0) order.push_back(s);
  for (size_t i = 0; i < order.size(); ++i)
    for (const auto& [label, edges] : nwa.states[order[i]].transitions)
      for (const NwaEdge& e : edges)
        if (--indegree[e.target] == 0) order.push_back(e.target);
  if (order.size() != n) return std::nullopt;
  return order;
}

std::vector<bool> reachable_from_starts(const NWA& nwa) {
  const size_t n = nwa.states.size();
  std::vector<bool> reached(n, false);
  std::vector<uint32_t> stack(nwa.start_states.begin(), nwa.start_states.end());
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n || reached[s]) continue;
    reached[s] = true;
    for (const auto& [label, edges] : nwa.states[s].transitions)
      for (const NwaEdge& e : edges) stack.push_back(e.target);
  }
  return reached;
}

std::vector<size_t> heights(const NWA& nwa, const std::vector<size_t>& order) {
  std::vector<size_t> h(nwa.states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t best = 0;
    bool any = false;
    for (const auto& [label, edges] : nwa.states[*it].transitions)
      for (const NwaEdge& e : edges) {
        best = std::max(best, h[e.target]);
        any = true;
      }
    h[*it] = any ? best + 1 : 0;
  }
  return h;
}

WaResult<NWA> minimize_token_deterministic_nwa_owned(NWA nwa) {
  const Clock::time_point total = Clock::now();
  const size_t n = nwa.states.size();
  const uint64_t input_transitions = nwa.num_transitions();
  auto order = topo_order(nwa);
  if (!order) return Error::compilation("token-deterministic NWA minimization requires an acyclic epsilon-free automaton");
  const std::vector<bool> reach = reachable_from_starts(nwa);
  absl::flat_hash_map<IdentityPair, Weight> cache;
  std::vector<Weight> domain(n, Weight::empty());
  auto push = [&] {
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      NWAState& s = nwa.states[*it];
      std::vector<Weight> parts;
      if (s.final_weight && !s.final_weight->is_empty()) parts.push_back(*s.final_weight);
      for (auto lit = s.transitions.begin(); lit != s.transitions.end();) {
        auto& edges = lit->second;
        for (NwaEdge& e : edges) {
          const Weight& d = domain[e.target];
          if (e.weight.is_empty() || d.is_empty()) {
            e.weight = Weight::empty();
          } else if (e.weight.is_full()) {
            e.weight = d;
          } else if (!d.is_full() && !e.weight.same_stored(d) && !e.weight.is_subset(d)) {
            e.weight = intersect_cached(cache, e.weight, d);
          }
          if (!e.weight.is_empty()) parts.push_back(e.weight);
        }
        std::erase_if(edges, [](const NwaEdge& e) { return e.weight.is_empty(); });
        lit = edges.empty() ? s.transitions.erase(lit) : std::next(lit);
      }
      domain[*it] = union_unique(parts);
    }
    nwa.invalidate_graph_caches();
  };
  // The trimmed switch skips the push only for inputs that really are
  // trimmed (every edge inside its target's local domain); the local domains
  // then serve as domains. Any other input is pushed, so the switch can
  // never change a word's weight.
  bool push_skipped = false;
  if (env_present("KESTRUM_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED")) {
    std::vector<Weight> local(n);
    for (size_t s = 0; s < n; ++s) local[s] = local_domain(nwa.states[s]);
    bool trimmed = true;
    for (size_t s = 0; s < n && trimmed; ++s)
      for (const auto& [label, edges] : nwa.states[s].transitions)
        for (const NwaEdge& e : edges)
          if (!e.weight.is_subset(local[e.target])) trimmed = false;
    if (trimmed) {
      domain = std::move(local);
      push_skipped = true;
    }
  }
  const Clock::time_point push_start = Clock::now();
  if (!push_skipped) push();
  const double push_ms = ms_since(push_start);
  const std::vector<size_t> h = heights(nwa, *order);
  size_t max_h = 0;
  for (size_t x : h) max_h = std::max(max_h, x);
  std::vector<std::vector<uint32_t>> levels(max_h + 1);
  for (uint32_t s = 0; s < n; ++s)
    if (reach[s] && !domain[s].is_empty()) levels[h[s]].push_back(s);
  std::vector<bool> is_start(n, false);
  for (uint32_t s : nwa.start_states)
    if (s < n) is_start[s] = true;

  std::vector<uint32_t> cls(n, kNoClass);
  NWA out;
  double color_ms = 0;
  for (const auto& level : levels) {
    if (level.empty()) continue;
    std::vector<std::vector<uint32_t>> groups;
    if (level.size() == 1) {
      groups.push_back({level[0]});
    } else {
      const Clock::time_point ct = Clock::now();
      std::vector<Signature> sig(level.size());
      for (size_t i = 0; i < level.size(); ++i) {
        for (const auto& [label, edges] : nwa.states[level[i]].transitions)
          for (const NwaEdge& e : edges) {
            if (cls[e.target] == kNoClass || e.weight.is_empty()) continue;
            auto [it, inserted] = sig[i].try_emplace(std::pair{label, cls[e.target]}, e.weight);
            if (!inserted) it->second = it->second.union_(e.weight);
          }
      }
      // A start state is entered with every pair, not only those of its
      // domain, so it is compared on the whole domain of the other state.
      auto compat_domain = [&](uint32_t s) { return is_start[s] ? Weight::all() : domain[s]; };
      auto compatible = [&](size_t a, size_t b) {
        const uint32_t s = level[a], m = level[b];
        const Weight o = compat_domain(s).intersection(compat_domain(m));
        if (o.is_empty()) return true;
        const Weight fs = nwa.states[s].final_weight.value_or(Weight::empty()).intersection(o);
        const Weight fm = nwa.states[m].final_weight.value_or(Weight::empty()).intersection(o);
        if (!(fs == fm)) return false;
        auto i = sig[a].begin(), j = sig[b].begin();
        while (i != sig[a].end() || j != sig[b].end()) {
          if (j == sig[b].end() || (i != sig[a].end() && i->first < j->first)) {
            if (!i->second.is_disjoint(o)) return false;
            ++i;
          } else if (i == sig[a].end() || j->first < i->first) {
            if (!j->second.is_disjoint(o)) return false;
            ++j;
          } else {
            if (!(i->second.intersection(o) == j->second.intersection(o))) return false;
            ++i;
            ++j;
          }
        }
        return true;
      };
      std::vector<std::vector<size_t>> members;
      for (size_t a = 0; a < level.size(); ++a) {
        bool placed = false;
        for (auto& g : members) {
          bool ok = true;
          for (size_t b : g)
            if (!compatible(a, b)) {
              ok = false;
              break;
            }
          if (ok) {
            g.push_back(a);
            placed = true;
            break;
          }
        }
        if (!placed) members.push_back({a});
      }
      for (const auto& g : members) {
        std::vector<uint32_t> states;
        for (size_t a : g) states.push_back(level[a]);
        groups.push_back(std::move(states));
      }
      color_ms += ms_since(ct);
    }
    const uint32_t first = uint32_t(out.states.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      out.add_state();
      for (uint32_t s : groups[g]) cls[s] = first + uint32_t(g);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<uint32_t> members = groups[g];
      std::sort(members.begin(), members.end());
      std::vector<Weight> finals;
      std::map<std::pair<int32_t, uint32_t>, std::vector<Weight>> edges;
      for (uint32_t s : members) {
        if (nwa.states[s].final_weight) finals.push_back(*nwa.states[s].final_weight);
        for (const auto& [label, list] : nwa.states[s].transitions)
          for (const NwaEdge& e : list)
            if (cls[e.target] != kNoClass) edges[{label, cls[e.target]}].push_back(e.weight);
      }
      const uint32_t o = first + uint32_t(g);
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(o, f);
      for (auto& [key, ws] : edges) {
        Weight u = Weight::union_all(ws);
        if (!u.is_empty()) out.add_transition(o, key.first, key.second, std::move(u));
      }
    }
  }
  std::vector<uint32_t> starts;
  for (uint32_t s : nwa.start_states)
    if (s < n && cls[s] != kNoClass) starts.push_back(cls[s]);
  out.set_start_states(std::move(starts));
  if (profile_enabled()) {
    DiagLine(Channel::Profile, "token_deterministic_nwa_minimize")
        .kv("input_states", n)
        .kv("input_transitions", input_transitions)
        .kv("push_skipped", push_skipped)
        .ms("push_ms", push_ms)
        .ms("color_ms", color_ms)
        .kv("output_states", out.states.size())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", ms_since(total))
        .emit();
  }
  return out;
}

WaResult<NWA> eliminate_acyclic_epsilons(const NWA& nwa) {
  const size_t n = nwa.states.size();
  std::vector<uint32_t> indegree(n, 0);
  for (const NWAState& s : nwa.states) {
    for (const NwaEdge& e : s.epsilons) {
      if (e.target >= n) return Error::compilation("epsilon target out of range");
      ++indegree[e.target];
    }
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges) {
        if (e.target >= n) return Error::compilation("transition target out of range");
        ++indegree[e.target];
      }
  }
  std::vector<uint32_t> order;
  for (uint32_t s = 0; s < n; ++s)
    if (indegree[s] == 0) order.push_back(s);
  for (size_t i = 0; i < order.size(); ++i) {
    const NWAState& s = nwa.states[order[i]];
    for (const NwaEdge& e : s.epsilons)
      if (--indegree[e.target] == 0) order.push_back(e.target);
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges)
        if (--indegree[e.target] == 0) order.push_back(e.target);
  }
  if (order.size() != n) return Error::compilation("epsilon elimination requires an acyclic NWA");
  NWA out;
  out.states.resize(n);
  absl::flat_hash_map<IdentityPair, Weight> cache;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& s = nwa.states[*it];
    std::vector<Weight> finals;
    if (s.final_weight && !s.final_weight->is_empty()) finals.push_back(*s.final_weight);
    std::map<std::pair<int32_t, uint32_t>, std::vector<Weight>> edges;
    for (const auto& [label, list] : s.transitions)
      for (const NwaEdge& e : list)
        if (!e.weight.is_empty()) edges[{label, e.target}].push_back(e.weight);
    for (const NwaEdge& eps : s.epsilons) {
      if (eps.weight.is_empty()) continue;
      const NWAState& t = out.states[eps.target];  // already built: targets come first
      if (t.final_weight) {
        Weight x = intersect_cached(cache, eps.weight, *t.final_weight);
        if (!x.is_empty()) finals.push_back(std::move(x));
      }
      for (const auto& [label, list] : t.transitions)
        for (const NwaEdge& e : list) {
          Weight x = intersect_cached(cache, eps.weight, e.weight);
          if (!x.is_empty()) edges[{label, e.target}].push_back(std::move(x));
        }
    }
    NWAState& o = out.states[*it];
    Weight f = Weight::union_all(finals);
    if (!f.is_empty()) o.final_weight = std::move(f);
    for (auto& [key, ws] : edges) {
      Weight u = Weight::union_all(ws);
      if (!u.is_empty()) o.transitions[key.first].push_back(NwaEdge{key.second, std::move(u)});
    }
  }
  out.start_states = nwa.start_states;
  return out;
}

WaResult<NWA> quotient_disjoint_source_nwa_owned(NWA nwa, const std::vector<std::optional<size_t>>& sources) {
  const size_t n = nwa.states.size();
  if (sources.size() != n) return Error::compilation("token-deterministic NWA source metadata length mismatch");
  const Clock::time_point total = Clock::now();
  const uint64_t input_transitions = nwa.num_transitions();
  auto order = topo_order(nwa);
  if (!order)
    return Error::compilation("source-domain token NWA quotient requires an acyclic epsilon-free automaton");
  // Merging states of different sources is sound only when no two sources
  // share a (TSID, token) pair; check it instead of trusting the caller.
  {
    std::map<size_t, std::vector<Weight>> per_source;
    for (size_t s = 0; s < n; ++s) {
      if (!sources[s]) continue;
      auto& list = per_source[*sources[s]];
      if (nwa.states[s].final_weight) list.push_back(*nwa.states[s].final_weight);
      for (const auto& [label, edges] : nwa.states[s].transitions)
        for (const NwaEdge& e : edges) list.push_back(e.weight);
    }
    std::vector<Weight> unions;
    for (auto& [src, list] : per_source) unions.push_back(union_unique(list));
    for (size_t i = 0; i < unions.size(); ++i)
      for (size_t j = i + 1; j < unions.size(); ++j)
        if (!unions[i].is_disjoint(unions[j]))
          return Error::compilation("source-domain token NWA quotient requires disjoint source weights");
  }
  const std::vector<bool> reach = reachable_from_starts(nwa);
  const std::vector<size_t> h = heights(nwa, *order);
  size_t max_h = 0;
  for (size_t x : h) max_h = std::max(max_h, x);
  std::vector<std::vector<uint32_t>> levels(max_h + 1);
  for (uint32_t s = 0; s < n; ++s)
    if (reach[s]) levels[h[s]].push_back(s);
  std::vector<bool> is_start(n, false);
  for (uint32_t s : nwa.start_states)
    if (s < n) is_start[s] = true;
  std::vector<uint32_t> cls(n, kNoClass);
  NWA out;
  uint64_t merged = 0, branch_parts = 0;
  for (const auto& level : levels) {
    if (level.empty()) continue;
    // A start state is entered with every pair, also those of other
    // sources, so start states and other states never share a group: a
    // merged group would let a start read another source's inner language.
    struct Group {
      std::vector<uint32_t> members;
      absl::flat_hash_set<size_t> sources;
      bool closed = false;
      bool start = false;
    };
    std::vector<Group> groups;
    for (uint32_t s : level) {
      if (!sources[s]) {
        groups.push_back(Group{{s}, {}, true, is_start[s]});
        continue;
      }
      const size_t v = *sources[s];
      Group* target = nullptr;
      for (Group& g : groups)
        if (!g.closed && g.start == is_start[s] && !g.sources.contains(v)) {
          target = &g;
          break;
        }
      if (target) {
        target->members.push_back(s);
        target->sources.insert(v);
      } else {
        groups.push_back(Group{{s}, {v}, false, is_start[s]});
      }
    }
    const uint32_t first = uint32_t(out.states.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      out.add_state();
      for (uint32_t s : groups[g].members) cls[s] = first + uint32_t(g);
      merged += groups[g].members.size();
    }
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<Weight> finals;
      std::map<std::pair<int32_t, uint32_t>, std::vector<Weight>> edges;
      for (uint32_t s : groups[g].members) {
        if (nwa.states[s].final_weight) finals.push_back(*nwa.states[s].final_weight);
        for (const auto& [label, list] : nwa.states[s].transitions)
          for (const NwaEdge& e : list) {
            ++branch_parts;
            edges[{label, cls[e.target]}].push_back(e.weight);
          }
      }
      const uint32_t o = first + uint32_t(g);
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(o, f);
      for (auto& [key, ws] : edges) {
        Weight u = ws.size() <= 2 ? Weight::union_all(ws) : Weight::union_all_direct(ws);
        if (!u.is_empty()) out.add_transition(o, key.first, key.second, std::move(u));
      }
    }
  }
  std::vector<uint32_t> starts;
  for (uint32_t s : nwa.start_states)
    if (s < n && cls[s] != kNoClass) starts.push_back(cls[s]);
  out.set_start_states(std::move(starts));
  if (profile_enabled()) {
    DiagLine(Channel::Profile, "token_deterministic_nwa_source_quotient")
        .kv("input_states", n)
        .kv("input_transitions", input_transitions)
        .kv("groups", out.states.size())
        .kv("merged_states", merged)
        .kv("branch_parts", branch_parts)
        .kv("output_states", out.states.size())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", ms_since(total))
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
