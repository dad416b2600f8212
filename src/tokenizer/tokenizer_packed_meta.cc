// The tokenizer's lookups into its packed metadata tables.
#include "tokenizer/tokenizer_packed_meta.h"

#include <algorithm>
#include <limits>

namespace kestrum::tokenizer {

uint32_t packed_metadata_state_end(const Tokenizer& tok) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  uint64_t end = tok.packed_runtime_metadata ? tok.packed_runtime_metadata->state_count : 0;
  for (const PackedTokenizerMetadataSegment& seg : shared_span(tok.packed_runtime_metadata_segments)) {
    const uint64_t count = seg.metadata ? seg.metadata->state_count : 0;
    end = std::max(end, std::min(uint64_t{seg.state_offset} + count, kMax));
  }
  return static_cast<uint32_t>(end);
}

std::optional<PackedMetaLocation> packed_metadata_location(const Tokenizer& tok, uint32_t state) {
  if (const PackedTokenizerMetadata* m = tok.packed_runtime_metadata.get();
      m != nullptr && state < m->state_count) {
    return PackedMetaLocation{m, 0, state, false};
  }
  const PackedTokenizerMetadataSegment* seg = find_state_segment(
      shared_span(tok.packed_runtime_metadata_segments), state,
      [](const PackedTokenizerMetadataSegment& s) -> size_t {
        return s.metadata ? s.metadata->state_count : 0;
      });
  if (seg == nullptr) return std::nullopt;
  return PackedMetaLocation{seg->metadata.get(), seg->state_offset, state - seg->state_offset, true};
}

bool packed_metadata_has_epsilon_states(const Tokenizer& tok) {
  if (tok.packed_runtime_metadata && !shared_empty(tok.packed_runtime_metadata->epsilon_states))
    return true;
  for (const PackedTokenizerMetadataSegment& seg : shared_span(tok.packed_runtime_metadata_segments)) {
    if (seg.metadata && !shared_empty(seg.metadata->epsilon_states)) return true;
  }
  return false;
}

const BitSet* packed_finalizers(const PackedMetaLocation& loc) {
  return loc.metadata->finalizers(loc.local);
}
const BitSet* packed_futures(const PackedMetaLocation& loc) { return loc.metadata->futures(loc.local); }
std::optional<std::span<const uint32_t>> packed_finalizer_list(const PackedMetaLocation& loc) {
  return loc.metadata->finalizer_list(loc.local);
}
std::span<const uint32_t> packed_epsilon_targets(const PackedMetaLocation& loc) {
  return loc.metadata->epsilon_targets_of(loc.local);
}

}  // namespace kestrum::tokenizer
