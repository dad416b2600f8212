// Packed token bytes: writers, readers, queries and the record-field codec.
// Entry points: token_bytes.h. Readers take untrusted bytes: every count is
// checked against the run before anything is reserved for it, every offset
// read is bounds-checked, and a failed read keeps nothing.
#include "constraint/token_bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/diag.h"
#include "base/env.h"

namespace kestrum::constraint {

namespace {

constexpr std::uint8_t kMagicV2[4] = {'T', 'B', 'P', '2'};
constexpr std::uint8_t kMagicV1[4] = {'T', 'B', 'P', '1'};

Error text_error(std::string text) { return Error::serialization(std::move(text)); }

bool has_magic(std::span<const std::uint8_t> b, const std::uint8_t (&m)[4]) {
  return b.size() >= 4 && std::memcmp(b.data(), m, 4) == 0;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_u32_at(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool is_dense(const VocabEntries& map) {
  const auto ids = map.ids();
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (ids[k] != k) return false;
  return true;
}

// Walks a legacy run. `on_entry(id, start, len)` gets every entry; returns
// the error text or nothing.
template <class F>
Result<void> walk_legacy(std::span<const std::uint8_t> run, bool limit_starts_u32,
                         std::uint32_t* count_out, bool* sparse_out, F&& on_entry) {
  if (run.size() == 4 || run[4] > 1) return text_error("invalid packed token-byte mode");
  const bool sparse = run[4] == 1;
  std::size_t pos = 5;
  KESTRUM_TRY(std::uint32_t n, token_bytes_artifact_serde::take_var_u32(run, pos));
  if (count_out) *count_out = n;
  if (sparse_out) *sparse_out = sparse;
  std::uint64_t expected = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint64_t id = expected;
    if (sparse) {
      KESTRUM_TRY(std::uint32_t gap, token_bytes_artifact_serde::take_var_u32(run, pos));
      id = expected + gap;
      if (id > 0xFFFFFFFFull) return text_error("overflowing packed token id");
    }
    KESTRUM_TRY(std::uint32_t len, token_bytes_artifact_serde::take_var_u32(run, pos));
    if (len > run.size() - pos) {
      // pos + len cannot overflow a 64-bit size for a 32-bit len; the
      // overflow text stays for the wording of narrower platforms.
      if (pos > std::numeric_limits<std::size_t>::max() - len)
        return text_error("overflowing packed token-byte length");
      return text_error("truncated packed token bytes");
    }
    if (limit_starts_u32 && pos > 0xFFFFFFFFull)
      return text_error("packed token byte offset exceeds u32");
    on_entry(static_cast<std::uint32_t>(id), pos, static_cast<std::size_t>(len));
    pos += len;
    expected = id + 1;
  }
  if (pos != run.size()) return text_error("trailing bytes in packed token-byte vocabulary");
  return {};
}

}  // namespace

const TokenBytesMap& empty_token_bytes_map() {
  static const TokenBytesMap empty = std::make_shared<const VocabEntries>();
  return empty;
}

TokenBytesMap token_bytes_map_from_pairs(std::vector<Vocab::Pair> pairs) {
  return Vocab::build_entries_table(std::move(pairs));
}

// ---------------------------------------------------------------------------
// Primitives.

namespace token_bytes_artifact_serde {

Result<std::uint32_t> read_u32_at(std::span<const std::uint8_t> bytes, std::size_t pos) {
  if (pos > std::numeric_limits<std::size_t>::max() - 4)
    return text_error("packed token-byte u32 offset overflows");
  if (pos > bytes.size() || bytes.size() - pos < 4)
    return text_error("truncated packed token-byte u32");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
  return v;
}

Result<std::uint32_t> take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= bytes.size()) return text_error("truncated packed token-byte varint");
    const std::uint8_t b = bytes[pos++];
    if (i == 4) {
      if (b > 0x0F) return text_error("overflowing packed token-byte varint");
      return v | (static_cast<std::uint32_t>(b) << 28);
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;  // not reached
}

void put_var_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

std::vector<std::uint8_t> pack_legacy(const VocabEntries& map) {
  if (map.size() > 0xFFFFFFFFull) fail_internal_invariant("token vocabulary should fit u32");
  const bool dense = is_dense(map);
  std::vector<std::uint8_t> out(kMagicV1, kMagicV1 + 4);
  out.push_back(dense ? 0 : 1);
  put_var_u32(out, static_cast<std::uint32_t>(map.size()));
  std::uint32_t expected = 0;
  for (const VocabEntry e : map) {
    if (!dense) {
      put_var_u32(out, e.id - expected);
      expected = e.id + 1;
    }
    if (e.bytes.size() > 0xFFFFFFFFull) fail_internal_invariant("token byte length should fit u32");
    put_var_u32(out, static_cast<std::uint32_t>(e.bytes.size()));
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> pack(const VocabEntries& map) {
  const bool dense = is_dense(map);
  const std::uint64_t sum = map.total_bytes();
  if (sum >= (std::uint64_t{1} << 32)) return pack_legacy(map);
  if (map.size() > 0xFFFFFFFFull) fail_internal_invariant("token vocabulary should fit u32");
  const std::uint64_t n = map.size();
  const std::uint64_t total = 13 + 4 * n + (dense ? 0 : 4 * n) + sum;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  out.insert(out.end(), kMagicV2, kMagicV2 + 4);
  out.push_back(dense ? 0 : 1);
  put_u32(out, static_cast<std::uint32_t>(n));
  if (!dense)
    for (std::uint32_t id : map.ids()) put_u32(out, id);
  put_u32(out, 0);
  std::uint32_t running = 0;
  for (const VocabEntry e : map) {
    running += static_cast<std::uint32_t>(e.bytes.size());
    put_u32(out, running);
  }
  for (const VocabEntry e : map) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

Result<TokenBytesMap> unpack(std::span<const std::uint8_t> bytes) {
  if (has_magic(bytes, kMagicV2)) {
    KESTRUM_TRY(PackedTokenBytes table,
                PackedTokenBytes::parse_backed(SharedBytes::copy_of(bytes), 0, bytes.size()));
    return table.materialize();
  }
  if (!has_magic(bytes, kMagicV1)) return text_error("invalid packed token-byte header");
  std::vector<Vocab::Pair> pairs;
  KESTRUM_TRY_VOID(walk_legacy(bytes, false, nullptr, nullptr,
                               [&](std::uint32_t id, std::size_t start, std::size_t len) {
                                 pairs.emplace_back(
                                     id, std::vector<std::uint8_t>(bytes.begin() + start,
                                                                   bytes.begin() + start + len));
                               }));
  return token_bytes_map_from_pairs(std::move(pairs));
}

}  // namespace token_bytes_artifact_serde

// ---------------------------------------------------------------------------
// PackedTokenBytes.

Result<PackedTokenBytes> PackedTokenBytes::parse_backed(SharedBytes wire, std::size_t start,
                                                        std::size_t len) {
  using token_bytes_artifact_serde::read_u32_at;
  if (start > std::numeric_limits<std::size_t>::max() - len)
    return text_error("overflowing packed token-byte backing range");
  if (start + len > wire.size()) return text_error("packed token-byte backing range is out of bounds");
  const std::span<const std::uint8_t> run = wire.span().subspan(start, len);
  PackedTokenBytes out;
  if (has_magic(run, kMagicV2)) {
    if (len <= 8) return text_error("invalid indexed token-byte header");
    if (run[4] > 1) return text_error("invalid indexed token-byte mode");
    const bool sparse = run[4] == 1;
    KESTRUM_TRY(std::uint32_t n32, read_u32_at(run, 5));
    const std::uint64_t n = n32;
    const std::uint64_t o = 9 + (sparse ? 4 * n : 0);
    const std::uint64_t d = o + 4 * n + 4;
    if (len < d) return text_error("truncated indexed token-byte tables");
    KESTRUM_TRY(std::uint32_t first, read_u32_at(run, static_cast<std::size_t>(o)));
    KESTRUM_TRY(std::uint32_t last, read_u32_at(run, static_cast<std::size_t>(o + 4 * n)));
    if (first != 0 || last != len - d) return text_error("invalid indexed token-byte offset bounds");
    out.indexed = PackedTokenBytesIndexed{static_cast<std::size_t>(n),
                                          sparse ? std::optional<std::size_t>(9) : std::nullopt,
                                          static_cast<std::size_t>(o), static_cast<std::size_t>(d)};
  } else if (has_magic(run, kMagicV1)) {
    if (run.size() == 4 || run[4] > 1) return text_error("invalid packed token-byte mode");
    // Reserve no more entries than the run could hold (two bytes each at
    // least): a corrupt count must not exhaust memory.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::vector<std::uint32_t> ids;
    bool sparse = false;
    std::uint32_t declared = 0;
    {
      std::size_t pos = 5;
      auto n = token_bytes_artifact_serde::take_var_u32(run, pos);
      if (n.ok()) declared = *n;
    }
    const std::size_t cap = std::min<std::size_t>(declared, run.size() / 2);
    spans.reserve(cap);
    KESTRUM_TRY_VOID(walk_legacy(run, true, nullptr, &sparse,
                                 [&](std::uint32_t id, std::size_t s, std::size_t l) {
                                   spans.emplace_back(static_cast<std::uint32_t>(s),
                                                      static_cast<std::uint32_t>(l));
                                   ids.push_back(id);
                                 }));
    out.spans = std::move(spans);
    if (sparse) out.sparse_ids = std::move(ids);
  } else {
    return text_error("invalid packed token-byte header");
  }
  out.wire = std::move(wire);
  out.wire_start = start;
  out.wire_len = len;
  return out;
}

Result<PackedTokenBytes> PackedTokenBytes::from_runtime_entries(const VocabEntries& map) {
  std::vector<std::uint8_t> bytes = token_bytes_artifact_serde::pack(map);
  const std::size_t n = bytes.size();
  return parse_backed(SharedBytes(std::move(bytes)), 0, n);
}

std::optional<TokenBytesView> PackedTokenBytes::indexed_bytes_at(
    const PackedTokenBytesIndexed& h, std::size_t i) const {
  using token_bytes_artifact_serde::read_u32_at;
  if (i >= h.count) return std::nullopt;
  const TokenBytesView r = run();
  auto start = read_u32_at(r, h.offsets_start + 4 * i);
  auto end = read_u32_at(r, h.offsets_start + 4 * i + 4);
  if (!start.ok() || !end.ok()) return std::nullopt;
  if (*end < *start) return std::nullopt;
  if (h.data_start > wire_len || *end > wire_len - h.data_start) return std::nullopt;
  return r.subspan(h.data_start + *start, *end - *start);
}

std::optional<std::size_t> PackedTokenBytes::indexed_sparse_token_index(
    const PackedTokenBytesIndexed& h, std::uint32_t id) const {
  if (!h.sparse_ids_start) return std::nullopt;
  const TokenBytesView r = run();
  std::size_t lo = 0, hi = h.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto v = token_bytes_artifact_serde::read_u32_at(r, *h.sparse_ids_start + 4 * mid);
    if (!v.ok()) return std::nullopt;
    if (*v == id) return mid;
    if (id < *v)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

std::optional<TokenBytesView> PackedTokenBytes::get(std::uint32_t id) const {
  if (indexed) {
    std::size_t index = id;
    if (indexed->sparse_ids_start) {
      auto k = indexed_sparse_token_index(*indexed, id);
      if (!k) return std::nullopt;
      index = *k;
    } else if (id >= indexed->count) {
      return std::nullopt;
    }
    return indexed_bytes_at(*indexed, index);
  }
  std::size_t index = id;
  if (sparse_ids) {
    auto it = std::lower_bound(sparse_ids->begin(), sparse_ids->end(), id);
    if (it == sparse_ids->end() || *it != id) return std::nullopt;
    index = static_cast<std::size_t>(it - sparse_ids->begin());
  } else if (id >= spans.size()) {
    return std::nullopt;
  }
  return bytes_at_index(index);
}

std::optional<std::uint32_t> PackedTokenBytes::token_id_at(std::size_t i) const {
  if (indexed) {
    if (i >= indexed->count) return std::nullopt;
    if (!indexed->sparse_ids_start) return static_cast<std::uint32_t>(i);
    auto v = token_bytes_artifact_serde::read_u32_at(run(), *indexed->sparse_ids_start + 4 * i);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  if (sparse_ids) {
    if (i >= sparse_ids->size()) return std::nullopt;
    return (*sparse_ids)[i];
  }
  return static_cast<std::uint32_t>(i);
}

std::optional<TokenBytesView> PackedTokenBytes::bytes_at_index(std::size_t i) const {
  if (indexed) return indexed_bytes_at(*indexed, i);
  if (i >= spans.size()) return std::nullopt;
  const auto [start, len] = spans[i];
  if (std::uint64_t{start} + len > wire_len) return std::nullopt;
  return run().subspan(start, len);
}

std::vector<std::pair<std::uint32_t, TokenBytesView>> PackedTokenBytes::iter() const {
  std::vector<std::pair<std::uint32_t, TokenBytesView>> out;
  out.reserve(count());
  for_each([&](std::uint32_t id, TokenBytesView b) { out.emplace_back(id, b); });
  return out;
}

Result<TokenBytesMap> PackedTokenBytes::materialize() const {
  std::vector<Vocab::Pair> pairs;
  const std::size_t n = count();
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto id = token_id_at(i);
    if (!id) return text_error("validated packed token index should have an id");
    auto bytes = bytes_at_index(i);
    if (!bytes) return text_error("validated packed token index should have bytes");
    pairs.emplace_back(*id, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  }
  // Equal ids: the later entry wins (the table builder's rule).
  return token_bytes_map_from_pairs(std::move(pairs));
}

std::string PackedTokenBytes::debug_string() const {
  std::string s = "PackedTokenBytes { wire: " + std::to_string(wire.size()) +
                  " bytes, wire_start: " + std::to_string(wire_start) +
                  ", wire_len: " + std::to_string(wire_len) + ", indexed: ";
  if (indexed) {
    s += "Some(PackedTokenBytesIndexed { count: " + std::to_string(indexed->count) +
         ", sparse_ids_start: " +
         (indexed->sparse_ids_start ? "Some(" + std::to_string(*indexed->sparse_ids_start) + ")"
                                    : std::string("None")) +
         ", offsets_start: " + std::to_string(indexed->offsets_start) +
         ", data_start: " + std::to_string(indexed->data_start) + " })";
  } else {
    s += "None";
  }
  s += ", spans: " + std::to_string(spans.size()) + " entries, sparse_ids: ";
  s += sparse_ids ? "Some(" + std::to_string(sparse_ids->size()) + " ids)" : std::string("None");
  return s + " }";
}

// ---------------------------------------------------------------------------
// Field codec.

namespace token_bytes_artifact_serde {

namespace {
struct Switches {
  bool packed = false;
  bool external = false;
  bool defer_unpack = false;
  std::optional<PackedTokenBytes> deferred;
};
Switches& switches() {
  thread_local Switches s;
  return s;
}
}  // namespace

bool set_packed(bool on) { return std::exchange(switches().packed, on); }
bool set_external(bool on) { return std::exchange(switches().external, on); }
bool set_defer_unpack(bool on) { return std::exchange(switches().defer_unpack, on); }
bool packed() { return switches().packed; }
bool external() { return switches().external; }
bool defer_unpack() { return switches().defer_unpack; }
std::optional<PackedTokenBytes> take_deferred() {
  std::optional<PackedTokenBytes> out = std::move(switches().deferred);
  switches().deferred.reset();
  return out;
}

void serialize(const TokenBytesMap& map, ByteWriter& out) {
  const VocabEntries& m = map ? *map : *empty_token_bytes_map();
  if (!packed()) {
    out.write_u64(m.size());
    for (const VocabEntry e : m) {
      out.write_u32(e.id);
      out.write_u64(e.bytes.size());
      out.write_bytes(e.bytes);
    }
    return;
  }
  if (external()) {
    out.write_u64(0);
    return;
  }
  std::vector<std::uint8_t> run = pack(m);
  out.write_u64(run.size());
  out.write_bytes(run);
}

bool deserialize(RecordDecoder& in, TokenBytesMap& out) {
  if (!in.ok()) return false;
  ByteReader& r = in.reader();
  if (!packed()) {
    std::uint64_t n = 0;
    if (!in.read_count(n)) return false;
    std::vector<Vocab::Pair> pairs;
    pairs.reserve(in.reserve_hint(n, sizeof(Vocab::Pair), 12));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto id = r.read_u32();
      if (!id) return in.fail_eof();
      auto len = r.read_u64();
      if (!len) return in.fail_eof();
      auto bytes = r.read_bytes(*len);
      if (!bytes) return in.fail_eof();
      pairs.emplace_back(*id, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    out = token_bytes_map_from_pairs(std::move(pairs));
    return true;
  }
  if (external()) {
    auto len = r.read_u64();
    if (!len) return in.fail_eof();
    if (*len != 0) return in.fail("external packed token-byte placeholder must be empty");
    out = empty_token_bytes_map();
    return true;
  }
  const bool profile = env_present("KESTRUM_PROFILE_SERIALIZATION");
  Stopwatch total;
  auto len = r.read_u64();
  if (!len) return in.fail_eof();
  auto bytes = r.read_bytes(*len);
  if (!bytes) return in.fail_eof();
  const double vec_ms = total.elapsed_ms();
  Stopwatch step;
  if (defer_unpack()) {
    auto table = PackedTokenBytes::parse_backed(SharedBytes::copy_of(*bytes), 0, bytes->size());
    if (!table.ok()) return in.fail(table.error().message());
    switches().deferred = std::move(table).value();
    out = empty_token_bytes_map();
  } else {
    auto map = unpack(*bytes);
    if (profile) {
      DiagLine(Channel::Profile, "token_bytes_decode")
          .kv("wire_bytes", bytes->size())
          .ms("vec_ms", vec_ms)
          .ms("unpack_ms", step.elapsed_ms())
          .ms("total_ms", total.elapsed_ms())
          .emit();
    }
    if (!map.ok()) return in.fail(map.error().message());
    out = std::move(map).value();
    return true;
  }
  if (profile) {
    DiagLine(Channel::Profile, "token_bytes_decode")
        .kv("wire_bytes", bytes->size())
        .ms("vec_ms", vec_ms)
        .ms("unpack_ms", step.elapsed_ms())
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return true;
}

}  // namespace token_bytes_artifact_serde

}  // namespace kestrum::constraint
