// The small sections of a saved constraint: the original-token map
// (section 6, "OTM2"), the internal token buffer masks (section 8, "IBM2",
// read also as "IBM1"), and the token-mask cache and composition metadata
// (sections 9 and 10), which are written empty for now.
//
// Readers take untrusted section bytes and the artifact backing (the
// shared buffer of the whole body) and fail with plain texts as
// Serialization errors. Values read in place keep a view of the backing.
//
// Internal token buffer masks, layout after up to three zero pad bytes:
//   "IBM2" K:u32 E:u32 offsets:(K+1) x u32 entries: E x 8 bytes
//   entry = u16 output word index, u16 zero, u32 word ("IBM1": 6 bytes,
//   no zero half)
// K and E are u32 fields: a constraint with more than 2^32 - 1 tokens or
// entries cannot be stored and its save is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "constraint/constraint.h"
#include "constraint/original_token_map.h"

namespace kestrum::artifact {

// ---- Original-token map.

std::vector<std::uint8_t> encode_original_token_map_section(const constraint::Constraint& c);
// `backing` is the body buffer the section lies in (none: the section
// cannot be read in place and is refused).
Result<std::shared_ptr<const constraint::PackedOriginalTokenMap>> decode_original_token_map_section(
    std::span<const std::uint8_t> section, const SharedBytes* backing);

// ---- Internal token buffer masks.

struct DecodedInternalTokenBufMasks {
  std::vector<std::uint32_t> offsets;                    // K + 1 values
  std::vector<constraint::PackedInternalTokenBufMask> owned;  // empty when backed
  std::optional<constraint::BackedInternalTokenBufMasks> backed;
};

// "internal-token buffer masks exceed the saved form: {K} tokens and {E}
// entries (at most 4294967295 each)" when either count does not fit u32.
Result<void> check_internal_token_buf_mask_counts(std::uint64_t tokens, std::uint64_t entries);
// The unpadded "IBM2" section (flat layout when the constraint holds one,
// else the nested lists); refuses counts past u32.
Result<std::vector<std::uint8_t>> encode_internal_token_buf_masks(const constraint::Constraint& c);
// Decodes a section lying at byte `offset` of `backing` (or, without a
// backing, copies the entries).
Result<DecodedInternalTokenBufMasks> decode_internal_token_buf_masks(std::span<const std::uint8_t> section,
                                                                     const SharedBytes* backing,
                                                                     std::uint64_t offset);
// The load leaf: the offset check against the backing, then the decode.
Result<DecodedInternalTokenBufMasks> load_internal_token_buf_masks(std::span<const std::uint8_t> section,
                                                                   const SharedBytes* backing);

// ---- Token-mask cache and composition metadata.

// Always empty for now: the caches are rebuilt after loading.
// TODO: the "TMC6"/"TMC7"/"TWS1" cache forms come with the token-mask caches.
std::vector<std::uint8_t> encode_token_mask_cache_section(const constraint::Constraint& c);
// An empty section carries no cache; any stored form is refused as not yet
// readable, never skipped.
Result<void> check_token_mask_cache_section(std::span<const std::uint8_t> section);

// Empty when the constraint has no composition data; a constraint that has
// some cannot be saved yet (error).
// TODO: the "CMS5" form and the "CMS6" envelope come with composition.
Result<std::vector<std::uint8_t>> encode_composition_metadata_section(const constraint::Constraint& c);
Result<void> check_composition_metadata_section(std::span<const std::uint8_t> section);

}  // namespace kestrum::artifact
