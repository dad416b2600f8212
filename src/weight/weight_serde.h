// How a Weight is written inside saved records (base/record.h): in the plain
// form, or as a u32 index into a weight pool stored beside the records
// (weight/weight_pool.h), chosen by per-thread serialisation contexts.
//
// Plain form (record encoding: fixed-width little-endian, u64 counts):
//   u8 full (1 = the full weight, no entries) | u64 N | N x WeightSerdeEntry
//   WeightSerdeEntry = u32 tsid start, u32 tsid end, u64 M,
//                      M x (u32 token start, u32 token end)
// Pooled form: the pool index as u32, nothing else.
//
// The saved-constraint container opens the contexts around a record encode
// or decode, on the thread that runs it:
//   save:   begin_pooled_weight_serde_encode(weights)   (or _encode_ids)
//           encode the records; end_pooled_weight_serde_encode();
//           pack_pooled_weights(weights) is the pool, index i = weight i.
//   load:   begin_pooled_weight_serde_decode(unpack_pooled_weights(pool))
//           decode the records; end_pooled_weight_serde_decode();
//   defer:  begin_pooled_weight_serde_deferred_decode(weight count)
//           decode (every weight reads as an empty placeholder, its index
//           is recorded); take_pooled_weight_serde_deferred_ids();
//           end_pooled_weight_serde_decode(); resolve the ids against a
//           PackedRuntimeWeightPool.
// A context is visible only on the thread that opened it: a record must be
// encoded or decoded wholly on that thread.
//
// Errors. Decoding errors go through the record decoder ("invalid pooled
// Weight index", "invalid deferred pooled Weight index", end of input, bool
// errors, and "invalid serialized Weight: ..." for plain forms the writer
// never produces). The record encoder has no error path, so an encode that
// meets a weight missing from the context ("Weight missing from active
// pooled serialization context") writes a 4-byte placeholder and records the
// error on the thread; encode_record_with_weights() (or
// take_pooled_weight_serde_encode_error()) hands it to the caller. Protocol
// breaches (nesting, a visitation count mismatch) are internal invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "weight/weight.h"

namespace kestrum {

// One entry of the plain form: a TSID range and its token ranges.
struct WeightSerdeEntry {
  std::pair<std::uint32_t, std::uint32_t> tsid{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;

  KESTRUM_RECORD_FIELDS(tsid, tokens)
  friend bool operator==(const WeightSerdeEntry&, const WeightSerdeEntry&) = default;
};

// The plain form of a weight as a value.
struct WeightSerde {
  bool full = false;
  std::vector<WeightSerdeEntry> entries;

  KESTRUM_RECORD_FIELDS(full, entries)
  friend bool operator==(const WeightSerde&, const WeightSerde&) = default;
};

// The plain form of `weight`: flag set and no entries for the full weight,
// else one entry per map entry, ascending.
WeightSerde weight_to_serde(const Weight& weight);
// The maximal ranges of `set`, ascending, as [start, end] pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> rangeset_to_vec(const TokenSet& set);
// Builds and interns (global interners) the weight of `entries`; entries
// whose token list is empty are dropped. Well-formed input (what
// weight_to_serde makes) is built in one pass; other input is normalised as
// if each range were inserted in order (later entries win on overlaps).
Weight weight_from_serde_entries(std::vector<WeightSerdeEntry> entries);
// Why `entries` are not what the writer makes (reversed, unsorted,
// overlapping or touching ranges; touching entries with equal token sets),
// or none when they are.
std::optional<std::string> check_serde_entries(std::span<const WeightSerdeEntry> entries);

// --- Encode context ------------------------------------------------------------

// Identity mode: weight i of `weights` encodes as i (for a stored weight
// listed twice, its last position). Stops ("pooled Weight encode context
// must not nest") when an encoder is installed on this thread.
void begin_pooled_weight_serde_encode(std::span<const Weight> weights);
// Sequence mode: the k-th weight encoded writes ids[k], whatever it is.
void begin_pooled_weight_serde_encode_ids(std::vector<std::uint32_t> ids);
bool pooled_weight_serde_encode_enabled();
// The index for `weight`; advances the cursor in sequence mode. None when no
// encoder is installed, the weight is unknown, or the ids are used up.
std::optional<std::uint32_t> pooled_weight_serde_encode_index(const Weight& weight);
// Removes the encoder (nothing without one). In sequence mode every id must
// have been used, else it stops with "packed Weight encode visitation count
// mismatch" (after removing the encoder).
void end_pooled_weight_serde_encode();
// The first encode error recorded on this thread since the last take.
std::optional<Error> take_pooled_weight_serde_encode_error();

// --- Decode contexts -----------------------------------------------------------

// Installs the decoded pool. Stops ("pooled Weight decode context must not
// nest") when one is installed on this thread.
void begin_pooled_weight_serde_decode(std::vector<Weight> weights);
// weights[index], or none without a list or past its end.
std::optional<Weight> pooled_weight_serde_decode_index(std::uint32_t index);
// Deferred mode over a pool of `count` weights; empties the recorded ids.
// Stops ("deferred pooled Weight decode context must not nest") when a
// deferred count is set on this thread.
void begin_pooled_weight_serde_deferred_decode(std::uint64_t count);
// Records `index` and returns the empty placeholder when index < count;
// none otherwise (nothing recorded).
std::optional<Weight> pooled_weight_serde_deferred_decode_index(std::uint32_t index);
// The recorded indices in visit order (repeats kept); the list is emptied.
std::vector<std::uint32_t> take_pooled_weight_serde_deferred_ids();
bool pooled_weight_serde_decode_enabled();
// Removes the list and the deferred count; keeps the recorded ids.
void end_pooled_weight_serde_decode();

// --- Weight through the record encoder -----------------------------------------

namespace weight_serde_internal {
// Writes the plain form (the same bytes as encoding weight_to_serde(weight),
// without building it).
template <class Sink>
void write_plain_weight(Sink& s, const Weight& weight) {
  if (weight.is_full()) {
    s.write_u8(1);
    s.write_u64(0);
    return;
  }
  s.write_u8(0);
  s.write_u64(weight.map().size());
  for (const WeightMapEntry& e : weight.map()) {
    s.write_u32(e.start);
    s.write_u32(e.end);
    s.write_u64(e.value->range_count());
    for (const U32Range& r : e.value->ranges()) {
      s.write_u32(r.start);
      s.write_u32(r.end);
    }
  }
}
// The pooled index of `weight` for an encode (records the error when absent).
std::uint32_t pooled_index_for_encode(const Weight& weight);
bool read_weight(RecordDecoder& d, Weight& out);
}  // namespace weight_serde_internal

template <>
struct RecordCodec<Weight> {
  // 4 bytes in the pooled form, 9 in the plain form.
  static constexpr std::size_t min_size = 4;

  template <class Sink>
  static void encode(Sink& s, const Weight& w) {
    if (pooled_weight_serde_encode_enabled()) {
      if constexpr (std::is_same_v<Sink, RecordSizeCounter>) {
        s.write_u32(0);  // sizing must not consume a sequence-mode id
      } else {
        s.write_u32(weight_serde_internal::pooled_index_for_encode(w));
      }
      return;
    }
    weight_serde_internal::write_plain_weight(s, w);
  }
  static bool decode(RecordDecoder& d, Weight& out) {
    return weight_serde_internal::read_weight(d, out);
  }
};

// Encodes `value` (any record, weights anywhere inside) and reports the
// first encode error instead of the bytes.
template <class T>
Result<std::vector<std::uint8_t>> encode_record_with_weights(const T& value) {
  (void)take_pooled_weight_serde_encode_error();
  std::vector<std::uint8_t> out = encode_record(value);
  if (std::optional<Error> e = take_pooled_weight_serde_encode_error()) return std::move(*e);
  return out;
}

}  // namespace kestrum
