// Element decoders of "DWP6" and the per-thread inventory slot.
#include "weighted_automata/dwa_packed_codec.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "weight/weight_intern.h"

namespace kestrum::weighted_automata {
namespace {

Error truncated_varint() { return packed_error("truncated packed DWA varint"); }

// Upper bound for reserving `count` elements of at least `min_bytes` each
// from `remaining` bytes.
size_t backed_count(uint64_t count, size_t remaining, size_t min_bytes) {
  return static_cast<size_t>(std::min<uint64_t>(count, remaining / std::max<size_t>(min_bytes, 1)));
}

}  // namespace

Result<uint32_t> take_var_u32(ByteSpan bytes, size_t& cursor) {
  uint32_t value = 0;
  size_t pos = cursor;
  for (int k = 0; k < 5; ++k) {
    if (pos >= bytes.size()) return truncated_varint();
    const uint8_t b = bytes[pos++];
    if (k == 4 && b >= 0x10) return packed_error("overflowing packed DWA u32 varint");
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * k);
    if ((b & 0x80) == 0) {
      cursor = pos;
      return value;
    }
  }
  return packed_error("overflowing packed DWA u32 varint");  // not reached
}

Result<uint64_t> take_var_u64(ByteSpan bytes, size_t& cursor) {
  uint64_t value = 0;
  size_t pos = cursor;
  for (int k = 0; k < 10; ++k) {
    if (pos >= bytes.size()) return truncated_varint();
    const uint8_t b = bytes[pos++];
    if (k == 9 && b >= 2) return packed_error("overflowing packed DWA u64 varint");
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
    if ((b & 0x80) == 0) {
      cursor = pos;
      return value;
    }
  }
  return packed_error("overflowing packed DWA u64 varint");  // not reached
}

Result<std::vector<ByteSpan>> take_length_prefixed_slices(ByteSpan bytes, size_t& cursor,
                                                          uint64_t count, std::string_view name) {
  std::vector<ByteSpan> out;
  // Each slice takes at least its one-byte length.
  out.reserve(backed_count(count, bytes.size() - std::min(cursor, bytes.size()), 1));
  size_t pos = cursor;
  for (uint64_t i = 0; i < count; ++i) {
    KESTRUM_TRY(const uint32_t len, take_var_u32(bytes, pos));
    const uint64_t end = uint64_t{pos} + len;
    if (end < pos) return packed_error("overflowing packed DWA " + std::string(name) + " length");
    if (end > bytes.size()) return packed_error("truncated packed DWA " + std::string(name));
    out.push_back(bytes.subspan(pos, len));
    pos = static_cast<size_t>(end);
  }
  cursor = pos;
  return out;
}

Result<std::vector<DecodedTokenSet>> decode_packed_token_set_chunk(ByteSpan body) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  std::vector<DecodedTokenSet> out;
  out.reserve(backed_count(n, body.size() - c, 2));
  std::vector<U32Range> prev;
  std::vector<uint32_t> sums;  // running word spans after each range of `prev`
  for (uint32_t s = 0; s < n; ++s) {
    KESTRUM_TRY(const uint32_t p, take_var_u32(body, c));
    if (p > prev.size()) return packed_error("invalid packed DWA token-set prefix length");
    KESTRUM_TRY(const uint32_t m, take_var_u32(body, c));
    prev.resize(p);
    sums.resize(p);
    uint32_t sum = p > 0 ? sums.back() : 0;
    uint64_t base = p > 0 ? uint64_t{prev.back().end} + 1 : 0;
    for (uint32_t k = 0; k < m; ++k) {
      KESTRUM_TRY(const uint64_t gap, take_var_u64(body, c));
      const uint64_t start = base + gap;
      if (start < base) return packed_error("overflowing packed token-set range");
      if (start > UINT32_MAX) return packed_error("overflowing packed token-set start");
      KESTRUM_TRY(const uint32_t span, take_var_u32(body, c));
      const uint64_t end = start + span;
      if (end > UINT32_MAX) return packed_error("overflowing packed token-set end");
      // Ranges of a stored set never touch: a gap of 0 after an earlier
      // range would make two ranges of one run.
      if (!prev.empty() && start == uint64_t{prev.back().end} + 1)
        return packed_error("invalid packed DWA token-set ranges");
      prev.push_back(U32Range{static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
      sum = add_saturating(sum, range_word_span(static_cast<uint32_t>(start), static_cast<uint32_t>(end)));
      sums.push_back(sum);
      base = end + 1;
    }
    TokenSet set = TokenSet::from_sorted_disjoint(prev);
    out.push_back(DecodedTokenSet{shared_rangeset_artifact_local(std::move(set)), sum});
  }
  if (c != body.size()) return packed_error("invalid packed DWA token-set chunk length");
  return out;
}

Result<std::vector<TsidRange>> decode_packed_weight_geometry(ByteSpan body) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t r, take_var_u32(body, c));
  std::vector<TsidRange> out;
  out.reserve(backed_count(r, body.size() - c, 2));
  uint64_t base = 0;
  for (uint32_t k = 0; k < r; ++k) {
    KESTRUM_TRY(const uint64_t gap, take_var_u64(body, c));
    const uint64_t start = base + gap;
    if (start < base) return packed_error("overflowing packed weight geometry");
    if (start > UINT32_MAX) return packed_error("overflowing packed weight geometry start");
    KESTRUM_TRY(const uint32_t span, take_var_u32(body, c));
    const uint64_t end = start + span;
    if (end > UINT32_MAX) return packed_error("overflowing packed weight geometry end");
    out.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
    base = end + 1;
  }
  if (c != body.size()) return packed_error("trailing bytes in packed weight geometry");
  return out;
}

Result<Weight> decode_packed_weight(ByteSpan body, std::span<const DecodedTokenSet> token_sets,
                                    std::span<const std::vector<TsidRange>> geometries) {
  if (body.empty()) return packed_error("truncated packed DWA weight tag");
  const uint8_t tag = body[0];
  if (tag == 1) {
    if (body.size() != 1) return packed_error("trailing bytes in packed DWA full weight");
    return Weight::all();
  }
  if (tag != 0) return packed_error("invalid packed DWA weight tag");
  size_t c = 1;
  KESTRUM_TRY(const uint32_t g, take_var_u32(body, c));
  if (g >= geometries.size()) return packed_error("invalid packed DWA weight-geometry index");
  const std::vector<TsidRange>& geometry = geometries[g];
  if (geometry.empty()) {
    if (c != body.size()) return packed_error("trailing bytes in packed DWA empty weight");
    return Weight::empty();
  }
  absl::InlinedVector<uint32_t, 16> ids;
  for (size_t k = 0; k < geometry.size(); ++k) {
    KESTRUM_TRY(const uint32_t id, take_var_u32(body, c));
    if (id >= token_sets.size()) return packed_error("invalid packed DWA token-set index");
    ids.push_back(id);
  }
  if (c != body.size()) return packed_error("trailing bytes in packed DWA weight body");
  WeightMap::Entries entries;
  entries.reserve(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto [lo, hi] = geometry[k];
    const SharedTokenSet& set = token_sets[ids[k]].set;
    // A weight never maps a TSID to an empty set, never covers the TSID that
    // marks the full weight, and never holds two touching entries with
    // equal sets; the writer cannot produce any of these.
    if (set->empty() || hi == kSentinelTsid) return packed_error("invalid packed DWA weight body");
    if (!entries.empty()) {
      const auto& last = entries.back();
      if (uint64_t{last.end} + 1 == lo && same_shared_token_set(last.value, set))
        return packed_error("invalid packed DWA weight body");
    }
    entries.push_back(WeightMapEntry{lo, hi, set});
  }
  return finalize_weight_map_artifact_local(WeightMap::from_canonical_entries(std::move(entries)));
}

Result<DwaRowMap> decode_packed_transition_row(ByteSpan body, std::span<const Weight> weights,
                                               uint32_t state_count) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  DwaRowMap map;
  int64_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KESTRUM_TRY(const uint64_t z, take_var_u64(body, c));
    const int64_t d = zigzag_decode(z);
    int64_t label = d;
    if (i > 0 && __builtin_add_overflow(prev, d, &label)) return packed_error("overflowing packed DWA label");
    if (label < INT32_MIN || label > INT32_MAX) return packed_error("overflowing packed DWA label");
    if (i > 0 && label <= prev)
      return packed_error("packed DWA transition labels are not strictly increasing");
    KESTRUM_TRY(const uint32_t target, take_var_u32(body, c));
    if (target >= state_count) return packed_error("invalid packed DWA target state");
    KESTRUM_TRY(const uint32_t w, take_var_u32(body, c));
    if (w >= weights.size()) return packed_error("invalid packed DWA weight index");
    map.emplace_hint(map.end(), static_cast<int32_t>(label), DwaEdge{target, weights[w]});
    prev = label;
  }
  if (c != body.size()) return packed_error("trailing bytes in packed DWA transition-row body");
  return map;
}

Result<std::vector<int32_t>> decode_packed_label_sequence(ByteSpan body) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  std::vector<int32_t> out;
  out.reserve(backed_count(n, body.size() - c, 1));
  int64_t run = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KESTRUM_TRY(const uint64_t z, take_var_u64(body, c));
    int64_t next;
    if (__builtin_add_overflow(run, zigzag_decode(z), &next) || next < INT32_MIN || next > INT32_MAX)
      return packed_error("overflowing packed DWA label sequence");
    run = next;
    out.push_back(static_cast<int32_t>(run));
  }
  if (c != body.size()) return packed_error("trailing bytes in packed DWA label sequence");
  return out;
}

Result<std::vector<uint32_t>> decode_packed_u32_sequence(ByteSpan body, std::string_view name) {
  const std::string nm(name);
  if (body.empty()) return packed_error("truncated packed DWA " + nm + " sequence mode");
  const uint8_t mode = body[0];
  size_t c = 1;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  std::vector<uint32_t> out;
  if (mode == 0) {
    out.reserve(backed_count(n, body.size() - c, 1));
    for (uint32_t i = 0; i < n; ++i) {
      KESTRUM_TRY(const uint32_t v, take_var_u32(body, c));
      out.push_back(v);
    }
  } else if (mode == 1) {
    out.reserve(backed_count(n, body.size() - c, 1));
    int64_t run = 0;
    for (uint32_t i = 0; i < n; ++i) {
      KESTRUM_TRY(const uint64_t z, take_var_u64(body, c));
      int64_t next;
      if (__builtin_add_overflow(run, zigzag_decode(z), &next) || next < 0 || next > UINT32_MAX)
        return packed_error("overflowing packed DWA " + nm + " sequence");
      run = next;
      out.push_back(static_cast<uint32_t>(run));
    }
  } else {
    return packed_error("invalid packed DWA " + nm + " sequence mode");
  }
  if (c != body.size()) return packed_error("trailing bytes in packed DWA " + nm + " sequence");
  return out;
}

// ---------------------------------------------------------------------------
// Inventory slot

namespace {
std::optional<PackedDwaTokenSetInventory>& slot() {
  thread_local std::optional<PackedDwaTokenSetInventory> s;
  return s;
}
}  // namespace

void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory) {
  slot() = std::move(inventory);
}

std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory() {
  std::optional<PackedDwaTokenSetInventory> out = std::move(slot());
  slot().reset();
  return out;
}

void clear_packed_decode_token_set_inventory() { slot().reset(); }

}  // namespace kestrum::weighted_automata
