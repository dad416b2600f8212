// Weighted subset construction (see determinize.h).
#include "weighted_automata/determinize.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "weight/scoped_weight_op_cache.h"
#include "weight/weight_intersection.h"
#include "weighted_automata/equivalence.h"
#include "weighted_automata/pair_complement.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;

bool profile_switch() {
  auto v = env_raw("KESTRUM_PROFILE_DETERMINIZE");
  return v && *v == "1";
}

struct Member {
  uint32_t state = 0;
  Weight weight;
};
using Subset = std::vector<Member>;  // canonical: ascending states, non-empty weights
using SharedSubset = std::shared_ptr<const Subset>;
using SubsetMap = std::map<uint32_t, Weight>;

struct SubsetHash {
  size_t operator()(const SharedSubset& s) const {
    uint64_t h = s->size();
    for (const Member& m : *s) h = mix_weight_hash(mix_weight_hash(h, m.state), m.weight.structural_hash_cached());
    return h;
  }
};
struct SubsetEq {
  bool operator()(const SharedSubset& a, const SharedSubset& b) const {
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
      if ((*a)[i].state != (*b)[i].state || !((*a)[i].weight == (*b)[i].weight)) return false;
    return true;
  }
};

struct Contribution {
  uint32_t target = 0;
  Weight weight;
};
using Contributions = absl::InlinedVector<Contribution, 1>;

struct GroupEntry {
  int32_t label;
  uint32_t target;
  bool direct;
};
struct WeightGroup {
  Weight weight;
  std::vector<GroupEntry> entries;
};

struct Prepared {
  uint32_t source = 0;
  int32_t label = 0;
  bool aggregated = false;
  Contributions contributions;  // Raw
  Subset destinations;          // Aggregated
  Weight label_weight;
  size_t contribution_count = 0;
  bool point_entries = false;
};

struct Counters {
  uint64_t subset_entries = 0, max_subset_entries = 0, raw_transition_visits = 0, weight_group_visits = 0;
  uint64_t labels = 0, target_contributions = 0, single_contribution_labels = 0,
           single_contribution_no_epsilon_labels = 0, direct_single_target_labels = 0,
           direct_singleton_cache_hits = 0, direct_singleton_cache_misses = 0,
           direct_singleton_fast_path_groups = 0, direct_singleton_fast_path_labels = 0,
           multi_single_target_labels = 0, multi_single_target_contributions = 0, direct_multi_target_labels = 0,
           multi_all_no_eps_labels = 0, multi_all_no_eps_contributions = 0, direct_point_aggregate_labels = 0,
           direct_point_aggregate_contributions = 0, direct_general_single_dst_labels = 0,
           direct_general_single_dst_contributions = 0;
  double weight_group_build_ms = 0, expand_ms = 0, combine_ms = 0, edge_union_ms = 0, closure_ms = 0,
         normalize_ms = 0, canonicalize_ms = 0, subset_lookup_ms = 0, direct_point_aggregate_ms = 0,
         direct_general_aggregate_ms = 0, final_weights_ms = 0, final_intersection_ms = 0, final_union_ms = 0;
  uint64_t final_subsets = 0, final_subset_entries = 0, final_entries = 0, final_nonempty = 0, final_max_entries = 0;
};

Subset canonicalize(const SubsetMap& m) {
  Subset out;
  out.reserve(m.size());
  for (const auto& [q, w] : m)
    if (!w.is_empty()) out.push_back(Member{q, w});
  return out;  // std::map iterates in ascending state order
}

}  // namespace

// Groups the contributions of a label whose weights are all point weights.
std::pair<Subset, Weight> aggregate_direct_point_entries(const Contributions& contributions) {
  struct Point {
    uint32_t target;
    uint32_t tsid;
    SharedTokenSet set;
  };
  std::vector<Point> points;
  points.reserve(contributions.size());
  for (const Contribution& c : contributions) {
    auto e = c.weight.single_tsid_shared_entry();
    if (!e) fail_internal_invariant("point-entry aggregation requires point weights");
    points.push_back(Point{c.target, e->first, e->second});
  }
  std::vector<TsidSharedTokens> by_tsid;
  by_tsid.reserve(points.size());
  for (const Point& p : points) by_tsid.push_back(TsidSharedTokens{p.tsid, p.set});
  std::stable_sort(by_tsid.begin(), by_tsid.end(), [](const auto& a, const auto& b) { return a.tsid < b.tsid; });
  Weight label_weight = Weight::union_sorted_point_entries(by_tsid);
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.target != b.target ? a.target < b.target : a.tsid < b.tsid;
  });
  Subset dest;
  std::vector<TsidSharedTokens> run;
  for (size_t i = 0; i < points.size();) {
    size_t j = i;
    run.clear();
    while (j < points.size() && points[j].target == points[i].target) {
      run.push_back(TsidSharedTokens{points[j].tsid, points[j].set});
      ++j;
    }
    dest.push_back(Member{points[i].target, Weight::union_sorted_point_entries(run)});
    i = j;
  }
  return {std::move(dest), std::move(label_weight)};
}

bool normalize_direct_singletons_enabled(size_t states) {
  if (env_present("KESTRUM_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS")) return false;
  if (env_present("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETONS")) return true;
  uint64_t threshold = 16384;
  if (auto raw = env_raw("KESTRUM_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES")) {
    if (auto v = parse_env_u64(*raw)) threshold = *v;
  }
  return states >= threshold;
}

namespace {

class SubsetConstruction {
 public:
  SubsetConstruction(const NWA& nwa, bool group_weights, bool profile, bool normalize)
      : nwa_(nwa), group_weights_(group_weights), profile_(profile), normalize_(normalize) {
    const size_t n = nwa.states.size();
    epsilon_free_.resize(n);
    for (size_t q = 0; q < n; ++q) epsilon_free_[q] = nwa.states[q].epsilons.empty();
  }

  WaResult<DWA> run();

 private:
  bool epsilon_free(uint32_t q) const { return q < epsilon_free_.size() && epsilon_free_[q]; }
  const NWAState& state(uint32_t q) const {
    if (q >= nwa_.states.size()) fail_internal_invariant("determinization met a state outside the NWA");
    return nwa_.states[q];
  }
  void build_groups();
  SubsetMap epsilon_closure(SubsetMap m) const;
  uint32_t intern(Subset subset);
  std::map<int32_t, Contributions> expand(uint32_t s, const Subset& subset, bool wave_mode);
  void direct_single_target(uint32_t s, int32_t label, uint32_t t, const Weight& x);
  void process_raw(uint32_t s, int32_t label, Contributions contributions);
  Prepared prepare_parallel(uint32_t source, int32_t label, Contributions contributions) const;
  void compute_final_weights();
  void print_profile();

  const NWA& nwa_;
  const bool group_weights_;
  const bool profile_;
  const bool normalize_;
  std::vector<bool> epsilon_free_;
  std::vector<std::vector<WeightGroup>> groups_;
  DWA dwa_;
  ScopedWeightOpCache cache_;
  Weight full_ = Weight::all();
  absl::flat_hash_map<SharedSubset, uint32_t, SubsetHash, SubsetEq> index_;
  std::vector<SharedSubset> subset_of_state_;
  std::deque<std::pair<uint32_t, SharedSubset>> queue_;
  absl::flat_hash_map<std::pair<uint32_t, uintptr_t>, uint32_t> singleton_cache_;
  Counters c_;
};

void SubsetConstruction::build_groups() {
  groups_.resize(nwa_.states.size());
  for (size_t q = 0; q < nwa_.states.size(); ++q) {
    absl::flat_hash_map<uintptr_t, size_t> by_weight;
    for (const auto& [label, edges] : nwa_.states[q].transitions) {
      for (const NwaEdge& e : edges) {
        const bool direct = edges.size() == 1 && epsilon_free(e.target);
        auto [it, inserted] = by_weight.try_emplace(e.weight.identity(), groups_[q].size());
        if (inserted) groups_[q].push_back(WeightGroup{e.weight, {}});
        groups_[q][it->second].entries.push_back(GroupEntry{label, e.target, direct});
      }
    }
  }
}

SubsetMap SubsetConstruction::epsilon_closure(SubsetMap m) const {
  if (m.size() == 1 && epsilon_free(m.begin()->first)) return m;
  std::deque<uint32_t> work;
  for (const auto& [q, w] : m) work.push_back(q);
  while (!work.empty()) {
    const uint32_t q = work.front();
    work.pop_front();
    if (q >= nwa_.states.size()) continue;
    const Weight w = m[q];
    for (const NwaEdge& e : nwa_.states[q].epsilons) {
      Weight x = w.intersection(e.weight);
      if (x.is_empty()) continue;
      auto it = m.find(e.target);
      const Weight cur = it == m.end() ? Weight::empty() : it->second;
      if (x.is_subset(cur)) continue;
      m[e.target] = cur.union_(x);
      work.push_back(e.target);
    }
  }
  return m;
}

uint32_t SubsetConstruction::intern(Subset subset) {
  auto shared = std::make_shared<const Subset>(std::move(subset));
  auto it = index_.find(shared);
  if (it != index_.end()) return it->second;
  const uint32_t id = dwa_.add_state();
  index_.emplace(shared, id);
  subset_of_state_.push_back(shared);
  queue_.emplace_back(id, shared);
  return id;
}

std::map<int32_t, Contributions> SubsetConstruction::expand(uint32_t s, const Subset& subset, bool wave_mode) {
  const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
  if (profile_) {
    c_.subset_entries += subset.size();
    c_.max_subset_entries = std::max<uint64_t>(c_.max_subset_entries, subset.size());
  }
  std::map<int32_t, Contributions> labels;
  if (!group_weights_) {
    for (const Member& m : subset) {
      for (const auto& [label, edges] : state(m.state).transitions) {
        for (const NwaEdge& e : edges) {
          ++c_.raw_transition_visits;
          Weight x = cache_.intersection(m.weight, e.weight);
          if (!x.is_empty()) labels[label].push_back(Contribution{e.target, std::move(x)});
        }
      }
    }
  } else if (subset.size() > 1 || wave_mode) {
    for (const Member& m : subset) {
      (void)state(m.state);
      for (const WeightGroup& g : groups_[m.state]) {
        ++c_.weight_group_visits;
        c_.raw_transition_visits += g.entries.size();
        Weight x = cache_.intersection(m.weight, g.weight);
        if (x.is_empty()) continue;
        for (const GroupEntry& e : g.entries) labels[e.label].push_back(Contribution{e.target, x});
      }
    }
  } else {
    const Member& m = subset[0];
    (void)state(m.state);
    for (const WeightGroup& g : groups_[m.state]) {
      ++c_.weight_group_visits;
      c_.raw_transition_visits += g.entries.size();
      Weight x = cache_.intersection(m.weight, g.weight);
      if (x.is_empty() || g.entries.empty()) continue;
      bool any_direct = false;
      for (const GroupEntry& e : g.entries) {
        if (!e.direct) {
          labels[e.label].push_back(Contribution{e.target, x});
          continue;
        }
        any_direct = true;
        ++c_.labels;
        ++c_.target_contributions;
        ++c_.single_contribution_labels;
        ++c_.single_contribution_no_epsilon_labels;
        ++c_.direct_single_target_labels;
        ++c_.direct_singleton_fast_path_labels;
        direct_single_target(s, e.label, e.target, x);
      }
      if (any_direct) ++c_.direct_singleton_fast_path_groups;
    }
  }
  if (profile_) c_.expand_ms += ms_since(t0);
  return labels;
}

void SubsetConstruction::direct_single_target(uint32_t s, int32_t label, uint32_t t, const Weight& x) {
  const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
  const Weight& k = normalize_ ? full_ : x;
  const auto key = std::pair{t, k.identity()};
  uint32_t target;
  if (auto it = singleton_cache_.find(key); it != singleton_cache_.end()) {
    target = it->second;
    ++c_.direct_singleton_cache_hits;
  } else {
    target = intern(Subset{Member{t, k}});
    singleton_cache_.emplace(key, target);
    ++c_.direct_singleton_cache_misses;
  }
  if (profile_) c_.subset_lookup_ms += ms_since(t0);
  dwa_.add_transition(s, label, target, x);
}

void SubsetConstruction::process_raw(uint32_t s, int32_t label, Contributions cs) {
  const size_t n = cs.size();
  ++c_.labels;
  c_.target_contributions += n;
  bool all_direct = true;
  for (const Contribution& c : cs) all_direct = all_direct && epsilon_free(c.target);
  if (n == 1) {
    ++c_.single_contribution_labels;
    if (all_direct) ++c_.single_contribution_no_epsilon_labels;
  } else if (all_direct) {
    ++c_.multi_all_no_eps_labels;
    c_.multi_all_no_eps_contributions += n;
    bool one_target = true;
    for (const Contribution& c : cs) one_target = one_target && c.target == cs[0].target;
    if (one_target) {
      ++c_.multi_single_target_labels;
      c_.multi_single_target_contributions += n;
    }
  }
  if (all_direct) {
    if (n == 1) {
      ++c_.direct_single_target_labels;
      direct_single_target(s, label, cs[0].target, cs[0].weight);
      return;
    }
    bool points = true;
    for (const Contribution& c : cs) points = points && c.weight.single_tsid_shared_entry().has_value();
    if (points) {
      const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
      auto [dest, lw] = aggregate_direct_point_entries(cs);
      if (normalize_ && dest.size() == 1) dest[0].weight = full_;
      if (profile_) c_.direct_point_aggregate_ms += ms_since(t0);
      ++c_.direct_point_aggregate_labels;
      c_.direct_point_aggregate_contributions += n;
      const uint32_t target = intern(std::move(dest));
      dwa_.add_transition(s, label, target, lw);
      return;
    }
    ++c_.direct_multi_target_labels;
    const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
    bool one_target = true;
    for (const Contribution& c : cs) one_target = one_target && c.target == cs[0].target;
    Subset dest;
    Weight lw;
    if (one_target) {
      std::vector<Weight> ws;
      for (const Contribution& c : cs) ws.push_back(c.weight);
      lw = Weight::union_all(ws);
      dest.push_back(Member{cs[0].target, normalize_ ? full_ : lw});
      ++c_.direct_general_single_dst_labels;
      c_.direct_general_single_dst_contributions += n;
    } else {
      std::stable_sort(cs.begin(), cs.end(), [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
      std::vector<Weight> merged;
      for (size_t i = 0; i < cs.size();) {
        Weight w = cs[i].weight;
        size_t j = i + 1;
        for (; j < cs.size() && cs[j].target == cs[i].target; ++j) w = w.union_(cs[j].weight);
        dest.push_back(Member{cs[i].target, w});
        merged.push_back(w);
        i = j;
      }
      lw = Weight::union_all(merged);
    }
    if (profile_) c_.direct_general_aggregate_ms += ms_since(t0);
    const uint32_t target = intern(std::move(dest));
    dwa_.add_transition(s, label, target, lw);
    return;
  }
  // Some target has epsilon edges: combine, close, widen, canonicalise.
  Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
  std::map<uint32_t, std::vector<Weight>> per_target;
  for (const Contribution& c : cs) per_target[c.target].push_back(c.weight);
  SubsetMap m;
  std::vector<Weight> combined;
  for (auto& [t, ws] : per_target) {
    Weight w = ws.size() == 1 ? ws[0] : Weight::union_all(ws);
    combined.push_back(w);
    m.emplace(t, std::move(w));
  }
  if (profile_) {
    c_.combine_ms += ms_since(t0);
    t0 = Clock::now();
  }
  const Weight lw = Weight::union_all(combined);
  if (profile_) {
    c_.edge_union_ms += ms_since(t0);
    t0 = Clock::now();
  }
  if (lw.is_empty()) return;
  m = epsilon_closure(std::move(m));
  if (profile_) {
    c_.closure_ms += ms_since(t0);
    t0 = Clock::now();
  }
  if (m.empty()) return;
  const Weight comp = pair_complement(lw);
  if (!comp.is_empty()) {
    for (auto it = m.begin(); it != m.end();) {
      it->second = it->second.union_(comp);
      if (it->second.is_empty()) {
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (profile_) {
    c_.normalize_ms += ms_since(t0);
    t0 = Clock::now();
  }
  Subset dest = canonicalize(m);
  if (profile_) {
    c_.canonicalize_ms += ms_since(t0);
    t0 = Clock::now();
  }
  if (dest.empty()) return;
  const uint32_t target = intern(std::move(dest));
  if (profile_) c_.subset_lookup_ms += ms_since(t0);
  dwa_.add_transition(s, label, target, lw);
}

Prepared SubsetConstruction::prepare_parallel(uint32_t source, int32_t label, Contributions cs) const {
  Prepared p;
  p.source = source;
  p.label = label;
  p.contribution_count = cs.size();
  bool direct = cs.size() >= 2;
  for (const Contribution& c : cs) direct = direct && c.target < nwa_.states.size() && epsilon_free(c.target);
  if (!direct) {
    p.contributions = std::move(cs);
    return p;
  }
  p.aggregated = true;
  bool points = true;
  for (const Contribution& c : cs) {
    if (!c.weight.single_tsid_shared_entry()) {
      points = false;
      break;
    }
  }
  if (points) {
    auto [dest, lw] = aggregate_direct_point_entries(cs);
    p.destinations = std::move(dest);
    p.label_weight = std::move(lw);
    p.point_entries = true;
    return p;
  }
  std::stable_sort(cs.begin(), cs.end(), [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
  std::vector<Weight> dest_weights;
  for (size_t i = 0; i < cs.size();) {
    size_t j = i;
    std::vector<Weight> run;
    while (j < cs.size() && cs[j].target == cs[i].target) run.push_back(cs[j++].weight);
    Weight w = run.size() == 1 ? run[0] : Weight::union_all(run);
    p.destinations.push_back(Member{cs[i].target, w});
    dest_weights.push_back(std::move(w));
    i = j;
  }
  p.label_weight = dest_weights.size() == 1 ? dest_weights[0] : Weight::union_all(dest_weights);
  return p;
}

void SubsetConstruction::compute_final_weights() {
  const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
  absl::flat_hash_map<uintptr_t, WeightIntersectionIndex> final_index;
  for (const NWAState& q : nwa_.states) {
    if (q.final_weight && q.final_weight->map().size() >= 32 && !q.final_weight->is_full())
      final_index.try_emplace(q.final_weight->identity(), q.final_weight->intersection_index());
  }
  struct FinalResult {
    Weight weight;
    uint64_t entries = 0, nonempty = 0;
  };
  std::vector<FinalResult> results =
      indexed_map<FinalResult>(subset_of_state_.size(), pool_has_two_threads(), [&](size_t id) {
        FinalResult r;
        std::vector<Weight> parts;
        for (const Member& m : *subset_of_state_[id]) {
          const NWAState& q = state(m.state);
          if (!q.final_weight) continue;
          ++r.entries;
          Weight x;
          auto it = final_index.find(q.final_weight->identity());
          if (it != final_index.end() && m.weight.map().size() <= 8 && !m.weight.is_full()) {
            x = m.weight.intersection_with_index(it->second);
          } else {
            x = m.weight.intersection(*q.final_weight);
          }
          if (!x.is_empty()) {
            ++r.nonempty;
            parts.push_back(std::move(x));
          }
        }
        r.weight = Weight::union_all(parts);
        return r;
      });
  for (size_t id = 0; id < results.size(); ++id) {
    if (profile_) {
      ++c_.final_subsets;
      c_.final_subset_entries += subset_of_state_[id]->size();
      c_.final_entries += results[id].entries;
      c_.final_nonempty += results[id].nonempty;
      c_.final_max_entries = std::max(c_.final_max_entries, results[id].entries);
    }
    if (!results[id].weight.is_empty()) dwa_.states[id].final_weight = std::move(results[id].weight);
  }
  if (profile_) c_.final_weights_ms = ms_since(t0);
}

void SubsetConstruction::print_profile() {
  // Final-weight group and shape measurements.
  uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_group = 0;
  uint64_t pairs = 0, path_ranges = 0, state_ranges = 0, max_path = 0, max_state = 0;
  std::set<std::pair<uintptr_t, uintptr_t>> unique_pairs;
  std::set<uintptr_t> unique_path, unique_state;
  for (const SharedSubset& s : subset_of_state_) {
    std::map<uintptr_t, uint64_t> per_final;
    for (const Member& m : *s) {
      const NWAState& q = state(m.state);
      if (!q.final_weight) continue;
      ++per_final[q.final_weight->identity()];
      ++pairs;
      unique_pairs.emplace(m.weight.identity(), q.final_weight->identity());
      unique_path.insert(m.weight.identity());
      unique_state.insert(q.final_weight->identity());
      path_ranges += m.weight.map().size();
      state_ranges += q.final_weight->map().size();
      max_path = std::max<uint64_t>(max_path, m.weight.map().size());
      max_state = std::max<uint64_t>(max_state, q.final_weight->map().size());
    }
    if (per_final.empty()) continue;
    uint64_t here = 0;
    bool any_reuse = false;
    for (const auto& [id, count] : per_final) {
      here += count;
      max_group = std::max(max_group, count);
      any_reuse = any_reuse || count >= 2;
    }
    entries += here;
    groups += per_final.size();
    max_groups = std::max<uint64_t>(max_groups, per_final.size());
    if (any_reuse) ++reused;
  }
  DiagLine(Channel::Profile, "determinize_final_groups")
      .kv("entries", entries)
      .kv("groups", groups)
      .kv("saved_intersections", entries > groups ? entries - groups : 0)
      .kv("subsets_with_reused_group", reused)
      .kv("max_groups_per_subset", max_groups)
      .kv("max_entries_per_group", max_group)
      .emit();
  DiagLine(Channel::Profile, "determinize_final_shape")
      .kv("pairs", pairs)
      .kv("unique_pairs", unique_pairs.size())
      .kv("unique_path_weights", unique_path.size())
      .kv("unique_state_weights", unique_state.size())
      .kv("path_outer_ranges", path_ranges)
      .kv("state_outer_ranges", state_ranges)
      .kv("max_path_outer_ranges", max_path)
      .kv("max_state_outer_ranges", max_state)
      .emit();
  uint64_t max_dim = 0;
  for (const DWAState& s : dwa_.states)
    if (s.final_weight) max_dim = std::max<uint64_t>(max_dim, s.final_weight->map().size());
  DiagLine(Channel::Profile, "determinize")
      .kv("nwa_states", nwa_.states.size())
      .kv("dwa_states", dwa_.states.size())
      .kv("subset_map_entries", index_.size())
      .kv("max_weight_dim", max_dim)
      .kv("subset_entries", c_.subset_entries)
      .kv("max_subset_entries", c_.max_subset_entries)
      .kv("raw_transition_visits", c_.raw_transition_visits)
      .kv("weight_grouped_transitions", group_weights_)
      .ms("weight_group_build_ms", c_.weight_group_build_ms)
      .kv("weight_group_visits", c_.weight_group_visits)
      .kv("labels", c_.labels)
      .kv("target_contributions", c_.target_contributions)
      .kv("single_contribution_labels", c_.single_contribution_labels)
      .kv("single_contribution_no_epsilon_labels", c_.single_contribution_no_epsilon_labels)
      .kv("direct_single_target_labels", c_.direct_single_target_labels)
      .kv("direct_singleton_cache_hits", c_.direct_singleton_cache_hits)
      .kv("direct_singleton_cache_misses", c_.direct_singleton_cache_misses)
      .kv("direct_singleton_fast_path_groups", c_.direct_singleton_fast_path_groups)
      .kv("direct_singleton_fast_path_labels", c_.direct_singleton_fast_path_labels)
      .kv("multi_contribution_single_target_no_epsilon_labels", c_.multi_single_target_labels)
      .kv("multi_contribution_single_target_no_epsilon_contributions", c_.multi_single_target_contributions)
      .kv("direct_multi_target_labels", c_.direct_multi_target_labels)
      .kv("multi_contribution_all_no_epsilon_labels", c_.multi_all_no_eps_labels)
      .kv("multi_contribution_all_no_epsilon_contributions", c_.multi_all_no_eps_contributions)
      .ms("expand_ms", c_.expand_ms)
      .ms("combine_ms", c_.combine_ms)
      .ms("edge_union_ms", c_.edge_union_ms)
      .ms("closure_ms", c_.closure_ms)
      .ms("normalize_ms", c_.normalize_ms)
      .ms("canonicalize_ms", c_.canonicalize_ms)
      .ms("subset_lookup_ms", c_.subset_lookup_ms)
      .ms("direct_point_aggregate_ms", c_.direct_point_aggregate_ms)
      .kv("direct_point_aggregate_labels", c_.direct_point_aggregate_labels)
      .kv("direct_point_aggregate_contributions", c_.direct_point_aggregate_contributions)
      .ms("direct_general_aggregate_ms", c_.direct_general_aggregate_ms)
      .kv("direct_general_single_dst_labels", c_.direct_general_single_dst_labels)
      .kv("direct_general_single_dst_contributions", c_.direct_general_single_dst_contributions)
      .ms("final_weights_ms", c_.final_weights_ms)
      .kv("final_subsets", c_.final_subsets)
      .kv("final_subset_entries", c_.final_subset_entries)
      .kv("final_entries", c_.final_entries)
      .kv("final_nonempty_contributions", c_.final_nonempty)
      .kv("final_max_entries", c_.final_max_entries)
      .ms("final_intersection_ms", c_.final_intersection_ms)
      .ms("final_union_ms", c_.final_union_ms)
      .emit();
}

WaResult<DWA> SubsetConstruction::run() {
  if (!nwa_.is_acyclic()) return Error::compilation("weighted determinization currently supports only acyclic NWAs");
  const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
  if (group_weights_) build_groups();
  if (profile_) c_.weight_group_build_ms = ms_since(t0);

  SubsetMap init;
  for (uint32_t q : nwa_.start_states) {
    if (q >= nwa_.states.size()) fail_internal_invariant("determinization met a start state outside the NWA");
    auto [it, inserted] = init.try_emplace(q, full_);
    if (!inserted) it->second = it->second.union_(full_);
  }
  init = epsilon_closure(std::move(init));
  if (init.empty()) return std::move(dwa_);
  {
    auto first = std::make_shared<const Subset>(canonicalize(init));
    index_.emplace(first, 0);
    subset_of_state_.push_back(first);
    queue_.emplace_back(0, first);
  }

  // Wave settings.
  // Wave mode does not depend on the thread count, so neither does the
  // automaton: with one thread a wave is prepared sequentially, which gives
  // the same items as the parallel preparation.
  const bool two = pool_has_two_threads();
  bool wave_mode = false;
  if (!env_present("KESTRUM_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES")) {
    wave_mode = env_present("KESTRUM_DETERMINIZE_PARALLEL_DIRECT_WAVES") || nwa_.states.size() >= 128;
  }
  uint64_t wave_max = 1000;
  if (auto raw = env_raw("KESTRUM_DETERMINIZE_WAVE_MAX")) {
    if (auto v = parse_env_u64(*raw); v && *v > 0) wave_max = *v;
  }

  while (!queue_.empty()) {
    const size_t wave = wave_mode ? std::min<size_t>(wave_max, queue_.size()) : 1;
    std::vector<std::tuple<uint32_t, int32_t, Contributions>> items;
    for (size_t k = 0; k < wave; ++k) {
      auto [s, subset] = std::move(queue_.front());
      queue_.pop_front();
      auto labels = expand(s, *subset, wave_mode);
      for (auto& [label, cs] : labels) items.emplace_back(s, label, std::move(cs));
    }
    const bool parallel = (wave_mode || env_present("KESTRUM_DETERMINIZE_PARALLEL_DIRECT_LABELS")) &&
                          items.size() >= 2 && two;
    if (!parallel) {
      for (auto& [s, label, cs] : items) process_raw(s, label, std::move(cs));
      continue;
    }
    std::vector<Prepared> prepared = indexed_map<Prepared>(items.size(), true, [&](size_t i) {
      auto& [s, label, cs] = items[i];
      return prepare_parallel(s, label, std::move(cs));
    });
    for (Prepared& p : prepared) {
      if (!p.aggregated) {
        process_raw(p.source, p.label, std::move(p.contributions));
        continue;
      }
      ++c_.labels;
      c_.target_contributions += p.contribution_count;
      ++c_.multi_all_no_eps_labels;
      c_.multi_all_no_eps_contributions += p.contribution_count;
      if (p.destinations.size() == 1) {
        ++c_.multi_single_target_labels;
        c_.multi_single_target_contributions += p.contribution_count;
      }
      if (!p.point_entries) ++c_.direct_multi_target_labels;
      // A single destination is normalised exactly as the same label taken
      // raw would be, so parallel preparation never changes the automaton.
      if (normalize_ && p.destinations.size() == 1) p.destinations[0].weight = full_;
      const Clock::time_point tl = profile_ ? Clock::now() : Clock::time_point{};
      const uint32_t target = intern(std::move(p.destinations));
      if (profile_) c_.subset_lookup_ms += ms_since(tl);
      dwa_.add_transition(p.source, p.label, target, p.label_weight);
    }
  }
  if (profile_) DiagLine(Channel::Profile, "determinize_scoped_weight_cache").kv("intersections", cache_.intersection_size()).emit();
  compute_final_weights();
  if (profile_) print_profile();
  return std::move(dwa_);
}

}  // namespace

WaResult<DWA> determinize_impl_with_options(const NWA& nwa, bool group_weights, bool profile,
                                            bool normalize_singletons) {
  SubsetConstruction run(nwa, group_weights, profile, normalize_singletons);
  return run.run();
}

WaResult<DWA> determinize(const NWA& nwa) {
  const bool profile = profile_switch();
  const bool normalize = normalize_direct_singletons_enabled(nwa.states.size());
  WaResult<DWA> main = determinize_impl_with_options(nwa, true, profile, normalize);
  if (!main.ok()) return main;
  if (normalize && env_present("KESTRUM_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS")) {
    WaResult<DWA> ref = determinize_impl_with_options(nwa, true, false, false);
    if (!ref.ok()) return ref.error();
    auto diff = find_difference(*main, *ref);
    if (!diff.ok()) return diff.error();
    if (*diff)
      return Error::compilation("normalized-singleton determinization differs on labels " + word_list_text(**diff));
    if (profile)
      DiagLine(Channel::Profile, "determinize_normalized_singleton_equivalence").kv("result", "equivalent").emit();
  }
  if (env_present("KESTRUM_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE")) {
    WaResult<DWA> ref = determinize_impl_with_options(nwa, false, false, normalize);
    if (!ref.ok()) return ref.error();
    auto diff = find_difference(*main, *ref);
    if (!diff.ok()) return diff.error();
    if (*diff)
      return Error::compilation("grouped-weight determinization differs from the ordinary path on labels " +
                                word_list_text(**diff));
    if (profile)
      DiagLine(Channel::Profile, "determinize_grouped_weight_equivalence").kv("result", "equivalent").emit();
  }
  return main;
}

// ---------------------------------------------------------------------------
// Depth 2

namespace {
using Word = absl::InlinedVector<int32_t, 2>;
struct WordLess {
  bool operator()(const Word& a, const Word& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
}  // namespace

WaResult<DWA> determinize_depth2(const NWA& nwa) {
  if (!nwa.is_acyclic()) return Error::compilation("depth-2 weighted determinization supports only acyclic NWAs");
  const bool profile = profile_switch();
  const Clock::time_point total = Clock::now();
  const size_t n = nwa.states.size();
  auto check = [&](uint32_t t) {
    if (t >= n) fail_internal_invariant("depth-2 determinization met a state outside the NWA");
  };
  // Topological order (Kahn).
  std::vector<uint32_t> indegree(n, 0);
  for (const NWAState& s : nwa.states) {
    for (const NwaEdge& e : s.epsilons) {
      check(e.target);
      ++indegree[e.target];
    }
    for (const auto& [label, edges] : s.transitions)
      for (const NwaEdge& e : edges) {
        check(e.target);
        ++indegree[e.target];
      }
  }
  std::vector<uint32_t> order;
  order.reserve(n);
  std::deque<uint32_t> queue;
  for (uint32_t q = 0; q < n; ++q)
    if (indegree[q] == 0) queue.push_back(q);
  while (!queue.empty()) {
    const uint32_t q = queue.front();
    queue.pop_front();
    order.push_back(q);
    auto dec = [&](uint32_t t) {
      if (--indegree[t] == 0) queue.push_back(t);
    };
    for (const NwaEdge& e : nwa.states[q].epsilons) dec(e.target);
    for (const auto& [label, edges] : nwa.states[q].transitions)
      for (const NwaEdge& e : edges) dec(e.target);
  }
  ScopedWeightOpCache cache;
  std::vector<std::map<Word, Weight, WordLess>> suffix(n);
  uint64_t contributions = 0, max_words = 0;
  const Clock::time_point dp_start = Clock::now();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& s = nwa.states[*it];
    std::map<Word, absl::InlinedVector<Weight, 4>, WordLess> words;
    if (s.final_weight) words[Word{}].push_back(*s.final_weight);
    for (const NwaEdge& e : s.epsilons) {
      for (const auto& [word, w] : suffix[e.target]) {
        ++contributions;
        Weight x = cache.intersection(e.weight, w);
        if (!x.is_empty()) words[word].push_back(std::move(x));
      }
    }
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) {
        for (const auto& [word, w] : suffix[e.target]) {
          Weight x = cache.intersection(e.weight, w);
          if (word.size() >= 2) {
            if (!x.is_empty())
              return Error::compilation("depth-2 determinization received an accepted path deeper than two labels");
            continue;
          }
          ++contributions;
          if (x.is_empty()) continue;
          Word longer{label};
          longer.insert(longer.end(), word.begin(), word.end());
          words[longer].push_back(std::move(x));
        }
      }
    }
    auto& out = suffix[*it];
    for (auto& [word, ws] : words) {
      Weight u = Weight::union_all(std::span<const Weight>(ws.data(), ws.size()));
      if (!u.is_empty()) out.emplace(word, std::move(u));
    }
    max_words = std::max<uint64_t>(max_words, out.size());
  }
  const double dp_ms = ms_since(dp_start);
  const Clock::time_point merge_start = Clock::now();
  std::map<Word, Weight, WordLess> language;
  for (uint32_t q : nwa.start_states) {
    check(q);
    for (const auto& [word, w] : suffix[q]) {
      if (w.is_empty()) continue;
      auto [it, inserted] = language.try_emplace(word, w);
      if (!inserted) it->second = it->second.union_(w);
    }
  }
  const double merge_ms = ms_since(merge_start);
  const Clock::time_point build_start = Clock::now();
  Weight empty_word = Weight::empty();
  std::map<int32_t, std::pair<Weight, std::map<int32_t, Weight>>> by_first;
  for (const auto& [word, w] : language) {
    if (word.empty()) {
      empty_word = empty_word.union_(w);
    } else if (word.size() == 1) {
      auto& e = by_first.try_emplace(word[0], Weight::empty(), std::map<int32_t, Weight>{}).first->second;
      e.first = e.first.union_(w);
    } else if (word.size() == 2) {
      auto& e = by_first.try_emplace(word[0], Weight::empty(), std::map<int32_t, Weight>{}).first->second;
      auto [it, inserted] = e.second.try_emplace(word[1], w);
      if (!inserted) it->second = it->second.union_(w);
    } else {
      fail_internal_invariant("depth-2 language contains an overlong word");
    }
  }
  DWA dwa;
  if (!empty_word.is_empty()) dwa.set_final_weight(0, empty_word);
  std::optional<uint32_t> sink;
  for (const auto& [a, entry] : by_first) {
    const auto& [wa, second] = entry;
    std::vector<Weight> parts = {wa};
    for (const auto& [b, wab] : second) parts.push_back(wab);
    const uint32_t sa = dwa.add_state();
    dwa.add_transition(0, a, sa, Weight::union_all(parts));
    if (!wa.is_empty()) dwa.set_final_weight(sa, wa);
    if (!second.empty()) {
      if (!sink) {
        sink = dwa.add_state();
        dwa.set_final_weight(*sink, Weight::all());
      }
      for (const auto& [b, wab] : second) dwa.add_transition(sa, b, *sink, wab);
    }
  }
  if (profile) {
    DiagLine(Channel::Profile, "determinize_depth2")
        .kv("nwa_states", n)
        .kv("dp_word_contributions", contributions)
        .kv("max_state_words", max_words)
        .kv("accepted_words", language.size())
        .kv("intersection_cache_entries", cache.intersection_size())
        .ms("dp_ms", dp_ms)
        .ms("start_merge_ms", merge_ms)
        .ms("build_ms", ms_since(build_start))
        .ms("total_ms", ms_since(total))
        .emit();
  }
  return dwa;
}

}  // namespace kestrum::weighted_automata
