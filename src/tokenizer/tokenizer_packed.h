// Packed runtime transitions: the read-only transition tables of a
// tokenizer that was read back from its byte forms or compacted after
// compilation. Each array is either owned (a shared immutable vector) or
// "backed": borrowed in place from the shared byte buffer the tokenizer was
// read from, elements little-endian at any alignment, so loading a large
// tokenizer copies nothing.
//
// Three tables: `PackedRuntimeTransitions` (one byte row per state; the
// tokenizer-wide table or the body of a `PackedRuntimeTransitionSegment`)
// and `PackedCompressedTransitionSegment` (byte classes, rows shared by the
// states with equal relative transitions, 16-bit target deltas with an
// overflow table).
//
// Built by the byte-form readers and the compaction; queried by stepping and
// the transition iterators of the tokenizer. Immutable; any number of
// threads; the transition queries allocate nothing. A read outside an array
// or outside its backing buffer answers none (a missing transition).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/shared_bytes.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

static_assert(std::endian::native == std::endian::little,
              "owned packed arrays are handed out as little-endian bytes");

// Elements borrowed from a shared buffer: `len` elements from byte `start`.
struct PackedBacked {
  SharedBytes backing;
  size_t start = 0;
  size_t len = 0;

  // First byte of the range when `len` elements of `width` bytes lie inside
  // the buffer (checked without overflow); none otherwise.
  std::optional<const uint8_t*> range(size_t width) const {
    const size_t size = backing.size();
    if (start > size) return std::nullopt;
    if (width != 0 && len > (size - start) / width) return std::nullopt;
    static constexpr uint8_t kNoBytes = 0;
    return backing.data() == nullptr ? &kNoBytes : backing.data() + start;
  }
  // Bytes of element i, or none when it is past `len` or the buffer.
  std::optional<const uint8_t*> element(size_t i, size_t width) const {
    if (i >= len) return std::nullopt;
    const size_t size = backing.size();
    if (start > size) return std::nullopt;
    const size_t avail = (size - start) / width;
    if (i >= avail) return std::nullopt;
    return backing.data() + start + i * width;
  }
};

namespace packed_internal {
inline uint32_t read_le(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t k = 0; k < width; ++k) v |= uint32_t{p[k]} << (8 * k);
  return v;
}
}  // namespace packed_internal

// u8 elements.
class PackedRuntimeBytes {
 public:
  using Owned = SharedArray<uint8_t>;
  PackedRuntimeBytes() = default;
  explicit PackedRuntimeBytes(Owned owned) : v_(std::move(owned)) {}
  explicit PackedRuntimeBytes(PackedBacked backed) : v_(std::move(backed)) {}
  static PackedRuntimeBytes owned(std::vector<uint8_t> bytes) {
    return PackedRuntimeBytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  }

  bool is_backed() const { return std::holds_alternative<PackedBacked>(v_); }
  // Number of stored elements (`len` of a backed value, valid or not).
  size_t size() const;
  // The elements. A backed range outside its buffer is a broken invariant.
  std::span<const uint8_t> contents() const;

 private:
  std::variant<Owned, PackedBacked> v_;
};

// i16 elements, 2 bytes little-endian when backed.
class PackedI16Values {
 public:
  using Owned = SharedArray<int16_t>;
  PackedI16Values() = default;
  explicit PackedI16Values(Owned owned) : v_(std::move(owned)) {}
  explicit PackedI16Values(PackedBacked backed) : v_(std::move(backed)) {}
  static PackedI16Values owned(std::vector<int16_t> values) {
    return PackedI16Values(std::make_shared<const std::vector<int16_t>>(std::move(values)));
  }

  size_t size() const;
  std::optional<int16_t> get(size_t index) const;
  // The stored little-endian bytes of a backed array whose range lies in its
  // buffer; none for owned values.
  std::optional<std::span<const uint8_t>> backed_le_bytes() const;

 private:
  std::variant<Owned, PackedBacked> v_;
};

// Row id of each state, in the narrowest width that indexes every row.
class PackedRowIds {
 public:
  enum class Kind : uint8_t { U8, U16, U32, BackedU8, BackedU16, BackedU32 };
  PackedRowIds() : PackedRowIds(SharedArray<uint8_t>{}) {}
  explicit PackedRowIds(SharedArray<uint8_t> a) : v_(std::move(a)) {}
  explicit PackedRowIds(SharedArray<uint16_t> a) : v_(std::move(a)) {}
  explicit PackedRowIds(SharedArray<uint32_t> a) : v_(std::move(a)) {}
  // `width` is 1, 2 or 4.
  static PackedRowIds backed(PackedBacked b, size_t width);
  // Narrowest owned form for ids that index `row_count` rows: 8-bit up to
  // 256 rows, 16-bit up to 65,536, 32-bit above.
  static PackedRowIds narrowest(std::span<const uint32_t> ids, size_t row_count);

  // Byte width of one stored id (1, 2 or 4).
  size_t width() const;
  // The little-endian bytes of owned ids; none for borrowed ids.
  std::optional<std::span<const uint8_t>> owned_le_bytes() const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  size_t size() const;
  // The id widened to u32; none past `len` or outside the buffer.
  std::optional<uint32_t> get(size_t index) const;
  // Every id below `bound` (true when empty); false for a backed range that
  // is not inside its buffer.
  bool all_lt(size_t bound) const;

 private:
  struct B8 : PackedBacked {};
  struct B16 : PackedBacked {};
  struct B32 : PackedBacked {};
  std::variant<SharedArray<uint8_t>, SharedArray<uint16_t>, SharedArray<uint32_t>, B8, B16, B32>
      v_;
};

// Target state ids (16- or 32-bit).
class PackedRuntimeTargets {
 public:
  enum class Kind : uint8_t { U16, U32, BackedU16, BackedU32 };
  PackedRuntimeTargets() : PackedRuntimeTargets(SharedArray<uint32_t>{}) {}
  explicit PackedRuntimeTargets(SharedArray<uint16_t> a) : v_(std::move(a)) {}
  explicit PackedRuntimeTargets(SharedArray<uint32_t> a) : v_(std::move(a)) {}
  // `width` is 2 or 4.
  static PackedRuntimeTargets backed(PackedBacked b, size_t width);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  uint8_t width() const;
  size_t size() const;
  std::optional<uint32_t> get(size_t index) const;
  // Little-endian element bytes when at least `count` elements are stored
  // and (backed) lie inside the buffer; none otherwise.
  std::optional<const uint8_t*> data_covering(size_t count) const;

 private:
  struct B16 : PackedBacked {};
  struct B32 : PackedBacked {};
  std::variant<SharedArray<uint16_t>, SharedArray<uint32_t>, B16, B32> v_;
};

// One sorted byte row per state.
struct PackedRuntimeTransitions {
  SharedArray<uint32_t> byte_offsets;
  PackedRuntimeBytes bytes;
  PackedRuntimeTargets targets;

  // States covered: entries of `byte_offsets` minus one (0 when empty).
  size_t row_count() const {
    const size_t n = shared_span(byte_offsets).size();
    return n == 0 ? 0 : n - 1;
  }
  bool covers(size_t index) const { return index < row_count(); }
  // The row of a covered state; none when the index is not covered or the
  // row does not lie inside the bytes and targets.
  std::optional<PackedRowRef> row(size_t index) const;
  // Stored target (local inside a segment) of the byte; none when uncovered,
  // unusable or absent.
  std::optional<uint32_t> transition(size_t index, uint8_t byte) const {
    const std::optional<PackedRowRef> r = row(index);
    if (!r) return std::nullopt;
    return packed_row_lookup(*r, byte);
  }
};

struct PackedRuntimeTransitionSegment {
  uint32_t state_offset = 0;
  std::shared_ptr<const PackedRuntimeTransitions> transitions;

  size_t state_count() const { return transitions ? transitions->row_count() : 0; }
  // Global target of the global state's byte; none when absent or when the
  // local target plus `state_offset` overflows u32.
  std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const;
};

struct PackedCompressedTransitionSegment {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  PackedRuntimeBytes byte_to_class;             // 256 entries
  SharedArray<std::vector<uint8_t>> class_members;  // member bytes per class
  PackedRowIds row_ids;                         // per local state
  SharedArray<uint32_t> row_offsets;            // rows + 1 entries, first 0
  PackedRuntimeBytes classes;                   // per entry, ascending in a row
  PackedI16Values deltas;                       // per entry, or kEscapedDelta
  SharedArray<uint32_t> overflow_indices;       // ascending escaped entries
  SharedArray<int32_t> overflow_deltas;         // their true deltas
  size_t expanded_transition_count = 0;

  // Stored in `deltas` for a delta outside [-32767, 32767].
  static constexpr int16_t kEscapedDelta = -32768;

  std::optional<std::pair<uint32_t, uint32_t>> row_range(uint32_t state) const;
  std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const;
  size_t transition_count(uint32_t state) const;
  std::optional<int32_t> delta(size_t entry) const;
  // The same transitions as a class-compressed segment: the shared rows
  // unfolded into one row per state with local targets. For validated
  // segments only; a missing row or delta, or a target outside the
  // segment, is an internal invariant failure.
  CompressedTransitionSegment to_compressed_segment() const;

  // One row per local state: (class, local target) entries and
  // `row_offsets` of `state_count` + 1 entries. Fails with an internal
  // invariant on a missing row or delta, or a target outside the segment.
  struct UnfoldedRows {
    std::vector<uint32_t> row_offsets;
    std::vector<uint8_t> classes;
    std::vector<uint32_t> targets;
  };
  UnfoldedRows unfold_local_rows() const;
};

// The segment of `segments` (sorted by `state_offset`) that covers `state`;
// `count(seg)` is the number of states it covers. None between segments,
// before the first or past the last.
template <class Seg, class CountFn>
const Seg* find_state_segment(std::span<const Seg> segments, uint32_t state, CountFn&& count) {
  const auto it = std::upper_bound(segments.begin(), segments.end(), state,
                                   [](uint32_t s, const Seg& seg) { return s < seg.state_offset; });
  if (it == segments.begin()) return nullptr;
  const Seg& seg = *(it - 1);
  const uint64_t local = uint64_t{state} - seg.state_offset;
  return local < static_cast<uint64_t>(count(seg)) ? &seg : nullptr;
}

inline const PackedRuntimeTransitionSegment* packed_transition_segment_for_state(
    const Tokenizer& tok, uint32_t state) {
  return find_state_segment(shared_span(tok.packed_runtime_transition_segments), state,
                            [](const PackedRuntimeTransitionSegment& s) { return s.state_count(); });
}
inline const PackedCompressedTransitionSegment* packed_compressed_segment_for_state(
    const Tokenizer& tok, uint32_t state) {
  return find_state_segment(shared_span(tok.packed_compressed_transition_segments), state,
                            [](const PackedCompressedTransitionSegment& s) {
                              return s.state_count;
                            });
}

// Builders of owned packed values from per-state (byte, target) rows; the
// compaction and tests use them. Targets are stored 16-bit when every one
// fits, else 32-bit.
PackedRuntimeTransitions pack_runtime_rows(std::span<const std::vector<TransitionPair>> rows);

}  // namespace kestrum::tokenizer
