#include "lexer/tokenizer_packed_rows.h"

#include "base/invariant.h"

namespace kestrum::lexer {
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
  // TODO: one block copy for owned ids already at `width` once the row-id
  // type exposes its owned array; id by id meanwhile.
  const size_t n = ids.size();
  out.reserve(out.size() + n * width);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint32_t> id = ids.get(i);
    if (!id) fail_internal_invariant("packed row id was validated to cover every state");
    append_id(out, *id, width);
  }
}

}  // namespace kestrum::lexer
