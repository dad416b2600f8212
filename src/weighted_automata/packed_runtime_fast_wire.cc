// The fast-wire family of PackedRuntimeDwa byte forms: choice of form,
// dispatch, the owned forms DWF1/DWF2, the backed wide forms DWF3/DWF7.
//
// Framing: a 4-byte magic "DWF1".."DWF8", u32 start state, then the form's
// sections; integers little-endian, nothing aligned or padded, nothing after
// the last section. DWF1, DWF2, DWF3 and DWF7 end with the wide tail, the
// owned tables as counted sections:
//   G geometries (u32 k, k x (lo u32, hi u32)) | W x 12-byte weights
//   | T x u32 weight token ids | label values (i32) | label spans (8 bytes)
//   | target values | target spans | weight-id values | weight-id spans
//   | R x 12-byte rows | S x 8-byte states (final 0xFFFFFFFF = none)
// Token sets: DWF1/DWF2 carry var-int chunk bodies (set count, then per set
// range count and (gap, extent) pairs) in chunk records; DWF3 keeps such
// chunks plus per-set locations; DWF7 carries flat 12-byte spans over u16
// pairs. The writers choose DWF8, DWF7, DWF5/DWF6, DWF3 (kept chunks only),
// else DWF2, which always fits.
//
// Readers check sizes and offsets first (counts against the bytes left),
// then validate the loaded tables as a whole (validate_runtime_tables), so a
// damaged section fails its load.
#include <chrono>
#include <cstring>

#include "base/diag.h"
#include "base/env.h"
#include "base/fork_join.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/packed_runtime_dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using namespace packed_runtime_internal;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunkSets = 1024;
constexpr size_t kParallelChunks = 4;
constexpr uint32_t kMagicDwf1 = 0x31465744;
constexpr uint32_t kMagicDwf2 = 0x32465744;
constexpr uint32_t kMagicDwf3 = 0x33465744;
constexpr uint32_t kMagicDwf4 = 0x34465744;
constexpr uint32_t kMagicDwf5 = 0x35465744;
constexpr uint32_t kMagicDwf6 = 0x36465744;
constexpr uint32_t kMagicDwf7 = 0x37465744;
constexpr uint32_t kMagicDwf8 = 0x38465744;
constexpr size_t kDwf7CopyJob = 1048576;

// "DWF3" to "DWF8": the forms read in place.
bool is_backed_magic(uint32_t m) {
  return (m & 0x00FFFFFF) == 0x00465744 && (m >> 24) >= '3' && (m >> 24) <= '8';
}

size_t sat_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
size_t sat_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(uint8_t(x >> (8 * k)));
}
void store32(uint8_t* p, uint32_t x) {
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(x >> (8 * k));
}

Error ser(std::string m) { return Error::serialization(std::move(m)); }

// Var-int chunk body of token sets [a, b).
std::vector<uint8_t> encode_token_chunk(const PackedRuntimeDwa& d, size_t a, size_t b) {
  std::vector<uint8_t> out;
  put_var(out, b - a);
  for (size_t id = a; id < b; ++id) {
    auto set = d.token_set(uint32_t(id));
    if (!set) fail_internal_invariant("packed runtime token-set id is valid");
    put_var(out, set->range_count());
    uint64_t g = 0;
    const bool ok = set->for_each_range([&](uint32_t lo, uint32_t hi) {
      put_var(out, lo - g);
      put_var(out, hi - lo);
      g = uint64_t{hi} + 1;
    });
    if (!ok) fail_internal_invariant("packed runtime token-set id is valid");
  }
  out.shrink_to_fit();
  return out;
}

uint32_t chunk_range_count(const PackedRuntimeDwa& d, size_t c, size_t n) {
  uint64_t sum = 0;
  for (size_t id = c * kChunkSets; id < std::min(n, (c + 1) * kChunkSets); ++id) {
    auto set = d.token_set(uint32_t(id));
    if (!set) fail_internal_invariant("packed runtime token-set id is valid");
    sum += set->range_count();
  }
  if (sum > UINT32_MAX) fail_internal_invariant("packed runtime token chunk range count fits u32");
  return uint32_t(sum);
}

// Bounded reader over a whole form (owned reading).
struct Cursor {
  ByteSpan in;
  size_t pos = 0;
  Result<uint32_t> u32() {
    if (pos > SIZE_MAX - 4) return ser("overflowing fast DWA offset");
    if (pos + 4 > in.size()) return ser("truncated fast DWA u32");
    const uint32_t v = load_u32(in.data() + pos);
    pos += 4;
    return v;
  }
  Result<ByteSpan> fixed(size_t n) {
    if (pos > SIZE_MAX - n) return ser("overflowing fast DWA fixed-section offset");
    if (pos + n > in.size()) return ser("truncated fast DWA fixed section");
    ByteSpan v = in.subspan(pos, n);
    pos += n;
    return v;
  }
  // count elements of `size` bytes, with the reader's three texts.
  Result<ByteSpan> vec(uint64_t count, size_t size, const char* length_err, const char* offset_err,
                       const char* truncated_err) {
    if (count > SIZE_MAX / size) return ser(length_err);
    const size_t bytes = size_t(count) * size;
    if (pos > SIZE_MAX - bytes) return ser(offset_err);
    if (pos + bytes > in.size()) return ser(truncated_err);
    ByteSpan v = in.subspan(pos, bytes);
    pos += bytes;
    return v;
  }
};

template <class T>
std::vector<T> copy_records(ByteSpan b, size_t size) {
  std::vector<T> out(b.size() / size);
  if (!out.empty()) std::memcpy(out.data(), b.data(), b.size());  // little-endian host
  return out;
}

// One DWF1 chunk body into its own chunk.
Result<PackedRuntimeTokenSetChunk> decode_token_chunk(ByteSpan body) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  PackedRuntimeTokenSetChunk out;
  out.ranges.reserve(body.size() / 2);
  out.spans.reserve(std::min<size_t>(n, body.size()));
  for (uint32_t s = 0; s < n; ++s) {
    if (out.ranges.size() > UINT32_MAX) return ser("fast DWA token chunk exceeds u32 offsets");
    KESTRUM_TRY(const uint32_t k, take_var_u32(body, c));
    const size_t first = out.ranges.size();
    uint64_t p = 0;
    uint32_t w = 0;
    for (uint32_t r = 0; r < k; ++r) {
      KESTRUM_TRY(const uint32_t gap, take_var_u32(body, c));
      KESTRUM_TRY(const uint32_t ext, take_var_u32(body, c));
      const uint64_t start = p + gap;
      if (start > UINT32_MAX) return ser("overflowing fast DWA token start");
      if (start + ext > UINT32_MAX) return ser("overflowing fast DWA token end");
      out.ranges.push_back({uint32_t(start), uint32_t(start + ext)});
      w = add_saturating(w, range_word_span(uint32_t(start), uint32_t(start + ext)));
      p = start + ext + 1;
    }
    out.spans.push_back(PackedRuntimeTokenSetSpan{uint32_t(first), k, w});
  }
  if (c != body.size()) return ser("trailing bytes in fast DWA token chunk");
  out.ranges.shrink_to_fit();
  return out;
}

// One DWF2 chunk body into its slices of the flat arrays.
Result<void> decode_token_chunk_into(ByteSpan body, uint32_t declared_sets, uint64_t range_base,
                                     std::span<std::array<uint32_t, 2>> ranges,
                                     std::span<PackedRuntimeTokenSetSpan> spans) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  if (n != declared_sets || spans.size() != declared_sets) return ser("fast DWA token chunk set-count mismatch");
  uint64_t i = 0;
  for (uint32_t s = 0; s < n; ++s) {
    KESTRUM_TRY(const uint32_t k, take_var_u32(body, c));
    if (i + k < i) return ser("fast DWA token range count overflow");
    if (i + k > ranges.size()) return ser("fast DWA token chunk exceeds declared range count");
    uint64_t p = 0;
    uint32_t w = 0;
    for (uint32_t r = 0; r < k; ++r) {
      KESTRUM_TRY(const uint32_t gap, take_var_u32(body, c));
      KESTRUM_TRY(const uint32_t ext, take_var_u32(body, c));
      const uint64_t start = p + gap;
      if (start > UINT32_MAX) return ser("overflowing fast DWA token start");
      if (start + ext > UINT32_MAX) return ser("overflowing fast DWA token end");
      ranges[i + r] = {uint32_t(start), uint32_t(start + ext)};
      w = add_saturating(w, range_word_span(uint32_t(start), uint32_t(start + ext)));
      p = start + ext + 1;
    }
    if (range_base + i > UINT32_MAX) return ser("fast DWA token range slab exceeds u32");
    spans[s] = PackedRuntimeTokenSetSpan{uint32_t(range_base + i), k, w};
    i += k;
  }
  if (i != ranges.size()) return ser("fast DWA token chunk used fewer ranges than declared");
  if (c != body.size()) return ser("trailing bytes in fast DWA token chunk");
  return {};
}

struct Tail {
  std::vector<std::vector<std::array<uint32_t, 2>>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<int32_t> labels;
  PackedRuntimeSeqPool<uint32_t> targets, weight_ids;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
};

Result<Tail> read_wide_tail(Cursor& cur, uint32_t start_state) {
  Tail t;
  KESTRUM_TRY(const uint32_t g, cur.u32());
  // Each geometry takes at least its 4-byte count.
  t.geometries.reserve(std::min<size_t>(g, (cur.in.size() - cur.pos) / 4));
  for (uint32_t i = 0; i < g; ++i) {
    KESTRUM_TRY(const uint32_t k, cur.u32());
    std::vector<std::array<uint32_t, 2>> ranges;
    ranges.reserve(std::min<size_t>(k, (cur.in.size() - cur.pos) / 8));
    for (uint32_t j = 0; j < k; ++j) {
      KESTRUM_TRY(const uint32_t lo, cur.u32());
      KESTRUM_TRY(const uint32_t hi, cur.u32());
      ranges.push_back({lo, hi});
    }
    t.geometries.push_back(std::move(ranges));
  }
  KESTRUM_TRY(const uint32_t w, cur.u32());
  KESTRUM_TRY(ByteSpan wb, cur.vec(w, 12, "overflowing fast DWA Weight vector length",
                                   "overflowing fast DWA Weight vector offset", "truncated fast DWA Weight vector"));
  t.weights = copy_records<PackedRuntimeWeight>(wb, 12);
  for (const PackedRuntimeWeight& x : t.weights)
    if (x.full == 0 && x.geometry >= g) return ser("invalid fast DWA Weight geometry");
  KESTRUM_TRY(const uint32_t tn, cur.u32());
  KESTRUM_TRY(ByteSpan tb, cur.vec(tn, 4, "overflowing fast DWA vector length", "overflowing fast DWA vector offset",
                                   "truncated fast DWA u32 vector"));
  t.weight_token_ids = copy_records<uint32_t>(tb, 4);
  ByteSpan sections[6];
  uint32_t counts[6];
  for (int s = 0; s < 6; ++s) {
    KESTRUM_TRY(counts[s], cur.u32());
    KESTRUM_TRY(sections[s], cur.fixed(size_t{counts[s]} * (s % 2 == 0 ? 4 : 8)));
  }
  if (counts[1] != counts[3] || counts[1] != counts[5]) return ser("mismatched fast DWA row-pool spans");
  t.labels.values = copy_records<int32_t>(sections[0], 4);
  t.labels.spans = copy_records<std::array<uint32_t, 2>>(sections[1], 8);
  t.targets.values = copy_records<uint32_t>(sections[2], 4);
  t.targets.spans = copy_records<std::array<uint32_t, 2>>(sections[3], 8);
  t.weight_ids.values = copy_records<uint32_t>(sections[4], 4);
  t.weight_ids.spans = copy_records<std::array<uint32_t, 2>>(sections[5], 8);
  KESTRUM_TRY(const uint32_t r, cur.u32());
  KESTRUM_TRY(ByteSpan rb, cur.vec(r, 12, "overflowing fast DWA row vector length",
                                   "overflowing fast DWA row vector offset", "truncated fast DWA row vector"));
  t.rows = copy_records<PackedRuntimeRow>(rb, 12);
  KESTRUM_TRY(const uint32_t s, cur.u32());
  if (s > 0 && start_state >= s) return ser("invalid fast DWA start state");
  KESTRUM_TRY(ByteSpan sb, cur.vec(s, 8, "overflowing fast DWA state vector length",
                                   "overflowing fast DWA state vector offset", "truncated fast DWA state vector"));
  t.states = copy_records<PackedRuntimeState>(sb, 8);
  for (const PackedRuntimeState& x : t.states)
    if (x.row >= r || (x.final_weight != kNoFinalWeight && x.final_weight >= w))
      return ser("invalid fast DWA state row/final Weight");
  if (cur.pos != cur.in.size()) return ser("trailing bytes in fast runtime DWA");
  return t;
}

// Section walker of the backed wide forms ("DWF3", "DWF7").
struct BackedWalker {
  ByteSpan sec;
  std::string form;
  size_t pos = 0;
  Result<uint32_t> u32_at(size_t off) const {
    if (off > sec.size() || sec.size() - off < 4) return ser("truncated " + form + " u32");
    return load_u32(sec.data() + off);
  }
  Result<uint32_t> take_u32() {
    KESTRUM_TRY(const uint32_t v, u32_at(pos));
    pos += 4;
    return v;
  }
  Result<size_t> skip(uint64_t bytes, const std::string& name) {
    if (bytes > SIZE_MAX - pos) return ser("overflowing " + form + " " + name + " range");
    if (pos + bytes > sec.size()) return ser("truncated " + form + " " + name);
    const size_t old = pos;
    pos += size_t(bytes);
    return old;
  }
};

// The wide tail of a backed section into the view.
Result<void> parse_backed_tail(BackedWalker& w, BackedPackedRuntimeDwa& v, uint32_t start_state) {
  KESTRUM_TRY(const uint32_t g, w.take_u32());
  v.geometry_offsets.reserve(std::min<size_t>(g, (w.sec.size() - w.pos) / 4));
  for (uint32_t i = 0; i < g; ++i) {
    if (w.pos > UINT32_MAX) return ser(w.form + " geometry offset exceeds u32");
    v.geometry_offsets.push_back(uint32_t(w.pos));
    KESTRUM_TRY(const uint32_t k, w.take_u32());
    KESTRUM_TRY(size_t unused, w.skip(uint64_t{k} * 8, "geometry ranges"));
    (void)unused;
  }
  struct Sec {
    const char* name;
    size_t size;
    size_t* start;
    size_t* count;
  };
  const Sec secs[] = {
      {"weights", 12, &v.weights_start, &v.weight_count},
      {"weight token ids", 4, &v.weight_token_ids_start, &v.weight_token_id_count},
      {"label values", 4, &v.label_values_start, &v.label_value_count},
      {"label spans", 8, &v.label_spans_start, &v.label_span_count},
      {"target values", 4, &v.target_values_start, &v.target_value_count},
      {"target spans", 8, &v.target_spans_start, &v.target_span_count},
      {"weight-id values", 4, &v.weight_values_start, &v.weight_value_count},
      {"weight-id spans", 8, &v.weight_spans_start, &v.weight_span_count},
  };
  for (const Sec& s : secs) {
    KESTRUM_TRY(const uint32_t n, w.take_u32());
    KESTRUM_TRY(*s.start, w.skip(uint64_t{n} * s.size, s.name));
    *s.count = n;
  }
  if (v.label_span_count != v.target_span_count || v.label_span_count != v.weight_span_count)
    return ser(w.form + " row-pool span counts do not match");
  KESTRUM_TRY(const uint32_t r, w.take_u32());
  KESTRUM_TRY(v.rows_start, w.skip(uint64_t{r} * 12, "rows"));
  v.row_count = r;
  KESTRUM_TRY(const uint32_t s, w.take_u32());
  KESTRUM_TRY(v.states_start, w.skip(uint64_t{s} * 8, "states"));
  v.state_count = s;
  if (w.pos != w.sec.size()) return ser("trailing bytes in " + w.form + " runtime DWA");
  if (s != 0 && start_state >= s) return ser("invalid " + w.form + " start state");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Wide tail writer

size_t PackedRuntimeDwa::wide_tail_len() const {
  size_t n = 4;
  for (const auto& g : geometries) n = sat_add(n, sat_add(4, sat_mul(8, g.size())));
  n = sat_add(n, sat_add(4, sat_mul(12, weights.size())));
  n = sat_add(n, sat_add(4, sat_mul(4, weight_token_ids.size())));
  n = sat_add(n, sat_add(4, sat_mul(4, label_pool.values.size())));
  n = sat_add(n, sat_add(4, sat_mul(8, label_pool.spans.size())));
  n = sat_add(n, sat_add(4, sat_mul(4, target_pool.values.size())));
  n = sat_add(n, sat_add(4, sat_mul(8, target_pool.spans.size())));
  n = sat_add(n, sat_add(4, sat_mul(4, weight_id_pool.values.size())));
  n = sat_add(n, sat_add(4, sat_mul(8, weight_id_pool.spans.size())));
  n = sat_add(n, sat_add(4, sat_mul(12, rows.size())));
  n = sat_add(n, sat_add(4, sat_mul(8, states.size())));
  return n;
}

void PackedRuntimeDwa::append_wide_tail(std::vector<uint8_t>& out) const {
  put32(out, uint32_t(geometries.size()));
  for (const auto& g : geometries) {
    put32(out, uint32_t(g.size()));
    for (const auto& r : g) {
      put32(out, r[0]);
      put32(out, r[1]);
    }
  }
  auto raw = [&](const void* p, size_t bytes) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + bytes);
  };
  put32(out, uint32_t(weights.size()));
  raw(weights.data(), 12 * weights.size());
  put32(out, uint32_t(weight_token_ids.size()));
  raw(weight_token_ids.data(), 4 * weight_token_ids.size());
  put32(out, uint32_t(label_pool.values.size()));
  raw(label_pool.values.data(), 4 * label_pool.values.size());
  put32(out, uint32_t(label_pool.spans.size()));
  raw(label_pool.spans.data(), 8 * label_pool.spans.size());
  put32(out, uint32_t(target_pool.values.size()));
  raw(target_pool.values.data(), 4 * target_pool.values.size());
  put32(out, uint32_t(target_pool.spans.size()));
  raw(target_pool.spans.data(), 8 * target_pool.spans.size());
  put32(out, uint32_t(weight_id_pool.values.size()));
  raw(weight_id_pool.values.data(), 4 * weight_id_pool.values.size());
  put32(out, uint32_t(weight_id_pool.spans.size()));
  raw(weight_id_pool.spans.data(), 8 * weight_id_pool.spans.size());
  put32(out, uint32_t(rows.size()));
  raw(rows.data(), 12 * rows.size());
  put32(out, uint32_t(states.size()));
  raw(states.data(), 8 * states.size());
}

size_t PackedRuntimeDwa::fast_wire_len_for_chunks(const std::vector<std::vector<uint8_t>>* chunks,
                                                  size_t chunk_count) const {
  size_t n = 12;
  if (chunk_count > 0 && chunks)
    for (const auto& c : *chunks) n = sat_add(n, sat_add(12, c.size()));
  return sat_add(n, wide_tail_len());
}

// ---------------------------------------------------------------------------
// Choice of form

std::optional<size_t> PackedRuntimeDwa::fast_wire_len() const {
  if (backed) return backed->section_len;
  if (auto n = owned_narrow_fast_wire_len()) return n;
  if (auto n = runtime_shaped_fast_wire_len()) return n;
  if (fast_wire_token_chunks) return fast_wire_len_for_chunks(&*fast_wire_token_chunks, fast_wire_token_chunks->size());
  return std::nullopt;
}

std::optional<size_t> PackedRuntimeDwa::direct_fast_wire_len() const {
  if (auto n = owned_narrow_fast_wire_len()) return n;
  return runtime_shaped_fast_wire_len();
}

bool PackedRuntimeDwa::write_direct_fast_wire_bytes(std::span<uint8_t> out) const {
  if (owned_narrow) return write_owned_narrow_fast_wire_bytes(out);
  return write_runtime_shaped_fast_wire_bytes(out);
}

namespace {
bool dwf3_writer(const PackedRuntimeDwa& d, std::vector<uint8_t>& out) {
  if (!d.fast_wire_token_chunks || d.fast_wire_token_chunks->size() > 255 || !d.materialized_token_word_spans ||
      d.materialized_token_word_spans->size() != d.token_set_count())
    return false;
  const auto& chunks = *d.fast_wire_token_chunks;
  std::vector<uint32_t> set_counts;
  std::vector<uint32_t> locations;
  for (size_t c = 0; c < chunks.size(); ++c) {
    ByteSpan body = chunks[c];
    size_t cur = 0;
    auto n = take_var_u32(body, cur);
    if (!n.ok()) return false;
    set_counts.push_back(*n);
    for (uint32_t s = 0; s < *n; ++s) {
      if (cur > 0xFFFFFF) return false;
      locations.push_back(uint32_t(c << 24) | uint32_t(cur));
      auto k = take_var_u32(body, cur);
      if (!k.ok()) return false;
      for (uint32_t r = 0; r < *k; ++r) {
        if (!take_var_u64(body, cur).ok() || !take_var_u32(body, cur).ok()) return false;
      }
    }
    if (cur != body.size()) return false;
  }
  const size_t m = d.materialized_token_word_spans->size();
  if (locations.size() != m) return false;
  size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  out.reserve(d.fast_wire_len_for_chunks(nullptr, 0) + 8 * (m + chunks.size()) + total + 4);
  put32(out, kMagicDwf3);
  put32(out, d.start_state);
  put32(out, uint32_t(chunks.size()));
  put32(out, uint32_t(m));
  for (size_t c = 0; c < chunks.size(); ++c) {
    put32(out, uint32_t(chunks[c].size()));
    put32(out, set_counts[c]);
  }
  for (uint32_t l : locations) put32(out, l);
  for (uint32_t w : *d.materialized_token_word_spans) put32(out, w);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  d.append_wide_tail(out);
  return true;
}
}  // namespace

std::vector<uint8_t> PackedRuntimeDwa::fast_wire_bytes() const {
  if (backed) {
    ByteSpan s = backed->section();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  if (env_present("KESTRUM_PROFILE_DWA_LAYOUT")) {
    DiagLine(Channel::Profile, "packed_runtime_dwa_layout")
        .kv("token_sets", token_set_count())
        .kv("geometries", geometries.size())
        .kv("weights", weights.size())
        .kv("weight_token_ids", weight_token_ids.size())
        .kv("label_values", label_pool.values.size())
        .kv("label_spans", label_pool.spans.size())
        .kv("rows", rows.size())
        .kv("states", states.size())
        .emit();
  }
  if (auto n = owned_narrow_fast_wire_len()) {
    std::vector<uint8_t> out(*n, 0);
    if (write_owned_narrow_fast_wire_bytes(out)) return out;
  } else {
    std::vector<uint8_t> out;
    if (try_append_runtime_shaped_fast_wire_bytes(out)) return out;
    if (try_append_narrow_backed_fast_wire_bytes(out)) return out;
    if (dwf3_writer(*this, out)) return out;
  }
  std::vector<uint8_t> out;
  append_fast_wire_bytes(out);
  return out;
}

void PackedRuntimeDwa::append_fast_wire_bytes(std::vector<uint8_t>& out) const {
  if (backed) {
    ByteSpan s = backed->section();
    out.insert(out.end(), s.begin(), s.end());
    return;
  }
  const bool profile = env_present("KESTRUM_PROFILE_DWA_FAST_WIRE");
  const Clock::time_point total = Clock::now();
  const size_t old = out.size();
  if (auto n = try_append_runtime_shaped_fast_wire_bytes(out)) {
    if (profile)
      DiagLine(Channel::Profile, "packed_runtime_dwa_fast_wire_emit")
          .kv("format", "DWF7")
          .ms("total_ms", ms_since(total))
          .kv("bytes", *n)
          .emit();
    return;
  }
  if (auto n = try_append_narrow_backed_fast_wire_bytes(out)) {
    if (profile)
      DiagLine(Channel::Profile, "packed_runtime_dwa_fast_wire_emit")
          .kv("format", load_u32(out.data() + old) == kMagicDwf6 ? "DWF6" : "DWF5")
          .ms("total_ms", ms_since(total))
          .kv("bytes", *n)
          .emit();
    return;
  }
  // DWF2.
  const size_t n = token_set_count();
  std::vector<std::vector<uint8_t>> fresh;
  const std::vector<std::vector<uint8_t>>* chunks;
  std::vector<uint32_t> range_counts;
  if (fast_wire_token_chunks) {
    chunks = &*fast_wire_token_chunks;
    if (fast_wire_token_chunk_range_counts) {
      range_counts = *fast_wire_token_chunk_range_counts;
    } else {
      for (size_t c = 0; c < chunks->size(); ++c) range_counts.push_back(chunk_range_count(*this, c, n));
    }
  } else {
    const size_t c_count = (n + kChunkSets - 1) / kChunkSets;
    fresh = indexed_map<std::vector<uint8_t>>(c_count, c_count >= kParallelChunks && pool_has_two_threads(),
                                              [&](size_t c) {
                                                return encode_token_chunk(*this, c * kChunkSets,
                                                                          std::min(n, (c + 1) * kChunkSets));
                                              });
    chunks = &fresh;
    for (size_t c = 0; c < c_count; ++c) range_counts.push_back(chunk_range_count(*this, c, n));
  }
  const Clock::time_point token_start = Clock::now();
  out.reserve(old + fast_wire_len_for_chunks(chunks, chunks->size()));
  put32(out, kMagicDwf2);
  put32(out, start_state);
  put32(out, uint32_t(chunks->size()));
  size_t section = 0;
  for (const auto& c : *chunks) section += 12 + c.size();
  const size_t base = out.size();
  out.resize(base + section, 0);
  std::vector<size_t> offsets(chunks->size());
  size_t at = base;
  for (size_t c = 0; c < chunks->size(); ++c) {
    offsets[c] = at;
    at += 12 + (*chunks)[c].size();
  }
  auto fill = [&](size_t c) {
    const std::vector<uint8_t>& body = (*chunks)[c];
    size_t cur = 0;
    auto sets = take_var_u32(body, cur);
    if (!sets.ok()) fail_internal_invariant("cached packed runtime token chunk has valid set count");
    if (c >= range_counts.size()) fail_internal_invariant("packed runtime token chunk range count index");
    uint8_t* p = out.data() + offsets[c];
    store32(p, uint32_t(body.size()));
    store32(p + 4, *sets);
    store32(p + 8, range_counts[c]);
    if (!body.empty()) std::memcpy(p + 12, body.data(), body.size());
    return 0;
  };
  (void)indexed_map<int>(chunks->size(), chunks->size() >= kParallelChunks && pool_has_two_threads(), fill);
  const double token_ms = ms_since(token_start);
  append_wide_tail(out);
  if (profile)
    DiagLine(Channel::Profile, "packed_runtime_dwa_fast_wire_emit")
        .ms("token_ms", token_ms)
        .ms("total_ms", ms_since(total))
        .kv("bytes", out.size())
        .emit();
}

// ---------------------------------------------------------------------------
// Reading

Result<PackedRuntimeDwa> PackedRuntimeDwa::from_fast_wire_bytes(ByteSpan bytes) {
  const size_t n = bytes.size();
  if (n >= 4) {
    const uint32_t magic = load_u32(bytes.data());
    if (is_backed_magic(magic)) {
      auto copy = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
      return from_fast_wire_bytes_backed(*copy, n, copy, 0);
    }
  }
  const bool profile = env_present("KESTRUM_PROFILE_DWA_RUNTIME");
  const Clock::time_point total = Clock::now();
  if (n < 4) return ser("invalid fast runtime DWA header");
  const uint32_t magic = load_u32(bytes.data());
  if (magic != kMagicDwf1 && magic != kMagicDwf2) return ser("invalid fast runtime DWA header");
  const bool flat = magic == kMagicDwf2;
  Cursor cur{bytes, 4};
  KESTRUM_TRY(const uint32_t start, cur.u32());
  KESTRUM_TRY(const uint32_t c, cur.u32());
  std::vector<ByteSpan> bodies;
  std::vector<uint32_t> declared_sets, declared_ranges;
  const size_t per_record = flat ? 12 : 4;
  bodies.reserve(std::min<size_t>(c, (n - cur.pos) / per_record));
  for (uint32_t i = 0; i < c; ++i) {
    KESTRUM_TRY(const uint32_t b, cur.u32());
    if (flat) {
      KESTRUM_TRY(const uint32_t ns, cur.u32());
      KESTRUM_TRY(const uint32_t nr, cur.u32());
      declared_sets.push_back(ns);
      declared_ranges.push_back(nr);
    }
    if (cur.pos > SIZE_MAX - b) return ser("overflowing fast DWA token-chunk length");
    if (cur.pos + b > n) return ser("truncated fast DWA token chunk");
    bodies.push_back(bytes.subspan(cur.pos, b));
    cur.pos += b;
  }
  const bool two = pool_has_two_threads();
  const bool parallel = bodies.size() >= kParallelChunks && two;
  struct Tokens {
    std::vector<PackedRuntimeTokenSetChunk> chunks;
    std::vector<std::array<uint32_t, 2>> ranges;
    std::vector<PackedRuntimeTokenSetSpan> spans;
  };
  auto token_stage = [&]() -> Result<Tokens> {
    Tokens t;
    if (!flat) {
      KESTRUM_TRY(t.chunks, indexed_try_map<PackedRuntimeTokenSetChunk>(
                                bodies.size(), parallel, [&](size_t i) { return decode_token_chunk(bodies[i]); }));
      return t;
    }
    uint64_t total_sets = 0, total_ranges = 0, total_body = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      total_sets += declared_sets[i];
      total_ranges += declared_ranges[i];
      total_body += bodies[i].size();
    }
    // Every set takes at least one byte and every range two: counts the
    // bodies cannot back are refused before anything is reserved.
    if (total_sets > total_body) return ser("fast DWA token chunk set-count mismatch");
    if (total_ranges > total_body / 2) return ser("fast DWA token chunk used fewer ranges than declared");
    t.ranges.resize(total_ranges);
    t.spans.resize(total_sets);
    std::vector<uint64_t> range_base(bodies.size()), set_base(bodies.size());
    uint64_t rb = 0, sb = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      range_base[i] = rb;
      set_base[i] = sb;
      rb += declared_ranges[i];
      sb += declared_sets[i];
    }
    KESTRUM_TRY(auto unused, indexed_try_map<int>(bodies.size(), parallel, [&](size_t i) -> Result<int> {
                  KESTRUM_TRY_VOID(decode_token_chunk_into(
                      bodies[i], declared_sets[i], range_base[i],
                      std::span(t.ranges).subspan(range_base[i], declared_ranges[i]),
                      std::span(t.spans).subspan(set_base[i], declared_sets[i])));
                  return 0;
                }));
    (void)unused;
    return t;
  };
  auto tail_stage = [&]() -> Result<Tail> {
    Cursor tc{bytes, cur.pos};
    return read_wide_tail(tc, start);
  };
  std::optional<Result<Tokens>> tokens;
  std::optional<Result<Tail>> tail;
  if (two) {
    auto [a, b] = fork_join(token_stage, tail_stage);
    tokens.emplace(std::move(a));
    tail.emplace(std::move(b));
  } else {
    tokens.emplace(token_stage());
    tail.emplace(tail_stage());
  }
  if (!tokens->ok()) return std::move(*tokens).error();
  if (!tail->ok()) return std::move(*tail).error();
  PackedRuntimeDwa out;
  out.start_state = start;
  Tokens tk = std::move(*tokens).value();
  if (flat) {
    out.flat_token_ranges = std::move(tk.ranges);
    out.flat_token_spans = std::move(tk.spans);
  } else {
    out.token_set_chunks = std::move(tk.chunks);
    for (size_t ci = 0; ci < out.token_set_chunks.size(); ++ci)
      for (size_t j = 0; j < out.token_set_chunks[ci].spans.size(); ++j)
        out.token_set_locations.push_back(PackedRuntimeTokenSetLocation{uint32_t(ci), uint32_t(j)});
  }
  Tail t = std::move(*tail).value();
  out.geometries = std::move(t.geometries);
  out.weights = std::move(t.weights);
  out.weight_token_ids = std::move(t.weight_token_ids);
  out.label_pool = std::move(t.labels);
  out.target_pool = std::move(t.targets);
  out.weight_id_pool = std::move(t.weight_ids);
  out.rows = std::move(t.rows);
  out.states = std::move(t.states);
  KESTRUM_TRY_VOID(out.validate_runtime_tables());
  if (profile)
    DiagLine(Channel::Profile, "packed_runtime_dwa_fast_load")
        .ms("total_ms", ms_since(total))
        .kv("bytes", n)
        .kv("states", out.states.size())
        .kv("token_sets", out.token_set_count())
        .kv("weights", out.weights.size())
        .kv("rows", out.rows.size())
        .emit();
  return out;
}

Result<PackedRuntimeDwa> PackedRuntimeDwa::from_fast_wire_bytes_backed(ByteSpan bytes, size_t length,
                                                                       std::shared_ptr<const std::vector<uint8_t>> backing,
                                                                       size_t section_start) {
  if (section_start > SIZE_MAX - length) return ser("overflowing backed DWA section range");
  if (!backing || backing->size() < section_start + length) return ser("backed DWA section is outside artifact");
  if (bytes.data() != backing->data() + section_start || bytes.size() != length)
    return ser("backed DWA section does not match artifact backing");
  if (length < 4) return from_fast_wire_bytes(bytes);
  const uint32_t magic = load_u32(bytes.data());
  Result<BackedPackedRuntimeDwa::Parsed> parsed = ser("invalid fast runtime DWA header");
  switch (magic) {
    case kMagicDwf8:
      parsed = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, true, true);
      break;
    case kMagicDwf7:
      parsed = BackedPackedRuntimeDwa::parse_dwf7(backing, section_start, length);
      break;
    case kMagicDwf6:
      parsed = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, true, false);
      break;
    case kMagicDwf5:
      parsed = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, true, false, false);
      break;
    case kMagicDwf4:
      parsed = BackedPackedRuntimeDwa::parse_narrow(backing, section_start, length, false, false, false);
      break;
    case kMagicDwf3:
      parsed = BackedPackedRuntimeDwa::parse_dwf3(backing, section_start, length);
      break;
    default:
      return from_fast_wire_bytes(bytes);
  }
  if (!parsed.ok()) return std::move(parsed).error();
  PackedRuntimeDwa out;
  out.start_state = parsed->start_state;
  out.backed = std::move(parsed->view);
  KESTRUM_TRY_VOID(out.validate_runtime_tables());
  return out;
}

// ---------------------------------------------------------------------------
// DWF3

Result<BackedPackedRuntimeDwa::Parsed> BackedPackedRuntimeDwa::parse_dwf3(
    std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t n) {
  if (section_start > SIZE_MAX - n) return ser("overflowing DWF3 backing range");
  if (backing->size() < section_start + n) return ser("DWF3 section is outside artifact backing");
  ByteSpan sec(backing->data() + section_start, n);
  if (n < 16 || load_u32(sec.data()) != kMagicDwf3) return ser("invalid backed runtime DWA header");
  Parsed p;
  BackedPackedRuntimeDwa& v = p.view;
  p.start_state = load_u32(sec.data() + 4);
  const uint32_t c = load_u32(sec.data() + 8);
  const uint32_t m = load_u32(sec.data() + 12);
  if (uint64_t{n} < 16 + 8 * uint64_t{c}) return ser("truncated DWF3 chunk descriptors");
  BackedWalker w{sec, "DWF3", 16 + 8 * size_t{c}};
  KESTRUM_TRY(v.token_locations_start, w.skip(4 * uint64_t{m}, "token locations"));
  KESTRUM_TRY(v.token_word_spans_start, w.skip(4 * uint64_t{m}, "token word spans"));
  size_t body = w.pos;
  uint64_t sets = 0;
  v.chunk_starts.reserve(c);
  v.chunk_lens.reserve(c);
  for (uint32_t i = 0; i < c; ++i) {
    const uint32_t len = load_u32(sec.data() + 16 + 8 * size_t{i});
    sets += load_u32(sec.data() + 20 + 8 * size_t{i});
    if (body > UINT32_MAX) return ser("DWF3 chunk offset exceeds u32");
    v.chunk_starts.push_back(uint32_t(body));
    v.chunk_lens.push_back(len);
    body += len;
    if (body > n) return ser("truncated DWF3 chunk body");
  }
  if (sets != m) return ser("DWF3 token-set count mismatch");
  w.pos = body;
  v.backing = std::move(backing);
  v.section_start = section_start;
  v.section_len = n;
  v.token_set_count = m;
  KESTRUM_TRY_VOID(parse_backed_tail(w, v, p.start_state));
  return p;
}

// ---------------------------------------------------------------------------
// DWF7

Result<BackedPackedRuntimeDwa::Parsed> BackedPackedRuntimeDwa::parse_dwf7(
    std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t n) {
  ByteSpan sec(backing->data() + section_start, n);
  if (n <= 15 || load_u32(sec.data()) != kMagicDwf7) return ser("invalid DWF7 runtime DWA header");
  Parsed p;
  BackedPackedRuntimeDwa& v = p.view;
  p.start_state = load_u32(sec.data() + 4);
  const uint32_t s = load_u32(sec.data() + 8);
  const uint32_t pairs = load_u32(sec.data() + 12);
  BackedWalker w{sec, "DWF7", 16};
  KESTRUM_TRY(v.token_locations_start, w.skip(12 * uint64_t{s}, "token spans"));
  KESTRUM_TRY(v.token_body_start, w.skip(4 * uint64_t{pairs}, "token ranges"));
  v.token_body_end = w.pos;
  for (uint32_t t = 0; t < s; ++t) {
    const uint64_t start = load_u32(sec.data() + 16 + 12 * size_t{t});
    const uint64_t len = load_u32(sec.data() + 20 + 12 * size_t{t});
    if (start + len > pairs) return ser("DWF7 token span is outside range slab");
  }
  v.backing = std::move(backing);
  v.section_start = section_start;
  v.section_len = n;
  v.direct_token_spans = true;
  v.token_set_count = s;
  KESTRUM_TRY_VOID(parse_backed_tail(w, v, p.start_state));
  return p;
}

std::optional<size_t> PackedRuntimeDwa::runtime_shaped_fast_wire_len() const {
  if (backed || !flat_token_ranges_u16 || !flat_token_spans) return std::nullopt;
  if (states.size() < 20000 && flat_token_ranges_u16->size() < 262144) return std::nullopt;
  const size_t s = flat_token_spans->size();
  if (owned_narrow) {
    if (s != owned_narrow->token_spans.size()) return std::nullopt;
  } else if (materialized_token_sets && s != materialized_token_sets->size()) {
    return std::nullopt;
  }
  return sat_add(sat_add(16, sat_add(sat_mul(12, s), sat_mul(4, flat_token_ranges_u16->size()))), wide_tail_len());
}

bool PackedRuntimeDwa::write_runtime_shaped_fast_wire_bytes(std::span<uint8_t> out) const {
  auto len = runtime_shaped_fast_wire_len();
  if (!len || *len != out.size()) return false;
  struct Job {
    size_t dst;
    const uint8_t* src;
    size_t len;
  };
  std::vector<Job> jobs;
  size_t at = 0;
  auto w32 = [&](uint32_t x) {
    store32(out.data() + at, x);
    at += 4;
  };
  auto plan = [&](const void* src, size_t bytes) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t off = 0; off < bytes; off += kDwf7CopyJob) jobs.push_back(Job{at + off, s + off, std::min(kDwf7CopyJob, bytes - off)});
    at += bytes;
  };
  w32(kMagicDwf7);
  w32(start_state);
  w32(uint32_t(flat_token_spans->size()));
  w32(uint32_t(flat_token_ranges_u16->size()));
  plan(flat_token_spans->data(), 12 * flat_token_spans->size());
  plan(flat_token_ranges_u16->data(), 4 * flat_token_ranges_u16->size());
  w32(uint32_t(geometries.size()));
  for (const auto& g : geometries) {
    w32(uint32_t(g.size()));
    for (const auto& r : g) {
      w32(r[0]);
      w32(r[1]);
    }
  }
  w32(uint32_t(weights.size()));
  plan(weights.data(), 12 * weights.size());
  w32(uint32_t(weight_token_ids.size()));
  plan(weight_token_ids.data(), 4 * weight_token_ids.size());
  w32(uint32_t(label_pool.values.size()));
  plan(label_pool.values.data(), 4 * label_pool.values.size());
  w32(uint32_t(label_pool.spans.size()));
  plan(label_pool.spans.data(), 8 * label_pool.spans.size());
  w32(uint32_t(target_pool.values.size()));
  plan(target_pool.values.data(), 4 * target_pool.values.size());
  w32(uint32_t(target_pool.spans.size()));
  plan(target_pool.spans.data(), 8 * target_pool.spans.size());
  w32(uint32_t(weight_id_pool.values.size()));
  plan(weight_id_pool.values.data(), 4 * weight_id_pool.values.size());
  w32(uint32_t(weight_id_pool.spans.size()));
  plan(weight_id_pool.spans.data(), 8 * weight_id_pool.spans.size());
  w32(uint32_t(rows.size()));
  plan(rows.data(), 12 * rows.size());
  w32(uint32_t(states.size()));
  plan(states.data(), 8 * states.size());
  if (at != out.size()) fail_internal_invariant("DWF7 layout length");
  (void)indexed_map<int>(jobs.size(), jobs.size() > 1 && pool_has_two_threads(), [&](size_t i) {
    std::memcpy(out.data() + jobs[i].dst, jobs[i].src, jobs[i].len);
    return 0;
  });
  return true;
}

std::optional<size_t> PackedRuntimeDwa::try_append_runtime_shaped_fast_wire_bytes(std::vector<uint8_t>& out) const {
  auto len = runtime_shaped_fast_wire_len();
  if (!len) return std::nullopt;
  const size_t m = out.size();
  out.resize(m + *len, 0);
  if (!write_runtime_shaped_fast_wire_bytes(std::span(out).subspan(m))) {
    out.resize(m);
    return std::nullopt;
  }
  return *len;
}

}  // namespace kestrum::weighted_automata
