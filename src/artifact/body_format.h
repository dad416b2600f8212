// The saved-constraint body: its header, versions, section table and the
// alignment rule of the two sections that are read in place as 32-bit
// arrays.
//
// Body (integers little-endian, offsets from the first byte of the body):
//   0   "KESCONS\0"
//   8   u16 version: 30 embedded vocabulary + LR table, 37 embedded +
//       template parser, 38 external + template parser, 39 external + LR
//       table (then the table section starts with the 32-byte vocabulary
//       content digest)
//   10  u64 payload length = body length - 18
//   18  "S30\0", then eleven u64 section lengths (padding included)
//   110 the eleven sections back to back, in index order
// An "IBM2" section 8 of at least 12 bytes is preceded by zero bytes up to a
// 4-byte boundary of the body, and so is a "TMC6"/"TMC7" section 9; the pad
// bytes count in the section's length and its reader skips them.
//
// Also the small shared pieces of the writer and reader: vocabulary
// policies, section names, the profile switch and profile lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kestrum::artifact {

inline constexpr std::string_view kBodyMagic{"KESCONS\0", 8};
inline constexpr std::string_view kPayloadTag{"S30\0", 4};
inline constexpr std::size_t kBodyHeaderLen = 18;
inline constexpr std::size_t kSectionCount = 11;
// Tag plus the eleven lengths.
inline constexpr std::size_t kPayloadTableLen = 92;
inline constexpr std::size_t kFirstSectionOffset = kBodyHeaderLen + kPayloadTableLen;  // 110

inline constexpr std::uint16_t kVersionEmbeddedTable = 30;
inline constexpr std::uint16_t kVersionEmbeddedTemplate = 37;
inline constexpr std::uint16_t kVersionExternalTemplate = 38;
inline constexpr std::uint16_t kVersionExternalTable = 39;

// Where a body leaves the vocabulary's token bytes: inside (0) or to the
// caller, who must supply the same vocabulary when loading (1).
enum class VocabPolicy : std::uint8_t { Embedded = 0, External = 1 };

enum SectionIndex : std::size_t {
  kWeightsSection = 0,
  kDwaSection = 1,
  kTableSection = 2,
  kCoreSection = 3,
  kRuntimeSection = 4,
  kTokenBytesSection = 5,
  kOriginalTokenMapSection = 6,
  kTokenizerSection = 7,
  kInternalTokenBufMasksSection = 8,
  kTokenMaskCacheSection = 9,
  kCompositionMetadataSection = 10,
};

// The name of section `i` in the save profile lines.
std::string_view section_name(std::size_t i);

std::uint16_t body_version(VocabPolicy policy, bool has_template_parser);
inline bool is_external_version(std::uint16_t v) {
  return v == kVersionExternalTemplate || v == kVersionExternalTable;
}

using Sections = std::array<std::span<const std::uint8_t>, kSectionCount>;

// Splits a payload (the body after its 18-byte header) into its eleven
// sections. Errors (Serialization): "invalid v30 constraint section header",
// "v30 constraint section lengths overflow", "invalid v30 constraint section
// lengths" (the lengths must use the payload exactly).
Result<Sections> v30_sections(std::span<const std::uint8_t> payload);

// The header checks of a body, in their fixed order: magic, an external
// version without the caller's vocabulary, an unknown version, the payload
// length. Returns the version.
Result<std::uint16_t> validate_body_header(std::span<const std::uint8_t> body, bool has_vocab);

// Alignment pads: `s8` is the body offset where section 8 starts (110 plus
// the lengths of sections 0 to 7).
std::size_t internal_token_buf_masks_pad(std::size_t s8, std::span<const std::uint8_t> encoded);
std::size_t token_mask_cache_pad(std::size_t s8, std::size_t len8,
                                 std::span<const std::uint8_t> encoded);

// Little-endian helpers over checked ranges.
std::uint16_t load_u16_le(const std::uint8_t* p);
std::uint32_t load_u32_le(const std::uint8_t* p);
std::uint64_t load_u64_le(const std::uint8_t* p);
void store_u16_le(std::uint8_t* p, std::uint16_t v);
void store_u32_le(std::uint8_t* p, std::uint32_t v);
void store_u64_le(std::uint8_t* p, std::uint64_t v);
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix);

// KESTRUM_PROFILE_SERIALIZATION: present with any value, read at every save
// and load.
bool serialization_profiling();
// "[kestrum/profile][constraint_save_section] name=<name> ms=<ms> bytes=<n>".
void print_save_section(std::string_view name, double ms, std::size_t bytes);
// "[kestrum/profile][constraint_section] name=<name> ms=<ms>".
void print_load_section(std::string_view name, double ms);

}  // namespace kestrum::artifact
