// The narrow fast-wire forms of PackedRuntimeDwa, read in place.
//
// Header (16 bytes): magic | u32 start | u32 N token sets | u32 B body bytes.
// Sections in order (counts from the header or a leading u32):
//   N x u24 token locations | DWF8: N x u24 compact overflow locations
//   | N x u16 word spans | B bytes token body | DWF8: u32 V, V x u16 overflows
//   | u32 G, G x (u16 k, k x (u16 lo, u16 hi)) | u32 W, W x 6-byte weights
//   (geometry u16, token_ids_start u24, full u8) | u32 T, T x u16 token ids
//   | DWF5: label values (u16), label spans (u32 packed), row label ids
//     (u16), target-weight entries (u32: target | weight << 17),
//     transition spans (u32 packed)
//   | DWF4/6/8: transition entries (6 bytes: label u16 + u32 target|weight<<17,
//     or 7 bytes: label u16, target u24, weight u16), transition spans
//   | u32 S, S x (row u16, final + 1 u16)
// A packed span is start << 10 | len; the label 0x7FFFFFFE is stored as
// 0xFFFF. Token bodies: DWF4/DWF5 var-int sets, DWF6 (u16, u16) pairs,
// DWF8 compact u16 entries (bit 0 of a location selects pairs).
// Every reader message names "DWF4" whatever the form, as stored artifacts
// and callers expect.
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/packed_runtime_dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using namespace packed_runtime_internal;
constexpr uint32_t kMagicDwf4 = 0x34465744;
constexpr uint32_t kMagicDwf5 = 0x35465744;
constexpr uint32_t kMagicDwf6 = 0x36465744;
constexpr uint32_t kMagicDwf8 = 0x38465744;
constexpr size_t kChunkSets = 1024;

Error ser(std::string m) { return Error::serialization(std::move(m)); }
size_t sat_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
size_t sat_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

struct NarrowWalker {
  ByteSpan sec;
  size_t pos = 0;
  Result<uint32_t> u32() {
    if (pos > sec.size() || sec.size() - pos < 4) return ser("truncated DWF4 u32");
    const uint32_t v = load_u32(sec.data() + pos);
    pos += 4;
    return v;
  }
  Result<uint16_t> u16() {
    if (pos > sec.size() || sec.size() - pos < 2) return ser("truncated DWF4 u16");
    const uint16_t v = load_u16(sec.data() + pos);
    pos += 2;
    return v;
  }
  Result<size_t> skip(uint64_t bytes, const char* name) {
    if (bytes > SIZE_MAX - pos) return ser(std::string("overflowing DWF4 ") + name + " range");
    if (pos + bytes > sec.size()) return ser(std::string("truncated DWF4 ") + name);
    const size_t old = pos;
    pos += size_t(bytes);
    return old;
  }
};

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x >> 16));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(uint8_t(x >> (8 * k)));
}
uint32_t narrow_label_value(int32_t l) { return l == kNarrowReservedLabel ? 0xFFFF : uint32_t(l); }

}  // namespace

Result<BackedPackedRuntimeDwa::Parsed> BackedPackedRuntimeDwa::parse_narrow(
    std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start, size_t n, bool label_dedup,
    bool split_target_weight, bool compact_token_ranges) {
  if (section_start > SIZE_MAX - n) return ser("overflowing DWF4 backing range");
  if (backing->size() < section_start + n) return ser("DWF4 section is outside artifact backing");
  ByteSpan sec(backing->data() + section_start, n);
  const uint32_t magic = compact_token_ranges ? kMagicDwf8
                         : split_target_weight ? kMagicDwf6
                         : label_dedup         ? kMagicDwf5
                                               : kMagicDwf4;
  if (n < 16 || load_u32(sec.data()) != magic) return ser("invalid backed narrow runtime DWA header");
  Parsed p;
  BackedPackedRuntimeDwa& v = p.view;
  p.start_state = load_u32(sec.data() + 4);
  const uint32_t sets = load_u32(sec.data() + 8);
  const uint32_t body = load_u32(sec.data() + 12);
  if (16 + 3 * uint64_t{sets} > n) return ser("truncated DWF4 token locations");
  NarrowWalker w{sec, 16};
  KESTRUM_TRY(v.token_locations_start, w.skip(3 * uint64_t{sets}, "token locations"));
  if (compact_token_ranges) {
    KESTRUM_TRY(v.compact_overflow_locations_start, w.skip(3 * uint64_t{sets}, "compact overflow locations"));
  }
  KESTRUM_TRY(v.token_word_spans_start, w.skip(2 * uint64_t{sets}, "token word spans"));
  KESTRUM_TRY(v.token_body_start, w.skip(body, "token body"));
  v.token_body_end = w.pos;
  if (compact_token_ranges) {
    if (body % 2 != 0) return ser("DWF8 compact token body is not u16-aligned");
    KESTRUM_TRY(const uint32_t vcount, w.u32());
    KESTRUM_TRY(v.compact_overflow_values_start, w.skip(2 * uint64_t{vcount}, "compact overflow stream"));
    v.compact_overflow_count = vcount;
    uint32_t prev_l = 0, prev_o = 0;
    for (uint32_t i = 0; i < sets; ++i) {
      const uint32_t l = load_u24(sec.data() + v.token_locations_start + 3 * size_t{i}) & ~uint32_t{1};
      const uint32_t o = load_u24(sec.data() + v.compact_overflow_locations_start + 3 * size_t{i});
      if (o > vcount || l > body || l < prev_l || o < prev_o) return ser("invalid DWF8 compact token offsets");
      prev_l = l;
      prev_o = o;
    }
  }
  KESTRUM_TRY(const uint32_t g, w.u32());
  v.geometry_offsets.reserve(std::min<size_t>(g, (n - w.pos) / 2));
  v.narrow_geometry_spans.reserve(std::min<size_t>(g, (n - w.pos) / 2));
  for (uint32_t i = 0; i < g; ++i) {
    if (w.pos > UINT32_MAX) return ser("DWF4 geometry offset exceeds u32");
    v.geometry_offsets.push_back(uint32_t(w.pos));
    NarrowWalker r = w;
    KESTRUM_TRY(const uint16_t k, r.u16());
    if (v.narrow_geometry_pairs.size() > UINT32_MAX) return ser("DWF4 geometry pair offset exceeds u32");
    const uint32_t first = uint32_t(v.narrow_geometry_pairs.size());
    for (uint16_t j = 0; j < k; ++j) {
      KESTRUM_TRY(const uint16_t lo, r.u16());
      KESTRUM_TRY(const uint16_t hi, r.u16());
      v.narrow_geometry_pairs.push_back({lo, hi});
    }
    v.narrow_geometry_spans.push_back({first, k});
    KESTRUM_TRY(size_t unused, w.skip(2 + 4 * uint64_t{k}, "geometry ranges"));
    (void)unused;
  }
  KESTRUM_TRY(const uint32_t wc, w.u32());
  KESTRUM_TRY(v.weights_start, w.skip(6 * uint64_t{wc}, "weights"));
  v.weight_count = wc;
  KESTRUM_TRY(const uint32_t tc, w.u32());
  KESTRUM_TRY(v.weight_token_ids_start, w.skip(2 * uint64_t{tc}, "weight token ids"));
  v.weight_token_id_count = tc;
  if (label_dedup) {
    KESTRUM_TRY(const uint32_t lv, w.u32());
    KESTRUM_TRY(v.label_values_start, w.skip(2 * uint64_t{lv}, "label values"));
    v.label_value_count = lv;
    KESTRUM_TRY(const uint32_t ls, w.u32());
    KESTRUM_TRY(v.label_spans_start, w.skip(4 * uint64_t{ls}, "label spans"));
    v.label_span_count = ls;
    KESTRUM_TRY(const uint32_t m, w.u32());
    KESTRUM_TRY(v.rows_start, w.skip(2 * uint64_t{m}, "row label ids"));
    v.row_count = m;
    KESTRUM_TRY(const uint32_t te, w.u32());
    KESTRUM_TRY(v.target_values_start, w.skip(uint64_t{te} * (split_target_weight ? 5 : 4), "target-weight entries"));
    v.target_value_count = te;
    KESTRUM_TRY(const uint32_t h, w.u32());
    KESTRUM_TRY(v.target_spans_start, w.skip(4 * uint64_t{h}, "transition spans"));
    v.target_span_count = h;
    if (m != h) return ser("DWF5 row/span count mismatch");
  } else {
    KESTRUM_TRY(const uint32_t te, w.u32());
    KESTRUM_TRY(v.target_values_start, w.skip(uint64_t{te} * (split_target_weight ? 7 : 6), "transition entries"));
    v.target_value_count = te;
    KESTRUM_TRY(const uint32_t h, w.u32());
    KESTRUM_TRY(v.target_spans_start, w.skip(4 * uint64_t{h}, "transition spans"));
    v.target_span_count = h;
    v.label_values_start = v.target_values_start;
    v.label_value_count = te;
    v.label_spans_start = v.target_spans_start;
    v.label_span_count = h;
    v.rows_start = 0;
    v.row_count = h;
  }
  v.weight_values_start = v.target_values_start;
  v.weight_value_count = v.target_value_count;
  v.weight_spans_start = v.target_spans_start;
  v.weight_span_count = v.target_span_count;
  KESTRUM_TRY(const uint32_t s, w.u32());
  KESTRUM_TRY(v.states_start, w.skip(4 * uint64_t{s}, "states"));
  v.state_count = s;
  if (w.pos != n) return ser("trailing bytes in DWF4 runtime DWA");
  if (uint32_t(s - 1) < p.start_state) return ser("invalid DWF4 start state");
  v.backing = std::move(backing);
  v.section_start = section_start;
  v.section_len = n;
  v.narrow = true;
  v.label_dedup = label_dedup;
  v.split_target_weight = split_target_weight;
  v.compact_token_ranges = compact_token_ranges;
  v.token_set_count = sets;
  return p;
}

// ---------------------------------------------------------------------------
// DWF5 / DWF6 writer

std::optional<size_t> PackedRuntimeDwa::try_append_narrow_backed_fast_wire_bytes(std::vector<uint8_t>& out) const {
  if (backed) return std::nullopt;
  const bool joined = [&] {
    if (states.size() > 131072) return false;
    for (uint32_t t : target_pool.values)
      if (t > 131071) return false;
    for (uint32_t w : weight_id_pool.values)
      if (w > 32767) return false;
    return true;
  }();
  if (!joined && !(flat_token_ranges_u16 && flat_token_spans)) return std::nullopt;
  const size_t n = token_set_count();
  std::vector<uint32_t> word_spans;
  std::vector<uint8_t> body;
  std::vector<uint32_t> locations;
  if (joined) {
    std::vector<std::vector<uint8_t>> chunks;
    if (fast_wire_token_chunks) {
      chunks = *fast_wire_token_chunks;
    } else {
      const size_t c_count = (n + kChunkSets - 1) / kChunkSets;
      bool missing = false;
      chunks = indexed_map<std::vector<uint8_t>>(c_count, c_count >= 4 && pool_has_two_threads(), [&](size_t c) {
        std::vector<uint8_t> b;
        const size_t end = std::min(n, (c + 1) * kChunkSets);
        put_var(b, end - c * kChunkSets);
        for (size_t id = c * kChunkSets; id < end; ++id) {
          auto set = token_set(uint32_t(id));
          if (!set) return std::vector<uint8_t>{};
          put_var(b, set->range_count());
          uint64_t g = 0;
          if (!set->for_each_range([&](uint32_t lo, uint32_t hi) {
                put_var(b, lo - g);
                put_var(b, hi - lo);
                g = uint64_t{hi} + 1;
              }))
            return std::vector<uint8_t>{};
        }
        return b;
      });
      for (const auto& c : chunks) missing = missing || c.empty();
      if (missing) return std::nullopt;
    }
    if (materialized_token_word_spans) {
      word_spans = *materialized_token_word_spans;
    } else {
      for (size_t id = 0; id < n; ++id) {
        auto set = token_set(uint32_t(id));
        if (!set) return std::nullopt;
        word_spans.push_back(set->word_spans());
      }
    }
    for (const auto& c : chunks) {
      const size_t base = body.size();
      ByteSpan b = c;
      size_t cur = 0;
      auto cnt = take_var_u32(b, cur);
      if (!cnt.ok()) return std::nullopt;
      for (uint32_t s = 0; s < *cnt; ++s) {
        if (base + cur > 16777215) return std::nullopt;
        locations.push_back(uint32_t(base + cur));
        auto k = take_var_u32(b, cur);
        if (!k.ok()) return std::nullopt;
        for (uint32_t r = 0; r < *k; ++r)
          if (!take_var_u64(b, cur).ok() || !take_var_u32(b, cur).ok()) return std::nullopt;
      }
      if (cur != b.size()) return std::nullopt;
      body.insert(body.end(), c.begin(), c.end());
    }
  } else {
    for (const auto& s : *flat_token_spans) {
      word_spans.push_back(s.word_spans);
      if (s.start > 4194303) return std::nullopt;
      locations.push_back(s.start * 4);
    }
    body.resize(4 * flat_token_ranges_u16->size());
    for (size_t i = 0; i < flat_token_ranges_u16->size(); ++i) {
      const auto& r = (*flat_token_ranges_u16)[i];
      body[4 * i] = uint8_t(r[0]);
      body[4 * i + 1] = uint8_t(r[0] >> 8);
      body[4 * i + 2] = uint8_t(r[1]);
      body[4 * i + 3] = uint8_t(r[1] >> 8);
    }
  }
  if (n > 65536 || word_spans.size() != n) return std::nullopt;
  for (uint32_t w : word_spans)
    if (w > 65535) return std::nullopt;
  if (body.size() > 16777216 || locations.size() != n) return std::nullopt;
  if (geometries.size() > 65536) return std::nullopt;
  for (const auto& g : geometries) {
    if (g.size() > 65535) return std::nullopt;
    for (const auto& r : g)
      if (r[0] > 65535 || r[1] > 65535) return std::nullopt;
  }
  if (weights.size() > 65535) return std::nullopt;
  for (const auto& w : weights)
    if (w.geometry > 65535 || w.token_ids_start > 16777215 || w.full > 255) return std::nullopt;
  for (uint32_t id : weight_token_ids)
    if (id > 65535) return std::nullopt;
  for (int32_t l : label_pool.values)
    if (!(l == kNarrowReservedLabel || (l >= 0 && l <= 65534))) return std::nullopt;
  if (label_pool.values.size() != target_pool.values.size() || label_pool.values.size() != weight_id_pool.values.size())
    return std::nullopt;
  if (label_pool.spans.size() > 65536) return std::nullopt;
  for (const auto& s : label_pool.spans)
    if (s[0] > 4194303 || s[1] > 1023) return std::nullopt;
  for (uint32_t t : target_pool.values)
    if (t >= (joined ? 131072u : 16777216u)) return std::nullopt;
  for (uint32_t w : weight_id_pool.values)
    if (w >= (joined ? 32768u : 65536u)) return std::nullopt;
  if (target_pool.spans != label_pool.spans || weight_id_pool.spans != label_pool.spans) return std::nullopt;
  if (rows.size() != label_pool.spans.size()) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != PackedRuntimeRow{uint32_t(i), uint32_t(i), uint32_t(i)}) return std::nullopt;
  if (states.size() > 16777216) return std::nullopt;
  for (const auto& s : states)
    if (s.row > 65535 || (s.final_weight != kNoFinalWeight && s.final_weight >= 65535)) return std::nullopt;

  // Label de-duplication (joined route).
  std::vector<int32_t> distinct;
  std::vector<uint32_t> distinct_spans;
  std::vector<uint16_t> row_label_ids;
  if (joined) {
    absl::flat_hash_map<std::vector<int32_t>, uint16_t> ids;
    for (const auto& s : label_pool.spans) {
      if (uint64_t{s[0]} + s[1] > label_pool.values.size()) return std::nullopt;
      std::vector<int32_t> seq(label_pool.values.begin() + s[0], label_pool.values.begin() + s[0] + s[1]);
      auto it = ids.find(seq);
      if (it == ids.end()) {
        if (ids.size() >= 65536 || distinct.size() > 4194303) return std::nullopt;
        distinct_spans.push_back(uint32_t(distinct.size() << 10) | s[1]);
        distinct.insert(distinct.end(), seq.begin(), seq.end());
        it = ids.emplace(std::move(seq), uint16_t(ids.size())).first;
      }
      row_label_ids.push_back(it->second);
    }
  }

  const size_t old = out.size();
  size_t geometry_bytes = 4;
  for (const auto& g : geometries) geometry_bytes += 2 + 4 * g.size();
  const size_t m = label_pool.values.size();
  size_t total = 16 + 5 * n + body.size() + geometry_bytes + 4 + 6 * weights.size() + 4 + 2 * weight_token_ids.size();
  if (joined) {
    total += 4 + 2 * distinct.size() + 4 + 4 * distinct_spans.size() + 4 + 2 * row_label_ids.size() + 4 + 4 * m + 4 +
             4 * rows.size();
  } else {
    total += 4 + 7 * m + 4 + 4 * rows.size();
  }
  total += 4 + 4 * states.size();
  out.reserve(old + total);
  put32(out, joined ? kMagicDwf5 : kMagicDwf6);
  put32(out, start_state);
  put32(out, uint32_t(n));
  put32(out, uint32_t(body.size()));
  for (uint32_t l : locations) put24(out, l);
  for (uint32_t w : word_spans) put16(out, w);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, uint32_t(geometries.size()));
  for (const auto& g : geometries) {
    put16(out, uint32_t(g.size()));
    for (const auto& r : g) {
      put16(out, r[0]);
      put16(out, r[1]);
    }
  }
  put32(out, uint32_t(weights.size()));
  for (const auto& w : weights) {
    put16(out, w.geometry);
    put24(out, w.token_ids_start);
    out.push_back(uint8_t(w.full));
  }
  put32(out, uint32_t(weight_token_ids.size()));
  for (uint32_t id : weight_token_ids) put16(out, id);
  if (joined) {
    put32(out, uint32_t(distinct.size()));
    for (int32_t l : distinct) put16(out, narrow_label_value(l));
    put32(out, uint32_t(distinct_spans.size()));
    for (uint32_t s : distinct_spans) put32(out, s);
    put32(out, uint32_t(row_label_ids.size()));
    for (uint16_t id : row_label_ids) put16(out, id);
    put32(out, uint32_t(m));
    for (size_t i = 0; i < m; ++i) put32(out, target_pool.values[i] | (weight_id_pool.values[i] << 17));
  } else {
    put32(out, uint32_t(m));
    for (size_t i = 0; i < m; ++i) {
      put16(out, narrow_label_value(label_pool.values[i]));
      put24(out, target_pool.values[i]);
      put16(out, weight_id_pool.values[i]);
    }
  }
  put32(out, uint32_t(rows.size()));
  for (const auto& s : target_pool.spans) put32(out, (s[0] << 10) | s[1]);
  put32(out, uint32_t(states.size()));
  for (const auto& s : states) {
    put16(out, s.row);
    put16(out, s.final_weight == kNoFinalWeight ? 0 : s.final_weight + 1);
  }
  if (out.size() - old != total) fail_internal_invariant("narrow fast-wire length");
  return total;
}

// ---------------------------------------------------------------------------
// DWF8

std::optional<size_t> PackedRuntimeDwa::owned_narrow_fast_wire_len() const {
  if (!owned_narrow || owned_narrow->token_spans.size() != owned_narrow->token_range_overflow_starts.size())
    return std::nullopt;
  const OwnedNarrowPackedRuntimeDwa& o = *owned_narrow;
  size_t pairs = 0;
  for (const auto& g : geometries) pairs = sat_add(pairs, g.size());
  size_t n = 16;
  n = sat_add(n, sat_mul(8, o.token_spans.size()));
  n = sat_add(n, sat_mul(2, o.token_ranges.size()));
  n = sat_add(n, sat_add(4, sat_mul(2, o.token_range_overflows.size())));
  n = sat_add(n, sat_add(4, sat_add(sat_mul(2, geometries.size()), sat_mul(4, pairs))));
  n = sat_add(n, sat_add(4, o.weights.size()));
  n = sat_add(n, sat_add(4, sat_mul(2, o.weight_token_ids.size())));
  n = sat_add(n, sat_add(4, o.transitions.size()));
  n = sat_add(n, sat_add(4, sat_mul(4, o.spans.size())));
  n = sat_add(n, sat_add(4, o.states.size()));
  return n;
}

bool PackedRuntimeDwa::write_owned_narrow_fast_wire_bytes(std::span<uint8_t> dst) const {
  auto len = owned_narrow_fast_wire_len();
  if (!len || *len != dst.size()) return false;
  const OwnedNarrowPackedRuntimeDwa& o = *owned_narrow;
  if (2 * o.token_ranges.size() > UINT32_MAX || o.token_range_overflows.size() > UINT32_MAX) return false;
  std::vector<uint8_t> out;
  out.reserve(*len);
  put32(out, kMagicDwf8);
  put32(out, start_state);
  put32(out, uint32_t(o.token_spans.size()));
  put32(out, uint32_t(2 * o.token_ranges.size()));
  for (const auto& s : o.token_spans) put24(out, s.start);
  for (uint32_t x : o.token_range_overflow_starts) put24(out, x);
  for (const auto& s : o.token_spans) put16(out, s.word_spans);
  for (uint16_t u : o.token_ranges) put16(out, u);
  put32(out, uint32_t(o.token_range_overflows.size()));
  for (uint16_t u : o.token_range_overflows) put16(out, u);
  put32(out, uint32_t(geometries.size()));
  for (const auto& g : geometries) {
    put16(out, uint32_t(g.size()));
    for (const auto& r : g) {
      put16(out, r[0]);
      put16(out, r[1]);
    }
  }
  put32(out, uint32_t(o.weights.size() / 6));
  out.insert(out.end(), o.weights.begin(), o.weights.end());
  put32(out, uint32_t(o.weight_token_ids.size()));
  for (uint16_t u : o.weight_token_ids) put16(out, u);
  put32(out, uint32_t(o.transitions.size() / 7));
  out.insert(out.end(), o.transitions.begin(), o.transitions.end());
  put32(out, uint32_t(o.spans.size()));
  for (uint32_t s : o.spans) put32(out, s);
  put32(out, uint32_t(o.states.size() / 4));
  out.insert(out.end(), o.states.begin(), o.states.end());
  if (out.size() != dst.size()) return false;
  std::memcpy(dst.data(), out.data(), out.size());
  return true;
}

}  // namespace kestrum::weighted_automata
