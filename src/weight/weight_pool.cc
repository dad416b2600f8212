// Writer and readers of the pooled weight form. Entry points:
// pack_pooled_weights, unpack_pooled_weights; the body decoders are public
// for the packed run-time pool and for tests. Layout: weight/weight_pool.h.
#include "weight/weight_pool.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "absl/types/span.h"
#include "base/bytes.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "weight/weight_intern.h"

namespace kestrum {

using weight_pool_internal::PoolError;
using weight_pool_internal::pool_error;
using weight_pool_internal::pool_error_text;
using weight_pool_internal::TokenSetContentClasses;

namespace weight_pool_internal {

std::string_view pool_error_text(PoolError e) {
  switch (e) {
    case PoolError::None: return "";
    case PoolError::TruncatedVarint: return "truncated packed Weight-pool varint";
    case PoolError::OverflowingU32Varint: return "overflowing packed Weight-pool u32 varint";
    case PoolError::OverflowingU64Varint: return "overflowing packed Weight-pool u64 varint";
    case PoolError::TokenSetRangeOverflow: return "overflowing packed token-set range";
    case PoolError::TokenSetStartOverflow: return "overflowing packed token-set start";
    case PoolError::TokenSetEndOverflow: return "overflowing packed token-set end";
    case PoolError::TokenSetTrailing: return "trailing bytes in packed token set";
    case PoolError::TokenSetTouching: return "invalid packed token set: touching ranges";
    case PoolError::GeometryRangeOverflow: return "overflowing packed weight geometry";
    case PoolError::GeometryStartOverflow: return "overflowing packed weight geometry start";
    case PoolError::GeometryEndOverflow: return "overflowing packed weight geometry end";
    case PoolError::GeometryTrailing: return "trailing bytes in packed weight geometry";
    case PoolError::TruncatedTag: return "truncated packed Weight-pool tag";
    case PoolError::InvalidTag: return "invalid packed Weight-pool tag";
    case PoolError::FullWeightTrailing: return "trailing bytes in packed full weight";
    case PoolError::EmptyWeightTrailing: return "trailing bytes in packed empty weight";
    case PoolError::WeightRangeOverflow: return "overflowing packed weight range";
    case PoolError::WeightStartOverflow: return "overflowing packed weight start";
    case PoolError::WeightEndOverflow: return "overflowing packed weight end";
    case PoolError::InvalidTokenSetIndex: return "invalid packed Weight-pool token-set index";
    case PoolError::InvalidGeometryIndex: return "invalid packed Weight-pool geometry index";
    case PoolError::WeightTrailing: return "trailing bytes in packed weight";
    case PoolError::WeightTouchingEqual:
      return "invalid packed weight: touching entries with equal token sets";
    case PoolError::WeightEmptyTokenSet: return "invalid packed weight: entry with an empty token set";
    case PoolError::PoolTrailing: return "trailing bytes in packed Weight pool";
    case PoolError::InvalidHeader: return "invalid packed Weight-pool header";
  }
  return "invalid packed Weight pool";
}

PoolError check_token_set_body(std::span<const std::uint8_t> body, std::uint32_t& ranges) {
  std::size_t cursor = 0;
  std::uint32_t count = 0;
  if (PoolError e = take_var_u32(body, cursor, count); e != PoolError::None) return e;
  if (PoolError e = take_token_ranges(body, cursor, count, [](std::uint32_t, std::uint32_t) {});
      e != PoolError::None)
    return e;
  if (cursor != body.size()) return PoolError::TokenSetTrailing;
  ranges = count;
  return PoolError::None;
}

const std::vector<std::uint32_t>& TokenSetContentClasses::get(std::size_t count, Fill fill) {
  std::call_once(once_, [&] {
    // Seeded hash of the contents -> representatives (distinct contents
    // sharing that hash; almost always one).
    struct Rep {
      std::uint32_t index;
      std::vector<std::uint32_t> values;
    };
    absl::flat_hash_map<std::size_t, absl::InlinedVector<Rep, 1>> reps;
    reps.reserve(count);
    std::vector<std::uint32_t> classes(count);
    std::vector<std::uint32_t> scratch;
    for (std::size_t i = 0; i < count; ++i) {
      scratch.clear();
      fill(i, scratch);
      auto& bucket = reps[absl::HashOf(absl::MakeConstSpan(scratch))];
      bool found = false;
      for (const Rep& r : bucket) {
        if (r.values == scratch) {
          classes[i] = r.index;
          found = true;
          break;
        }
      }
      if (!found) {
        classes[i] = static_cast<std::uint32_t>(i);
        bucket.push_back(Rep{static_cast<std::uint32_t>(i), scratch});
      }
    }
    classes_ = std::move(classes);
  });
  return classes_;
}

// Runs fn(i, acc) for i in [0, n): on the calling thread for small batches or
// a single-thread pool, else as a oneTBB parallel_for. `acc` is a per-chunk
// counter whose totals are summed into *total. Returns the error of the
// lowest failing index in both modes (indices above a known failure are
// skipped, indices below it are all decoded), so the reported error does not
// depend on scheduling.
PoolError run_pool_batch(std::size_t n, std::uint64_t* total, BatchFn fn) {
  if (n <= kPooledSequentialBatchMax || tbb::this_task_arena::max_concurrency() < 2) {
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (PoolError e = fn(i, acc); e != PoolError::None) return e;
    }
    if (total) *total += acc;
    return PoolError::None;
  }
  std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::uint64_t> sum{0};
  std::mutex mu;
  PoolError err = PoolError::None;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::uint64_t acc = 0;
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        if (i > first_bad.load(std::memory_order_relaxed)) break;
                        if (PoolError e = fn(i, acc); e != PoolError::None) {
                          std::lock_guard<std::mutex> lock(mu);
                          if (i < first_bad.load(std::memory_order_relaxed)) {
                            first_bad.store(i, std::memory_order_relaxed);
                            err = e;
                          }
                          break;
                        }
                      }
                      sum.fetch_add(acc, std::memory_order_relaxed);
                    });
  if (err == PoolError::None && total) *total += sum.load();
  return err;
}

}  // namespace weight_pool_internal

namespace {

using namespace weight_pool_internal;

bool starts_with_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  if (bytes.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

// Token set from a body or an inline "WPL1" run, at `cursor`.
PoolError take_token_set(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                         SharedTokenSet& out, std::uint32_t& range_count) {
  std::uint32_t count = 0;
  if (PoolError e = take_var_u32(bytes, cursor, count); e != PoolError::None) return e;
  TokenSet set;
  // Ranges arrive ascending and not touching, so insert() only appends.
  if (PoolError e = take_token_ranges(bytes, cursor, count,
                                      [&](std::uint32_t s, std::uint32_t en) { set.insert(s, en); });
      e != PoolError::None)
    return e;
  out = shared_rangeset_artifact_local(std::move(set));
  range_count = count;
  return PoolError::None;
}

PoolError decode_token_set_body(std::span<const std::uint8_t> body, SharedTokenSet& out,
                                std::uint32_t& range_count) {
  std::size_t cursor = 0;
  if (PoolError e = take_token_set(body, cursor, out, range_count); e != PoolError::None) return e;
  if (cursor != body.size()) return PoolError::TokenSetTrailing;
  return PoolError::None;
}

PoolError decode_geometry_body(std::span<const std::uint8_t> body, std::vector<U32Range>& out) {
  std::size_t cursor = 0;
  std::uint32_t count = 0;
  if (PoolError e = take_var_u32(body, cursor, count); e != PoolError::None) return e;
  // Each range takes at least two bytes.
  out.clear();
  out.reserve(std::min<std::size_t>(count, (body.size() - cursor) / 2));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    U32Range r;
    if (PoolError e = take_range(body, cursor, next, kGeometryRangeErrors, r.start, r.end);
        e != PoolError::None)
      return e;
    out.push_back(r);
  }
  if (cursor != body.size()) return PoolError::GeometryTrailing;
  return PoolError::None;
}

// The touching-entries rule shared by every weight decoder: a weight's map
// merges touching entries with equal token sets, so such input is malformed.
class TouchCheck {
 public:
  TouchCheck(std::span<const SharedTokenSet> sets, TokenSetContentClasses& classes)
      : sets_(sets), classes_(classes) {}

  // Entry (start, end) -> set `index` follows an entry (prev_end, prev_index).
  PoolError check(std::uint32_t prev_end, std::uint32_t prev_index, std::uint32_t start,
                  std::uint32_t index) {
    if (prev_end == UINT32_MAX || prev_end + 1 != start) return PoolError::None;
    if (prev_index == index) return PoolError::WeightTouchingEqual;
    const TokenSet& a = *sets_[prev_index];
    const TokenSet& b = *sets_[index];
    if (a.len() != b.len() || a.range_count() != b.range_count()) return PoolError::None;
    const auto& cls = classes_.get(sets_.size(), [this](std::size_t i, std::vector<std::uint32_t>& out) {
      for (const U32Range& r : sets_[i]->ranges()) {
        out.push_back(r.start);
        out.push_back(r.end);
      }
    });
    return cls[prev_index] == cls[index] ? PoolError::WeightTouchingEqual : PoolError::None;
  }

 private:
  std::span<const SharedTokenSet> sets_;
  TokenSetContentClasses& classes_;
};

// `count` weight entries at `cursor` (after the tag and E), checked against
// the pool's token sets.
PoolError take_weight_entries(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                              std::uint32_t count, std::span<const SharedTokenSet> sets,
                              TouchCheck& touch, WeightMap::Entries& out) {
  // Each entry takes at least three bytes.
  out.reserve(std::min<std::size_t>(count, (bytes.size() - cursor) / 3));
  std::uint64_t next = 0;
  std::uint32_t prev_index = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (PoolError e = take_range(bytes, cursor, next, kWeightRangeErrors, start, end);
        e != PoolError::None)
      return e;
    std::uint32_t index = 0;
    if (PoolError e = take_var_u32(bytes, cursor, index); e != PoolError::None) return e;
    if (index >= sets.size()) return PoolError::InvalidTokenSetIndex;
    if (sets[index]->empty()) return PoolError::WeightEmptyTokenSet;
    if (i > 0) {
      if (PoolError e = touch.check(out.back().end, prev_index, start, index);
          e != PoolError::None)
        return e;
    }
    out.push_back(WeightMapEntry{start, end, sets[index]});
    prev_index = index;
  }
  return PoolError::None;
}

Weight weight_from_checked_entries(WeightMap::Entries entries) {
  if (entries.empty()) return EMPTY_WEIGHT();
  return finalize_weight_map_artifact_local(WeightMap::from_canonical_entries(std::move(entries)));
}

// The tag byte shared by the "WPL3" and "WPL2" bodies; `full` is set for the
// full weight (which must be the whole body).
PoolError take_tag(std::span<const std::uint8_t> body, std::size_t& cursor, bool& full) {
  if (cursor >= body.size()) return PoolError::TruncatedTag;
  const std::uint8_t tag = body[cursor++];
  if (tag > 1) return PoolError::InvalidTag;
  full = tag == 1;
  if (full && cursor != body.size()) return PoolError::FullWeightTrailing;
  return PoolError::None;
}

PoolError decode_weight_v3(std::span<const std::uint8_t> body, std::span<const SharedTokenSet> sets,
                           TouchCheck& touch, Weight& out, std::uint32_t& entry_count) {
  std::size_t cursor = 0;
  bool full = false;
  if (PoolError e = take_tag(body, cursor, full); e != PoolError::None) return e;
  entry_count = 0;
  if (full) {
    out = ALL_WEIGHT();
    return PoolError::None;
  }
  std::uint32_t count = 0;
  if (PoolError e = take_var_u32(body, cursor, count); e != PoolError::None) return e;
  if (count == 0) {
    if (cursor != body.size()) return PoolError::EmptyWeightTrailing;
    out = EMPTY_WEIGHT();
    return PoolError::None;
  }
  WeightMap::Entries entries;
  if (PoolError e = take_weight_entries(body, cursor, count, sets, touch, entries);
      e != PoolError::None)
    return e;
  if (cursor != body.size()) return PoolError::WeightTrailing;
  out = weight_from_checked_entries(std::move(entries));
  entry_count = count;
  return PoolError::None;
}

PoolError decode_weight_v2(std::span<const std::uint8_t> body, std::span<const SharedTokenSet> sets,
                           std::span<const std::vector<U32Range>> geometries, TouchCheck& touch,
                           Weight& out, std::uint32_t& entry_count) {
  std::size_t cursor = 0;
  bool full = false;
  if (PoolError e = take_tag(body, cursor, full); e != PoolError::None) return e;
  entry_count = 0;
  if (full) {
    out = ALL_WEIGHT();
    return PoolError::None;
  }
  std::uint32_t g = 0;
  if (PoolError e = take_var_u32(body, cursor, g); e != PoolError::None) return e;
  if (g >= geometries.size()) return PoolError::InvalidGeometryIndex;
  const std::vector<U32Range>& geometry = geometries[g];
  if (geometry.empty()) {
    if (cursor != body.size()) return PoolError::EmptyWeightTrailing;
    out = EMPTY_WEIGHT();
    return PoolError::None;
  }
  WeightMap::Entries entries;
  // One index per geometry range, each at least one byte.
  entries.reserve(std::min<std::size_t>(geometry.size(), body.size() - cursor));
  std::uint32_t prev_index = 0;
  for (std::size_t i = 0; i < geometry.size(); ++i) {
    std::uint32_t index = 0;
    if (PoolError e = take_var_u32(body, cursor, index); e != PoolError::None) return e;
    if (index >= sets.size()) return PoolError::InvalidTokenSetIndex;
    if (sets[index]->empty()) return PoolError::WeightEmptyTokenSet;
    if (i > 0) {
      if (PoolError e = touch.check(geometry[i - 1].end, prev_index, geometry[i].start, index);
          e != PoolError::None)
        return e;
    }
    entries.push_back(WeightMapEntry{geometry[i].start, geometry[i].end, sets[index]});
    prev_index = index;
  }
  if (cursor != body.size()) return PoolError::WeightTrailing;
  out = weight_from_checked_entries(std::move(entries));
  entry_count = static_cast<std::uint32_t>(geometry.size());
  return PoolError::None;
}

// Record errors name their kind: "overflowing packed {label} length",
// "truncated packed {label}".
Error record_overflow(std::string_view label) {
  return Error::serialization("overflowing packed " + std::string(label) + " length");
}
Error record_truncated(std::string_view label) {
  return Error::serialization("truncated packed " + std::string(label));
}

// Profile switch and timers of one read.
struct LoadProfile {
  bool on = env_set_means_on("KESTRUM_PROFILE_SERIALIZATION");
  Stopwatch token_timer;
  Stopwatch weight_timer;
  double token_ms = 0;
  double weight_ms = 0;
  std::uint64_t token_ranges = 0;
  std::uint64_t weight_entries = 0;

  void stop_tokens() {
    if (on) token_ms = token_timer.elapsed_ms();
  }
  void start_weights() {
    if (on) weight_timer.restart();
  }
  void stop_weights() {
    if (on) weight_ms = weight_timer.elapsed_ms();
  }
};

// Token-set records and bodies of "WPL3" / "WPL2", from `cursor`.
Result<std::vector<SharedTokenSet>> read_token_set_table(std::span<const std::uint8_t> bytes,
                                                          std::size_t& cursor,
                                                          LoadProfile& profile) {
  KESTRUM_TRY(const std::uint32_t count, pooled_take_var_u32(bytes, cursor));
  KESTRUM_TRY(auto bodies,
              pooled_take_length_prefixed_slices(bytes, cursor, count, "Weight-pool token set"));
  std::vector<SharedTokenSet> sets(bodies.size());
  const PoolError e = run_pool_batch(bodies.size(), &profile.token_ranges,
                                [&](std::size_t i, std::uint64_t& acc) {
                                  std::uint32_t ranges = 0;
                                  PoolError err = decode_token_set_body(bodies[i], sets[i], ranges);
                                  acc += ranges;
                                  return err;
                                });
  if (e != PoolError::None) return pool_error(e);
  return sets;
}

// Decodes the weight bodies of "WPL3" (geometries null) or "WPL2".
Result<std::vector<Weight>> decode_weight_table(
    std::span<const std::span<const std::uint8_t>> bodies, std::span<const SharedTokenSet> sets,
    const std::vector<std::vector<U32Range>>* geometries, LoadProfile& profile) {
  TokenSetContentClasses classes;
  // Results go into raw map slots: default Weights would all share (and
  // contend on) the empty singleton's count.
  std::vector<SharedWeightMap> maps(bodies.size());
  const PoolError e = run_pool_batch(bodies.size(), &profile.weight_entries,
                                [&](std::size_t i, std::uint64_t& acc) {
                                  TouchCheck touch(sets, classes);
                                  Weight w;
                                  std::uint32_t entries = 0;
                                  PoolError err =
                                      geometries
                                          ? decode_weight_v2(bodies[i], sets, *geometries, touch, w,
                                                             entries)
                                          : decode_weight_v3(bodies[i], sets, touch, w, entries);
                                  if (err == PoolError::None) maps[i] = w.shared_map();
                                  acc += entries;
                                  return err;
                                });
  if (e != PoolError::None) return pool_error(e);
  std::vector<Weight> weights;
  weights.reserve(maps.size());
  for (SharedWeightMap& m : maps) weights.emplace_back(std::move(m));
  return weights;
}

void emit_profile(const char* format, std::size_t bytes, std::size_t token_sets,
                  const std::size_t* geometries, std::size_t weights, const LoadProfile& p) {
  DiagLine line(Channel::Profile, "pooled_weight_load");
  if (format) line.kv("format", format);
  line.kv("bytes", bytes).kv("token_sets", token_sets).kv("token_ranges", p.token_ranges);
  if (geometries) line.kv("geometries", *geometries);
  line.kv("weights", weights)
      .kv("weight_entries", p.weight_entries)
      .ms("token_sets_ms", p.token_ms)
      .ms("weights_ms", p.weight_ms);
  line.emit();
}

}  // namespace

// --- Public cursor readers and body decoders ---------------------------------

Result<std::uint32_t> pooled_take_var_u32(std::span<const std::uint8_t> bytes,
                                          std::size_t& cursor) {
  std::uint32_t v = 0;
  if (PoolError e = take_var_u32(bytes, cursor, v); e != PoolError::None) return pool_error(e);
  return v;
}

Result<std::uint64_t> pooled_take_var_u64(std::span<const std::uint8_t> bytes,
                                          std::size_t& cursor) {
  std::uint64_t v = 0;
  if (PoolError e = take_var_u64(bytes, cursor, v); e != PoolError::None) return pool_error(e);
  return v;
}

Result<std::vector<std::span<const std::uint8_t>>> pooled_take_length_prefixed_slices(
    std::span<const std::uint8_t> bytes, std::size_t& cursor, std::uint32_t count,
    std::string_view label) {
  std::vector<std::span<const std::uint8_t>> out;
  // Every record takes at least its one-byte length.
  const std::size_t left = cursor <= bytes.size() ? bytes.size() - cursor : 0;
  out.reserve(std::min<std::size_t>(count, left));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (PoolError e = take_var_u32(bytes, cursor, len); e != PoolError::None) return pool_error(e);
    if (len > std::numeric_limits<std::size_t>::max() - cursor) return record_overflow(label);
    if (len > bytes.size() - cursor) return record_truncated(label);
    out.push_back(bytes.subspan(cursor, len));
    cursor += len;
  }
  return out;
}

Result<std::pair<SharedTokenSet, std::uint32_t>> decode_pooled_token_set_v2(
    std::span<const std::uint8_t> body) {
  SharedTokenSet set;
  std::uint32_t ranges = 0;
  if (PoolError e = decode_token_set_body(body, set, ranges); e != PoolError::None)
    return pool_error(e);
  return std::make_pair(std::move(set), ranges);
}

Result<std::vector<U32Range>> decode_pooled_geometry_v2(std::span<const std::uint8_t> body) {
  std::vector<U32Range> ranges;
  if (PoolError e = decode_geometry_body(body, ranges); e != PoolError::None) return pool_error(e);
  return ranges;
}

Result<std::pair<Weight, std::uint32_t>> decode_pooled_weight_v3(
    std::span<const std::uint8_t> body, std::span<const SharedTokenSet> token_sets) {
  TokenSetContentClasses classes;
  TouchCheck touch(token_sets, classes);
  Weight w;
  std::uint32_t entries = 0;
  if (PoolError e = decode_weight_v3(body, token_sets, touch, w, entries); e != PoolError::None)
    return pool_error(e);
  return std::make_pair(std::move(w), entries);
}

Result<std::pair<Weight, std::uint32_t>> decode_pooled_weight_v2(
    std::span<const std::uint8_t> body, std::span<const SharedTokenSet> token_sets,
    std::span<const std::vector<U32Range>> geometries) {
  TokenSetContentClasses classes;
  TouchCheck touch(token_sets, classes);
  Weight w;
  std::uint32_t entries = 0;
  if (PoolError e = decode_weight_v2(body, token_sets, geometries, touch, w, entries);
      e != PoolError::None)
    return pool_error(e);
  return std::make_pair(std::move(w), entries);
}

// --- Layout readers ------------------------------------------------------------

Result<std::vector<Weight>> unpack_pooled_weights_v3(std::span<const std::uint8_t> bytes) {
  LoadProfile profile;
  std::size_t cursor = 4;
  KESTRUM_TRY(const std::vector<SharedTokenSet> sets, read_token_set_table(bytes, cursor, profile));
  profile.stop_tokens();
  profile.start_weights();
  KESTRUM_TRY(const std::uint32_t count, pooled_take_var_u32(bytes, cursor));
  KESTRUM_TRY(const auto bodies,
              pooled_take_length_prefixed_slices(bytes, cursor, count, "Weight-pool weight"));
  // Refuse trailing bytes before spending time on the weight bodies.
  if (cursor != bytes.size()) return pool_error(PoolError::PoolTrailing);
  KESTRUM_TRY(std::vector<Weight> weights, decode_weight_table(bodies, sets, nullptr, profile));
  profile.stop_weights();
  if (profile.on) emit_profile("WPL3", bytes.size(), sets.size(), nullptr, weights.size(), profile);
  return weights;
}

Result<std::vector<Weight>> unpack_pooled_weights_v2(std::span<const std::uint8_t> bytes) {
  LoadProfile profile;
  std::size_t cursor = 4;
  KESTRUM_TRY(const std::vector<SharedTokenSet> sets, read_token_set_table(bytes, cursor, profile));
  profile.stop_tokens();
  KESTRUM_TRY(const std::uint32_t geometry_count, pooled_take_var_u32(bytes, cursor));
  KESTRUM_TRY(const auto geometry_bodies, pooled_take_length_prefixed_slices(
                                              bytes, cursor, geometry_count, "Weight-pool geometry"));
  std::vector<std::vector<U32Range>> geometries(geometry_bodies.size());
  if (PoolError e = run_pool_batch(geometry_bodies.size(), nullptr,
                              [&](std::size_t i, std::uint64_t&) {
                                return decode_geometry_body(geometry_bodies[i], geometries[i]);
                              });
      e != PoolError::None)
    return pool_error(e);
  profile.start_weights();
  KESTRUM_TRY(const std::uint32_t count, pooled_take_var_u32(bytes, cursor));
  KESTRUM_TRY(const auto bodies,
              pooled_take_length_prefixed_slices(bytes, cursor, count, "Weight-pool weight"));
  if (cursor != bytes.size()) return pool_error(PoolError::PoolTrailing);
  KESTRUM_TRY(std::vector<Weight> weights, decode_weight_table(bodies, sets, &geometries, profile));
  profile.stop_weights();
  if (profile.on) {
    const std::size_t g = geometries.size();
    emit_profile("WPL2", bytes.size(), sets.size(), &g, weights.size(), profile);
  }
  return weights;
}

Result<std::vector<Weight>> unpack_pooled_weights_v1(std::span<const std::uint8_t> bytes) {
  LoadProfile profile;
  std::size_t cursor = 4;
  KESTRUM_TRY(const std::uint32_t set_count, pooled_take_var_u32(bytes, cursor));
  std::vector<SharedTokenSet> sets;
  // Every inline token set takes at least one byte.
  sets.reserve(std::min<std::size_t>(set_count, bytes.size() - cursor));
  for (std::uint32_t i = 0; i < set_count; ++i) {
    SharedTokenSet set;
    std::uint32_t ranges = 0;
    if (PoolError e = take_token_set(bytes, cursor, set, ranges); e != PoolError::None)
      return pool_error(e);
    profile.token_ranges += ranges;
    sets.push_back(std::move(set));
  }
  profile.stop_tokens();
  profile.start_weights();
  KESTRUM_TRY(const std::uint32_t count, pooled_take_var_u32(bytes, cursor));
  std::vector<Weight> weights;
  weights.reserve(std::min<std::size_t>(count, bytes.size() - cursor));
  TokenSetContentClasses classes;
  TouchCheck touch(sets, classes);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (cursor >= bytes.size()) return pool_error(PoolError::TruncatedTag);
    const std::uint8_t tag = bytes[cursor++];
    if (tag == 1) {
      weights.push_back(ALL_WEIGHT());
      continue;
    }
    if (tag != 0) return pool_error(PoolError::InvalidTag);
    std::uint32_t entry_count = 0;
    if (PoolError e = take_var_u32(bytes, cursor, entry_count); e != PoolError::None)
      return pool_error(e);
    if (entry_count == 0) {
      weights.push_back(EMPTY_WEIGHT());
      continue;
    }
    WeightMap::Entries entries;
    if (PoolError e = take_weight_entries(bytes, cursor, entry_count, sets, touch, entries);
        e != PoolError::None)
      return pool_error(e);
    profile.weight_entries += entry_count;
    weights.push_back(weight_from_checked_entries(std::move(entries)));
  }
  if (cursor != bytes.size()) return pool_error(PoolError::PoolTrailing);
  profile.stop_weights();
  if (profile.on) emit_profile(nullptr, bytes.size(), sets.size(), nullptr, weights.size(), profile);
  return weights;
}

Result<std::vector<Weight>> unpack_pooled_weights(std::span<const std::uint8_t> bytes) {
  if (starts_with_magic(bytes, kPooledWeightsMagicV3)) return unpack_pooled_weights_v3(bytes);
  if (starts_with_magic(bytes, kPooledWeightsMagicV2)) return unpack_pooled_weights_v2(bytes);
  if (starts_with_magic(bytes, kPooledWeightsMagicV1)) return unpack_pooled_weights_v1(bytes);
  return pool_error(PoolError::InvalidHeader);
}

// --- Writer ----------------------------------------------------------------------

std::vector<std::uint8_t> pack_pooled_weights(std::span<const Weight> weights) {
  constexpr std::uint64_t kBodyLimit = UINT32_MAX;
  std::uint64_t listed_entries = 0;  // S: entries of the non-full weights
  for (const Weight& w : weights)
    if (!w.is_full()) listed_entries += w.map().size();

  // Weight bodies, concatenated; lengths kept for the record prefixes.
  std::vector<std::uint8_t> weight_bodies;
  weight_bodies.reserve(2 * weights.size() + 5 * listed_entries);
  ByteWriter wb(weight_bodies);
  std::vector<std::uint32_t> weight_lens;
  weight_lens.reserve(weights.size());

  // Token sets by identity, numbered by first appearance.
  const std::size_t table_hint = std::min<std::uint64_t>(listed_entries, 2 * weights.size());
  absl::flat_hash_map<const TokenSet*, std::uint32_t> index_of;
  index_of.reserve(table_hint);
  std::vector<const TokenSet*> sets;
  sets.reserve(table_hint);

  // The set of the entry written last: runs of one set skip the lookup.
  const TokenSet* last_set = nullptr;
  std::uint32_t last_index = 0;
  for (const Weight& w : weights) {
    const std::size_t body_start = weight_bodies.size();
    if (w.is_full()) {
      wb.write_u8(1);
    } else {
      wb.write_u8(0);
      wb.write_uleb128(w.map().size());
      std::uint64_t cursor = 0;
      for (const WeightMapEntry& e : w.map()) {
        if (e.start < cursor) fail_internal_invariant("pooled weight ranges are sorted and disjoint");
        wb.write_uleb128(e.start - cursor);
        wb.write_uleb128(e.end - e.start);
        const TokenSet* set = e.value.get();
        if (set != last_set) {
          auto [it, inserted] = index_of.try_emplace(set, static_cast<std::uint32_t>(sets.size()));
          if (inserted) sets.push_back(set);
          last_set = set;
          last_index = it->second;
        }
        wb.write_uleb128(last_index);
        cursor = std::uint64_t{e.end} + 1;
      }
    }
    weight_lens.push_back(static_cast<std::uint32_t>(weight_bodies.size() - body_start));
    if (weight_bodies.size() > kBodyLimit)
      fail_internal_invariant("packed Weight-pool bodies must fit the WPL3 u32 length domain");
  }

  std::vector<std::uint8_t> set_bodies;
  ByteWriter sb(set_bodies);
  std::vector<std::uint32_t> set_lens;
  set_lens.reserve(sets.size());
  for (const TokenSet* set : sets) {
    const std::size_t body_start = set_bodies.size();
    sb.write_uleb128(set->range_count());
    std::uint64_t cursor = 0;
    for (const U32Range& r : set->ranges()) {
      if (r.start < cursor) fail_internal_invariant("pooled token-set ranges are sorted and disjoint");
      sb.write_uleb128(r.start - cursor);
      sb.write_uleb128(r.end - r.start);
      cursor = std::uint64_t{r.end} + 1;
    }
    set_lens.push_back(static_cast<std::uint32_t>(set_bodies.size() - body_start));
    if (set_bodies.size() > kBodyLimit)
      fail_internal_invariant("packed Weight-pool token-set bodies must fit u32");
  }

  std::vector<std::uint8_t> out;
  out.reserve(8 * sets.size() + set_bodies.size() + weight_bodies.size() + 5 * weights.size() + 16);
  ByteWriter w(out);
  for (char c : kPooledWeightsMagicV3) w.write_u8(static_cast<std::uint8_t>(c));
  w.write_uleb128(sets.size());
  std::size_t at = 0;
  for (std::uint32_t len : set_lens) {
    w.write_uleb128(len);
    w.write_bytes(std::span<const std::uint8_t>(set_bodies).subspan(at, len));
    at += len;
  }
  w.write_uleb128(weights.size());
  at = 0;
  for (std::uint32_t len : weight_lens) {
    w.write_uleb128(len);
    w.write_bytes(std::span<const std::uint8_t>(weight_bodies).subspan(at, len));
    at += len;
  }
  return out;
}

}  // namespace kestrum
