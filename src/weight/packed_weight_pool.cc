// Loading and the cold lookups of PackedRuntimeWeightPool. Entry points:
// PackedRuntimeWeightPool::from_packed_bytes and ::peek_weight_count.
#include "weight/packed_weight_pool.h"

#include <limits>
#include <string_view>

#include "weight/weight_pool.h"

namespace kestrum {

using namespace weight_pool_internal;

namespace {

constexpr std::string_view kRequiresV3 = "packed runtime Weight pool requires WPL3";
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 32;

Error serialization(std::string_view text) { return Error::serialization(std::string(text)); }

bool has_v3_magic(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (bytes[i] != static_cast<std::uint8_t>(kPooledWeightsMagicV3[i])) return false;
  return true;
}

// Ranges of a token-set body that passed check_token_set_body, flattened.
void flatten_checked_token_set(std::span<const std::uint8_t> body, std::vector<std::uint32_t>& out) {
  PackedRuntimePoolTokenSetRef{body, 0}.for_each_range([&](std::uint32_t s, std::uint32_t e) {
    out.push_back(s);
    out.push_back(e);
  });
}

// Full check of one listed weight body, as the pool decoder checks it.
PoolError check_weight_body(std::span<const std::uint8_t> body,
                            std::span<const std::span<const std::uint8_t>> sets,
                            std::span<const std::uint32_t> set_ranges,
                            TokenSetContentClasses& classes) {
  std::size_t cursor = 1;  // the tag was checked by the framing scan
  std::uint32_t count = 0;
  if (PoolError e = take_var_u32(body, cursor, count); e != PoolError::None) return e;
  if (count == 0) return cursor == body.size() ? PoolError::None : PoolError::EmptyWeightTrailing;
  std::uint64_t next = 0;
  std::uint32_t prev_end = 0;
  std::uint32_t prev_index = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (PoolError e = take_range(body, cursor, next, kWeightRangeErrors, start, end);
        e != PoolError::None)
      return e;
    std::uint32_t index = 0;
    if (PoolError e = take_var_u32(body, cursor, index); e != PoolError::None) return e;
    if (index >= sets.size()) return PoolError::InvalidTokenSetIndex;
    if (set_ranges[index] == 0) return PoolError::WeightEmptyTokenSet;
    if (i > 0 && prev_end != UINT32_MAX && prev_end + 1 == start) {
      if (index == prev_index) return PoolError::WeightTouchingEqual;
      if (set_ranges[index] == set_ranges[prev_index]) {
        const auto& cls = classes.get(sets.size(), [&](std::size_t k, std::vector<std::uint32_t>& out) {
          flatten_checked_token_set(sets[k], out);
        });
        if (cls[index] == cls[prev_index]) return PoolError::WeightTouchingEqual;
      }
    }
    prev_end = end;
    prev_index = index;
  }
  return cursor == body.size() ? PoolError::None : PoolError::WeightTrailing;
}

template <class T>
std::string debug_list(std::span<const T> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].debug_string();
  }
  return out + "]";
}

}  // namespace

std::string PackedRuntimeTokenSpan::debug_string() const {
  return "PackedRuntimeTokenSpan { offset: " + std::to_string(offset) +
         ", length: " + std::to_string(length) + " }";
}

std::string PackedRuntimeWeightSpan::debug_string() const {
  return "PackedRuntimeWeightSpan { body_start: " + std::to_string(body_start) +
         ", body_len: " + std::to_string(body_len) +
         ", entry_count: " + std::to_string(entry_count) + ", full: " + (full ? "true" : "false") +
         " }";
}

std::string PackedRuntimeWeightPool::debug_string() const {
  return "PackedRuntimeWeightPool { wire: <" + std::to_string(wire_.size()) +
         " bytes>, token_spans: " + debug_list<PackedRuntimeTokenSpan>(token_spans_) +
         ", weight_spans: " + debug_list<PackedRuntimeWeightSpan>(weight_spans_) + " }";
}

std::size_t PackedRuntimeWeightPool::memory_size() const {
  return wire_.size() + token_spans_.capacity() * sizeof(PackedRuntimeTokenSpan) +
         weight_spans_.capacity() * sizeof(PackedRuntimeWeightSpan);
}

Result<PackedRuntimeWeightPool> PackedRuntimeWeightPool::from_packed_bytes(
    std::span<const std::uint8_t> bytes) {
  // Check the magic before copying anything.
  if (!has_v3_magic(bytes)) return serialization(kRequiresV3);
  return from_packed_bytes(SharedBytes::copy_of(bytes));
}

Result<PackedRuntimeWeightPool> PackedRuntimeWeightPool::from_packed_bytes(SharedBytes shared) {
  const std::span<const std::uint8_t> bytes = shared.span();
  if (!has_v3_magic(bytes)) return serialization(kRequiresV3);
  const std::size_t n = bytes.size();
  std::size_t p = 4;
  PackedRuntimeWeightPool pool;

  // Framing: token-set records.
  std::uint32_t set_count = 0;
  if (PoolError e = take_var_u32(bytes, p, set_count); e != PoolError::None) return pool_error(e);
  // Every record takes at least its one-byte length.
  pool.token_spans_.reserve(std::min<std::size_t>(set_count, n - p));
  for (std::uint32_t i = 0; i < set_count; ++i) {
    std::uint32_t len = 0;
    if (PoolError e = take_var_u32(bytes, p, len); e != PoolError::None) return pool_error(e);
    if (len > std::numeric_limits<std::size_t>::max() - p)
      return serialization("overflowing packed Weight-pool token-set length");
    if (len > n - p) return serialization("truncated packed Weight-pool token set");
    if (p >= kMaxOffset) return serialization("packed Weight-pool offset exceeds u32");
    pool.token_spans_.push_back({static_cast<std::uint32_t>(p), len});
    p += len;
  }

  // Framing: weight records, with the tag and E of each.
  std::uint32_t weight_count = 0;
  if (PoolError e = take_var_u32(bytes, p, weight_count); e != PoolError::None)
    return pool_error(e);
  pool.weight_spans_.reserve(std::min<std::size_t>(weight_count, n - p));
  for (std::uint32_t i = 0; i < weight_count; ++i) {
    std::uint32_t len = 0;
    if (PoolError e = take_var_u32(bytes, p, len); e != PoolError::None) return pool_error(e);
    if (len > std::numeric_limits<std::size_t>::max() - p)
      return serialization("overflowing packed Weight-pool weight length");
    if (len > n - p) return serialization("truncated packed Weight-pool weight");
    if (len == 0) return pool_error(PoolError::TruncatedTag);
    const std::span<const std::uint8_t> body = bytes.subspan(p, len);
    const std::uint8_t tag = body[0];
    std::uint32_t entries = 0;
    if (tag == 0) {
      std::size_t c = 1;
      if (PoolError e = take_var_u32(body, c, entries); e != PoolError::None) return pool_error(e);
    } else if (tag == 1) {
      if (len != 1) return pool_error(PoolError::FullWeightTrailing);
    } else {
      return pool_error(PoolError::InvalidTag);
    }
    if (p >= kMaxOffset) return serialization("packed Weight-pool offset exceeds u32");
    pool.weight_spans_.push_back({static_cast<std::uint32_t>(p), len, entries, tag == 1});
    p += len;
  }
  if (p != n) return pool_error(PoolError::PoolTrailing);

  // Bodies: every token set, then every listed weight, fully checked, so
  // that lookups never meet malformed data.
  std::vector<std::span<const std::uint8_t>> set_bodies;
  set_bodies.reserve(pool.token_spans_.size());
  for (const PackedRuntimeTokenSpan& s : pool.token_spans_)
    set_bodies.push_back(bytes.subspan(s.offset, s.length));
  std::vector<std::uint32_t> set_ranges(set_bodies.size());
  if (PoolError e = run_pool_batch(set_bodies.size(), nullptr,
                                   [&](std::size_t i, std::uint64_t&) {
                                     return check_token_set_body(set_bodies[i], set_ranges[i]);
                                   });
      e != PoolError::None)
    return pool_error(e);
  TokenSetContentClasses classes;
  if (PoolError e = run_pool_batch(
          pool.weight_spans_.size(), nullptr,
          [&](std::size_t i, std::uint64_t&) {
            const PackedRuntimeWeightSpan& s = pool.weight_spans_[i];
            if (s.full) return PoolError::None;
            return check_weight_body(bytes.subspan(s.body_start, s.body_len), set_bodies,
                                     set_ranges, classes);
          });
      e != PoolError::None)
    return pool_error(e);

  pool.wire_ = std::move(shared);
  return pool;
}

Result<std::uint32_t> PackedRuntimeWeightPool::peek_weight_count(
    std::span<const std::uint8_t> bytes) {
  if (!has_v3_magic(bytes)) return serialization(kRequiresV3);
  std::size_t cursor = 4;
  KESTRUM_TRY(const std::uint32_t sets, pooled_take_var_u32(bytes, cursor));
  KESTRUM_TRY_VOID(
      pooled_take_length_prefixed_slices(bytes, cursor, sets, "Weight-pool token set"));
  return pooled_take_var_u32(bytes, cursor);
}

RangeSetU32 PackedRuntimePoolTokenSetRef::to_range_set() const {
  RangeSetU32 out;
  for_each_range([&](std::uint32_t s, std::uint32_t e) { out.insert(s, e); });
  return out;
}

std::optional<PackedRuntimePoolTokenSetRef> PackedRuntimePoolWeightRef::token_set_for_tsid(
    std::uint32_t tsid) const {
  std::optional<PackedRuntimePoolTokenSetRef> found;
  for_each_entry([&](std::uint32_t start, std::uint32_t end, const PackedRuntimePoolTokenSetRef& set) {
    if (tsid < start) return false;  // entries ascend: nothing later holds it
    if (tsid <= end) {
      found = set;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::pair<U32Range, PackedRuntimePoolTokenSetRef>> PackedRuntimePoolWeightRef::entries()
    const {
  std::vector<std::pair<U32Range, PackedRuntimePoolTokenSetRef>> out;
  if (!valid() || is_full()) return out;
  const PackedRuntimeWeightSpan& span = pool_->weight_spans_[index_];
  // Each entry takes at least three bytes of the body.
  out.reserve(std::min<std::size_t>(span.entry_count, span.body_len / 3));
  for_each_entry([&](std::uint32_t start, std::uint32_t end, const PackedRuntimePoolTokenSetRef& set) {
    out.emplace_back(U32Range{start, end}, set);
  });
  return out;
}

}  // namespace kestrum
