// Packed row ids: per-state row numbers stored at the narrowest width that
// addresses every row (1 byte up to 256 rows, 2 up to 65,536, else 4), and
// the writers that append them to a byte form. Used by the raw-form readers
// and writers and by the in-memory compaction. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tokenizer/tokenizer_packed.h"

namespace kestrum::tokenizer {

// Byte width for ids that select among `row_count` rows.
inline size_t packed_row_id_width(size_t row_count) {
  return row_count <= 256 ? 1 : row_count <= 65536 ? 2 : 4;
}

// Owned ids at the width `packed_row_id_width(row_count)`; every id must be
// below `row_count`, so narrowing never changes a value.
PackedRowIds packed_row_ids_from_u32(std::vector<uint32_t> ids, size_t row_count);

// Appends each id little-endian at `width` (1, 2 or 4) bytes, truncating.
// Another width is an internal invariant failure.
void write_packed_row_ids(std::vector<uint8_t>& out, std::span<const uint32_t> ids, size_t width);
// The same for stored ids (owned or borrowed from a buffer); a borrowed id
// outside its buffer is an internal invariant failure.
void write_packed_row_ids_any(std::vector<uint8_t>& out, const PackedRowIds& ids, size_t width);

// The parts of a packed compressed segment built from a class-compressed
// one. States whose rows have equal length, classes and relative targets
// (target minus own local index) share one row; rows are numbered by first
// use, so row 0 is the row of local state 0.
struct PackedSegmentBuild {
  std::vector<uint32_t> row_ids;       // per local state
  std::vector<uint32_t> row_offsets;   // rows + 1 entries, first 0
  std::vector<uint8_t> classes;        // per entry
  std::vector<int16_t> deltas;         // per entry; kEscapedDelta = overflow
  std::vector<uint32_t> overflow_indices;  // ascending entry indices
  std::vector<int32_t> overflow_deltas;    // their full deltas
};

// Packs a class-compressed segment; none (nothing kept) when it has more
// than 255 classes, 2^31 or more states, a relative target outside i32, or
// more than 2^32 - 1 rows or entries. Pure; the segment is only read.
std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment);

// The packed segment of `segment` and its build: offsets, counts and the
// class tables shared with the segment (no copy), row ids at the narrowest
// width, the build's arrays frozen.
PackedCompressedTransitionSegment packed_compressed_segment_from_build(
    const CompressedTransitionSegment& segment, PackedSegmentBuild build);

}  // namespace kestrum::tokenizer
