// Pointwise behaviour regions: the vocabulary of the pointwise colourings.
//
// At one (TSID, token) point of a state's domain, the state's behaviour is
// the set of (label, target class) pairs of its edges whose weight holds the
// point, plus whether its final weight holds it. For one TSID, a region maps
// the tokens of the domain to behaviour ids as sorted token ranges. Regions
// are interned by content, so equal regions are one shared object and every
// comparison tests identity first.
//
// Two regions are compatible when they give equal behaviour ids on every
// token both cover; the overlay of compatible regions covers the tokens of
// either. Callers check compatibility before they overlay; on a shared token
// the overlay keeps the first argument's behaviour.
//
// Everything here belongs to one colouring call (single thread): behaviour
// ids, compact region ids and memo entries mean nothing outside it. The memo
// is keyed by token-set addresses, so the token sets it names must outlive
// the call (they belong to the weights being compared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "weight/weight.h"

namespace kestrum::weighted_automata {

struct PointwiseBehavior {
  absl::InlinedVector<std::pair<int32_t, uint32_t>, 4> edges;  // (label, target class), edge order
  bool is_final = false;

  friend bool operator==(const PointwiseBehavior&, const PointwiseBehavior&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PointwiseBehavior& b) {
    h = H::combine(std::move(h), b.is_final, b.edges.size());
    for (const auto& e : b.edges) h = H::combine(std::move(h), e.first, e.second);
    return h;
  }
};

// Dense ids from 0 in order of first interning.
class PointwiseBehaviorInterner {
 public:
  uint32_t intern(PointwiseBehavior b);
  const std::vector<PointwiseBehavior>& behaviors() const { return behaviors_; }
  size_t size() const { return behaviors_.size(); }

 private:
  std::vector<PointwiseBehavior> behaviors_;
  absl::flat_hash_map<PointwiseBehavior, uint32_t> ids_;
};

struct TokenBehaviorRange {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  uint32_t behavior = 0;
  friend bool operator==(const TokenBehaviorRange&, const TokenBehaviorRange&) = default;
};

using TokenBehaviorRanges = std::vector<TokenBehaviorRange>;
// Ascending, disjoint and coalesced; shared and immutable once interned.
using PointwiseRegion = std::shared_ptr<const TokenBehaviorRanges>;

// One entry per TSID of a domain, ascending.
using PointwiseProfile = std::vector<std::pair<uint32_t, PointwiseRegion>>;

struct PointwiseTsidRange {
  PointwiseRegion region;
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
};

// One edge handed to build_token_behavior_region.
struct PointwiseEdgeTokens {
  int32_t label = 0;
  uint32_t target = 0;
  const TokenSet* tokens = nullptr;
};

struct PointwiseRegionBuildKey {
  uintptr_t domain = 0;
  uintptr_t final_tokens = 0;
  absl::InlinedVector<std::tuple<int32_t, uint32_t, uintptr_t>, 4> edges;
  friend bool operator==(const PointwiseRegionBuildKey&, const PointwiseRegionBuildKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PointwiseRegionBuildKey& k) {
    h = H::combine(std::move(h), k.domain, k.final_tokens, k.edges.size());
    for (const auto& e : k.edges) h = H::combine(std::move(h), std::get<0>(e), std::get<1>(e), std::get<2>(e));
    return h;
  }
};

// A null region records "none" (an empty domain).
struct PointwiseRegionBuildMemo {
  absl::flat_hash_map<PointwiseRegionBuildKey, PointwiseRegion> entries;
  size_t hits = 0;
  size_t misses = 0;
};

struct DirectOverlayCache {
  struct Slot {
    bool occupied = false;
    uint64_t key = 0;
    uint32_t id = 0;
  };
  std::vector<PointwiseRegion> by_id;
  absl::flat_hash_map<uintptr_t, uint32_t> ids;
  std::vector<Slot> slots;
  size_t hits = 0;
  size_t misses = 0;
  size_t replacements = 0;
};

class PointwiseRegionInterner {
 public:
  // 0: no overlay cache; otherwise a power of two.
  static PointwiseRegionInterner with_direct_overlay_slots(size_t slot_count);
  // Slot count from KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS (0 when
  // unset or unparsable), read at every call.
  static PointwiseRegionInterner from_env();

  PointwiseRegion intern(TokenBehaviorRanges ranges);
  PointwiseRegion overlay_compatible(const PointwiseRegion& a, const PointwiseRegion& b);

  size_t size() const { return regions_.size(); }
  const DirectOverlayCache* direct_overlay() const { return direct_overlay_ ? &*direct_overlay_ : nullptr; }

 private:
  struct ContentHash {
    size_t operator()(const PointwiseRegion& r) const;
  };
  struct ContentEq {
    bool operator()(const PointwiseRegion& a, const PointwiseRegion& b) const { return *a == *b; }
  };
  absl::flat_hash_set<PointwiseRegion, ContentHash, ContentEq> regions_;
  std::optional<DirectOverlayCache> direct_overlay_;
};

// Smallest power of two >= v for a parsed slot switch (0 for 0 or v > 2^63).
size_t overlay_slots_from_value(uint64_t v);

// The region of one TSID: `domain` tokens mapped to behaviours. None when
// the domain is empty (recorded in the memo) or when a domain token is
// neither final nor on any edge (a dead token; not recorded).
PointwiseRegion build_token_behavior_region(const TokenSet& domain, const TokenSet* final_tokens,
                                            std::span<const PointwiseEdgeTokens> edges,
                                            PointwiseBehaviorInterner& behaviors, PointwiseRegionInterner& interner,
                                            PointwiseRegionBuildMemo& memo);

// Overlay of two compatible range lists (not interned).
TokenBehaviorRanges overlay_compatible_token_behavior_ranges(const TokenBehaviorRanges& a,
                                                             const TokenBehaviorRanges& b);

// Behaviour map of a merge group: dense by TSID (null = no region) or sparse.
using PointwiseBehaviorMap = std::variant<std::vector<PointwiseRegion>, absl::flat_hash_map<uint32_t, PointwiseRegion>>;

struct PointwiseMergeGroup {
  std::vector<size_t> members;
  absl::flat_hash_map<int32_t, uint32_t> label_targets;
  PointwiseBehaviorMap behaviors;
};

void merge_pointwise_profile_into_group(PointwiseMergeGroup& group, const PointwiseProfile& profile,
                                        PointwiseRegionInterner& interner);

// Appends [start, end] -> region, extending the last range when it holds the
// same region object and ends right before `start` (never past u32::MAX).
void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, uint32_t start, uint32_t end,
                               PointwiseRegion region);

struct PointwiseRangeBehaviorMap {
  std::vector<PointwiseTsidRange> ranges;  // ascending, disjoint
  void merge_profile(const std::vector<PointwiseTsidRange>& profile, PointwiseRegionInterner& interner);
};

struct DecodedPointwiseRegion {
  std::vector<std::tuple<int32_t, uint32_t, SharedTokenSet>> edges;  // ascending label
  std::optional<SharedTokenSet> final_tokens;
};

DecodedPointwiseRegion decode_pointwise_region(const TokenBehaviorRanges& region,
                                               const std::vector<PointwiseBehavior>& behaviors);

// True when the two regions give equal behaviours on every shared token.
bool pointwise_regions_compatible(const PointwiseRegion& a, const PointwiseRegion& b);

}  // namespace kestrum::weighted_automata
