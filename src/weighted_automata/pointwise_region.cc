// Pointwise behaviour regions, their interner and overlays (see pointwise_region.h).
#include "weighted_automata/pointwise_region.h"

#include <algorithm>
#include <bit>
#include <map>

#include "base/env.h"
#include "base/invariant.h"
#include "weight/weight_intern.h"

namespace kestrum::weighted_automata {
namespace {

constexpr uint64_t kTokenLimit = uint64_t{1} << 32;

// Appends [start, end] -> behavior, extending the last range when it carries
// the same behaviour and ends right before `start`.
void append_coalesced(TokenBehaviorRanges& out, uint32_t start, uint32_t end, uint32_t behavior) {
  if (!out.empty()) {
    TokenBehaviorRange& last = out.back();
    if (last.behavior == behavior && last.end != UINT32_MAX && last.end + 1 == start) {
      last.end = end;
      return;
    }
  }
  out.push_back(TokenBehaviorRange{start, end, behavior});
}

// Walks two ascending lists of disjoint inclusive ranges and hands each
// piece of their union to `one(start, end, range)` when one list covers it,
// or to `both(start, end, range_a, range_b)` when both do, in order.
template <class Range, class One, class Both>
void overlay_sorted_ranges(const std::vector<Range>& a, const std::vector<Range>& b, One one, Both both) {
  size_t i = 0, j = 0;
  uint32_t as = a.empty() ? 0 : a[0].start, bs = b.empty() ? 0 : b[0].start;
  auto next_a = [&] {
    if (++i < a.size()) as = a[i].start;
  };
  auto next_b = [&] {
    if (++j < b.size()) bs = b[j].start;
  };
  while (i < a.size() && j < b.size()) {
    const uint32_t ae = a[i].end, be = b[j].end;
    if (ae < bs) {
      one(as, ae, a[i]);
      next_a();
    } else if (be < as) {
      one(bs, be, b[j]);
      next_b();
    } else {
      if (as < bs) {
        one(as, bs - 1, a[i]);
        as = bs;
      } else if (bs < as) {
        one(bs, as - 1, b[j]);
        bs = as;
      }
      const uint32_t m = std::min(ae, be);
      both(as, m, a[i], b[j]);
      if (ae == m && be == m) {
        next_a();
        next_b();
      } else if (ae == m) {
        bs = m + 1;
        next_a();
      } else {
        as = m + 1;
        next_b();
      }
    }
  }
  for (; i < a.size(); next_a()) one(as, a[i].end, a[i]);
  for (; j < b.size(); next_b()) one(bs, b[j].end, b[j]);
}

void add_cuts(std::vector<uint64_t>& cuts, const TokenSet& set) {
  for (const U32Range& r : set) {
    cuts.push_back(r.start);
    cuts.push_back(uint64_t{r.end} + 1);
  }
}

uintptr_t address_of(const TokenSet* s) { return reinterpret_cast<uintptr_t>(s); }

}  // namespace

uint32_t PointwiseBehaviorInterner::intern(PointwiseBehavior b) {
  if (auto it = ids_.find(b); it != ids_.end()) return it->second;
  const uint32_t id = uint32_t(behaviors_.size());
  ids_.emplace(b, id);
  behaviors_.push_back(std::move(b));
  return id;
}

size_t PointwiseRegionInterner::ContentHash::operator()(const PointwiseRegion& r) const {
  uint64_t h = r->size();
  for (const TokenBehaviorRange& x : *r) {
    h = mix_weight_hash(h, x.start);
    h = mix_weight_hash(h, x.end);
    h = mix_weight_hash(h, x.behavior);
  }
  return size_t(h);
}

size_t overlay_slots_from_value(uint64_t v) {
  if (v == 0 || v > (uint64_t{1} << 63)) return 0;
  return size_t(std::bit_ceil(v));
}

PointwiseRegionInterner PointwiseRegionInterner::with_direct_overlay_slots(size_t slot_count) {
  PointwiseRegionInterner out;
  if (slot_count > 0) {
    if (!std::has_single_bit(slot_count)) fail_internal_invariant("direct overlay slot count must be a power of two");
    out.direct_overlay_.emplace();
    out.direct_overlay_->slots.assign(slot_count, DirectOverlayCache::Slot{});
  }
  return out;
}

PointwiseRegionInterner PointwiseRegionInterner::from_env() {
  size_t slots = 0;
  if (auto raw = env_raw("KESTRUM_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS"))
    if (auto v = parse_env_u64(*raw)) slots = overlay_slots_from_value(*v);
  return with_direct_overlay_slots(slots);
}

PointwiseRegion PointwiseRegionInterner::intern(TokenBehaviorRanges ranges) {
  PointwiseRegion r = std::make_shared<const TokenBehaviorRanges>(std::move(ranges));
  auto [it, inserted] = regions_.insert(r);
  if (!inserted) return *it;
  if (direct_overlay_) {
    direct_overlay_->ids.emplace(reinterpret_cast<uintptr_t>(r.get()), uint32_t(direct_overlay_->by_id.size()));
    direct_overlay_->by_id.push_back(r);
  }
  return r;
}

PointwiseRegion PointwiseRegionInterner::overlay_compatible(const PointwiseRegion& a, const PointwiseRegion& b) {
  if (a == b) return a;
  if (direct_overlay_ && !direct_overlay_->ids.empty()) {
    DirectOverlayCache& c = *direct_overlay_;
    auto ia = c.ids.find(reinterpret_cast<uintptr_t>(a.get()));
    auto ib = c.ids.find(reinterpret_cast<uintptr_t>(b.get()));
    if (ia != c.ids.end() && ib != c.ids.end()) {
      const uint64_t lo = std::min(ia->second, ib->second), hi = std::max(ia->second, ib->second);
      const uint64_t key = hi + (lo << 32);
      const size_t slot =
          size_t((std::rotl(key, 47) ^ std::rotl(key * 0x9E3779B97F4A7C15ULL, 23)) & (c.slots.size() - 1));
      if (c.slots[slot].occupied && c.slots[slot].key == key) {
        ++c.hits;
        return c.by_id[c.slots[slot].id];
      }
      if (c.slots[slot].occupied) ++c.replacements;
      ++c.misses;
      PointwiseRegion r = intern(overlay_compatible_token_behavior_ranges(*a, *b));
      if (!direct_overlay_) fail_internal_invariant("direct overlay cache must remain enabled");
      auto ir = direct_overlay_->ids.find(reinterpret_cast<uintptr_t>(r.get()));
      if (ir == direct_overlay_->ids.end())
        fail_internal_invariant("newly interned pointwise region must have a compact ID");
      direct_overlay_->slots[slot] = DirectOverlayCache::Slot{true, key, ir->second};
      return r;
    }
  }
  return intern(overlay_compatible_token_behavior_ranges(*a, *b));
}

PointwiseRegion build_token_behavior_region(const TokenSet& domain, const TokenSet* final_tokens,
                                            std::span<const PointwiseEdgeTokens> edges,
                                            PointwiseBehaviorInterner& behaviors, PointwiseRegionInterner& interner,
                                            PointwiseRegionBuildMemo& memo) {
  PointwiseRegionBuildKey key{address_of(&domain), address_of(final_tokens), {}};
  for (const PointwiseEdgeTokens& e : edges) key.edges.emplace_back(e.label, e.target, address_of(e.tokens));
  if (auto it = memo.entries.find(key); it != memo.entries.end()) {
    ++memo.hits;
    return it->second;
  }
  ++memo.misses;
  std::vector<uint64_t> cuts;
  add_cuts(cuts, domain);
  if (final_tokens) add_cuts(cuts, *final_tokens);
  for (const PointwiseEdgeTokens& e : edges)
    if (e.tokens) add_cuts(cuts, *e.tokens);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  TokenBehaviorRanges out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const uint64_t p = cuts[i], q = cuts[i + 1];
    if (p >= kTokenLimit || p >= q) continue;
    const uint32_t tok = uint32_t(p);
    if (!domain.contains(tok)) continue;
    PointwiseBehavior b;
    b.is_final = final_tokens && final_tokens->contains(tok);
    for (const PointwiseEdgeTokens& e : edges)
      if (e.tokens && e.tokens->contains(tok)) b.edges.emplace_back(e.label, e.target);
    if (!b.is_final && b.edges.empty()) return nullptr;  // a dead token; not memoised
    const uint32_t id = behaviors.intern(std::move(b));
    append_coalesced(out, tok, uint32_t(q - 1), id);
  }
  PointwiseRegion region = out.empty() ? nullptr : interner.intern(std::move(out));
  memo.entries.emplace(std::move(key), region);
  return region;
}

TokenBehaviorRanges overlay_compatible_token_behavior_ranges(const TokenBehaviorRanges& a,
                                                             const TokenBehaviorRanges& b) {
  TokenBehaviorRanges out;
  out.reserve(a.size() + b.size());
  overlay_sorted_ranges(
      a, b, [&](uint32_t s, uint32_t e, const TokenBehaviorRange& r) { append_coalesced(out, s, e, r.behavior); },
      [&](uint32_t s, uint32_t e, const TokenBehaviorRange& r, const TokenBehaviorRange&) {
        append_coalesced(out, s, e, r.behavior);
      });
  return out;
}

bool pointwise_regions_compatible(const PointwiseRegion& a, const PointwiseRegion& b) {
  if (!a || !b || a == b || a->empty() || b->empty()) return true;
  const TokenBehaviorRanges& q = *a;
  const TokenBehaviorRanges& r = *b;
  size_t i = 0, j = 0;
  while (i < q.size() && j < r.size()) {
    if (q[i].end < r[j].start) {
      ++i;
    } else if (r[j].end < q[i].start) {
      ++j;
    } else {
      if (q[i].behavior != r[j].behavior) return false;
      const uint32_t qe = q[i].end, re = r[j].end;
      if (qe <= re) ++i;
      if (re <= qe) ++j;
    }
  }
  return true;
}

void merge_pointwise_profile_into_group(PointwiseMergeGroup& group, const PointwiseProfile& profile,
                                        PointwiseRegionInterner& interner) {
  if (auto* dense = std::get_if<std::vector<PointwiseRegion>>(&group.behaviors)) {
    for (const auto& [t, r] : profile) {
      if (t >= dense->size()) fail_internal_invariant("dense pointwise behavior map must cover every profile TSID");
      PointwiseRegion& slot = (*dense)[t];
      if (!slot) {
        slot = r;
      } else if (slot != r) {
        slot = interner.overlay_compatible(slot, r);
      }
    }
    return;
  }
  auto& sparse = std::get<absl::flat_hash_map<uint32_t, PointwiseRegion>>(group.behaviors);
  for (const auto& [t, r] : profile) {
    auto [it, inserted] = sparse.try_emplace(t, r);
    if (!inserted && it->second != r) it->second = interner.overlay_compatible(it->second, r);
  }
}

void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, uint32_t start, uint32_t end,
                               PointwiseRegion region) {
  if (end < start) return;
  if (!ranges.empty()) {
    PointwiseTsidRange& last = ranges.back();
    if (last.region == region && last.end != UINT32_MAX && last.end + 1 == start) {
      last.end = end;
      return;
    }
  }
  ranges.push_back(PointwiseTsidRange{std::move(region), start, end});
}

void PointwiseRangeBehaviorMap::merge_profile(const std::vector<PointwiseTsidRange>& profile,
                                              PointwiseRegionInterner& interner) {
  std::vector<PointwiseTsidRange> out;
  out.reserve(ranges.size() + profile.size());
  overlay_sorted_ranges(
      ranges, profile,
      [&](uint32_t s, uint32_t e, const PointwiseTsidRange& r) { push_pointwise_tsid_range(out, s, e, r.region); },
      [&](uint32_t s, uint32_t e, const PointwiseTsidRange& x, const PointwiseTsidRange& y) {
        push_pointwise_tsid_range(out, s, e,
                                  x.region == y.region ? x.region : interner.overlay_compatible(x.region, y.region));
      });
  ranges = std::move(out);
}

DecodedPointwiseRegion decode_pointwise_region(const TokenBehaviorRanges& region,
                                               const std::vector<PointwiseBehavior>& behaviors) {
  std::vector<U32Range> finals;
  std::map<int32_t, std::pair<uint32_t, std::vector<U32Range>>> by_label;
  for (const TokenBehaviorRange& r : region) {
    if (r.behavior >= behaviors.size()) fail_internal_invariant("pointwise behavior id out of range");
    const PointwiseBehavior& b = behaviors[r.behavior];
    if (b.is_final) finals.push_back(U32Range{r.start, r.end});
    for (const auto& [label, target] : b.edges) {
      auto [it, inserted] = by_label.try_emplace(label, target, std::vector<U32Range>{});
      it->second.second.push_back(U32Range{r.start, r.end});
    }
  }
  DecodedPointwiseRegion out;
  if (!finals.empty()) out.final_tokens = shared_rangeset(TokenSet::from_sorted_disjoint(finals));
  for (auto& [label, entry] : by_label)
    out.edges.emplace_back(label, entry.first, shared_rangeset(TokenSet::from_sorted_disjoint(entry.second)));
  return out;
}

}  // namespace kestrum::weighted_automata
