#include "artifact/body_format.h"

#include <string>

#include "base/diag.h"
#include "base/env.h"

namespace kestrum::artifact {

std::string_view section_name(std::size_t i) {
  static constexpr std::array<std::string_view, kSectionCount> kNames = {
      "weights",    "dwa",       "table",
      "core",       "runtime",   "token_bytes",
      "original_token_map",      "tokenizer",
      "internal_token_buf_masks", "token_mask_cache",
      "composition_metadata"};
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::uint16_t body_version(VocabPolicy policy, bool has_template_parser) {
  if (policy == VocabPolicy::Embedded)
    return has_template_parser ? kVersionEmbeddedTemplate : kVersionEmbeddedTable;
  return has_template_parser ? kVersionExternalTemplate : kVersionExternalTable;
}

std::uint16_t load_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t load_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t load_u64_le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32_le(p)) |
         (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}
void store_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (bytes[i] != static_cast<std::uint8_t>(prefix[i])) return false;
  return true;
}

Result<Sections> v30_sections(std::span<const std::uint8_t> payload) {
  if (payload.size() < kPayloadTableLen || !starts_with(payload, kPayloadTag))
    return Error::serialization("invalid v30 constraint section header");
  std::array<std::uint64_t, kSectionCount> lens{};
  std::uint64_t end = kPayloadTableLen;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    lens[i] = load_u64_le(payload.data() + 4 + 8 * i);
    if (lens[i] > UINT64_MAX - end) return Error::serialization("v30 constraint section lengths overflow");
    end += lens[i];
  }
  if (end != payload.size()) return Error::serialization("invalid v30 constraint section lengths");
  Sections out;
  std::size_t at = kPayloadTableLen;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    out[i] = payload.subspan(at, static_cast<std::size_t>(lens[i]));
    at += static_cast<std::size_t>(lens[i]);
  }
  return out;
}

Result<std::uint16_t> validate_body_header(std::span<const std::uint8_t> body, bool has_vocab) {
  if (body.size() < kBodyHeaderLen || !starts_with(body, kBodyMagic))
    return Error::serialization("invalid constraint artifact header");
  const std::uint16_t version = load_u16_le(body.data() + 8);
  if (is_external_version(version) && !has_vocab)
    return Error::serialization("this external-vocabulary artifact requires the exact external vocabulary");
  if (version != kVersionEmbeddedTable && version != kVersionEmbeddedTemplate &&
      version != kVersionExternalTemplate && version != kVersionExternalTable)
    return Error::serialization("unsupported constraint artifact version " + std::to_string(version));
  const std::uint64_t payload_len = load_u64_le(body.data() + 10);
  if (payload_len > UINT64_MAX - kBodyHeaderLen || payload_len + kBodyHeaderLen != body.size())
    return Error::serialization("invalid constraint artifact payload length");
  return version;
}

std::size_t internal_token_buf_masks_pad(std::size_t s8, std::span<const std::uint8_t> encoded) {
  if (encoded.size() < 12 || !starts_with(encoded, "IBM2")) return 0;
  return (4 - s8 % 4) % 4;
}

std::size_t token_mask_cache_pad(std::size_t s8, std::size_t len8,
                                 std::span<const std::uint8_t> encoded) {
  if (!starts_with(encoded, "TMC6") && !starts_with(encoded, "TMC7")) return 0;
  return (4 - (s8 + len8) % 4) % 4;
}

bool serialization_profiling() { return env_present("KESTRUM_PROFILE_SERIALIZATION"); }

void print_save_section(std::string_view name, double ms, std::size_t bytes) {
  DiagLine(Channel::Profile, "constraint_save_section").kv("name", name).ms("ms", ms).kv("bytes", bytes).emit();
}

void print_load_section(std::string_view name, double ms) {
  DiagLine(Channel::Profile, "constraint_section").kv("name", name).ms("ms", ms).emit();
}

}  // namespace kestrum::artifact
