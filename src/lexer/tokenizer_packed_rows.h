// Packed row ids: per-state row numbers stored at the narrowest width that
// addresses every row (1 byte up to 256 rows, 2 up to 65,536, else 4), and
// the writers that append them to a byte form. Used by the raw-form readers
// and writers and by the in-memory compaction. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lexer/tokenizer_packed.h"

namespace kestrum::lexer {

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

// TODO: `packed_segment_build` (row-sharing pack of a class-compressed
// segment) arrives with the compressed segment type.

}  // namespace kestrum::lexer
