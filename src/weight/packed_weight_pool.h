// PackedRuntimeWeightPool: a read-only view of a "WPL3" weight pool (layout
// in weight/weight_pool.h) that the run time reads in place, without
// decoding weights into Weight values.
//
// Built by the constraint loader from a constraint's weight section, and by
// the run time from tables it packs itself with pack_pooled_weights. Loading
// scans the framing once, records where every token-set and weight body lies
// (constant-time access by index), and checks every body fully, with the
// same checks and errors as the pool decoder: a pool that loads is one whose
// every lookup reads well-formed data, so lookups never return a silently
// shortened token set or entry list for a damaged pool.
// TODO: if load time of very large pools matters more than this guarantee,
// the body check could move to first use per body.
//
// Lookups decode the body they need on each call and allocate nothing
// (except `entries`, which returns an array). The pool is immutable after
// loading; any number of threads may read it at once. The views
// (PackedRuntimePoolWeightRef, PackedRuntimePoolTokenSetRef) borrow the pool
// and are valid while it lives at its address (the loader holds it shared).
//
// Example:
//   auto pool = PackedRuntimeWeightPool::from_packed_bytes(bytes);
//   if (!pool) return pool.error();
//   if (auto set = pool->weight(w).token_set_for_tsid(tsid))
//     set->for_each_range([&](uint32_t lo, uint32_t hi) { mark(lo, hi); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "weight/range_set.h"
#include "weight/weight_pool.h"

namespace kestrum {

// Where one token-set body lies in the wire (after its length prefix).
struct PackedRuntimeTokenSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  // "PackedRuntimeTokenSpan { offset: 6, length: 3 }".
  std::string debug_string() const;
  friend bool operator==(const PackedRuntimeTokenSpan&, const PackedRuntimeTokenSpan&) = default;
};

// Where one weight body lies, and what its header says.
struct PackedRuntimeWeightSpan {
  std::uint32_t body_start = 0;   // offset of the tag byte
  std::uint32_t body_len = 0;     // tag included
  std::uint32_t entry_count = 0;  // E of a listed weight; 0 for the full weight
  bool full = false;              // the body is the full-weight tag

  // "PackedRuntimeWeightSpan { body_start: 15, body_len: 8, entry_count: 2,
  // full: false }".
  std::string debug_string() const;
  friend bool operator==(const PackedRuntimeWeightSpan&, const PackedRuntimeWeightSpan&) = default;
};

class PackedRuntimeWeightPool;

// One token-set body of a pool: its bytes (a view into the pool's wire) and
// its index.
struct PackedRuntimePoolTokenSetRef {
  std::span<const std::uint8_t> bytes;
  std::uint32_t index = 0;

  // Calls callback(start, end) once per inclusive token range, ascending and
  // disjoint, on the calling thread. Allocates nothing.
  template <class F>
  void for_each_range(F&& callback) const;
  // The set as a RangeSetU32 (tests, cold paths).
  RangeSetU32 to_range_set() const;
};

// One weight of a pool, by index.
class PackedRuntimePoolWeightRef {
 public:
  PackedRuntimePoolWeightRef(const PackedRuntimeWeightPool* pool, std::uint32_t index)
      : pool_(pool), index_(index) {}

  std::uint32_t index() const { return index_; }
  // False for an index at or beyond the weight count.
  bool valid() const;
  bool is_full() const;
  std::uint32_t entry_count() const;

  // The token set of `tsid`, or none: no entry holds it, the weight is the
  // full weight (callers test is_full() first), or the index is invalid.
  std::optional<PackedRuntimePoolTokenSetRef> token_set_for_tsid(std::uint32_t tsid) const;
  // Every entry ((start, end), token set), ascending; empty for the full
  // weight or an invalid index.
  std::vector<std::pair<U32Range, PackedRuntimePoolTokenSetRef>> entries() const;
  // Calls callback(start, end, token set) per entry without allocating.
  template <class F>
  void for_each_entry(F&& callback) const;

 private:
  const PackedRuntimeWeightPool* pool_;
  std::uint32_t index_;
};

class PackedRuntimeWeightPool {
 public:
  PackedRuntimeWeightPool() = default;

  // Loads a "WPL3" pool, copying the bytes. Errors: the framing errors
  // ("packed runtime Weight pool requires WPL3", "truncated packed
  // Weight-pool token set", ...) and the body errors of the pool decoder.
  static Result<PackedRuntimeWeightPool> from_packed_bytes(std::span<const std::uint8_t> bytes);
  // The same, sharing `bytes` instead of copying them.
  static Result<PackedRuntimeWeightPool> from_packed_bytes(SharedBytes bytes);
  // The weight count W, after checking the magic and the token-set records.
  static Result<std::uint32_t> peek_weight_count(std::span<const std::uint8_t> bytes);

  std::uint32_t weight_count() const { return static_cast<std::uint32_t>(weight_spans_.size()); }
  std::uint32_t token_set_count() const { return static_cast<std::uint32_t>(token_spans_.size()); }
  PackedRuntimePoolWeightRef weight(std::uint32_t index) const { return {this, index}; }
  // Token set `index`, or none at or beyond the count.
  std::optional<PackedRuntimePoolTokenSetRef> token_set(std::uint32_t index) const {
    if (index >= token_spans_.size()) return std::nullopt;
    const PackedRuntimeTokenSpan& s = token_spans_[index];
    const std::span<const std::uint8_t> wire = wire_.span();
    if (s.length > wire.size() || s.offset > wire.size() - s.length) return std::nullopt;
    return PackedRuntimePoolTokenSetRef{wire.subspan(s.offset, s.length), index};
  }

  const SharedBytes& wire() const { return wire_; }
  std::span<const PackedRuntimeTokenSpan> token_spans() const { return token_spans_; }
  std::span<const PackedRuntimeWeightSpan> weight_spans() const { return weight_spans_; }
  // Bytes held (wire plus span arrays).
  std::size_t memory_size() const;

  // "PackedRuntimeWeightPool { wire: <25 bytes>, token_spans: [...],
  // weight_spans: [...] }".
  std::string debug_string() const;

 private:
  friend class PackedRuntimePoolWeightRef;

  SharedBytes wire_;
  std::vector<PackedRuntimeTokenSpan> token_spans_;
  std::vector<PackedRuntimeWeightSpan> weight_spans_;
};

// ---------------------------------------------------------------------------
// Inline lookups: the mask path calls these per token set.

inline bool PackedRuntimePoolWeightRef::valid() const {
  return pool_ != nullptr && index_ < pool_->weight_spans_.size();
}
inline bool PackedRuntimePoolWeightRef::is_full() const {
  return valid() && pool_->weight_spans_[index_].full;
}
inline std::uint32_t PackedRuntimePoolWeightRef::entry_count() const {
  return valid() ? pool_->weight_spans_[index_].entry_count : 0;
}

template <class F>
void PackedRuntimePoolTokenSetRef::for_each_range(F&& callback) const {
  using namespace weight_pool_internal;
  std::size_t cursor = 0;
  std::uint32_t count = 0;
  if (take_var_u32(bytes, cursor, count) != PoolError::None) return;
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    // Bodies were checked at load; a failure here cannot happen, and would
    // end the walk rather than read past the body.
    if (take_range(bytes, cursor, next, kTokenSetRangeErrors, start, end) != PoolError::None)
      return;
    callback(start, end);
  }
}

template <class F>
void PackedRuntimePoolWeightRef::for_each_entry(F&& callback) const {
  using namespace weight_pool_internal;
  if (!valid()) return;
  const PackedRuntimeWeightSpan& span = pool_->weight_spans_[index_];
  if (span.full) return;
  const std::span<const std::uint8_t> wire = pool_->wire_.span();
  if (span.body_len > wire.size() || span.body_start > wire.size() - span.body_len) return;
  const std::span<const std::uint8_t> body = wire.subspan(span.body_start, span.body_len);
  std::size_t cursor = 1;  // after the tag
  std::uint32_t count = 0;
  if (take_var_u32(body, cursor, count) != PoolError::None) return;
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (take_range(body, cursor, next, kWeightRangeErrors, start, end) != PoolError::None) return;
    std::uint32_t set = 0;
    if (take_var_u32(body, cursor, set) != PoolError::None) return;
    auto tokens = pool_->token_set(set);
    if (!tokens) return;
    // Returning false from the callback stops the walk.
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::uint32_t, std::uint32_t,
                                                      const PackedRuntimePoolTokenSetRef&>,
                                 bool>) {
      if (!callback(start, end, *tokens)) return;
    } else {
      callback(start, end, *tokens);
    }
  }
}

}  // namespace kestrum
