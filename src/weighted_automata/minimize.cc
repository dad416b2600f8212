// Forward-domain minimiser of acyclic DWAs (see minimize.h).
#include "weighted_automata/minimize.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"
#include "weighted_automata/equivalence.h"
#include "weighted_automata/minimize_coloring.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNoColor = UINT32_MAX;
constexpr size_t kSmallDirectStates = 192;
constexpr size_t kSmallDirectBucket = 64;
constexpr size_t kIndexedIncoming = 8;

bool coalesce_token_ranges() {
  static const bool on = [] {
    auto v = env_normalized("KESTRUM_WEIGHT_UNION_COALESCE_TOKEN_RANGES");
    return v && !v->empty() && *v != "0" && *v != "false";
  }();
  return on;
}

Weight batch_build_weight(std::vector<Weight> ws) {
  if (ws.empty()) return Weight::empty();
  return coalesce_token_ranges() ? Weight::union_all_reconstruction(ws) : Weight::union_all(ws);
}

// `restrict_to`, when given, is the member's incoming-edge domain: with
// path-conditioned domains the edges are not pushed, so a member's final and
// edge weights are cut to the pairs that can reach it before they are
// united. Otherwise pairs that reach the class through another member could
// leave it along this member's edges and be accepted where the input
// rejects them.
void merge_state_into_builder(uint32_t s, size_t builder, const DWA& dwa, const std::vector<uint32_t>& state_to_color,
                              std::vector<MergedStateBuilder>& builders, size_t base,
                              const Weight* restrict_to = nullptr) {
  if (s >= dwa.states.size() || base + builder >= builders.size())
    fail_internal_invariant("minimizer merge index out of range");
  MergedStateBuilder& b = builders[base + builder];
  const DWAState& st = dwa.states[s];
  auto cut = [&](const Weight& w) { return restrict_to ? w.intersection(*restrict_to) : w; };
  if (st.final_weight) b.final_weights.push_back(cut(*st.final_weight));
  st.transitions.for_each_entry([&](int32_t l, uint32_t t, const Weight& w) {
    if (t >= dwa.states.size() || state_to_color[t] == kNoColor || w.is_empty()) return;
    Weight x = cut(w);
    if (x.is_empty()) return;
    b.add_transition(l, state_to_color[t], std::move(x));
  });
}

DWA reconstruct_dwa(uint32_t start, const std::vector<uint32_t>& state_to_color,
                    std::vector<MergedStateBuilder> builders) {
  DWA out = DWA::with_no_states();
  out.states.resize(builders.size());
  for (size_t i = 0; i < builders.size(); ++i) {
    Weight f = batch_build_weight(std::move(builders[i].final_weights));
    if (!f.is_empty()) out.states[i].final_weight = std::move(f);
    DwaRowMap& row = out.states[i].transitions.make_mut();
    for (auto& [label, entry] : builders[i].transitions) {
      Weight w = batch_build_weight(std::move(entry.second));
      if (!w.is_empty()) row.emplace(label, DwaEdge{entry.first, std::move(w)});
    }
  }
  if (start >= state_to_color.size()) fail_internal_invariant("minimizer start state out of range");
  out.start_state = state_to_color[start] == kNoColor ? 0 : state_to_color[start];
  return out;
}

DWA empty_language() { return DWA(); }

std::optional<uint32_t> target_class(const std::vector<uint32_t>& state_to_color, uint32_t t) {
  if (t >= state_to_color.size() || state_to_color[t] == kNoColor) return std::nullopt;
  return state_to_color[t];
}

bool compatible(const DWA& dwa, uint32_t s, uint32_t v, const std::vector<Weight>& domains,
                const std::vector<uint32_t>& state_to_color,
                const std::vector<std::vector<ProductiveTransition>>& productive) {
  const auto& ps = productive[s];
  const auto& pv = productive[v];
  // 1. Target conflict.
  for (size_t i = 0, j = 0; i < ps.size() && j < pv.size();) {
    if (ps[i].label < pv[j].label) {
      ++i;
    } else if (pv[j].label < ps[i].label) {
      ++j;
    } else {
      auto cs = target_class(state_to_color, ps[i].target);
      auto cv = target_class(state_to_color, pv[j].target);
      if (cs && cv && *cs != *cv && !(ps[i].weight.is_empty() && pv[j].weight.is_empty())) return false;
      ++i;
      ++j;
    }
  }
  // 2. Disjoint domains.
  if (domains[s].is_disjoint(domains[v])) return true;
  // 3. Quick equality.
  const auto& fs = dwa.states[s].final_weight;
  const auto& fv = dwa.states[v].final_weight;
  if (fs == fv && ps.size() == pv.size()) {
    bool same = true;
    for (size_t i = 0; i < ps.size() && same; ++i) same = ps[i].label == pv[i].label && ps[i].weight == pv[i].weight;
    if (same) return true;
  }
  // 4. On the shared domain.
  const Weight d = domains[s].intersection(domains[v]);
  if (fs && fv) {
    if (!weights_equal_on_domain(*fs, *fv, d)) return false;
  } else if (fs || fv) {
    if (!(fs ? *fs : *fv).is_disjoint(d)) return false;
  }
  size_t i = 0, j = 0;
  while (i < ps.size() || j < pv.size()) {
    if (j >= pv.size() || (i < ps.size() && ps[i].label < pv[j].label)) {
      if (!ps[i].weight.is_disjoint(d)) return false;
      ++i;
    } else if (i >= ps.size() || pv[j].label < ps[i].label) {
      if (!pv[j].weight.is_disjoint(d)) return false;
      ++j;
    } else {
      const Weight& ws = ps[i].weight;
      const Weight& wv = pv[j].weight;
      if (!(ws == wv)) {
        const bool es = ws.is_disjoint(d), ev = wv.is_disjoint(d);
        if (es != ev) return false;
        if (!es) {
          if (!weights_equal_on_domain(ws, wv, d)) return false;
          if (target_class(state_to_color, ps[i].target) != target_class(state_to_color, pv[j].target)) return false;
        }
      }
      ++i;
      ++j;
    }
  }
  return true;
}

// Heights over `edges(s)` in reverse topological order.
template <class Edges>
std::vector<size_t> heights(const std::vector<uint32_t>& order, size_t n, Edges&& edges) {
  std::vector<size_t> h(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t best = 0;
    bool any = false;
    edges(*it, [&](uint32_t t) {
      if (t < n) {
        best = std::max(best, h[t]);
        any = true;
      }
    });
    h[*it] = any ? best + 1 : 0;
  }
  return h;
}

template <class Edges>
std::vector<uint8_t> reachable(uint32_t start, size_t n, Edges&& edges) {
  std::vector<uint8_t> flag(n, 0);
  if (start >= n) return flag;
  std::vector<uint32_t> stack = {start};
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (flag[s]) continue;
    flag[s] = 1;
    edges(s, [&](uint32_t t) {
      if (t < n && !flag[t]) stack.push_back(t);
    });
  }
  return flag;
}

std::optional<DWA> small_direct(const DWA& dwa) {
  const Clock::time_point t0 = Clock::now();
  const size_t n = dwa.states.size();
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  std::vector<uint32_t> incoming(n, 0);
  for (const DWAState& s : dwa.states)
    s.transitions.for_each_entry([&](int32_t, uint32_t t, const Weight&) {
      if (t < n) ++incoming[t];
    });
  std::vector<Weight> domains(n, Weight::empty());
  std::vector<std::vector<ProductiveTransition>> productive(n);
  IntersectionMemo memo;
  absl::flat_hash_map<uintptr_t, WeightIntersectionIndex> indexes;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const uint32_t s = *it;
    std::vector<Weight> parts;
    bool full = false;
    const auto& f = dwa.states[s].final_weight;
    if (f && f->is_full()) {
      full = true;
    } else if (f && !f->is_empty()) {
      parts.push_back(*f);
    }
    dwa.states[s].transitions.for_each_entry([&](int32_t l, uint32_t t, const Weight& w) {
      if (t >= n || domains[t].is_empty()) return;
      Weight r;
      if (domains[t].is_full()) {
        r = w;
      } else {
        const WeightIntersectionIndex* index = nullptr;
        if (incoming[t] >= kIndexedIncoming)
          index = &indexes.try_emplace(domains[t].identity(), domains[t].intersection_index()).first->second;
        r = memoized_intersection(memo, w, domains[t], index);
      }
      if (r.is_empty()) return;
      if (!full) {
        if (r.is_full()) {
          parts.clear();
          full = true;
        } else {
          parts.push_back(r);
        }
      }
      productive[s].push_back(ProductiveTransition{std::move(r), l, t});
    });
    domains[s] = full ? Weight::all() : Weight::union_all(parts);
  }
  // A start state outside the automaton is a broken invariant on both paths.
  if (dwa.start_state >= n) fail_internal_invariant("minimizer start state out of range");
  if (domains[dwa.start_state].is_empty()) return empty_language();
  auto prod_edges = [&](uint32_t s, auto&& f) {
    for (const ProductiveTransition& p : productive[s]) f(p.target);
  };
  const std::vector<size_t> h = heights(*order, n, prod_edges);
  const std::vector<uint8_t> reach = reachable(dwa.start_state, n, prod_edges);
  std::vector<std::vector<uint32_t>> buckets;
  for (uint32_t s = 0; s < n; ++s) {
    if (!reach[s] || domains[s].is_empty()) continue;
    if (buckets.size() <= h[s]) buckets.resize(h[s] + 1);
    buckets[h[s]].push_back(s);
  }
  for (size_t k = 1; k < buckets.size(); ++k)
    if (buckets[k].size() > kSmallDirectBucket) return std::nullopt;
  std::vector<uint32_t> state_to_color(n, kNoColor);
  std::vector<MergedStateBuilder> builders;
  for (size_t k = 0; k < buckets.size(); ++k) {
    const auto& bucket = buckets[k];
    if (bucket.empty()) continue;
    bool any_productive = false;
    for (uint32_t s : bucket) any_productive = any_productive || !productive[s].empty();
    std::vector<size_t> colors = any_productive
                                     ? build_and_color_pairwise_greedy(dwa, bucket, domains, state_to_color, productive)
                                     : std::vector<size_t>(bucket.size(), 0);
    size_t kcolors = 0;
    for (size_t c : colors) kcolors = std::max(kcolors, c + 1);
    const size_t base = builders.size();
    for (size_t i = 0; i < bucket.size(); ++i) state_to_color[bucket[i]] = uint32_t(base + colors[i]);
    builders.resize(base + kcolors);
    for (size_t i = 0; i < bucket.size(); ++i) {
      MergedStateBuilder& b = builders[base + colors[i]];
      const uint32_t s = bucket[i];
      if (dwa.states[s].final_weight) b.final_weights.push_back(*dwa.states[s].final_weight);
      for (const ProductiveTransition& p : productive[s]) {
        const uint32_t c = state_to_color[p.target];
        if (c == kNoColor) fail_internal_invariant("productive transition target must be colored first");
        b.add_transition(p.label, c, p.weight);
      }
    }
  }
  DWA out = reconstruct_dwa(dwa.start_state, state_to_color, std::move(builders));
  if (weighted_dwa_minimize_profile_enabled()) {
    DiagLine(Channel::Profile, "weighted_dwa_minimize_small_direct")
        .kv("input_states", n)
        .kv("input_transitions", dwa.num_transitions())
        .kv("output_states", out.states.size())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", ms_since(t0))
        .emit();
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared routines

std::optional<std::vector<uint32_t>> compute_topo_order(const DWA& dwa) {
  const size_t n = dwa.states.size();
  std::vector<uint32_t> indegree(n, 0);
  for (const DWAState& s : dwa.states)
    s.transitions.for_each_entry([&](int32_t, uint32_t t, const Weight&) {
      if (t < n) ++indegree[t];
    });
  std::vector<uint32_t> order;
  order.reserve(n);
  for (uint32_t s = 0; s < n; ++s)
    if (indegree[s] == 0) order.push_back(s);
  for (size_t i = 0; i < order.size(); ++i) {
    dwa.states[order[i]].transitions.for_each_entry([&](int32_t, uint32_t t, const Weight&) {
      if (t < n && --indegree[t] == 0) order.push_back(t);
    });
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const WeightIntersectionIndex* index_of_b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const uintptr_t ia = a.identity(), ib = b.identity();
  const std::pair<uintptr_t, uintptr_t> key = ia < ib ? std::pair{ia, ib} : std::pair{ib, ia};
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  Weight r = index_of_b ? a.intersection_with_index(*index_of_b) : a.intersection(b);
  memo[key] = r;
  return r;
}

bool weighted_dwa_minimize_profile_enabled() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& d) {
  if (a.same_stored(b) || d.is_empty()) return true;
  if (d.is_full()) return a == b;
  return a.intersection(d) == b.intersection(d);
}

bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& p, const Weight& q) {
  if (w.is_empty() || p.is_empty() || q.is_empty()) return true;
  return w.intersection(p).is_disjoint(q);
}

bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& p, const Weight& q) {
  if (a.same_stored(b)) return true;
  return weights_equal_on_domain(a, b, p.intersection(q));
}

std::vector<size_t> build_and_color_pairwise_greedy(const DWA& dwa, const std::vector<uint32_t>& candidates,
                                                    const std::vector<Weight>& domains,
                                                    const std::vector<uint32_t>& state_to_color,
                                                    const std::vector<std::vector<ProductiveTransition>>& productive) {
  std::vector<size_t> colors;
  colors.reserve(candidates.size());
  std::vector<absl::InlinedVector<uint32_t, 16>> classes;
  for (uint32_t s : candidates) {
    if (s >= dwa.states.size() || s >= domains.size() || s >= productive.size())
      fail_internal_invariant("pairwise colouring candidate out of range");
    size_t chosen = classes.size();
    for (size_t c = 0; c < classes.size(); ++c) {
      bool ok = true;
      for (uint32_t v : classes[c]) {
        if (!compatible(dwa, s, v, domains, state_to_color, productive)) {
          ok = false;
          break;
        }
      }
      if (ok) {
        chosen = c;
        break;
      }
    }
    if (chosen == classes.size()) classes.emplace_back();
    classes[chosen].push_back(s);
    colors.push_back(chosen);
  }
  return colors;
}

PushedWeights push_weights(DWA& dwa) {
  PushedWeights out;
  const size_t n = dwa.states.size();
  if (n == 0) {
    out.order.emplace();
    return out;
  }
  const bool profile = weighted_dwa_minimize_profile_enabled();
  const Clock::time_point t0 = Clock::now();
  out.order = compute_topo_order(dwa);
  const double topo_ms = ms_since(t0);
  if (!out.order) return out;
  std::vector<uint32_t> incoming(n, 0);
  for (const DWAState& s : dwa.states)
    s.transitions.for_each_entry([&](int32_t, uint32_t t, const Weight&) {
      if (t < n) ++incoming[t];
    });
  out.domains.assign(n, Weight::empty());
  IntersectionMemo memo;
  absl::flat_hash_map<uintptr_t, WeightIntersectionIndex> indexes;
  uint64_t target_full = 0, target_empty = 0, target_partial = 0, indexed_uses = 0, reachable_parts = 0,
           pushed = 0, max_union = 0, key_occurrences = 0, key_repeats = 0;
  uint64_t union_sizes[7] = {0, 0, 0, 0, 0, 0, 0};
  std::set<std::vector<uintptr_t>> union_keys;
  bool caches_cleared = false;
  for (auto it = out.order->rbegin(); it != out.order->rend(); ++it) {
    const uint32_t s = *it;
    std::vector<Weight> parts;
    bool full = false;
    const auto& f = dwa.states[s].final_weight;
    if (f && f->is_full()) {
      full = true;
    } else if (f && !f->is_empty()) {
      parts.push_back(*f);
    }
    auto add = [&](const Weight& c) {
      if (full || c.is_empty()) return;
      if (c.is_full()) {
        parts.clear();
        full = true;
      } else {
        parts.push_back(c);
      }
    };
    std::vector<std::tuple<int32_t, uint32_t, std::optional<Weight>>> rewrites;
    dwa.states[s].transitions.for_each_entry([&](int32_t l, uint32_t t, const Weight& w) {
      if (t >= n) return;
      const Weight& d = out.domains[t];
      if (d.is_full()) {
        ++target_full;
        add(w);
      } else if (d.is_empty()) {
        ++target_empty;
        rewrites.emplace_back(l, t, std::nullopt);
      } else {
        ++target_partial;
        const WeightIntersectionIndex* index = nullptr;
        if (incoming[t] >= kIndexedIncoming) {
          index = &indexes.try_emplace(d.identity(), d.intersection_index()).first->second;
          ++indexed_uses;
        }
        Weight r = memoized_intersection(memo, w, d, index);
        add(r);
        if (!(r == w)) rewrites.emplace_back(l, t, r.is_empty() ? std::nullopt : std::optional<Weight>(r));
      }
    });
    if (full) {
      out.domains[s] = Weight::all();
    } else {
      reachable_parts += parts.size();
      const size_t k = parts.size();
      ++union_sizes[k <= 4 ? k : (k <= 16 ? 5 : 6)];
      max_union = std::max<uint64_t>(max_union, k);
      if (profile && k >= 2) {
        std::vector<uintptr_t> key;
        for (const Weight& p : parts) key.push_back(p.identity());
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
        ++key_occurrences;
        if (!union_keys.insert(std::move(key)).second) ++key_repeats;
      }
      out.domains[s] = Weight::union_all(parts);
    }
    if (!rewrites.empty()) {
      if (!caches_cleared) {
        dwa.invalidate_graph_caches();
        caches_cleared = true;
      }
      DwaRowMap& row = dwa.states[s].transitions.make_mut();
      for (auto& [l, t, w] : rewrites) {
        ++pushed;
        if (w) {
          row.insert_or_assign(l, DwaEdge{t, std::move(*w)});
        } else {
          row.erase(l);
        }
      }
    }
  }
  if (profile) {
    std::string sizes = "[";
    for (int i = 0; i < 7; ++i) sizes += (i ? "," : "") + std::to_string(union_sizes[i]);
    sizes += "]";
    DiagLine(Channel::Profile, "weighted_dwa_minimize_push")
        .kv("states", n)
        .ms("topo_ms", topo_ms)
        .kv("target_full", target_full)
        .kv("target_empty", target_empty)
        .kv("target_partial", target_partial)
        .kv("intersection_cache_entries", memo.size())
        .kv("intersection_indexes", indexes.size())
        .kv("indexed_intersection_uses", indexed_uses)
        .kv("reachable_parts", reachable_parts)
        .kv("union_sizes", sizes)
        .kv("max_union_size", max_union)
        .kv("union_key_occurrences", key_occurrences)
        .kv("union_unique_keys", union_keys.size())
        .kv("union_key_repeats", key_repeats)
        .kv("pushed_transitions", pushed)
        .emit();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Driver

DWA minimize_acyclic_owned_impl(DWA dwa, uint8_t pointwise_class_order, bool path_conditioned) {
  const size_t n = dwa.states.size();
  if (n == 0) return dwa;
  if (!env_present("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT") && n <= kSmallDirectStates) {
    if (auto small = small_direct(dwa)) return std::move(*small);
  }
  std::optional<DWA> check_copy;
  if (path_conditioned && env_present("KESTRUM_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS")) check_copy = dwa;
  const bool profile = weighted_dwa_minimize_profile_enabled();
  const Clock::time_point total = Clock::now();
  const uint64_t input_transitions = dwa.num_transitions();
  Clock::time_point t = Clock::now();
  std::vector<uint32_t> order;
  std::vector<Weight> domains;
  if (path_conditioned) {
    auto o = compute_topo_order(dwa);
    if (!o) return dwa;
    order = std::move(*o);
    std::vector<std::vector<Weight>> in(n);
    for (uint32_t s = 0; s < n; ++s)
      dwa.states[s].transitions.for_each_entry([&](int32_t, uint32_t tt, const Weight& w) {
        if (tt < n && !w.is_empty()) in[tt].push_back(w);
      });
    domains.assign(n, Weight::empty());
    if (dwa.start_state < n) domains[dwa.start_state] = Weight::all();
    for (uint32_t s = 0; s < n; ++s) {
      if (s == dwa.start_state || in[s].empty()) continue;
      auto& list = in[s];
      if (list.size() >= 2) {
        std::sort(list.begin(), list.end(), [](const Weight& a, const Weight& b) { return a.identity() < b.identity(); });
        list.erase(std::unique(list.begin(), list.end(), [](const Weight& a, const Weight& b) { return a.same_stored(b); }),
                   list.end());
      }
      domains[s] = Weight::union_all(list);
    }
  } else {
    PushedWeights pw = push_weights(dwa);
    if (!pw.order) return dwa;
    order = std::move(*pw.order);
    domains = std::move(pw.domains);
  }
  const double push_ms = ms_since(t);
  if (dwa.start_state >= n) fail_internal_invariant("minimizer start state out of range");
  if (domains[dwa.start_state].is_empty()) return empty_language();
  t = Clock::now();
  std::vector<std::vector<ProductiveTransition>> productive(n);
  for (uint32_t s = 0; s < n; ++s)
    dwa.states[s].transitions.for_each_entry([&](int32_t l, uint32_t tt, const Weight& w) {
      if (tt < n && !domains[tt].is_empty()) productive[s].push_back(ProductiveTransition{w, l, tt});
    });
  const double productive_ms = ms_since(t);
  auto all_edges = [&](uint32_t s, auto&& f) {
    dwa.states[s].transitions.for_each_entry([&](int32_t, uint32_t tt, const Weight&) { f(tt); });
  };
  t = Clock::now();
  const std::vector<size_t> h = heights(order, n, all_edges);
  const double heights_ms = ms_since(t);
  t = Clock::now();
  const std::vector<uint8_t> reach = reachable(dwa.start_state, n, all_edges);
  const double reach_ms = ms_since(t);
  t = Clock::now();
  std::vector<std::vector<uint32_t>> buckets;
  size_t active = 0, max_bucket = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (!reach[s] || domains[s].is_empty()) continue;
    if (buckets.size() <= h[s]) buckets.resize(h[s] + 1);
    buckets[h[s]].push_back(s);
    ++active;
  }
  for (const auto& b : buckets) max_bucket = std::max(max_bucket, b.size());
  const double group_ms = ms_since(t);
  std::vector<uint32_t> state_to_color(n, kNoColor);
  std::vector<MergedStateBuilder> builders;
  double color_total = 0, merge_total = 0;
  for (size_t k = 0; k < buckets.size(); ++k) {
    const auto& bucket = buckets[k];
    if (bucket.empty()) continue;
    const Clock::time_point bt = Clock::now();
    const size_t base = builders.size();
    bool fast0 = false;
    std::vector<size_t> colors;
    std::optional<std::vector<MergedStateBuilder>> ready;
    // Leaves merge without comparison only under forward domains, where a
    // leaf's domain is its final weight; incoming-edge domains say nothing
    // about what a leaf accepts, so there the leaves are coloured.
    if (k == 0 && bucket.size() >= 2 && !path_conditioned) {
      fast0 = true;
      for (uint32_t s : bucket) fast0 = fast0 && dwa.states[s].transitions.len() == 0;
    }
    if (fast0) {
      colors.assign(bucket.size(), 0);
    } else {
      const bool monotone = path_conditioned && !env_present("KESTRUM_DISABLE_MONOTONE_POINTWISE");
      HybridColoring hc = build_and_color_hybrid(dwa, bucket, domains, state_to_color, productive,
                                                 pointwise_class_order != 0, monotone);
      colors = std::move(hc.colors);
      ready = std::move(hc.builders);
    }
    const double color_ms = ms_since(bt);
    const Clock::time_point mt = Clock::now();
    size_t kcolors = 0;
    for (size_t c : colors) kcolors = std::max(kcolors, c + 1);
    for (size_t i = 0; i < bucket.size(); ++i) state_to_color[bucket[i]] = uint32_t(base + colors[i]);
    if (ready) {
      // The pointwise colouring built the merged states from its regions,
      // which cover exactly the class domains.
      if (ready->size() != kcolors) fail_internal_invariant("pointwise builders must match the colours");
      for (MergedStateBuilder& b : *ready) builders.push_back(std::move(b));
    } else {
      builders.resize(base + kcolors);
      for (size_t i = 0; i < bucket.size(); ++i)
        merge_state_into_builder(bucket[i], colors[i], dwa, state_to_color, builders, base,
                                 path_conditioned ? &domains[bucket[i]] : nullptr);
    }
    const double merge_ms = ms_since(mt);
    color_total += color_ms;
    merge_total += merge_ms;
    if (profile) {
      DiagLine(Channel::Profile, "weighted_dwa_minimize_height")
          .kv("height", k)
          .kv("candidates", bucket.size())
          .kv("colors", kcolors)
          .kv("fast_height0", fast0)
          .ms("color_ms", color_ms)
          .ms("merge_ms", merge_ms)
          .ms("total_ms", ms_since(bt))
          .emit();
    }
  }
  t = Clock::now();
  DWA result = reconstruct_dwa(dwa.start_state, state_to_color, std::move(builders));
  if (profile) {
    DiagLine(Channel::Profile, "weighted_dwa_minimize")
        .kv("input_states", n)
        .kv("input_transitions", input_transitions)
        .ms("push_ms", push_ms)
        .ms("productive_transitions_ms", productive_ms)
        .ms("heights_ms", heights_ms)
        .ms("reachable_from_start_ms", reach_ms)
        .ms("group_by_height_ms", group_ms)
        .ms("color_ms_total", color_total)
        .ms("merge_ms_total", merge_total)
        .ms("reconstruct_ms", ms_since(t))
        .kv("max_height", buckets.empty() ? 0 : buckets.size() - 1)
        .kv("active_states", active)
        .kv("max_bucket_size", max_bucket)
        .kv("output_states", result.states.size())
        .kv("output_transitions", result.num_transitions())
        .ms("total_ms", ms_since(total))
        .emit();
  }
  if (check_copy) {
    auto diff = find_difference(result, *check_copy);
    if (!diff.ok()) fail_internal_invariant("forward-domain minimizer equivalence check failed" + diff.error().message());
    if (*diff)
      fail_internal_invariant("forward-domain minimizer changed weighted language: word " + word_list_text(**diff) +
                              ", expected none");
  }
  return result;
}

DWA minimize(const DWA& dwa) {
  if (dwa.states.empty() || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(dwa, 0, false);
}

DWA minimize_owned(DWA dwa) {
  if (dwa.states.empty() || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), 0, false);
}

DWA minimize_owned_path_conditioned(DWA dwa) {
  if (dwa.states.empty() || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), 0, true);
}

DWA minimize_owned_with_pointwise_class_order(DWA dwa, uint8_t pointwise_class_order) {
  if (dwa.states.empty() || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), pointwise_class_order, false);
}

DWA minimize_acyclic_owned(DWA dwa) { return minimize_acyclic_owned_impl(std::move(dwa), 0, false); }

}  // namespace kestrum::weighted_automata
