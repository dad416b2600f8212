#include "tokenizer/tokenizer_packed_rows.h"

#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"

namespace kestrum::tokenizer {
namespace {

template <class T>
SharedArray<T> narrowed(const std::vector<uint32_t>& ids) {
  std::vector<T> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<T>(ids[i]);
  return std::make_shared<const std::vector<T>>(std::move(out));
}

void append_id(std::vector<uint8_t>& out, uint32_t id, size_t width) {
  for (size_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(id >> (8 * k)));
}

void check_width(size_t width) {
  if (width != 1 && width != 2 && width != 4)
    fail_internal_invariant("packed row id width must be 1, 2 or 4");
}

}  // namespace

PackedRowIds packed_row_ids_from_u32(std::vector<uint32_t> ids, size_t row_count) {
  switch (packed_row_id_width(row_count)) {
    case 1:
      return PackedRowIds(narrowed<uint8_t>(ids));
    case 2:
      return PackedRowIds(narrowed<uint16_t>(ids));
    default:
      ids.shrink_to_fit();
      return PackedRowIds(std::make_shared<const std::vector<uint32_t>>(std::move(ids)));
  }
}

void write_packed_row_ids(std::vector<uint8_t>& out, std::span<const uint32_t> ids, size_t width) {
  check_width(width);
  out.reserve(out.size() + ids.size() * width);
  for (uint32_t id : ids) append_id(out, id, width);
}

void write_packed_row_ids_any(std::vector<uint8_t>& out, const PackedRowIds& ids, size_t width) {
  check_width(width);
  if (ids.width() == width) {
    if (const std::optional<std::span<const uint8_t>> bytes = ids.owned_le_bytes()) {
      out.insert(out.end(), bytes->begin(), bytes->end());
      return;
    }
  }
  const size_t n = ids.size();
  out.reserve(out.size() + n * width);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint32_t> id = ids.get(i);
    if (!id) fail_internal_invariant("packed row id was validated to cover every state");
    append_id(out, *id, width);
  }
}

namespace {

// A row that was created: its id and the local state that created it (the
// relative targets are checked against that state's own row).
struct RowCandidate {
  uint32_t row;
  uint32_t creator;
};

}  // namespace

std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment) {
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  if (segment.state_count > uint32_t{std::numeric_limits<int32_t>::max()}) return std::nullopt;
  if (segment.class_count() > 255) return std::nullopt;
  const std::span<const uint32_t> offsets = shared_span(segment.row_offsets);
  const std::span<const uint8_t> classes = shared_span(segment.entries.classes);
  const std::span<const uint32_t> targets = shared_span(segment.entries.targets);

  PackedSegmentBuild b;
  b.row_ids.reserve(segment.state_count);
  b.row_offsets.push_back(0);
  absl::flat_hash_map<uint64_t, absl::InlinedVector<RowCandidate, 1>> by_hash;
  for (uint32_t i = 0; i < segment.state_count; ++i) {
    const auto [lo, hi] = segment.local_row(i);
    const uint32_t len = hi - lo;
    size_t h = absl::HashOf(len);
    for (uint32_t e = lo; e < hi; ++e)
      h = absl::HashOf(h, classes[e], int64_t{targets[e]} - int64_t{i});
    absl::InlinedVector<RowCandidate, 1>& candidates = by_hash[h];
    const auto same_row = [&](const RowCandidate& c) {
      const auto [clo, chi] = segment.local_row(c.creator);
      if (chi - clo != len) return false;
      for (uint32_t k = 0; k < len; ++k) {
        if (classes[clo + k] != classes[lo + k]) return false;
        if (int64_t{targets[clo + k]} - c.creator != int64_t{targets[lo + k]} - i) return false;
      }
      return true;
    };
    const auto match = std::find_if(candidates.begin(), candidates.end(), same_row);
    if (match != candidates.end()) {
      b.row_ids.push_back(match->row);
      continue;
    }
    const uint64_t row = b.row_offsets.size() - 1;
    if (row > kU32Max) return std::nullopt;
    for (uint32_t e = lo; e < hi; ++e) {
      const int64_t d = int64_t{targets[e]} - int64_t{i};
      if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
        return std::nullopt;
      const uint64_t entry = b.classes.size();
      if (entry > kU32Max) return std::nullopt;
      b.classes.push_back(classes[e]);
      if (d > -32768 && d <= 32767) {
        b.deltas.push_back(static_cast<int16_t>(d));
      } else {
        b.deltas.push_back(PackedCompressedTransitionSegment::kEscapedDelta);
        b.overflow_indices.push_back(static_cast<uint32_t>(entry));
        b.overflow_deltas.push_back(static_cast<int32_t>(d));
      }
    }
    if (b.classes.size() > kU32Max) return std::nullopt;
    b.row_offsets.push_back(static_cast<uint32_t>(b.classes.size()));
    candidates.push_back(RowCandidate{static_cast<uint32_t>(row), i});
    b.row_ids.push_back(static_cast<uint32_t>(row));
  }
  return b;
}

PackedCompressedTransitionSegment packed_compressed_segment_from_build(
    const CompressedTransitionSegment& segment, PackedSegmentBuild build) {
  const auto freeze = [](auto v) {
    v.shrink_to_fit();
    return std::make_shared<const decltype(v)>(std::move(v));
  };
  PackedCompressedTransitionSegment out;
  out.state_offset = segment.state_offset;
  out.state_count = segment.state_count;
  out.expanded_transition_count = segment.expanded_transition_count;
  out.byte_to_class = PackedRuntimeBytes(segment.byte_to_class);
  out.class_members = segment.class_members;
  const size_t rows = build.row_offsets.size() - 1;
  out.row_ids = packed_row_ids_from_u32(std::move(build.row_ids), rows);
  out.row_offsets = freeze(std::move(build.row_offsets));
  out.classes = PackedRuntimeBytes(freeze(std::move(build.classes)));
  out.deltas = PackedI16Values(freeze(std::move(build.deltas)));
  out.overflow_indices = freeze(std::move(build.overflow_indices));
  out.overflow_deltas = freeze(std::move(build.overflow_deltas));
  return out;
}

}  // namespace kestrum::tokenizer
