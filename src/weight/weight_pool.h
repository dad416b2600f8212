// Pooled weight form: the byte encoding of an ordered list of weights in
// which every distinct token set is stored once and weights name token sets
// by index. Saved constraints keep all their weights in one such pool.
//
// Layout "WPL3" (the only one written; integers are unsigned LEB128,
// "var-u32"/"var-u64", no fixed widths, no padding):
//   "WPL3"  T  T x record(token-set body)  W  W x record(weight body)
//   record          = var-u32 byte length L, then exactly L bytes
//   token-set body  = R, then R x (gap var-u64, span var-u32)
//   weight body     = 01 (the full weight) | 00 E, then E x (gap, span,
//                     token-set index var-u32); 00 00 is the empty weight
// Ranges are inclusive; a cursor starts at 0 per body, start = cursor + gap,
// end = start + span, then cursor = end + 1 (64-bit). The reader also takes
// the older "WPL2" (weights as a geometry index plus one token-set index per
// geometry range) and "WPL1" (everything inline, no records).
//
// Writer: `pack_pooled_weights`, on the calling thread. Reader:
// `unpack_pooled_weights`, which decodes token-set, geometry and weight
// bodies as batches and fans a batch of more than 255 bodies out onto the
// oneTBB pool (when it has at least 2 threads). Decoded values bypass the
// global interners: each token set of a pool is one new stored value shared
// by every weight that names it; weights are artifact-local maps; the full
// and empty weights decode to ALL_WEIGHT / EMPTY_WEIGHT.
//
// Readers take untrusted bytes: every count is checked against the bytes left
// before anything is reserved, every value against u32, and input that would
// build a malformed set or weight (touching token ranges; touching entries
// with equal token sets; an entry naming an empty token set) is refused.
// Errors are Error::serialization whose message is the plain text (for
// example "truncated packed Weight-pool varint"; list in pool_error_text).
// With KESTRUM_PROFILE_SERIALIZATION set (any value), a successful read
// prints one "[kestrum/profile][pooled_weight_load]" line.
//
// The packed run-time pool (weight/packed_weight_pool.h) reads "WPL3" bytes
// in place and shares the varint and body checks of weight_pool_internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "weight/weight.h"

namespace kestrum {

inline constexpr std::string_view kPooledWeightsMagicV3 = "WPL3";
inline constexpr std::string_view kPooledWeightsMagicV2 = "WPL2";
inline constexpr std::string_view kPooledWeightsMagicV1 = "WPL1";

// Bodies of more than this many records are decoded in parallel.
inline constexpr std::size_t kPooledSequentialBatchMax = 255;

// --- Writing ----------------------------------------------------------------

// The "WPL3" bytes of `weights`, one weight record per input weight
// (duplicates included). Token sets are numbered by first appearance and
// keyed by identity: equal sets held as distinct stored values get two
// records. Stops with an internal invariant when the weight bodies or the
// token-set bodies exceed 4 GiB - 1 bytes in total.
std::vector<std::uint8_t> pack_pooled_weights(std::span<const Weight> weights);

// --- Reading ----------------------------------------------------------------

// The weights of a "WPL3", "WPL2" or "WPL1" pool, in pool order.
Result<std::vector<Weight>> unpack_pooled_weights(std::span<const std::uint8_t> bytes);
// The per-layout steps of unpack_pooled_weights; `bytes` is the whole pool,
// magic included (the magic itself is not checked again).
Result<std::vector<Weight>> unpack_pooled_weights_v3(std::span<const std::uint8_t> bytes);
Result<std::vector<Weight>> unpack_pooled_weights_v2(std::span<const std::uint8_t> bytes);
Result<std::vector<Weight>> unpack_pooled_weights_v1(std::span<const std::uint8_t> bytes);

// Cursor readers over `bytes`; the cursor is the caller's and advances past
// what was read. Longer-than-needed encodings are accepted up to the type's
// byte limit (5 bytes for u32, whose last must be below 0x10; 10 for u64,
// whose last must be 0 or 1).
Result<std::uint32_t> pooled_take_var_u32(std::span<const std::uint8_t> bytes,
                                          std::size_t& cursor);
Result<std::uint64_t> pooled_take_var_u64(std::span<const std::uint8_t> bytes,
                                          std::size_t& cursor);
// `count` records; the bodies borrow from `bytes`. `label` names the record
// kind in "overflowing packed {label} length" / "truncated packed {label}".
Result<std::vector<std::span<const std::uint8_t>>> pooled_take_length_prefixed_slices(
    std::span<const std::uint8_t> bytes, std::size_t& cursor, std::uint32_t count,
    std::string_view label);

// Body decoders; each reads one whole body.
// A token-set body: a new artifact-local stored set and its range count.
Result<std::pair<SharedTokenSet, std::uint32_t>> decode_pooled_token_set_v2(
    std::span<const std::uint8_t> body);
// A "WPL2" geometry body: its TSID ranges.
Result<std::vector<U32Range>> decode_pooled_geometry_v2(std::span<const std::uint8_t> body);
// A "WPL3" weight body against the pool's decoded token sets: the weight and
// its stored entry count (0 for the full and the empty weight).
Result<std::pair<Weight, std::uint32_t>> decode_pooled_weight_v3(
    std::span<const std::uint8_t> body, std::span<const SharedTokenSet> token_sets);
// A "WPL2" weight body; the entry count is that of its geometry.
Result<std::pair<Weight, std::uint32_t>> decode_pooled_weight_v2(
    std::span<const std::uint8_t> body, std::span<const SharedTokenSet> token_sets,
    std::span<const std::vector<U32Range>> geometries);

// ---------------------------------------------------------------------------
// Shared with the packed run-time pool. Not for other callers.
namespace weight_pool_internal {

// Failure of a body or varint read; text via pool_error_text.
enum class PoolError : std::uint8_t {
  None,
  TruncatedVarint,
  OverflowingU32Varint,
  OverflowingU64Varint,
  TokenSetRangeOverflow,
  TokenSetStartOverflow,
  TokenSetEndOverflow,
  TokenSetTrailing,
  TokenSetTouching,
  GeometryRangeOverflow,
  GeometryStartOverflow,
  GeometryEndOverflow,
  GeometryTrailing,
  TruncatedTag,
  InvalidTag,
  FullWeightTrailing,
  EmptyWeightTrailing,
  WeightRangeOverflow,
  WeightStartOverflow,
  WeightEndOverflow,
  InvalidTokenSetIndex,
  InvalidGeometryIndex,
  WeightTrailing,
  WeightTouchingEqual,
  WeightEmptyTokenSet,
  PoolTrailing,
  InvalidHeader,
};

std::string_view pool_error_text(PoolError e);
inline Error pool_error(PoolError e) {
  return Error::serialization(std::string(pool_error_text(e)));
}

// LEB128 readers behind pooled_take_var_u32/u64 (inlined: run-time lookups
// decode bodies with them on the mask path).
inline PoolError take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                              std::uint32_t& out) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (cursor >= bytes.size()) return PoolError::TruncatedVarint;
    const std::uint8_t b = bytes[cursor++];
    if (i == 4) {
      // 4 x 7 bits are in; the fifth byte carries the top 4 bits only.
      if (b >= 0x10) return PoolError::OverflowingU32Varint;
      out = v | (std::uint32_t{b} << 28);
      return PoolError::None;
    }
    v |= std::uint32_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return PoolError::None;
    }
  }
  return PoolError::OverflowingU32Varint;  // not reached
}

inline PoolError take_var_u64(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                              std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (cursor >= bytes.size()) return PoolError::TruncatedVarint;
    const std::uint8_t b = bytes[cursor++];
    if (i == 9) {
      // 9 x 7 = 63 bits are in; the tenth byte carries bit 63 only.
      if (b > 1) return PoolError::OverflowingU64Varint;
      out = v | (std::uint64_t{b} << 63);
      return PoolError::None;
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return PoolError::None;
    }
  }
  return PoolError::OverflowingU64Varint;  // not reached
}

// The three errors of one range kind (token set, geometry, weight entry).
struct RangeErrors {
  PoolError range_overflow;
  PoolError start_overflow;
  PoolError end_overflow;
};
inline constexpr RangeErrors kTokenSetRangeErrors{PoolError::TokenSetRangeOverflow,
                                                  PoolError::TokenSetStartOverflow,
                                                  PoolError::TokenSetEndOverflow};
inline constexpr RangeErrors kGeometryRangeErrors{PoolError::GeometryRangeOverflow,
                                                  PoolError::GeometryStartOverflow,
                                                  PoolError::GeometryEndOverflow};
inline constexpr RangeErrors kWeightRangeErrors{PoolError::WeightRangeOverflow,
                                                PoolError::WeightStartOverflow,
                                                PoolError::WeightEndOverflow};

// Reads one (gap, span) range at `cursor` against the running range cursor
// `next` (the first value the range may start at) and advances both.
inline PoolError take_range(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                            std::uint64_t& next, const RangeErrors& errors,
                            std::uint32_t& start, std::uint32_t& end) {
  std::uint64_t gap = 0;
  if (PoolError e = take_var_u64(bytes, cursor, gap); e != PoolError::None) return e;
  if (gap > UINT64_MAX - next) return errors.range_overflow;
  const std::uint64_t s = next + gap;
  if (s > UINT32_MAX) return errors.start_overflow;
  std::uint32_t span = 0;
  if (PoolError e = take_var_u32(bytes, cursor, span); e != PoolError::None) return e;
  const std::uint64_t en = s + span;
  if (en > UINT32_MAX) return errors.end_overflow;
  start = static_cast<std::uint32_t>(s);
  end = static_cast<std::uint32_t>(en);
  next = en + 1;
  return PoolError::None;
}

// Reads `count` token ranges starting at `cursor` (a token-set body, or the
// inline sets of "WPL1"), calling on_range(start, end) for each. Ranges of a
// token set never touch: a gap of 0 after the first range is refused.
template <class OnRange>
PoolError take_token_ranges(std::span<const std::uint8_t> bytes, std::size_t& cursor,
                            std::uint32_t count, OnRange&& on_range) {
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t before = next;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (PoolError e = take_range(bytes, cursor, next, kTokenSetRangeErrors, start, end);
        e != PoolError::None)
      return e;
    if (i > 0 && start == before) return PoolError::TokenSetTouching;
    on_range(start, end);
  }
  return PoolError::None;
}

// Checks a whole token-set body without building it; sets its range count.
PoolError check_token_set_body(std::span<const std::uint8_t> body, std::uint32_t& ranges);

// Runs fn(i, acc) for every i in [0, n), stopping at a failure: on the
// calling thread when n <= kPooledSequentialBatchMax or the current task
// arena has fewer than 2 threads, else as a oneTBB parallel_for. `acc` is a
// per-chunk counter; on success the totals are added to *total (if given).
// Both modes report the error of the lowest failing index, so the error
// does not depend on scheduling.
using BatchFn = absl::FunctionRef<PoolError(std::size_t, std::uint64_t&)>;
PoolError run_pool_batch(std::size_t n, std::uint64_t* total, BatchFn fn);

// Content classes of a pool's token sets, for refusing touching entries with
// equal sets in O(1) per entry: class_of(i) == class_of(j) exactly when sets
// i and j have equal contents. Built on first use (thread-safe) by `fill(i,
// out)`, which writes set i as flattened (start, end) values. Sets are
// grouped by a per-process seeded hash, then compared in full, so crafted
// input cannot force a quadratic number of full comparisons.
class TokenSetContentClasses {
 public:
  using Fill = absl::FunctionRef<void(std::size_t, std::vector<std::uint32_t>&)>;
  const std::vector<std::uint32_t>& get(std::size_t count, Fill fill);

 private:
  std::once_flag once_;
  std::vector<std::uint32_t> classes_;
};

}  // namespace weight_pool_internal

}  // namespace kestrum
