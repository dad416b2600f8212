// PackedRuntimeDwa queries over all four layouts, the token-set views and
// the load-time table validation.
//
// Every read of a backed section goes through `rd`, which checks the offset
// against the section length first; the owned tables are indexed only after
// a bounds test. Nothing here allocates on the query paths.
#include "weighted_automata/packed_runtime_dwa.h"

#include <algorithm>

namespace kestrum::weighted_automata {
namespace {

using namespace packed_runtime_internal;

// Bytes [off, off + n) of a backed section, or null.
const uint8_t* rd(const BackedPackedRuntimeDwa& b, size_t off, size_t n) {
  if (off > b.section_len || n > b.section_len - off) return nullptr;
  return b.backing->data() + b.section_start + off;
}
std::optional<uint32_t> rd_u32(const BackedPackedRuntimeDwa& b, size_t off) {
  const uint8_t* p = rd(b, off, 4);
  if (!p) return std::nullopt;
  return load_u32(p);
}
std::optional<uint32_t> rd_u24(const BackedPackedRuntimeDwa& b, size_t off) {
  const uint8_t* p = rd(b, off, 3);
  if (!p) return std::nullopt;
  return load_u24(p);
}
std::optional<uint16_t> rd_u16(const BackedPackedRuntimeDwa& b, size_t off) {
  const uint8_t* p = rd(b, off, 2);
  if (!p) return std::nullopt;
  return load_u16(p);
}
// Offsets are computed in 64 bits and never wrap: counts are at most 2^32.
size_t at(size_t start, size_t stride, size_t index) { return start + stride * index; }

int32_t narrow_label(uint16_t v) { return v == 0xFFFF ? kNarrowReservedLabel : int32_t(v); }

struct Span {
  uint32_t start = 0;
  uint32_t len = 0;
};
struct RowSpans {
  Span labels, targets, weights;
};
Span unpack_span(uint32_t v) { return Span{v >> 10, v & 1023}; }

Error invalid(const std::string& what) { return Error::serialization("invalid packed runtime DWA " + what); }

}  // namespace

// ---------------------------------------------------------------------------
// Token-set views

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> PackedRuntimeTokenSetRef::ranges() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!for_each_range([&](uint32_t lo, uint32_t hi) { out.emplace_back(lo, hi); })) return std::nullopt;
  return out;
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeDwa::token_set(uint32_t id) const {
  using Form = PackedRuntimeTokenSetRef::Form;
  PackedRuntimeTokenSetRef r;
  r.id_ = id;
  if (!backed) {
    if (owned_narrow) {
      const OwnedNarrowPackedRuntimeDwa& n = *owned_narrow;
      if (id >= n.token_spans.size()) return std::nullopt;
      const PackedRuntimeTokenSetSpan& s = n.token_spans[id];
      const size_t begin = s.start >> 1;
      const bool pairs = (s.start & 1) != 0;
      const size_t end = id + 1 < n.token_spans.size() ? (n.token_spans[id + 1].start >> 1) : n.token_ranges.size();
      if (begin > end || end > n.token_ranges.size()) return std::nullopt;
      const size_t units = end - begin;
      r.word_spans_ = s.word_spans;
      if (pairs) {
        if (units % 2 != 0 || units / 2 != s.len) return std::nullopt;
        r.form_ = Form::U16Ranges;
        r.count_ = s.len;
        r.data_ = n.token_ranges.data() + begin;
        r.data_len_ = s.len;
        return r;
      }
      if (units != s.len || id >= n.token_range_overflow_starts.size()) return std::nullopt;
      const size_t o0 = n.token_range_overflow_starts[id];
      const size_t o1 = id + 1 < n.token_range_overflow_starts.size() ? n.token_range_overflow_starts[id + 1]
                                                                      : n.token_range_overflows.size();
      if (o0 > o1 || o1 > n.token_range_overflows.size()) return std::nullopt;
      r.form_ = Form::CompactU16;
      r.count_ = s.len;
      r.data_ = n.token_ranges.data() + begin;
      r.data_len_ = units;
      r.overflow_ = n.token_range_overflows.data() + o0;
      r.overflow_len_ = o1 - o0;
      return r;
    }
    if (materialized_token_sets) {
      if (!materialized_token_word_spans || id >= materialized_token_sets->size() ||
          id >= materialized_token_word_spans->size())
        return std::nullopt;
      r.form_ = Form::Materialized;
      r.set_ = (*materialized_token_sets)[id].get();
      r.count_ = uint32_t(r.set_->range_count());
      r.word_spans_ = (*materialized_token_word_spans)[id];
      return r;
    }
    if (flat_token_spans && (flat_token_ranges_u16 || flat_token_ranges)) {
      if (id >= flat_token_spans->size()) return std::nullopt;
      const PackedRuntimeTokenSetSpan& s = (*flat_token_spans)[id];
      const size_t n = flat_token_ranges_u16 ? flat_token_ranges_u16->size() : flat_token_ranges->size();
      if (uint64_t{s.start} + s.len > n) return std::nullopt;
      r.count_ = s.len;
      r.word_spans_ = s.word_spans;
      if (flat_token_ranges_u16) {
        r.form_ = Form::U16Ranges;
        r.data_ = flat_token_ranges_u16->data() + s.start;
      } else {
        r.form_ = Form::U32Ranges;
        r.data_ = flat_token_ranges->data() + s.start;
      }
      r.data_len_ = s.len;
      return r;
    }
    if (id >= token_set_locations.size()) return std::nullopt;
    const PackedRuntimeTokenSetLocation& loc = token_set_locations[id];
    if (loc.chunk >= token_set_chunks.size()) return std::nullopt;
    const PackedRuntimeTokenSetChunk& ch = token_set_chunks[loc.chunk];
    if (loc.local >= ch.spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& s = ch.spans[loc.local];
    if (uint64_t{s.start} + s.len > ch.ranges.size()) fail_internal_invariant("packed runtime chunk span exceeds its ranges");
    r.form_ = Form::U32Ranges;
    r.count_ = s.len;
    r.data_ = ch.ranges.data() + s.start;
    r.data_len_ = s.len;
    r.word_spans_ = s.word_spans;
    return r;
  }

  const BackedPackedRuntimeDwa& b = *backed;
  if (id >= b.token_set_count) return std::nullopt;
  if (b.token_body_end < b.token_body_start || b.token_body_end > b.section_len) return std::nullopt;
  const size_t body_len = b.token_body_end - b.token_body_start;
  const uint8_t* body = b.backing->data() + b.section_start + b.token_body_start;
  if (b.direct_token_spans) {
    const uint8_t* rec = rd(b, at(b.token_locations_start, 12, id), 12);
    if (!rec) return std::nullopt;
    const uint64_t first = load_u32(rec), count = load_u32(rec + 4);
    if ((first + count) * 4 > body_len) return std::nullopt;
    r.form_ = Form::U16RangeBytes;
    r.count_ = uint32_t(count);
    r.data_ = body + 4 * first;
    r.data_len_ = 4 * count;
    r.word_spans_ = load_u32(rec + 8);
    return r;
  }
  if (b.split_target_weight) {
    auto l0 = rd_u24(b, at(b.token_locations_start, 3, id));
    if (!l0) return std::nullopt;
    std::optional<uint32_t> l1 = id + 1 < b.token_set_count ? rd_u24(b, at(b.token_locations_start, 3, id + 1))
                                                            : std::optional<uint32_t>(uint32_t(body_len));
    if (!l1) return std::nullopt;
    auto ws = rd_u16(b, at(b.token_word_spans_start, 2, id));
    if (!ws) return std::nullopt;
    uint32_t lo = *l0, hi = *l1;
    bool pairs = true;
    if (b.compact_token_ranges) {
      pairs = (lo & 1) != 0;
      lo &= ~uint32_t{1};
      if (id + 1 < b.token_set_count) hi &= ~uint32_t{1};
    }
    if (lo > hi || hi > body_len) return std::nullopt;
    r.word_spans_ = *ws;
    if (pairs) {
      if ((hi - lo) % 4 != 0) return std::nullopt;
      r.form_ = Form::U16RangeBytes;
      r.count_ = (hi - lo) / 4;
      r.data_ = body + lo;
      r.data_len_ = hi - lo;
      return r;
    }
    auto o0 = rd_u24(b, at(b.compact_overflow_locations_start, 3, id));
    if (!o0) return std::nullopt;
    std::optional<uint32_t> o1 = id + 1 < b.token_set_count
                                     ? rd_u24(b, at(b.compact_overflow_locations_start, 3, id + 1))
                                     : std::optional<uint32_t>(uint32_t(b.compact_overflow_count));
    if (!o1 || *o0 > *o1 || *o1 > b.compact_overflow_count) return std::nullopt;
    const uint8_t* ov = rd(b, at(b.compact_overflow_values_start, 2, *o0), 2 * size_t(*o1 - *o0));
    if (!ov && *o1 != *o0) return std::nullopt;
    r.form_ = Form::CompactU16Bytes;
    r.count_ = (hi - lo) / 2;
    r.data_ = body + lo;
    r.data_len_ = hi - lo;
    r.overflow_ = ov;
    r.overflow_len_ = 2 * size_t(*o1 - *o0);
    return r;
  }
  const uint8_t* area;
  size_t area_len;
  size_t loc;
  if (b.narrow) {
    auto l = rd_u24(b, at(b.token_locations_start, 3, id));
    auto ws = rd_u16(b, at(b.token_word_spans_start, 2, id));
    if (!l || !ws || *l >= body_len) return std::nullopt;
    area = body;
    area_len = body_len;
    loc = *l;
    r.word_spans_ = *ws;
  } else {
    auto l = rd_u32(b, at(b.token_locations_start, 4, id));
    auto ws = rd_u32(b, at(b.token_word_spans_start, 4, id));
    if (!l || !ws) return std::nullopt;
    const uint32_t chunk = *l >> 24, offset = *l & 0xFFFFFF;
    if (chunk >= b.chunk_starts.size() || chunk >= b.chunk_lens.size() || offset >= b.chunk_lens[chunk])
      return std::nullopt;
    area = rd(b, b.chunk_starts[chunk], b.chunk_lens[chunk]);
    if (!area) return std::nullopt;
    area_len = b.chunk_lens[chunk];
    loc = offset;
    r.word_spans_ = *ws;
  }
  uint64_t count = 0;
  if (!read_var(area, area_len, loc, count, 5)) return std::nullopt;
  r.form_ = Form::VarIntRanges;
  r.count_ = uint32_t(count);
  r.data_ = area + loc;
  r.data_len_ = area_len - loc;
  return r;
}

// ---------------------------------------------------------------------------
// Records

size_t PackedRuntimeDwa::state_count() const {
  if (owned_narrow) return owned_narrow->states.size() / 4;
  if (!backed) return states.size();
  return backed->state_count;
}
size_t PackedRuntimeDwa::row_count() const {
  if (owned_narrow) return owned_narrow->spans.size();
  if (!backed) return rows.size();
  return backed->row_count;
}
size_t PackedRuntimeDwa::weight_count() const {
  if (owned_narrow) return owned_narrow->weights.size() / 6;
  if (!backed) return weights.size();
  return backed->weight_count;
}
size_t PackedRuntimeDwa::token_set_count() const {
  if (backed) return backed->token_set_count;
  if (owned_narrow) return owned_narrow->token_spans.size();
  if (materialized_token_sets) return materialized_token_sets->size();
  if (flat_token_spans) return flat_token_spans->size();
  return token_set_locations.size();
}
size_t PackedRuntimeDwa::geometry_count() const {
  if (!backed) return geometries.size();
  if (backed->narrow) return backed->narrow_geometry_spans.size();
  return backed->geometry_offsets.size();
}

std::optional<PackedRuntimeState> PackedRuntimeDwa::state_record(uint32_t s) const {
  if (owned_narrow) {
    const auto& st = owned_narrow->states;
    if (size_t{s} * 4 + 4 > st.size()) return std::nullopt;
    const uint8_t* p = st.data() + size_t{s} * 4;
    return PackedRuntimeState{load_u16(p), uint32_t(load_u16(p + 2)) - 1};
  }
  if (!backed) {
    if (s >= states.size()) return std::nullopt;
    return states[s];
  }
  const BackedPackedRuntimeDwa& b = *backed;
  if (s >= b.state_count) return std::nullopt;
  if (b.narrow) {
    const uint8_t* p = rd(b, at(b.states_start, 4, s), 4);
    if (!p) return std::nullopt;
    return PackedRuntimeState{load_u16(p), uint32_t(load_u16(p + 2)) - 1};
  }
  const uint8_t* p = rd(b, at(b.states_start, 8, s), 8);
  if (!p) return std::nullopt;
  return PackedRuntimeState{load_u32(p), load_u32(p + 4)};
}

std::optional<PackedRuntimeWeight> PackedRuntimeDwa::weight_record(uint32_t w) const {
  if (owned_narrow) {
    const auto& ws = owned_narrow->weights;
    if (size_t{w} * 6 + 6 > ws.size()) return std::nullopt;
    const uint8_t* p = ws.data() + size_t{w} * 6;
    return PackedRuntimeWeight{load_u16(p), load_u24(p + 2), p[5]};
  }
  if (!backed) {
    if (w >= weights.size()) return std::nullopt;
    return weights[w];
  }
  const BackedPackedRuntimeDwa& b = *backed;
  if (w >= b.weight_count) return std::nullopt;
  if (b.narrow) {
    const uint8_t* p = rd(b, at(b.weights_start, 6, w), 6);
    if (!p) return std::nullopt;
    return PackedRuntimeWeight{load_u16(p), load_u24(p + 2), p[5]};
  }
  const uint8_t* p = rd(b, at(b.weights_start, 12, w), 12);
  if (!p) return std::nullopt;
  return PackedRuntimeWeight{load_u32(p), load_u32(p + 4), load_u32(p + 8)};
}

namespace {
// Target and weight of transition entry i of a backed narrow section.
std::optional<std::pair<uint32_t, uint32_t>> narrow_entry(const BackedPackedRuntimeDwa& b, size_t i) {
  if (i >= b.target_value_count) return std::nullopt;
  if (b.split_target_weight) {
    const size_t stride = b.label_dedup ? 5 : 7;
    const size_t skip = b.label_dedup ? 0 : 2;
    const uint8_t* p = rd(b, at(b.target_values_start, stride, i) + skip, 5);
    if (!p) return std::nullopt;
    return std::pair{load_u24(p), uint32_t(load_u16(p + 3))};
  }
  const size_t stride = b.label_dedup ? 4 : 6;
  const size_t skip = b.label_dedup ? 0 : 2;
  auto v = rd_u32(b, at(b.target_values_start, stride, i) + skip);
  if (!v) return std::nullopt;
  return std::pair{*v & 0x1FFFF, *v >> 17};
}
}  // namespace

std::optional<uint32_t> PackedRuntimeDwa::target_value_at(size_t i) const {
  if (owned_narrow) {
    const auto& t = owned_narrow->transitions;
    if (i * 7 + 7 > t.size()) return std::nullopt;
    return load_u24(t.data() + i * 7 + 2);
  }
  if (!backed) {
    if (i >= target_pool.values.size()) return std::nullopt;
    return target_pool.values[i];
  }
  if (backed->narrow) {
    auto e = narrow_entry(*backed, i);
    if (!e) return std::nullopt;
    return e->first;
  }
  if (i >= backed->target_value_count) return std::nullopt;
  return rd_u32(*backed, at(backed->target_values_start, 4, i));
}

std::optional<uint32_t> PackedRuntimeDwa::weight_value_at(size_t i) const {
  if (owned_narrow) {
    const auto& t = owned_narrow->transitions;
    if (i * 7 + 7 > t.size()) return std::nullopt;
    return load_u16(t.data() + i * 7 + 5);
  }
  if (!backed) {
    if (i >= weight_id_pool.values.size()) return std::nullopt;
    return weight_id_pool.values[i];
  }
  if (backed->narrow) {
    auto e = narrow_entry(*backed, i);
    if (!e) return std::nullopt;
    return e->second;
  }
  if (i >= backed->weight_value_count) return std::nullopt;
  return rd_u32(*backed, at(backed->weight_values_start, 4, i));
}

std::optional<uint32_t> PackedRuntimeDwa::weight_token_id_at(size_t i) const {
  if (owned_narrow) {
    if (i >= owned_narrow->weight_token_ids.size()) return std::nullopt;
    return owned_narrow->weight_token_ids[i];
  }
  if (!backed) {
    if (i >= weight_token_ids.size()) return std::nullopt;
    return weight_token_ids[i];
  }
  if (i >= backed->weight_token_id_count) return std::nullopt;
  if (backed->narrow) {
    auto v = rd_u16(*backed, at(backed->weight_token_ids_start, 2, i));
    if (!v) return std::nullopt;
    return uint32_t(*v);
  }
  return rd_u32(*backed, at(backed->weight_token_ids_start, 4, i));
}

std::optional<uint32_t> PackedRuntimeDwa::geometry_range_count(uint32_t g) const {
  if (!backed) {
    if (g >= geometries.size()) return std::nullopt;
    return uint32_t(geometries[g].size());
  }
  const BackedPackedRuntimeDwa& b = *backed;
  if (b.narrow) {
    if (g >= b.narrow_geometry_spans.size()) return std::nullopt;
    return b.narrow_geometry_spans[g][1];
  }
  if (g >= b.geometry_offsets.size()) return std::nullopt;
  return rd_u32(b, b.geometry_offsets[g]);
}

std::optional<std::pair<uint32_t, uint32_t>> PackedRuntimeDwa::geometry_range(uint32_t g, uint32_t i) const {
  if (!backed) {
    if (g >= geometries.size() || i >= geometries[g].size()) return std::nullopt;
    return std::pair{geometries[g][i][0], geometries[g][i][1]};
  }
  const BackedPackedRuntimeDwa& b = *backed;
  if (b.narrow) {
    if (g >= b.narrow_geometry_spans.size()) return std::nullopt;
    const auto [start, count] = b.narrow_geometry_spans[g];
    if (i >= count || uint64_t{start} + i >= b.narrow_geometry_pairs.size()) return std::nullopt;
    const auto& p = b.narrow_geometry_pairs[start + i];
    return std::pair{uint32_t(p[0]), uint32_t(p[1])};
  }
  if (g >= b.geometry_offsets.size()) return std::nullopt;
  auto k = rd_u32(b, b.geometry_offsets[g]);
  if (!k || i >= *k) return std::nullopt;
  const uint8_t* p = rd(b, b.geometry_offsets[g] + 4 + 8 * size_t{i}, 8);
  if (!p) return std::nullopt;
  return std::pair{load_u32(p), load_u32(p + 4)};
}

// ---------------------------------------------------------------------------
// Rows and transitions

namespace {

std::optional<RowSpans> row_spans(const PackedRuntimeDwa& d, uint32_t r) {
  if (d.owned_narrow) {
    if (r >= d.owned_narrow->spans.size()) return std::nullopt;
    const Span s = unpack_span(d.owned_narrow->spans[r]);
    return RowSpans{s, s, s};
  }
  if (!d.backed) {
    if (r >= d.rows.size()) return std::nullopt;
    const PackedRuntimeRow& row = d.rows[r];
    if (row.labels >= d.label_pool.spans.size() || row.targets >= d.target_pool.spans.size() ||
        row.weights >= d.weight_id_pool.spans.size())
      return std::nullopt;
    auto sp = [](const std::array<uint32_t, 2>& a) { return Span{a[0], a[1]}; };
    return RowSpans{sp(d.label_pool.spans[row.labels]), sp(d.target_pool.spans[row.targets]),
                    sp(d.weight_id_pool.spans[row.weights])};
  }
  const BackedPackedRuntimeDwa& b = *d.backed;
  if (r >= b.row_count) return std::nullopt;
  if (b.narrow) {
    uint32_t label_id = r;
    if (b.label_dedup) {
      auto v = rd_u16(b, at(b.rows_start, 2, r));
      if (!v) return std::nullopt;
      label_id = *v;
    }
    if (label_id >= b.label_span_count || r >= b.target_span_count || r >= b.weight_span_count) return std::nullopt;
    auto l = rd_u32(b, at(b.label_spans_start, 4, label_id));
    auto t = rd_u32(b, at(b.target_spans_start, 4, r));
    auto w = rd_u32(b, at(b.weight_spans_start, 4, r));
    if (!l || !t || !w) return std::nullopt;
    return RowSpans{unpack_span(*l), unpack_span(*t), unpack_span(*w)};
  }
  const uint8_t* rec = rd(b, at(b.rows_start, 12, r), 12);
  if (!rec) return std::nullopt;
  const uint32_t li = load_u32(rec), ti = load_u32(rec + 4), wi = load_u32(rec + 8);
  if (li >= b.label_span_count || ti >= b.target_span_count || wi >= b.weight_span_count) return std::nullopt;
  const uint8_t* l = rd(b, at(b.label_spans_start, 8, li), 8);
  const uint8_t* t = rd(b, at(b.target_spans_start, 8, ti), 8);
  const uint8_t* w = rd(b, at(b.weight_spans_start, 8, wi), 8);
  if (!l || !t || !w) return std::nullopt;
  return RowSpans{Span{load_u32(l), load_u32(l + 4)}, Span{load_u32(t), load_u32(t + 4)},
                  Span{load_u32(w), load_u32(w + 4)}};
}

std::optional<int32_t> label_value(const PackedRuntimeDwa& d, size_t i) {
  if (d.owned_narrow) {
    const auto& t = d.owned_narrow->transitions;
    if (i * 7 + 7 > t.size()) return std::nullopt;
    return narrow_label(load_u16(t.data() + i * 7));
  }
  if (!d.backed) {
    if (i >= d.label_pool.values.size()) return std::nullopt;
    return d.label_pool.values[i];
  }
  const BackedPackedRuntimeDwa& b = *d.backed;
  if (i >= b.label_value_count) return std::nullopt;
  if (b.narrow) {
    const size_t stride = b.label_dedup ? 2 : (b.split_target_weight ? 7 : 6);
    auto v = rd_u16(b, at(b.label_values_start, stride, i));
    if (!v) return std::nullopt;
    return narrow_label(*v);
  }
  auto v = rd_u32(b, at(b.label_values_start, 4, i));
  if (!v) return std::nullopt;
  return int32_t(*v);
}

}  // namespace

std::optional<uint32_t> PackedRuntimeDwa::row_of_state(uint32_t s) const {
  auto st = state_record(s);
  if (!st) return std::nullopt;
  return st->row;
}

std::optional<std::pair<uint32_t, PackedRuntimeWeightRef>> PackedRuntimeDwa::transition(uint32_t s,
                                                                                        int32_t label) const {
  auto st = state_record(s);
  if (!st) return std::nullopt;
  auto spans = row_spans(*this, st->row);
  if (!spans || spans->labels.len == 0) return std::nullopt;
  uint32_t lo = 0, hi = spans->labels.len;
  std::optional<uint32_t> found;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    auto v = label_value(*this, size_t{spans->labels.start} + mid);
    if (!v) return std::nullopt;
    if (label < *v) {
      hi = mid;
    } else if (label > *v) {
      lo = mid + 1;
    } else {
      found = mid;
      break;
    }
  }
  if (!found || *found >= spans->targets.len || *found >= spans->weights.len) return std::nullopt;
  auto target = target_value_at(size_t{spans->targets.start} + *found);
  auto weight = weight_value_at(size_t{spans->weights.start} + *found);
  if (!target || !weight || !weight_record(*weight)) return std::nullopt;
  return std::pair{*target, PackedRuntimeWeightRef(this, *weight)};
}

std::optional<PackedRuntimeWeightRef> PackedRuntimeDwa::final_weight(uint32_t s) const {
  auto st = state_record(s);
  if (!st || st->final_weight == kNoFinalWeight || !weight_record(st->final_weight)) return std::nullopt;
  return PackedRuntimeWeightRef(this, st->final_weight);
}

bool PackedRuntimeDwa::for_each_row_edge(uint32_t row,
                                         absl::FunctionRef<void(int32_t, uint32_t, uint32_t)> f) const {
  auto spans = row_spans(*this, row);
  if (!spans) return false;
  if (spans->targets.len != spans->labels.len || spans->weights.len != spans->labels.len) return false;
  for (uint32_t i = 0; i < spans->labels.len; ++i) {
    auto l = label_value(*this, size_t{spans->labels.start} + i);
    auto t = target_value_at(size_t{spans->targets.start} + i);
    auto w = weight_value_at(size_t{spans->weights.start} + i);
    if (!l || !t || !w) return false;
    f(*l, *t, *w);
  }
  return true;
}

std::vector<uint32_t> PackedRuntimeDwa::transition_token_set_ids() const {
  const size_t nw = weight_count();
  std::vector<uint8_t> used(nw, 0);
  const size_t nr = std::min<size_t>(row_count(), size_t{UINT32_MAX} + 1);
  for (size_t r = 0; r < nr; ++r) {
    auto spans = row_spans(*this, uint32_t(r));
    if (!spans) continue;
    for (uint32_t i = 0; i < spans->weights.len; ++i) {
      auto w = weight_value_at(size_t{spans->weights.start} + i);
      if (w && *w < nw) used[*w] = 1;
    }
  }
  const size_t nt = token_set_count();
  std::vector<uint8_t> flags(nt, 0);
  for (size_t w = 0; w < nw; ++w) {
    if (!used[w]) continue;
    auto rec = weight_record(uint32_t(w));
    if (!rec || rec->full) continue;
    auto k = geometry_range_count(rec->geometry);
    if (!k) continue;
    for (uint32_t i = 0; i < *k; ++i) {
      auto id = weight_token_id_at(size_t{rec->token_ids_start} + i);
      if (id && *id < nt) flags[*id] = 1;
    }
  }
  std::vector<uint32_t> out;
  for (size_t t = 0; t < nt && t <= UINT32_MAX; ++t)
    if (flags[t]) out.push_back(uint32_t(t));
  return out;
}

// ---------------------------------------------------------------------------
// Weight views

bool PackedRuntimeWeightRef::is_full() const {
  auto rec = dwa_->weight_record(index_);
  return rec && rec->full != 0;
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeWeightRef::token_set_for_tsid(uint32_t tsid) const {
  auto rec = dwa_->weight_record(index_);
  if (!rec || rec->full) return std::nullopt;
  auto n = dwa_->geometry_range_count(rec->geometry);
  if (!n || *n == 0) return std::nullopt;
  uint32_t lo = 0, hi = *n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    auto r = dwa_->geometry_range(rec->geometry, mid);
    if (!r) return std::nullopt;
    if (tsid < r->first) {
      hi = mid;
    } else if (r->second >= tsid) {
      auto id = dwa_->weight_token_id_at(size_t{rec->token_ids_start} + mid);
      if (!id) return std::nullopt;
      return dwa_->token_set(*id);
    } else {
      lo = mid + 1;
    }
  }
  return std::nullopt;
}

PackedRuntimeWeightEntries PackedRuntimeWeightRef::entries() const {
  PackedRuntimeWeightEntries e;
  e.dwa_ = dwa_;
  auto rec = dwa_->weight_record(index_);
  if (!rec) return e;
  e.full_ = rec->full != 0;
  e.geometry_ = rec->geometry;
  e.token_ids_start_ = rec->token_ids_start;
  if (!e.full_) e.count_ = dwa_->geometry_range_count(rec->geometry).value_or(0);
  return e;
}

std::optional<std::pair<std::pair<uint32_t, uint32_t>, PackedRuntimeTokenSetRef>> PackedRuntimeWeightEntries::next() {
  if (pos_ >= count_) return std::nullopt;
  const uint32_t p = pos_++;
  auto range = dwa_->geometry_range(geometry_, p);
  if (!range) {
    pos_ = count_;
    return std::nullopt;
  }
  auto id = dwa_->weight_token_id_at(size_t{token_ids_start_} + p);
  if (!id) {
    pos_ = count_;
    return std::nullopt;
  }
  auto set = dwa_->token_set(*id);
  if (!set) {
    pos_ = count_;
    return std::nullopt;
  }
  return std::pair{*range, *set};
}

// ---------------------------------------------------------------------------
// Validation

Result<void> PackedRuntimeDwa::validate_runtime_tables() const {
  const size_t ns = state_count(), nr = row_count(), nw = weight_count(), nt = token_set_count(),
               ng = geometry_count();
  if (ns > 0 && start_state >= ns) return invalid("start state");
  for (size_t s = 0; s < ns; ++s) {
    auto st = state_record(uint32_t(s));
    if (!st || st->row >= nr) return invalid("state row");
    if (st->final_weight != kNoFinalWeight && st->final_weight >= nw) return invalid("state final weight");
  }
  for (size_t r = 0; r < nr; ++r) {
    std::optional<int32_t> prev;
    bool labels_ok = true, targets_ok = true, weights_ok = true;
    const bool ok = for_each_row_edge(uint32_t(r), [&](int32_t l, uint32_t t, uint32_t w) {
      if (prev && *prev >= l) labels_ok = false;
      prev = l;
      if (t >= ns) targets_ok = false;
      if (w >= nw) weights_ok = false;
    });
    if (!ok) return invalid("row span");
    if (!labels_ok) return invalid("row labels");
    if (!targets_ok) return invalid("target state");
    if (!weights_ok) return invalid("row weight");
  }
  for (size_t g = 0; g < ng; ++g) {
    auto k = geometry_range_count(uint32_t(g));
    if (!k) return invalid("geometry");
    uint64_t min_lo = 0;
    for (uint32_t i = 0; i < *k; ++i) {
      auto r = geometry_range(uint32_t(g), i);
      if (!r || r->first > r->second || r->first < min_lo) return invalid("geometry");
      min_lo = uint64_t{r->second} + 1;
    }
  }
  for (size_t w = 0; w < nw; ++w) {
    auto rec = weight_record(uint32_t(w));
    if (!rec) return invalid("weight");
    if (rec->full) continue;
    if (rec->geometry >= ng) return invalid("weight geometry");
    const uint32_t k = *geometry_range_count(rec->geometry);
    for (uint32_t i = 0; i < k; ++i) {
      auto id = weight_token_id_at(size_t{rec->token_ids_start} + i);
      if (!id || *id >= nt) return invalid("weight token-set id");
    }
  }
  for (size_t t = 0; t < nt; ++t) {
    auto set = token_set(uint32_t(t));
    if (!set) return invalid("token set");
    uint64_t min_lo = 0;
    bool sorted = true;
    const bool decoded = set->for_each_range([&](uint32_t lo, uint32_t hi) {
      if (lo > hi || lo < min_lo) sorted = false;
      min_lo = uint64_t{hi} + 1;
    });
    if (!decoded || !sorted) return invalid("token set");
  }
  return {};
}

}  // namespace kestrum::weighted_automata
