// PackedRuntimeDwa: the read-only run-time form of a DWA that mask filling
// walks at every generation step.
//
// It holds the same automaton as the DWA it was made from, with every weight
// stored as a TSID geometry plus a run of token-set ids and every token set
// stored once, so a transition lookup or a token-set view touches a few flat
// arrays and allocates nothing. Four layouts:
//   owned pooled  - owned tables (from_dwa, from_packed_bytes, DWF1/DWF2);
//   owned narrow  - 16/24-bit records (from_shared_dwa_direct), saved as DWF8;
//   backed wide   - a view over a loaded artifact buffer (DWF3, DWF7);
//   backed narrow - the same over the narrow forms (DWF4, DWF5, DWF6, DWF8).
// Queries choose the layout by two optional fields and check every index and
// bound, answering absent instead of reading out of range.
//
// Every loader checks at load time that the tables it accepts are closed
// (states name rows, rows name spans inside their pools, labels ascend
// inside rows, targets name states, weights name geometries and token-set
// ids inside their lists, token sets decode to ascending ranges), so a
// damaged section fails its load and never yields wrong masks later
// (validate_runtime_tables).
//
// Built once per compiled constraint on a compile worker; immutable after
// construction and shared by reference count; any number of threads may
// query it. A backed automaton keeps its artifact buffer alive.
//
// Where things live:
//   packed_runtime_dwa.cc        queries and token-set views, validation
//   packed_runtime_build.cc      from_dwa, from_shared_dwa_direct
//   packed_runtime_pooled.cc     from_packed_bytes ("DWP6")
//   packed_runtime_fast_wire.cc  the family: dispatch, DWF1/DWF2, DWF3, DWF7
//   packed_runtime_narrow.cc     DWF4/DWF5/DWF6/DWF8
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "weight/weight.h"
#include "weighted_automata/dwa.h"

namespace kestrum::weighted_automata {

inline constexpr uint32_t kNoFinalWeight = UINT32_MAX;
// The label that narrow layouts store as 0xFFFF.
inline constexpr int32_t kNarrowReservedLabel = 0x7FFFFFFE;

struct PackedRuntimeState {
  uint32_t row = 0;
  uint32_t final_weight = kNoFinalWeight;
  friend bool operator==(const PackedRuntimeState&, const PackedRuntimeState&) = default;
};

struct PackedRuntimeRow {
  uint32_t labels = 0;
  uint32_t targets = 0;
  uint32_t weights = 0;
  friend bool operator==(const PackedRuntimeRow&, const PackedRuntimeRow&) = default;
};

template <class T>
struct PackedRuntimeSeqPool {
  std::vector<T> values;
  std::vector<std::array<uint32_t, 2>> spans;  // (start, len) into values
  friend bool operator==(const PackedRuntimeSeqPool&, const PackedRuntimeSeqPool&) = default;
};

struct PackedRuntimeWeight {
  uint32_t geometry = 0;
  uint32_t token_ids_start = 0;
  uint32_t full = 0;  // non-zero: the full weight
  friend bool operator==(const PackedRuntimeWeight&, const PackedRuntimeWeight&) = default;
};

struct PackedRuntimeTokenSetSpan {
  uint32_t start = 0;
  uint32_t len = 0;
  uint32_t word_spans = 0;
  friend bool operator==(const PackedRuntimeTokenSetSpan&, const PackedRuntimeTokenSetSpan&) = default;
};

struct PackedRuntimeTokenSetChunk {
  std::vector<std::array<uint32_t, 2>> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  friend bool operator==(const PackedRuntimeTokenSetChunk&, const PackedRuntimeTokenSetChunk&) = default;
};

struct PackedRuntimeTokenSetLocation {
  uint32_t chunk = 0;
  uint32_t local = 0;
  friend bool operator==(const PackedRuntimeTokenSetLocation&, const PackedRuntimeTokenSetLocation&) = default;
};

struct OwnedNarrowPackedRuntimeDwa {
  std::vector<uint16_t> token_ranges;
  std::vector<PackedRuntimeTokenSetSpan> token_spans;  // start = u16 index << 1 | pair flag
  std::vector<uint32_t> token_range_overflow_starts;
  std::vector<uint16_t> token_range_overflows;
  std::vector<uint8_t> transitions;  // 7 bytes: label u16, target u24, weight u16
  std::vector<uint32_t> spans;       // per row: start << 10 | len
  std::vector<uint8_t> states;       // 4 bytes: row u16, final + 1 u16
  std::vector<uint8_t> weights;      // 6 bytes: geometry u16, token_ids_start u24, full u8
  std::vector<uint16_t> weight_token_ids;
};

struct BackedPackedRuntimeDwa {
  std::shared_ptr<const std::vector<uint8_t>> backing;
  size_t section_start = 0;
  size_t section_len = 0;
  bool narrow = false;
  bool label_dedup = false;
  bool split_target_weight = false;
  bool direct_token_spans = false;
  bool compact_token_ranges = false;
  size_t compact_overflow_locations_start = 0;
  size_t compact_overflow_values_start = 0;
  size_t compact_overflow_count = 0;
  size_t token_set_count = 0;
  size_t token_locations_start = 0;
  size_t token_word_spans_start = 0;
  size_t token_body_start = 0;
  size_t token_body_end = 0;
  std::vector<uint32_t> chunk_starts;
  std::vector<uint32_t> chunk_lens;
  std::vector<uint32_t> geometry_offsets;
  std::vector<std::array<uint32_t, 2>> narrow_geometry_spans;
  std::vector<std::array<uint16_t, 2>> narrow_geometry_pairs;
  size_t weights_start = 0, weight_count = 0;
  size_t weight_token_ids_start = 0, weight_token_id_count = 0;
  size_t label_values_start = 0, label_value_count = 0;
  size_t label_spans_start = 0, label_span_count = 0;
  size_t target_values_start = 0, target_value_count = 0;
  size_t target_spans_start = 0, target_span_count = 0;
  size_t weight_values_start = 0, weight_value_count = 0;
  size_t weight_spans_start = 0, weight_span_count = 0;
  size_t rows_start = 0, row_count = 0;
  size_t states_start = 0, state_count = 0;

  // The section's bytes.
  std::span<const uint8_t> section() const {
    return std::span<const uint8_t>(*backing).subspan(section_start, section_len);
  }

  // Narrow forms (DWF4 flags false/false/false, DWF5 true/false/false,
  // DWF6 false/true/false, DWF8 false/true/true). Errors are the reader's
  // texts as Serialization errors.
  struct Parsed;
  static Result<Parsed> parse_narrow(std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start,
                                     size_t section_len, bool label_dedup, bool split_target_weight,
                                     bool compact_token_ranges);
  static Result<Parsed> parse_dwf3(std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start,
                                   size_t section_len);
  static Result<Parsed> parse_dwf7(std::shared_ptr<const std::vector<uint8_t>> backing, size_t section_start,
                                   size_t section_len);
};

struct BackedPackedRuntimeDwa::Parsed {
  uint32_t start_state = 0;
  BackedPackedRuntimeDwa view;
};

class PackedRuntimeDwa;

// A borrowed view of one token set in whichever representation its layout
// stores. Valid while its automaton lives.
class PackedRuntimeTokenSetRef {
 public:
  enum class Form : uint8_t {
    U32Ranges,
    U16Ranges,
    U16RangeBytes,
    CompactU16,
    CompactU16Bytes,
    VarIntRanges,
    Materialized,
  };

  uint32_t id() const { return id_; }
  uint32_t word_spans() const { return word_spans_; }
  Form form() const { return form_; }
  // Number of ranges the view holds.
  uint32_t range_count() const { return count_; }
  // f(lo, hi) per range, ascending; stops early (returns false) when a
  // stored range cannot be decoded.
  template <class F>
  bool for_each_range(F&& f) const;
  // The ranges as pairs (tests, writers); absent when undecodable.
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> ranges() const;

 private:
  friend class PackedRuntimeDwa;
  uint32_t id_ = 0;
  uint32_t word_spans_ = 0;
  Form form_ = Form::U32Ranges;
  uint32_t count_ = 0;
  const void* data_ = nullptr;     // ranges, entries or bytes
  size_t data_len_ = 0;            // bytes for byte forms, elements otherwise
  const void* overflow_ = nullptr; // overflow values (compact forms)
  size_t overflow_len_ = 0;        // elements (CompactU16) or bytes (CompactU16Bytes)
  const TokenSet* set_ = nullptr;  // Materialized
};

class PackedRuntimeWeightRef;

// Entries ((lo, hi), token set) of one weight in TSID order.
class PackedRuntimeWeightEntries {
 public:
  bool full() const { return full_; }
  uint32_t entry_count() const { return count_; }
  std::optional<std::pair<std::pair<uint32_t, uint32_t>, PackedRuntimeTokenSetRef>> next();

 private:
  friend class PackedRuntimeWeightRef;
  const PackedRuntimeDwa* dwa_ = nullptr;
  uint32_t pos_ = 0;
  uint32_t count_ = 0;
  uint32_t geometry_ = 0;
  uint32_t token_ids_start_ = 0;
  bool full_ = false;
};

class PackedRuntimeWeightRef {
 public:
  PackedRuntimeWeightRef(const PackedRuntimeDwa* dwa, uint32_t index) : dwa_(dwa), index_(index) {}
  uint32_t index() const { return index_; }
  bool is_full() const;
  // Token set of the entry whose TSID range holds `tsid`; absent for the
  // full weight and for uncovered TSIDs.
  std::optional<PackedRuntimeTokenSetRef> token_set_for_tsid(uint32_t tsid) const;
  PackedRuntimeWeightEntries entries() const;

 private:
  const PackedRuntimeDwa* dwa_;
  uint32_t index_;
};

class PackedRuntimeDwa {
 public:
  // --- fields (layout selection: see top) ---
  uint32_t start_state = 0;
  std::optional<BackedPackedRuntimeDwa> backed;
  std::optional<OwnedNarrowPackedRuntimeDwa> owned_narrow;
  std::vector<PackedRuntimeTokenSetChunk> token_set_chunks;
  std::vector<PackedRuntimeTokenSetLocation> token_set_locations;
  std::optional<std::vector<std::array<uint32_t, 2>>> flat_token_ranges;
  std::optional<std::vector<std::array<uint16_t, 2>>> flat_token_ranges_u16;
  std::optional<std::vector<PackedRuntimeTokenSetSpan>> flat_token_spans;
  std::optional<std::vector<SharedTokenSet>> materialized_token_sets;
  std::optional<std::vector<uint32_t>> materialized_token_word_spans;
  std::optional<std::vector<std::vector<uint8_t>>> fast_wire_token_chunks;
  std::optional<std::vector<uint32_t>> fast_wire_token_chunk_range_counts;
  std::vector<std::vector<std::array<uint32_t, 2>>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<int32_t> label_pool;
  PackedRuntimeSeqPool<uint32_t> target_pool;
  PackedRuntimeSeqPool<uint32_t> weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;

  // --- builders (packed_runtime_build.cc, packed_runtime_pooled.cc) ---
  static Result<PackedRuntimeDwa> from_dwa(const DWA& dwa);
  static Result<PackedRuntimeDwa> from_shared_dwa_direct(const DWA& dwa);
  static Result<PackedRuntimeDwa> from_packed_bytes(std::span<const uint8_t> bytes);

  // --- queries (never fail; absent for anything out of range) ---
  std::optional<std::pair<uint32_t, PackedRuntimeWeightRef>> transition(uint32_t state, int32_t label) const;
  std::optional<PackedRuntimeWeightRef> final_weight(uint32_t state) const;
  std::optional<PackedRuntimeTokenSetRef> token_set(uint32_t id) const;
  std::vector<uint32_t> transition_token_set_ids() const;

  // --- record accessors ---
  std::optional<PackedRuntimeState> state_record(uint32_t state) const;
  std::optional<PackedRuntimeWeight> weight_record(uint32_t weight) const;
  std::optional<uint32_t> target_value_at(size_t i) const;
  std::optional<uint32_t> weight_value_at(size_t i) const;
  std::optional<uint32_t> weight_token_id_at(size_t i) const;
  // Sizes of the active layout.
  size_t state_count() const;
  size_t row_count() const;
  size_t weight_count() const;
  size_t token_set_count() const;
  size_t geometry_count() const;
  // Range count and ranges of geometry g; absent when out of range.
  std::optional<uint32_t> geometry_range_count(uint32_t g) const;
  std::optional<std::pair<uint32_t, uint32_t>> geometry_range(uint32_t g, uint32_t i) const;
  // Row r's edges: f(label, target, weight index); false when the row or a
  // value lies outside its tables.
  bool for_each_row_edge(uint32_t row, absl::FunctionRef<void(int32_t, uint32_t, uint32_t)> f) const;
  std::optional<uint32_t> row_of_state(uint32_t state) const;

  // Checks that every reference of the tables is closed (see top); the
  // error names what is broken. The loaders call it.
  Result<void> validate_runtime_tables() const;

  // --- fast-wire family (packed_runtime_fast_wire.cc, packed_runtime_narrow.cc) ---
  std::optional<size_t> fast_wire_len() const;
  std::optional<size_t> direct_fast_wire_len() const;
  bool write_direct_fast_wire_bytes(std::span<uint8_t> out) const;
  std::vector<uint8_t> fast_wire_bytes() const;
  void append_fast_wire_bytes(std::vector<uint8_t>& out) const;
  size_t fast_wire_len_for_chunks(const std::vector<std::vector<uint8_t>>* chunks, size_t chunk_count) const;
  static Result<PackedRuntimeDwa> from_fast_wire_bytes(std::span<const uint8_t> bytes);
  static Result<PackedRuntimeDwa> from_fast_wire_bytes_backed(std::span<const uint8_t> bytes, size_t length,
                                                              std::shared_ptr<const std::vector<uint8_t>> backing,
                                                              size_t section_start);
  // Narrow forms.
  std::optional<size_t> try_append_narrow_backed_fast_wire_bytes(std::vector<uint8_t>& out) const;
  std::optional<size_t> owned_narrow_fast_wire_len() const;
  bool write_owned_narrow_fast_wire_bytes(std::span<uint8_t> out) const;
  // Runtime-shaped form DWF7.
  std::optional<size_t> runtime_shaped_fast_wire_len() const;
  bool write_runtime_shaped_fast_wire_bytes(std::span<uint8_t> out) const;
  std::optional<size_t> try_append_runtime_shaped_fast_wire_bytes(std::vector<uint8_t>& out) const;
  // Length of the common wide tail of DWF1, DWF2, DWF3 and DWF7.
  size_t wide_tail_len() const;
  void append_wide_tail(std::vector<uint8_t>& out) const;
};

// ---------------------------------------------------------------------------
// Inline templates

namespace packed_runtime_internal {
inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Unsigned LEB128 at *pos within [.., end); false on truncation/overflow.
inline bool read_var(const uint8_t* data, size_t end, size_t& pos, uint64_t& out, int max_bytes) {
  uint64_t v = 0;
  for (int k = 0; k < max_bytes; ++k) {
    if (pos >= end) return false;
    const uint8_t b = data[pos++];
    if (max_bytes == 5 && k == 4 && b >= 0x10) return false;
    if (max_bytes == 10 && k == 9 && b >= 2) return false;
    v |= uint64_t(b & 0x7f) << (7 * k);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}
}  // namespace packed_runtime_internal

template <class F>
bool PackedRuntimeTokenSetRef::for_each_range(F&& f) const {
  using namespace packed_runtime_internal;
  switch (form_) {
    case Form::U32Ranges: {
      const auto* r = static_cast<const std::array<uint32_t, 2>*>(data_);
      for (uint32_t i = 0; i < count_; ++i) f(r[i][0], r[i][1]);
      return true;
    }
    case Form::U16Ranges: {
      const auto* r = static_cast<const std::array<uint16_t, 2>*>(data_);
      for (uint32_t i = 0; i < count_; ++i) f(uint32_t(r[i][0]), uint32_t(r[i][1]));
      return true;
    }
    case Form::U16RangeBytes: {
      const auto* b = static_cast<const uint8_t*>(data_);
      for (uint32_t i = 0; i < count_; ++i) f(uint32_t(load_u16(b + 4 * i)), uint32_t(load_u16(b + 4 * i + 2)));
      return true;
    }
    case Form::CompactU16:
    case Form::CompactU16Bytes: {
      const bool bytes = form_ == Form::CompactU16Bytes;
      size_t next_overflow = 0;
      for (uint32_t i = 0; i < count_; ++i) {
        const uint16_t e = bytes ? load_u16(static_cast<const uint8_t*>(data_) + 2 * i)
                                 : static_cast<const uint16_t*>(data_)[i];
        const uint32_t lo = e & 0x1FFF;
        uint32_t len = e >> 13;
        if (len == 7) {
          const size_t avail = bytes ? overflow_len_ / 2 : overflow_len_;
          if (next_overflow >= avail) return false;
          len = bytes ? load_u16(static_cast<const uint8_t*>(overflow_) + 2 * next_overflow)
                      : static_cast<const uint16_t*>(overflow_)[next_overflow];
          ++next_overflow;
        }
        f(lo, lo + len);
      }
      return true;
    }
    case Form::VarIntRanges: {
      const auto* b = static_cast<const uint8_t*>(data_);
      size_t pos = 0;
      uint64_t next = 0;
      for (uint32_t i = 0; i < count_; ++i) {
        uint64_t gap = 0, len = 0;
        if (!read_var(b, data_len_, pos, gap, 10) || !read_var(b, data_len_, pos, len, 5)) return false;
        const uint64_t lo = next + gap;
        if (lo < next || lo > UINT32_MAX || lo + len > UINT32_MAX) return false;
        f(uint32_t(lo), uint32_t(lo + len));
        next = lo + len + 1;
      }
      return true;
    }
    case Form::Materialized:
      for (const U32Range& r : set_->ranges()) f(r.start, r.end);
      return true;
  }
  return false;
}

}  // namespace kestrum::weighted_automata
