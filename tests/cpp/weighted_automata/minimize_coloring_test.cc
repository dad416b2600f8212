// Class-based colourings of one height bucket: pointwise, TSID-range
// pointwise and overlap-indexed, on hand-made class profiles; class profiles
// and group summaries; the hybrid strategy's choices.
#include "weighted_automata/minimize_coloring.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"
#include "wa_test_support.h"

namespace kestrum::weighted_automata {
namespace {

using test::weight_of;
using test_support::ScopedEnv;

Weight uniform(uint32_t first, uint32_t last, std::initializer_list<uint32_t> toks) {
  return Weight::from_uniform(first, last, RangeSetU32::from_values(std::vector<uint32_t>(toks)));
}

// A class whose domain is exactly its final weight and edge weights.
struct ClassSpec {
  std::vector<std::tuple<int32_t, uint32_t, Weight>> edges;  // label, target class, weight
  std::optional<Weight> final_weight;
};

struct Classes {
  std::vector<Weight> domains;
  std::vector<ClassProfile> profiles;

  void add(const ClassSpec& c) {
    ClassProfile p;
    std::vector<Weight> parts;
    for (const auto& [label, target, w] : c.edges) {
      p.targets.emplace_back(label, target);
      p.weights.emplace_back(label, w);
      parts.push_back(w);
    }
    p.final_weight = c.final_weight;
    if (c.final_weight) parts.push_back(*c.final_weight);
    domains.push_back(Weight::union_all(parts));
    profiles.push_back(std::move(p));
  }
  std::vector<size_t> identity() const {
    std::vector<size_t> v(profiles.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }
  std::optional<HybridColoring> pointwise(bool ordered = false, bool monotone = false) const {
    return try_build_and_color_pointwise(profiles.size(), identity(), domains, profiles, ordered, false, monotone, 0);
  }
  std::optional<HybridColoring> ranges(bool ordered = false) const {
    return try_build_and_color_pointwise_ranges(profiles.size(), identity(), domains, profiles, profiles.size(),
                                                ordered, false, false);
  }
  HybridColoring overlap(bool profiling = false) const {
    return build_and_color_overlap_indexed(profiles.size(), identity(), domains, profiles, profiles.size(), profiling,
                                           HybridTimes{});
  }
};

// The value of `key=` on the first line tagged `tag` (or -1).
long long profile_value(const std::string& err, const std::string& tag, const std::string& key) {
  const size_t line = err.find("[" + tag + "]");
  if (line == std::string::npos) return -1;
  const size_t end = err.find('\n', line);
  const size_t at = err.find(" " + key + "=", line);
  if (at == std::string::npos || at > end) return -1;
  return std::stoll(err.substr(at + key.size() + 2));
}

// Every class-based strategy must agree on these small cases.
TEST(ClassColoringTest, AllStrategiesAgreeOnSmallCases) {
  struct Case {
    const char* name;
    std::vector<ClassSpec> classes;
    std::vector<size_t> want;
  };
  const Weight t0 = weight_of({{0, {1}}});
  const Weight t1 = weight_of({{1, {2}}});
  const Weight t3 = weight_of({{3, {7}}});
  const std::vector<Case> cases = {
      {"disjoint domains, agreeing targets", {{{{1, 5, t0}}, {}}, {{{1, 5, t1}}, {}}}, {0, 0}},
      {"one label towards two colours", {{{{5, 1, t0}}, {}}, {{{5, 2, t1}}, {}}}, {0, 1}},
      {"one token under two labels", {{{{1, 0, t3}}, {}}, {{{2, 0, t3}}, {}}}, {0, 1}},
      {"final on one side only", {{{}, t0}, {{{4, 0, t0}}, {}}}, {0, 1}},
      {"equal behaviour on the overlap", {{{{1, 0, weight_of({{0, {1, 2}}})}}, {}}, {{{1, 0, t0}}, {}}}, {0, 0}},
      {"empty domain joins anything with agreeing targets", {{{}, t0}, {{}, {}}, {{{3, 3, t3}}, {}}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Classes k;
    for (const ClassSpec& s : c.classes) k.add(s);
    auto p = k.pointwise();
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->colors, c.want) << c.name;
    auto pm = k.pointwise(false, true);
    ASSERT_TRUE(pm) << c.name;
    EXPECT_EQ(pm->colors, c.want) << c.name;
    auto r = k.ranges();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->colors, c.want) << c.name;
    EXPECT_FALSE(r->builders) << c.name;
    EXPECT_EQ(k.overlap().colors, c.want) << c.name;
  }
}

TEST(ClassColoringTest, PointwiseDeclinesWhatItCannotDescribe) {
  const Weight t0 = weight_of({{0, {1}}});
  Classes full_domain;
  full_domain.add({{}, Weight::all()});
  EXPECT_FALSE(full_domain.pointwise());
  EXPECT_FALSE(full_domain.ranges());
  EXPECT_EQ(full_domain.overlap().colors, std::vector<size_t>{0});

  Classes full_edge;
  full_edge.add({{{1, 0, Weight::all()}}, {}});
  EXPECT_FALSE(full_edge.pointwise());

  Classes uncoloured;  // an edge into a state without a colour
  uncoloured.add({{{1, 0, t0}}, {}});
  uncoloured.profiles[0].targets.clear();
  EXPECT_FALSE(uncoloured.pointwise());
  EXPECT_FALSE(uncoloured.ranges());

  Classes dead;  // a domain token that nothing accepts
  dead.add({{}, t0});
  dead.domains[0] = weight_of({{0, {1, 2}}});
  EXPECT_FALSE(dead.pointwise());
  EXPECT_FALSE(dead.ranges());
}

TEST(ClassColoringTest, PointwiseBuildsTheMergedStates) {
  Classes k;
  k.add({{{1, 5, weight_of({{0, {1}}})}}, weight_of({{0, {1}}, {2, {3}}})});
  k.add({{{1, 5, weight_of({{1, {2}}})}, {4, 6, weight_of({{1, {3}}})}}, {}});
  auto p = try_build_and_color_pointwise(3, {1, 0, 1}, k.domains, k.profiles, false, false, false, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->colors, (std::vector<size_t>{0, 0, 0}));
  ASSERT_TRUE(p->builders);
  ASSERT_EQ(p->builders->size(), 1u);
  const MergedStateBuilder& b = (*p->builders)[0];
  ASSERT_EQ(b.final_weights.size(), 1u);
  EXPECT_EQ(b.final_weights[0], weight_of({{0, {1}}, {2, {3}}}));
  ASSERT_EQ(b.transitions.size(), 2u);
  EXPECT_EQ(b.transitions.at(1).first, 5u);
  ASSERT_EQ(b.transitions.at(1).second.size(), 1u);
  EXPECT_EQ(b.transitions.at(1).second[0], weight_of({{0, {1}}, {1, {2}}}));
  EXPECT_EQ(b.transitions.at(4).second[0], weight_of({{1, {3}}}));

  const std::pair<const char*, bool> switches[] = {{" Off ", false}, {"no", false}, {"2", true}, {"", true}};
  for (const auto& [value, kept] : switches) {
    ScopedEnv env("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", value);
    auto q = k.pointwise();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->builders.has_value(), kept) << value;
  }
}

TEST(ClassColoringTest, CandidatesTakeTheirClassColour) {
  Classes k;
  k.add({{{1, 0, weight_of({{0, {1}}})}}, {}});
  k.add({{{1, 1, weight_of({{0, {1}}})}}, {}});
  const std::vector<size_t> classes = {1, 0, 1};
  auto p = try_build_and_color_pointwise(3, classes, k.domains, k.profiles, false, false, false, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->colors, (std::vector<size_t>{1, 0, 1}));
  EXPECT_EQ(build_and_color_overlap_indexed(3, classes, k.domains, k.profiles, 2, false, HybridTimes{}).colors,
            (std::vector<size_t>{1, 0, 1}));
}

TEST(ClassColoringTest, ClassOrderDecidesFirstFit) {
  // A and C clash on TSID 0; B is disjoint from both and the largest, C the
  // next largest.
  Classes k;
  k.add({{{1, 0, weight_of({{0, {1}}})}}, {}});                                  // A
  k.add({{{1, 0, weight_of({{1, {1}}, {2, {1}}, {3, {1}}})}}, {}});              // B
  k.add({{{2, 0, weight_of({{0, {1}}, {4, {1}}})}}, {}});                        // C
  EXPECT_EQ(k.pointwise(false)->colors, (std::vector<size_t>{0, 0, 1}));
  EXPECT_EQ(k.pointwise(true)->colors, (std::vector<size_t>{1, 0, 0}));
  EXPECT_EQ(k.ranges(false)->colors, (std::vector<size_t>{0, 0, 1}));
  // In runs B's three TSIDs are one run: C (two runs) goes first, then B
  // before A on the index tie; the groups come out the same.
  EXPECT_EQ(k.ranges(true)->colors, (std::vector<size_t>{1, 0, 0}));
}

TEST(ClassColoringTest, TsidRangeProfilesFollowTheWeightBoundaries) {
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner interner = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegionBuildMemo memo;
  ClassProfile p;
  p.final_weight = uniform(10, 14, {0});
  p.weights = {{1, uniform(15, 30, {0})}};
  p.targets = {{1, 0}};
  auto runs = build_pointwise_range_profile(uniform(10, 20, {0}), p, behaviors, interner, memo);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(std::pair((*runs)[0].start, (*runs)[0].end), std::pair(10u, 14u));
  EXPECT_EQ(std::pair((*runs)[1].start, (*runs)[1].end), std::pair(15u, 20u));

  // The edge's tokens miss the domain: both runs get one region and merge.
  p.final_weight = uniform(10, 20, {0});
  p.weights = {{1, uniform(15, 30, {5})}};
  runs = build_pointwise_range_profile(uniform(10, 20, {0}), p, behaviors, interner, memo);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(std::pair((*runs)[0].start, (*runs)[0].end), std::pair(10u, 20u));

  // Per-TSID profiles describe the same behaviour TSID by TSID.
  for (bool monotone : {false, true}) {
    p.final_weight = uniform(10, 14, {0});
    p.weights = {{1, uniform(15, 30, {0})}};
    auto per = monotone ? build_pointwise_profile_monotone(uniform(10, 20, {0}), p, behaviors, interner, memo)
                        : build_pointwise_profile(uniform(10, 20, {0}), p, behaviors, interner, memo);
    ASSERT_TRUE(per);
    ASSERT_EQ(per->size(), 11u);
    EXPECT_EQ((*per)[0].first, 10u);
    EXPECT_EQ((*per)[4].second, (*per)[0].second);
    EXPECT_NE((*per)[5].second, (*per)[0].second);
    EXPECT_EQ((*per)[10].first, 20u);
  }
}

TEST(ClassColoringTest, AutoRangesFallBackWhenRunsAreShort) {
  // Ten classes of one run each, disjoint; 39 TSIDs in all fall back to
  // per-TSID profiles, 40 do not; any other "on" value never falls back.
  auto classes = [](uint32_t short_runs) {
    Classes k;
    for (uint32_t c = 0; c < 10; ++c) {
      const uint32_t len = c < short_runs ? 3 : 4;
      k.add({{}, uniform(c * 100, c * 100 + len - 1, {0})});
    }
    return k;
  };
  struct Case {
    const char* mode;
    uint32_t short_runs;
    bool fallback;
  };
  const Case cases[] = {{"auto", 1, true}, {" AUTO ", 1, true}, {"auto", 0, false}, {"1", 10, false}};
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  for (const Case& c : cases) {
    ScopedEnv mode("KESTRUM_POINTWISE_TSID_RANGES", c.mode);
    Classes k = classes(c.short_runs);
    testing::internal::CaptureStderr();
    auto r = try_build_and_color_pointwise_ranges(10, k.identity(), k.domains, k.profiles, 10, false, false, true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->colors, std::vector<size_t>(10, 0));
    EXPECT_FALSE(r->builders);
    EXPECT_EQ(err.find("weighted_dwa_minimize_pointwise_ranges_fallback") != std::string::npos, c.fallback)
        << c.mode << " " << c.short_runs;
  }
}

TEST(ClassColoringTest, OverlapIndexedProbesThroughTheIndexUpTo256Tsids) {
  for (uint32_t width : {256u, 257u}) {
    Classes k;
    k.add({{}, uniform(0, 0, {0})});
    k.add({{}, uniform(1000, 1000 + width - 1, {0})});
    ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.overlap(true).colors, (std::vector<size_t>{0, 0}));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string tag = "weighted_dwa_minimize_hybrid_detail";
    EXPECT_EQ(profile_value(err, tag, "memberwise_indexed_probes"), width == 256 ? 1 : 0);
    EXPECT_EQ(profile_value(err, tag, "memberwise_broad_probes"), width == 256 ? 0 : 1);
    EXPECT_EQ(profile_value(err, tag, "disjoint_true"), 1);
  }
}

TEST(ClassColoringTest, OverlapIndexedPromotesLargeGroupsToSummaries) {
  // 140 wide disjoint classes: all join group 0; broad probes promote it at
  // 64 members, and 64 later members rebuild the summary once. Then a class
  // disjoint from the summary but clashing with a pending member is refused.
  Classes k;
  for (uint32_t c = 0; c < 140; ++c) k.add({{}, uniform(c * 1000, c * 1000 + 299, {0})});
  k.add({{}, uniform(500000, 500299, {0})});                         // pending member
  k.add({{{9, 3, uniform(500000, 500299, {0})}}, {}});               // not final there
  k.add({{}, uniform(600000, 600001, {0, 1})});                      // disjoint: joins
  k.add({{{9, 3, uniform(10, 12, {0})}}, uniform(13, 13, {0})});   // clashes with class 0
  ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  const HybridColoring h = k.overlap(true);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<size_t> want(144, 0);
  want[141] = 1;
  want[143] = 1;
  EXPECT_EQ(h.colors, want);
  const std::string tag = "weighted_dwa_minimize_hybrid_detail";
  EXPECT_EQ(profile_value(err, tag, "summary_promotions"), 1);
  EXPECT_EQ(profile_value(err, tag, "summary_work_promotions"), 0);
  EXPECT_EQ(profile_value(err, tag, "summary_snapshot_rebuilds"), 1);
  EXPECT_GT(profile_value(err, tag, "summary_pending_member_scans"), 0);
  EXPECT_EQ(profile_value(err, "weighted_dwa_minimize_hybrid", "groups"), 2);
}

TEST(ClassColoringTest, ProfilesAndSummaries) {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.set_final_weight(0, weight_of({{0, {1}}}));
  const Weight w1 = weight_of({{0, {1}}}), w2 = weight_of({{1, {2}}});
  const std::vector<std::vector<ProductiveTransition>> productive = {
      {{w2, 7, 2}, {w1, -1, 1}}, {}, {}};
  const std::vector<uint32_t> colors = {UINT32_MAX, UINT32_MAX, 4};
  const ClassProfile p = build_class_profile(0, colors, productive, d);
  EXPECT_EQ(p.targets, (std::vector<std::pair<int32_t, uint32_t>>{{7, 4}}));
  ASSERT_EQ(p.weights.size(), 2u);
  EXPECT_EQ(p.weights[0].first, -1);
  EXPECT_EQ(p.final_weight, w1);
  const ClassProfile empty = build_class_profile(1, colors, productive, d);
  EXPECT_TRUE(empty.targets.empty() && empty.weights.empty() && !empty.final_weight);
  EXPECT_THROW(build_class_profile(3, colors, productive, d), InternalInvariantViolation);

  // Summaries unite member weights on the members' own domains.
  const std::vector<Weight> domains = {weight_of({{0, {1, 2}}, {1, {2}}}), weight_of({{5, {0}}})};
  ClassProfile q;
  q.weights = {{7, weight_of({{5, {0}}, {6, {0}}})}};
  const std::vector<ClassProfile> profiles = {p, q};
  const ExactGroupSummary s = build_exact_group_summary({0, 1}, domains, profiles);
  EXPECT_EQ(s.domain, Weight::union_all(domains));
  EXPECT_EQ(s.final_weight, w1);
  ASSERT_EQ(s.label_weights.size(), 2u);
  EXPECT_EQ(s.label_weights[0], (std::pair<int32_t, Weight>{-1, w1}));
  EXPECT_EQ(s.label_weights[1], (std::pair<int32_t, Weight>{7, weight_of({{1, {2}}, {5, {0}}})}));
  EXPECT_FALSE(build_exact_group_summary({1}, domains, profiles).final_weight);
  EXPECT_TRUE(build_exact_group_summary({0}, {Weight::all()}, {p}).domain.is_full());
}

TEST(ClassColoringTest, SortedWeightListsCompareOnTheDomainIntersection) {
  const Weight p = weight_of({{0, {1, 2}}}), q = weight_of({{0, {2, 3}}});
  using List = std::vector<std::pair<int32_t, Weight>>;
  struct Case {
    List a, b;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{{1, weight_of({{0, {1}}})}}, {}, true},       // misses {0:2}
      {{{1, weight_of({{0, {2}}})}}, {}, false},
      {{{1, weight_of({{0, {2, 5}}})}}, {{1, weight_of({{0, {2}}})}}, true},
      {{{-1, weight_of({{0, {2}}})}}, {{3, weight_of({{0, {2}}})}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted_weights_compatible_on_domain_intersection(c.a, c.b, p, q), c.want);
}

// --- hybrid choices ---

// A DWA whose states 1..n all lead to the final leaf 0 (coloured 0) under
// label i with weight `edge(i)`.
struct Fan {
  DWA dwa;
  std::vector<uint32_t> candidates;
  std::vector<Weight> domains;
  std::vector<uint32_t> state_to_color;
  std::vector<std::vector<ProductiveTransition>> productive;

  template <class EdgeFn>
  Fan(size_t n, EdgeFn edge) {
    for (size_t i = 0; i < n; ++i) dwa.add_state();
    dwa.set_final_weight(0, Weight::all());
    domains.assign(n + 1, Weight::all());
    productive.resize(n + 1);
    state_to_color.assign(n + 1, UINT32_MAX);
    state_to_color[0] = 0;
    for (uint32_t s = 1; s <= n; ++s) {
      auto [label, w] = edge(s);
      dwa.add_transition(s, label, 0, w);
      domains[s] = w;
      productive[s].push_back(ProductiveTransition{w, label, 0});
      candidates.push_back(s);
    }
  }
  std::pair<HybridColoring, std::string> color() {
    ScopedEnv profile("KESTRUM_PROFILE_COMPILE", "");
    testing::internal::CaptureStderr();
    HybridColoring h = build_and_color_hybrid(dwa, candidates, domains, state_to_color, productive, false, false);
    return {std::move(h), testing::internal::GetCapturedStderr()};
  }
};

// A weight of `entries` separate TSID entries starting at `base`.
Weight spread(uint32_t base, uint32_t entries) {
  std::vector<TsidTokenSet> items;
  for (uint32_t i = 0; i < entries; ++i) items.push_back(TsidTokenSet{base + 2 * i, RangeSetU32(0, 0)});
  return Weight::from_per_tsid_token_sets(items);
}

TEST(HybridColoringTest, SmallBucketsAndExactClasses) {
  {
    // 17 candidates over 136 TSIDs are coloured pairwise (no class lines);
    // 137 TSIDs, or a full domain, go on to exact classes.
    for (uint32_t extra : {0u, 1u}) {
      Fan f(17, [&](uint32_t s) { return std::pair{int32_t(s), spread(s * 100, s == 1 ? 8 + extra : 8)}; });
      auto [h, err] = f.color();
      EXPECT_EQ(err.find("weighted_dwa_minimize_hybrid") == std::string::npos, extra == 0) << extra;
      EXPECT_EQ(h.colors.size(), 17u);
    }
  }
  {
    // Rows equal up to uncoloured targets: one exact class, all colour 0.
    ScopedEnv no_small("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
    Fan f(5, [](uint32_t) { return std::pair{int32_t(0), weight_of({{0, {1}}})}; });
    for (uint32_t s = 1; s <= 5; ++s) f.dwa.add_transition(s, 9, f.dwa.add_state(), Weight::all());
    f.state_to_color.resize(f.dwa.states.size(), UINT32_MAX);
    f.domains.resize(f.dwa.states.size(), Weight::empty());
    f.productive.resize(f.dwa.states.size());
    auto [h, err] = f.color();
    EXPECT_EQ(h.colors, std::vector<size_t>(5, 0));
    EXPECT_EQ(profile_value(err, "weighted_dwa_minimize_hybrid", "classes"), 1);
  }
  {
    ScopedEnv no_small("KESTRUM_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
    Fan f(0, [](uint32_t) { return std::pair{int32_t(0), Weight::all()}; });
    auto [h, err] = f.color();
    EXPECT_TRUE(h.colors.empty());
    EXPECT_FALSE(h.builders);
  }
}

TEST(HybridColoringTest, FewClassesWithMuchWorkTakeTheOverlapStrategy) {
  struct Case {
    size_t classes;
    uint32_t first_entries;  // the other classes have 128
    bool overlap;
  };
  const Case cases[] = {{64, 128, true}, {64, 127, false}, {65, 128, false}};
  for (const Case& c : cases) {
    Fan f(c.classes, [&](uint32_t s) {
      return std::pair{int32_t(s), spread(s * 1000, s == 1 ? c.first_entries : 128)};
    });
    auto [h, err] = f.color();
    EXPECT_EQ(err.find("strategy=overlap_indexed") != std::string::npos, c.overlap) << c.classes;
    EXPECT_EQ(h.colors, std::vector<size_t>(c.classes, 0));
  }
}

TEST(HybridColoringTest, Switches) {
  auto fan = [] { return Fan(80, [](uint32_t s) { return std::pair{int32_t(s % 3), weight_of({{s, {1}}})}; }); };
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // a line that must (or must not) appear
    bool present;
  };
  const Case cases[] = {
      {"KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", " TRUE ", "strategy=overlap_indexed", true},
      {"KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "", "strategy=overlap_indexed", true},
      {"KESTRUM_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "yes", "strategy=overlap_indexed", false},
      {"KESTRUM_POINTWISE_TSID_RANGES", "no", "[weighted_dwa_minimize_pointwise_ranges]", true},
      {"KESTRUM_POINTWISE_TSID_RANGES", "False", "[weighted_dwa_minimize_pointwise_ranges]", false},
      {"KESTRUM_POINTWISE_TSID_RANGES", "", "[weighted_dwa_minimize_pointwise_ranges]", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    Fan f = fan();
    auto [h, err] = f.color();
    EXPECT_EQ(err.find(c.line) != std::string::npos, c.present) << c.name << "=" << c.value;
    EXPECT_EQ(h.colors.size(), 80u);
    EXPECT_EQ(*std::max_element(h.colors.begin(), h.colors.end()), 0u) << c.name << "=" << c.value;
  }
}

TEST(HybridColoringTest, OverlaySlotCountForThePointwiseStrategy) {
  struct Case {
    size_t n;
    const char* value;
    long long slots;
  };
  const Case cases[] = {{80, nullptr, 0}, {100, nullptr, 256}, {80, "300", 512}, {80, "+5", 8}, {100, "-5", 256}};
  for (const Case& c : cases) {
    ScopedEnv env("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", c.value);
    Fan f(c.n, [](uint32_t s) { return std::pair{int32_t(s % 3), weight_of({{s, {1}}})}; });
    auto [h, err] = f.color();
    EXPECT_EQ(profile_value(err, "weighted_dwa_minimize_pointwise", "direct_overlay_slots"), c.slots)
        << c.n << " " << (c.value ? c.value : "unset");
    EXPECT_NE(err.find("weighted_dwa_minimize_pointwise_preamble"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum::weighted_automata
