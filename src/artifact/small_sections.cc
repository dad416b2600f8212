#include "artifact/small_sections.h"

#include <cstring>
#include <string>
#include <variant>

#include "artifact/body_format.h"
#include "base/invariant.h"

namespace kestrum::artifact {

using constraint::Constraint;
using constraint::PackedInternalTokenBufMask;

// ---------------------------------------------------------------------------
// Original-token map.

std::vector<std::uint8_t> encode_original_token_map_section(const Constraint& c) {
  const std::span<const std::uint32_t> map = c.original_token_map();
  if (map.size() > UINT32_MAX) fail_internal_invariant("token vocabulary should fit u32");
  return constraint::original_token_map_artifact_serde::pack_fixed(map);
}

Result<std::shared_ptr<const constraint::PackedOriginalTokenMap>> decode_original_token_map_section(
    std::span<const std::uint8_t> section, const SharedBytes* backing) {
  if (!backing) return Error::serialization("current original-token map has no artifact backing");
  if (section.data() < backing->data())
    return Error::serialization("original-token map section does not belong to artifact backing");
  const std::size_t offset = static_cast<std::size_t>(section.data() - backing->data());
  KESTRUM_TRY(constraint::PackedOriginalTokenMap map,
              constraint::PackedOriginalTokenMap::parse_backed(*backing, offset, section.size()));
  return std::make_shared<const constraint::PackedOriginalTokenMap>(std::move(map));
}

// ---------------------------------------------------------------------------
// Internal token buffer masks.

namespace {

constexpr std::size_t kIbmHeader = 12;

void put_entry(std::uint8_t* p, std::uint16_t index, std::uint32_t bits) {
  store_u16_le(p, index);
  store_u16_le(p + 2, 0);
  store_u32_le(p + 4, bits);
}

}  // namespace

Result<void> check_internal_token_buf_mask_counts(std::uint64_t tokens, std::uint64_t entries) {
  if (tokens > UINT32_MAX || entries > UINT32_MAX)
    return Error::serialization("internal-token buffer masks exceed the saved form: " + std::to_string(tokens) +
                                " tokens and " + std::to_string(entries) +
                                " entries (at most 4294967295 each)");
  return {};
}

Result<std::vector<std::uint8_t>> encode_internal_token_buf_masks(const Constraint& c) {
  const std::size_t k0 = c.internal_token_count();
  std::size_t flat = c.internal_token_buf_flat.size();
  if (flat == 0 && c.backed_internal_token_buf_flat) flat = c.backed_internal_token_buf_flat->len;
  const auto& offsets = c.internal_token_buf_offsets;
  std::vector<std::uint8_t> out;
  if (offsets.size() == k0 + 1 && offsets.back() == flat) {
    KESTRUM_TRY_VOID(check_internal_token_buf_mask_counts(k0, flat));
    out.resize(16 + 4 * k0 + 8 * flat);
    std::memcpy(out.data(), "IBM2", 4);
    store_u32_le(out.data() + 4, static_cast<std::uint32_t>(k0));
    store_u32_le(out.data() + 8, static_cast<std::uint32_t>(flat));
    for (std::size_t i = 0; i <= k0; ++i) store_u32_le(out.data() + kIbmHeader + 4 * i, offsets[i]);
    std::uint8_t* e = out.data() + 16 + 4 * k0;
    if (!c.internal_token_buf_flat.empty()) {
      for (const PackedInternalTokenBufMask& m : c.internal_token_buf_flat) {
        put_entry(e, m.word_index, m.bits);
        e += 8;
      }
    } else if (flat > 0) {
      const SharedBytes& src = c.backed_internal_token_buf_flat->entries;
      if (src.size() < 8 * flat) fail_internal_invariant("backed internal-token buffer masks outside their buffer");
      std::memcpy(e, src.data(), 8 * flat);
    }
    return out;
  }
  const auto& nested = c.internal_token_buf_masks;
  std::uint64_t total = 0;
  for (const auto& row : nested) total += row.size();
  // The counts and every running offset must fit their u32 fields: a
  // saturated offset would load as a different mask.
  KESTRUM_TRY_VOID(check_internal_token_buf_mask_counts(nested.size(), total));
  out.resize(16 + 4 * nested.size() + 8 * total);
  std::memcpy(out.data(), "IBM2", 4);
  store_u32_le(out.data() + 4, static_cast<std::uint32_t>(nested.size()));
  store_u32_le(out.data() + 8, static_cast<std::uint32_t>(total));
  std::uint8_t* o = out.data() + kIbmHeader;
  std::uint32_t running = 0;
  store_u32_le(o, 0);
  for (const auto& row : nested) {
    running += static_cast<std::uint32_t>(row.size());
    o += 4;
    store_u32_le(o, running);
  }
  std::uint8_t* e = out.data() + 16 + 4 * nested.size();
  for (const auto& row : nested)
    for (const auto& [index, bits] : row) {
      put_entry(e, index, bits);
      e += 8;
    }
  return out;
}

Result<DecodedInternalTokenBufMasks> decode_internal_token_buf_masks(std::span<const std::uint8_t> section,
                                                                     const SharedBytes* backing,
                                                                     std::uint64_t offset) {
  const auto invalid = [] { return Error::serialization("invalid internal-token buffer-mask section"); };
  if (section.size() < 4) return invalid();
  if (!starts_with(section, "IBM2") && !starts_with(section, "IBM1")) {
    std::size_t pad = 0;
    while (pad < 3 && pad < section.size() && section[pad] == 0) {
      ++pad;
      if (starts_with(section.subspan(pad), "IBM2")) break;
    }
    if (pad == 0 || !starts_with(section.subspan(pad), "IBM2")) return invalid();
    section = section.subspan(pad);
    if (backing) {
      if (offset > UINT64_MAX - pad)
        return Error::serialization("internal-token buffer-mask backing offset overflow");
      offset += pad;
    }
  }
  if (section.size() < 12) return invalid();
  const bool v2 = starts_with(section, "IBM2");
  const std::uint64_t width = v2 ? 8 : 6;
  const std::uint64_t k = load_u32_le(section.data() + 4);
  const std::uint64_t e = load_u32_le(section.data() + 8);
  if (section.size() != width * e + 4 * k + 16)
    return Error::serialization("invalid internal-token buffer-mask section length");
  DecodedInternalTokenBufMasks out;
  out.offsets.resize(static_cast<std::size_t>(k + 1));
  for (std::size_t i = 0; i <= k; ++i) out.offsets[i] = load_u32_le(section.data() + kIbmHeader + 4 * i);
  if (out.offsets[0] != 0 || out.offsets[k] != e)
    return Error::serialization("invalid internal-token buffer-mask offsets");
  for (std::size_t i = 1; i <= k; ++i)
    if (out.offsets[i] < out.offsets[i - 1])
      return Error::serialization("non-monotonic internal-token buffer-mask offsets");
  const std::size_t entries_at = static_cast<std::size_t>(16 + 4 * k);
  if (v2 && backing) {
    if (offset > UINT64_MAX - entries_at)
      return Error::serialization("backed internal-token buffer-mask range overflow");
    const std::uint64_t start = offset + entries_at;
    if (e > UINT64_MAX / 8) return Error::serialization("backed internal-token buffer-mask length overflow");
    if (8 * e > UINT64_MAX - start) return Error::serialization("backed internal-token buffer-mask range overflow");
    auto view = backing->try_slice(static_cast<std::size_t>(start), static_cast<std::size_t>(8 * e));
    if (!view) return Error::serialization("backed internal-token buffer-mask range is outside artifact");
    out.backed = constraint::BackedInternalTokenBufMasks{static_cast<std::size_t>(e), std::move(*view)};
    return out;
  }
  out.owned.reserve(static_cast<std::size_t>(e));
  const std::uint8_t* p = section.data() + entries_at;
  for (std::uint64_t i = 0; i < e; ++i, p += width) {
    PackedInternalTokenBufMask m;
    m.word_index = load_u16_le(p);
    m.bits = load_u32_le(p + (v2 ? 4 : 2));
    out.owned.push_back(m);
  }
  return out;
}

Result<DecodedInternalTokenBufMasks> load_internal_token_buf_masks(std::span<const std::uint8_t> section,
                                                                   const SharedBytes* backing) {
  std::uint64_t offset = 0;
  if (backing) {
    if (section.data() < backing->data())
      return Error::serialization("internal-token buffer-mask section does not belong to artifact backing");
    offset = static_cast<std::uint64_t>(section.data() - backing->data());
  }
  return decode_internal_token_buf_masks(section, backing, offset);
}

// ---------------------------------------------------------------------------
// Token-mask cache and composition metadata.

std::vector<std::uint8_t> encode_token_mask_cache_section(const Constraint&) { return {}; }

Result<void> check_token_mask_cache_section(std::span<const std::uint8_t> section) {
  if (section.empty()) return {};
  return Error::serialization("token-mask cache sections are not supported yet");
}

Result<std::vector<std::uint8_t>> encode_composition_metadata_section(const Constraint& c) {
  const bool trigger = !std::holds_alternative<constraint::BoundaryTrigger::None>(c.boundary_trigger.value);
  if (trigger || !c.composition_reset_tokens_by_terminal.empty() || !c.unbound_grammar_placeholders.empty() ||
      !c.composition_parser_templates_by_terminal.empty() ||
      !c.composition_parser_characterizations_by_terminal.empty() || c.composition_grammar_summary ||
      c.boundary_candidate_summary.is_filled() || c.deferred_composition_metadata_blob ||
      c.boundary_completion_index)
    return Error::serialization("composition metadata cannot be saved yet");
  return std::vector<std::uint8_t>{};
}

Result<void> check_composition_metadata_section(std::span<const std::uint8_t> section) {
  if (section.empty()) return {};
  return Error::serialization("composition metadata sections are not supported yet");
}

}  // namespace kestrum::artifact
