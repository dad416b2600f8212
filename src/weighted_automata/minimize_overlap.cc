// Overlap-indexed greedy colouring: the strategy of last resort of the hybrid
// colouring (see minimize_coloring.h). Each class joins the first group whose
// target colours agree and whose members (or summary) agree with it on every
// shared (TSID, token) pair of their domains.
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/diag.h"
#include "base/invariant.h"
#include "weighted_automata/minimize_coloring.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
// Classes covering at most this many TSIDs are probed through the index.
constexpr uint64_t kIndexedTsids = 256;
constexpr size_t kPromotionMembers = 64;
constexpr size_t kPromotionBroadProbes = 4;
constexpr size_t kPromotionMaxWeights = 128;
constexpr size_t kPromotionOverlapChecks = 4096;
constexpr size_t kPendingRebuild = 64;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct OverlapMergeGroup {
  std::optional<RangeSetU32> coverage;
  std::vector<size_t> unindexed;
  std::vector<size_t> members;
  std::vector<size_t> pending;
  std::optional<ExactGroupSummary> summary;
  absl::flat_hash_map<int32_t, uint32_t> label_targets;
  absl::flat_hash_map<uint32_t, std::vector<size_t>> tsid_index;
  size_t broad_probes = 0;
  size_t max_weights = 0;
  size_t overlap_checks = 0;
};

struct Counters {
  size_t group_attempts = 0, target_checks = 0, target_rejects = 0, disjoint_checks = 0, disjoint_true = 0;
  size_t final_weight_checks = 0, final_weight_rejects = 0, transition_weight_checks = 0,
         transition_weight_rejects = 0;
  size_t memberwise_indexed_probes = 0, memberwise_broad_probes = 0, memberwise_member_scans = 0,
         memberwise_overlap_checks = 0;
  size_t summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0, summary_snapshot_rebuilds = 0,
         summary_pending_member_scans = 0;
  double target_check_ms = 0, disjoint_check_ms = 0, final_weight_check_ms = 0, transition_weight_check_ms = 0,
         group_update_ms = 0;
};

// Calls f(tsid) for every TSID of the coverage in ascending order until f
// returns false.
template <class F>
void for_each_tsid(const RangeSetU32& coverage, F&& f) {
  for (const U32Range& r : coverage)
    for (uint64_t t = r.start; t <= r.end; ++t)
      if (!f(uint32_t(t))) return;
}

class OverlapColoring {
 public:
  OverlapColoring(const std::vector<Weight>& domains, const std::vector<ClassProfile>& profiles, size_t m,
                  bool profiling)
      : domains_(domains), profiles_(profiles), m_(m), timed_(profiling), stamps_(m, 0) {
    coverage_.reserve(m);
    coverage_len_.reserve(m);
    for (size_t c = 0; c < m; ++c) {
      coverage_.push_back(domains[c].tsid_coverage());
      coverage_len_.push_back(coverage_[c] ? coverage_[c]->len() : UINT64_MAX);
    }
  }

  std::vector<size_t> run() {
    std::vector<size_t> color(m_, 0);
    for (size_t c = 0; c < m_; ++c) {
      size_t chosen = groups_.size();
      for (size_t g = 0; g < groups_.size(); ++g) {
        if (compatible(c, groups_[g])) {
          chosen = g;
          break;
        }
      }
      const Clock::time_point t0 = now();
      if (chosen == groups_.size()) {
        open_group(c);
      } else {
        join_group(c, groups_[chosen]);
      }
      counters_.group_update_ms += elapsed(t0);
      color[c] = chosen;
    }
    return color;
  }

  const std::vector<OverlapMergeGroup>& groups() const { return groups_; }
  const Counters& counters() const { return counters_; }

 private:
  Clock::time_point now() const { return timed_ ? Clock::now() : Clock::time_point{}; }
  double elapsed(Clock::time_point t0) const { return timed_ ? ms_between(t0, Clock::now()) : 0; }

  bool compatible(size_t c, OverlapMergeGroup& g) {
    ++counters_.group_attempts;
    ++counters_.target_checks;
    Clock::time_point t0 = now();
    bool targets_ok = true;
    for (const auto& [label, cls] : profiles_[c].targets) {
      auto it = g.label_targets.find(label);
      if (it != g.label_targets.end() && it->second != cls) {
        targets_ok = false;
        break;
      }
    }
    counters_.target_check_ms += elapsed(t0);
    if (!targets_ok) {
      ++counters_.target_rejects;
      return false;
    }
    ++counters_.disjoint_checks;
    t0 = now();
    const bool ok = g.summary ? summary_test(c, g) : memberwise_test(c, g);
    counters_.disjoint_check_ms += elapsed(t0);
    return ok;
  }

  // Final and transition weights of classes c and m agree on Dc ∩ Dm.
  bool members_agree(size_t c, size_t m) {
    const Weight& dc = domains_[c];
    const Weight& dm = domains_[m];
    const auto& fc = profiles_[c].final_weight;
    const auto& fm = profiles_[m].final_weight;
    return weights_agree(
        [&] {
          if (fc && fm) return weights_equal_on_domain_intersection(*fc, *fm, dc, dm);
          if (fc || fm) return weight_is_disjoint_from_domain_intersection(fc ? *fc : *fm, dc, dm);
          return true;
        },
        [&] {
          return sorted_weights_compatible_on_domain_intersection(profiles_[c].weights, profiles_[m].weights, dc, dm);
        });
  }

  // Runs the final weight check, then (when it holds) the transition weight
  // check, counting and timing each and counting rejects.
  template <class FinalCheck, class TransitionCheck>
  bool weights_agree(FinalCheck final_ok, TransitionCheck transitions_ok) {
    ++counters_.final_weight_checks;
    Clock::time_point t0 = now();
    bool ok = final_ok();
    counters_.final_weight_check_ms += elapsed(t0);
    if (!ok) {
      ++counters_.final_weight_rejects;
      return false;
    }
    ++counters_.transition_weight_checks;
    t0 = now();
    ok = transitions_ok();
    counters_.transition_weight_check_ms += elapsed(t0);
    if (!ok) ++counters_.transition_weight_rejects;
    return ok;
  }

  uint32_t next_generation() {
    if (generation_ == std::numeric_limits<uint32_t>::max()) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    } else {
      ++generation_;
    }
    return generation_;
  }

  void list_member(size_t m, std::vector<size_t>& out) {
    if (m >= stamps_.size()) fail_internal_invariant("overlap colouring member out of range");
    if (stamps_[m] == generation_) return;
    stamps_[m] = generation_;
    out.push_back(m);
  }

  bool memberwise_test(size_t c, OverlapMergeGroup& g) {
    next_generation();
    std::vector<size_t> candidates;
    for (size_t m : g.unindexed) list_member(m, candidates);
    bool broad = !coverage_[c].has_value();
    bool result = true;
    bool decided = false;
    if (!broad) {
      uint64_t seen = 0;
      for_each_tsid(*coverage_[c], [&](uint32_t t) {
        if (++seen > kIndexedTsids) {
          broad = true;
          return false;
        }
        if (auto it = g.tsid_index.find(t); it != g.tsid_index.end())
          for (size_t m : it->second) list_member(m, candidates);
        return true;
      });
      if (!broad) {
        ++counters_.memberwise_indexed_probes;
        if (candidates.empty()) {
          ++counters_.disjoint_true;
          decided = true;
        }
      }
    }
    if (broad) {
      ++counters_.memberwise_broad_probes;
      ++g.broad_probes;
      if (coverage_[c] && g.coverage && coverage_[c]->is_disjoint_from(*g.coverage)) {
        ++counters_.disjoint_true;
        decided = true;
      } else {
        candidates = g.members;
      }
    }
    if (!decided) {
      bool overlapped = false;
      for (size_t m : candidates) {
        ++counters_.memberwise_member_scans;
        if (domains_[c].is_disjoint(domains_[m])) continue;
        overlapped = true;
        ++g.overlap_checks;
        ++counters_.memberwise_overlap_checks;
        if (!members_agree(c, m)) {
          result = false;
          break;
        }
      }
      if (result && !candidates.empty() && !overlapped) ++counters_.disjoint_true;
    }
    maybe_promote(g);
    return result;
  }

  void maybe_promote(OverlapMergeGroup& g) {
    if (g.summary || g.members.size() < kPromotionMembers) return;
    const bool broad = g.broad_probes >= kPromotionBroadProbes;
    const bool work = g.max_weights <= kPromotionMaxWeights && g.overlap_checks >= kPromotionOverlapChecks;
    if (!broad && !work) return;
    g.summary = build_exact_group_summary(g.members, domains_, profiles_);
    g.pending.clear();
    ++counters_.summary_promotions;
    if (!broad) ++counters_.summary_work_promotions;
  }

  bool summary_test(size_t c, OverlapMergeGroup& g) {
    ++counters_.summary_checks;
    const ExactGroupSummary& s = *g.summary;
    const Weight& dc = domains_[c];
    if (dc.is_disjoint(s.domain)) {
      ++counters_.disjoint_true;
    } else {
      const Weight inter = dc.intersection(s.domain);
      const auto& fc = profiles_[c].final_weight;
      const bool ok = weights_agree(
          [&] {
            if (fc && s.final_weight) return weights_equal_on_domain(*fc, *s.final_weight, inter);
            if (fc || s.final_weight) return (fc ? *fc : *s.final_weight).is_disjoint(inter);
            return true;
          },
          [&] { return labels_agree_on(profiles_[c].weights, s.label_weights, inter); });
      if (!ok) return false;
    }
    for (size_t m : g.pending) {
      ++counters_.summary_pending_member_scans;
      ++counters_.memberwise_member_scans;
      if (m >= m_) fail_internal_invariant("overlap colouring member out of range");
      if (dc.is_disjoint(domains_[m])) continue;
      ++counters_.memberwise_overlap_checks;
      if (!members_agree(c, m)) return false;
    }
    return true;
  }

  static bool labels_agree_on(const std::vector<std::pair<int32_t, Weight>>& a,
                              const std::vector<std::pair<int32_t, Weight>>& b, const Weight& inter) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j >= b.size() || (i < a.size() && a[i].first < b[j].first)) {
        if (!a[i].second.is_disjoint(inter)) return false;
        ++i;
      } else if (i >= a.size() || b[j].first < a[i].first) {
        if (!b[j].second.is_disjoint(inter)) return false;
        ++j;
      } else {
        const Weight& wc = a[i].second;
        const Weight& ws = b[j].second;
        if (!(wc == ws)) {
          const bool ec = wc.is_disjoint(inter), es = ws.is_disjoint(inter);
          if (ec != es) return false;
          if (!ec && !weights_equal_on_domain(wc, ws, inter)) return false;
        }
        ++i;
        ++j;
      }
    }
    return true;
  }

  void index_class(size_t c, OverlapMergeGroup& g) {
    if (!coverage_[c]) {
      g.unindexed.push_back(c);
      return;
    }
    uint64_t seen = 0;
    bool wide = false;
    for_each_tsid(*coverage_[c], [&](uint32_t t) {
      if (++seen > kIndexedTsids) {
        wide = true;
        return false;
      }
      g.tsid_index[t].push_back(c);
      return true;
    });
    if (wide) g.unindexed.push_back(c);
  }

  void open_group(size_t c) {
    OverlapMergeGroup g;
    for (const auto& [label, cls] : profiles_[c].targets) g.label_targets.try_emplace(label, cls);
    g.coverage = coverage_[c];
    index_class(c, g);
    g.members.push_back(c);
    g.max_weights = profiles_[c].weights.size();
    groups_.push_back(std::move(g));
  }

  void join_group(size_t c, OverlapMergeGroup& g) {
    for (const auto& [label, cls] : profiles_[c].targets) g.label_targets.try_emplace(label, cls);
    if (g.coverage && coverage_[c]) {
      g.coverage = RangeSetU32::set_union(*g.coverage, *coverage_[c]);
    } else {
      g.coverage.reset();
    }
    index_class(c, g);
    g.members.push_back(c);
    g.max_weights = std::max(g.max_weights, profiles_[c].weights.size());
    if (!g.summary) {
      maybe_promote(g);
    } else {
      g.pending.push_back(c);
      if (g.pending.size() >= kPendingRebuild) {
        g.summary = build_exact_group_summary(g.members, domains_, profiles_);
        g.pending.clear();
        ++counters_.summary_snapshot_rebuilds;
      }
    }
  }

  const std::vector<Weight>& domains_;
  const std::vector<ClassProfile>& profiles_;
  const size_t m_;
  const bool timed_;
  std::vector<std::optional<RangeSetU32>> coverage_;
  std::vector<uint64_t> coverage_len_;
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
  std::vector<OverlapMergeGroup> groups_;
  Counters counters_;
};

}  // namespace

HybridColoring build_and_color_overlap_indexed(size_t candidate_count, const std::vector<size_t>& candidate_classes,
                                               const std::vector<Weight>& class_domains,
                                               const std::vector<ClassProfile>& class_profiles, size_t class_count,
                                               bool profiling, const HybridTimes& times) {
  if (class_count > class_domains.size() || class_count > class_profiles.size())
    fail_internal_invariant("overlap colouring class count out of range");
  OverlapColoring coloring(class_domains, class_profiles, class_count, profiling);
  const Clock::time_point merge_start = Clock::now();
  const std::vector<size_t> class_color = coloring.run();
  const double greedy_ms = ms_between(merge_start, Clock::now());
  const Clock::time_point map_start = Clock::now();
  HybridColoring out;
  out.colors.resize(candidate_classes.size());
  for (size_t i = 0; i < candidate_classes.size(); ++i) {
    if (candidate_classes[i] >= class_color.size()) fail_internal_invariant("candidate class out of range");
    out.colors[i] = class_color[candidate_classes[i]];
  }
  const double map_ms = ms_between(map_start, Clock::now());
  if (profiling) {
    const auto& groups = coloring.groups();
    DiagLine(Channel::Profile, "weighted_dwa_minimize_hybrid")
        .kv("candidates", candidate_count)
        .kv("classes", class_count)
        .kv("groups", groups.size())
        .ms("partition_refine_ms", times.partition_refine_ms)
        .ms("class_union_ms", times.class_union_ms)
        .ms("class_profiles_ms", times.class_profiles_ms)
        .ms("greedy_merge_ms", greedy_ms)
        .ms("map_ms", map_ms)
        .ms("total_ms", ms_between(times.start, Clock::now()))
        .emit();
    const Counters& k = coloring.counters();
    size_t with_final = 0, min_t = SIZE_MAX, max_t = 0, sum_t = 0, min_w = SIZE_MAX, max_w = 0, sum_w = 0;
    for (size_t c = 0; c < class_count; ++c) {
      const ClassProfile& p = class_profiles[c];
      with_final += p.final_weight ? 1 : 0;
      min_t = std::min(min_t, p.targets.size());
      max_t = std::max(max_t, p.targets.size());
      sum_t += p.targets.size();
      min_w = std::min(min_w, p.weights.size());
      max_w = std::max(max_w, p.weights.size());
      sum_w += p.weights.size();
    }
    size_t min_g = SIZE_MAX, max_g = 0;
    for (const auto& g : groups) {
      min_g = std::min(min_g, g.members.size());
      max_g = std::max(max_g, g.members.size());
    }
    const double denom = class_count ? double(class_count) : 1.0;
    DiagLine(Channel::Profile, "weighted_dwa_minimize_hybrid_detail")
        .kv("candidates", candidate_count)
        .kv("classes", class_count)
        .kv("groups", groups.size())
        .kv("group_attempts", k.group_attempts)
        .kv("target_checks", k.target_checks)
        .kv("target_rejects", k.target_rejects)
        .ms("target_check_ms", k.target_check_ms)
        .kv("disjoint_checks", k.disjoint_checks)
        .kv("disjoint_true", k.disjoint_true)
        .ms("disjoint_check_ms", k.disjoint_check_ms)
        .kv("final_weight_checks", k.final_weight_checks)
        .kv("final_weight_rejects", k.final_weight_rejects)
        .ms("final_weight_check_ms", k.final_weight_check_ms)
        .kv("transition_weight_checks", k.transition_weight_checks)
        .kv("transition_weight_rejects", k.transition_weight_rejects)
        .ms("transition_weight_check_ms", k.transition_weight_check_ms)
        .ms("group_update_ms", k.group_update_ms)
        .kv("memberwise_indexed_probes", k.memberwise_indexed_probes)
        .kv("memberwise_broad_probes", k.memberwise_broad_probes)
        .kv("memberwise_member_scans", k.memberwise_member_scans)
        .kv("memberwise_overlap_checks", k.memberwise_overlap_checks)
        .kv("summary_checks", k.summary_checks)
        .kv("summary_promotions", k.summary_promotions)
        .kv("summary_work_promotions", k.summary_work_promotions)
        .kv("summary_snapshot_rebuilds", k.summary_snapshot_rebuilds)
        .kv("summary_pending_member_scans", k.summary_pending_member_scans)
        .kv("classes_with_final_weight", with_final)
        .kv("min_targets", class_count ? min_t : 0)
        .kv("max_targets", max_t)
        .kv("avg_targets", double(sum_t) / denom)
        .kv("min_weights", class_count ? min_w : 0)
        .kv("max_weights", max_w)
        .kv("avg_weights", double(sum_w) / denom)
        .kv("min_group_size", groups.empty() ? 0 : min_g)
        .kv("max_group_size", max_g)
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
