// Packed original-token map and OriginalTokenSet. Entry points:
// original_token_map.h. Readers take untrusted bytes: lengths are checked
// exactly before any value is read, and the varint reader reserves no more
// values than the remaining input can hold.
#include "constraint/original_token_map.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/diag.h"
#include "base/env.h"

namespace kestrum::constraint {

namespace {

constexpr std::uint8_t kMagicFixed[4] = {'O', 'T', 'M', '2'};
constexpr std::uint8_t kMagicVarint[4] = {'O', 'T', 'M', '1'};

Error text_error(std::string text) { return Error::serialization(std::move(text)); }

bool has_magic(std::span<const std::uint8_t> b, const std::uint8_t (&m)[4]) {
  return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0;
}

std::uint32_t read_le(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

std::uint32_t decode_fixed(const std::uint8_t* p, std::size_t width) {
  const std::uint32_t v = read_le(p, width);
  if (width == 1 && v == 0xFF) return kNoInternalToken;
  if (width == 2 && v == 0xFFFF) return kNoInternalToken;
  return v;
}

bool valid_width(std::uint8_t w) { return w == 1 || w == 2 || w == 4; }

}  // namespace

Result<PackedOriginalTokenMap> PackedOriginalTokenMap::parse_backed(SharedBytes backing,
                                                                    std::size_t start,
                                                                    std::size_t len) {
  if (start > std::numeric_limits<std::size_t>::max() - len)
    return text_error("fixed original-token map range overflows");
  if (start + len > backing.size())
    return text_error("fixed original-token map is outside artifact backing");
  const std::span<const std::uint8_t> run = backing.span().subspan(start, len);
  if (len <= 8 || !has_magic(run, kMagicFixed))
    return text_error("invalid fixed original-token map header");
  if (!valid_width(run[4])) return text_error("invalid fixed original-token map width");
  const std::uint64_t n = read_le(run.data() + 5, 4);
  if (std::uint64_t{len} != 9 + run[4] * n) return text_error("invalid fixed original-token map length");
  PackedOriginalTokenMap out;
  out.width = run[4];
  out.count = static_cast<std::size_t>(n);
  out.payload_start = start + 9;
  out.backing = std::move(backing);
  return out;
}

std::optional<std::uint32_t> PackedOriginalTokenMap::get(std::size_t i) const {
  if (i >= count) return std::nullopt;
  const std::uint64_t at = std::uint64_t{payload_start} + std::uint64_t{width} * i;
  if (at > backing.size() || width > backing.size() - at) return std::nullopt;
  return decode_fixed(backing.data() + at, width);
}

std::vector<std::uint32_t> PackedOriginalTokenMap::materialize() const {
  std::vector<std::uint32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = get(i);
    check_invariant(v.has_value(), "validated packed original-token map index");
    out.push_back(*v);
  }
  return out;
}

std::string PackedOriginalTokenMap::debug_string() const {
  return "PackedOriginalTokenMap { backing: " + std::to_string(backing.size()) +
         " bytes, payload_start: " + std::to_string(payload_start) +
         ", count: " + std::to_string(count) + ", width: " + std::to_string(width) + " }";
}

namespace original_token_map_artifact_serde {

Result<std::uint32_t> take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= bytes.size()) return text_error("truncated packed original-token map");
    const std::uint8_t b = bytes[pos++];
    if (i == 4) {
      if (b > 0x0F) return text_error("overflowing packed original-token map");
      return v | (static_cast<std::uint32_t>(b) << 28);
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;
}

std::vector<std::uint8_t> pack_fixed(std::span<const std::uint32_t> values) {
  if (values.size() > 0xFFFFFFFFull) fail_internal_invariant("token vocabulary should fit u32");
  std::uint32_t m = 0;
  for (std::uint32_t v : values)
    if (v != kNoInternalToken) m = std::max(m, v);
  const std::size_t w = m < 255 ? 1 : (m < 65535 ? 2 : 4);
  std::vector<std::uint8_t> out;
  out.reserve(9 + w * values.size());
  out.insert(out.end(), kMagicFixed, kMagicFixed + 4);
  out.push_back(static_cast<std::uint8_t>(w));
  const std::uint32_t n = static_cast<std::uint32_t>(values.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (std::uint32_t v : values)
    for (std::size_t i = 0; i < w; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Result<std::vector<std::uint32_t>> unpack(std::span<const std::uint8_t> bytes) {
  if (has_magic(bytes, kMagicFixed)) {
    if (bytes.size() <= 8) return text_error("invalid fixed original-token map header");
    const std::uint8_t w = bytes[4];
    if (!valid_width(w)) return text_error("invalid fixed original-token map width");
    const std::uint64_t n = read_le(bytes.data() + 5, 4);
    if (bytes.size() != 9 + w * n) return text_error("invalid fixed original-token map length");
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(decode_fixed(bytes.data() + 9 + w * i, w));
    return out;
  }
  if (!has_magic(bytes, kMagicVarint)) return text_error("invalid packed original-token map header");
  std::size_t pos = 4;
  KESTRUM_TRY(std::uint32_t n, take_var_u32(bytes, pos));
  std::vector<std::uint32_t> out;
  // One byte per value at least: never reserve more than the input holds.
  out.reserve(std::min<std::size_t>(n, bytes.size() - pos));
  for (std::uint32_t i = 0; i < n; ++i) {
    KESTRUM_TRY(std::uint32_t v, take_var_u32(bytes, pos));
    out.push_back(v - 1);
  }
  if (pos != bytes.size()) return text_error("trailing bytes in packed original-token map");
  return out;
}

namespace {
struct Switches {
  bool packed = false;
  bool external = false;
};
Switches& switches() {
  thread_local Switches s;
  return s;
}
}  // namespace

bool set_packed(bool on) { return std::exchange(switches().packed, on); }
bool set_external(bool on) { return std::exchange(switches().external, on); }
bool packed() { return switches().packed; }
bool external() { return switches().external; }

void serialize(std::span<const std::uint32_t> values, ByteWriter& out) {
  if (external()) {
    out.write_u8(0);
    return;
  }
  if (packed()) {
    const bool profile = env_present("KESTRUM_PROFILE_SERIALIZATION");
    Stopwatch total;
    std::vector<std::uint8_t> run = pack_fixed(values);
    const double pack_ms = total.elapsed_ms();
    out.write_u64(run.size());
    out.write_bytes(run);
    if (profile) {
      DiagLine(Channel::Profile, "original_token_map_encode")
          .kv("entries", values.size())
          .kv("wire_bytes", run.size())
          .ms("pack_ms", pack_ms)
          .ms("total_ms", total.elapsed_ms())
          .emit();
    }
    return;
  }
  out.write_u64(values.size());
  for (std::uint32_t v : values) out.write_u32(v);
}

bool deserialize(RecordDecoder& in, std::vector<std::uint32_t>& out) {
  if (!in.ok()) return false;
  ByteReader& r = in.reader();
  if (external()) {
    auto b = r.read_u8();
    if (!b) return in.fail_eof();
    if (*b != 0) return in.fail("invalid external original-token map placeholder");
    out.clear();
    return true;
  }
  if (packed()) {
    const bool profile = env_present("KESTRUM_PROFILE_SERIALIZATION");
    Stopwatch total;
    auto len = r.read_u64();
    if (!len) return in.fail_eof();
    auto bytes = r.read_bytes(*len);
    if (!bytes) return in.fail_eof();
    auto values = unpack(*bytes);
    if (profile) {
      DiagLine(Channel::Profile, "original_token_map_decode")
          .kv("wire_bytes", bytes->size())
          .ms("ms", total.elapsed_ms())
          .emit();
    }
    if (!values.ok()) return in.fail(values.error().message());
    out = std::move(values).value();
    return true;
  }
  return in.read(out);
}

}  // namespace original_token_map_artifact_serde

// ---------------------------------------------------------------------------
// OriginalTokenSet.

OriginalTokenSet OriginalTokenSet::all_byte_tokens_at_least_two() {
  OriginalTokenSet s;
  s.kind_ = Kind::AllByteTokensAtLeastTwo;
  return s;
}

OriginalTokenSet OriginalTokenSet::from_sorted_unique(std::vector<std::uint32_t> ids,
                                                      std::uint32_t max_id) {
  OriginalTokenSet s;
  if (ids.empty()) return s;
  const std::uint64_t words = (std::uint64_t{max_id} + 64) / 64;
  if (ids.size() > 3 * words) {
    auto bits = std::make_shared<BitSet>(std::uint64_t{max_id} + 1);
    for (std::uint32_t id : ids) bits->set(id);
    s.kind_ = Kind::Dense;
    s.dense_ = std::move(bits);
    return s;
  }
  ids.shrink_to_fit();
  s.kind_ = Kind::Sparse;
  s.sparse_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
  return s;
}

std::vector<std::uint32_t> OriginalTokenSet::canonical_ids(
    std::span<const std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens) const {
  std::vector<std::uint32_t> out;
  switch (kind_) {
    case Kind::Empty:
      break;
    case Kind::Sparse:
      out = *sparse_;
      break;
    case Kind::Dense:
      for (std::uint64_t i : dense_->iter_ones()) out.push_back(static_cast<std::uint32_t>(i));
      break;
    case Kind::AllByteTokensAtLeastTwo:
      for (const auto& [id, bytes] : tokens)
        if (bytes.size() >= 2) out.push_back(id);
      break;
  }
  return out;
}

std::string OriginalTokenSet::debug_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::Sparse: {
      std::string s = "Sparse([";
      for (std::size_t i = 0; i < sparse_->size(); ++i)
        s += (i ? ", " : "") + std::to_string((*sparse_)[i]);
      return s + "])";
    }
    case Kind::Dense:
      return "Dense(" + dense_->debug_string() + ")";
    case Kind::AllByteTokensAtLeastTwo:
      return "AllByteTokensAtLeastTwo";
  }
  return "Empty";
}

}  // namespace kestrum::constraint
