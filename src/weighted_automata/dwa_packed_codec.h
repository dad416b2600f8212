// Element codecs of the pooled byte form "DWP6" and the decode-time
// token-set inventory.
//
// The form is a sequence of lists whose elements are length-prefixed bodies
// (layout in dwa_packed_write.cc). Every decoder here takes one body (a view
// into the input), must consume it exactly, and returns its value or a
// Serialization error whose message is the exact text the form's readers
// report ("truncated packed DWA varint", ...). Decoders are pure: they read
// their slice and tables the reader already built, so any number run at
// once on the task pool. Decoded token sets and weights are artifact-local
// (not interned), so equal contents from two decodes are distinct objects.
//
// Varints are unsigned LEB128; longer-than-necessary forms are accepted (the
// writers never make them). Counts read from the input are untrusted: no
// decoder reserves more than the bytes left could back.
//
// The inventory slot is per thread: the reader installs what it decoded,
// the saved-constraint loader carries it to the thread that runs the
// run-time cache rebuild, which takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "weight/weight.h"
#include "weighted_automata/dwa.h"

namespace kestrum::weighted_automata {

using ByteSpan = std::span<const uint8_t>;

// Serialization error with the message `text`.
inline Error packed_error(std::string text) { return Error::serialization(std::move(text)); }

// --- primitive readers (cursor moves only on success) ---
Result<uint32_t> take_var_u32(ByteSpan bytes, size_t& cursor);
Result<uint64_t> take_var_u64(ByteSpan bytes, size_t& cursor);
// `count` slices, each a u32 varint length then that many bytes; `name` is
// the element name of the messages. Views into `bytes`.
Result<std::vector<ByteSpan>> take_length_prefixed_slices(ByteSpan bytes, size_t& cursor,
                                                          uint64_t count, std::string_view name);

inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}
inline uint64_t zigzag_encode(int64_t d) {
  return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}
// Appends the shortest LEB128 form.
inline void put_var(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}
inline size_t var_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Mask words touched by [start, end], the word-span cost of one range.
inline uint32_t range_word_span(uint32_t start, uint32_t end) { return (end >> 6) - (start >> 6) + 1; }
inline uint32_t add_saturating(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

struct DecodedTokenSet {
  SharedTokenSet set;
  uint32_t word_spans = 0;
};
using TsidRange = std::pair<uint32_t, uint32_t>;  // inclusive

// --- element decoders ---
Result<std::vector<DecodedTokenSet>> decode_packed_token_set_chunk(ByteSpan body);
Result<std::vector<TsidRange>> decode_packed_weight_geometry(ByteSpan body);
Result<Weight> decode_packed_weight(ByteSpan body, std::span<const DecodedTokenSet> token_sets,
                                    std::span<const std::vector<TsidRange>> geometries);
Result<DwaRowMap> decode_packed_transition_row(ByteSpan body, std::span<const Weight> weights,
                                               uint32_t state_count);
Result<std::vector<int32_t>> decode_packed_label_sequence(ByteSpan body);
// `name` is "target" or "weight-id".
Result<std::vector<uint32_t>> decode_packed_u32_sequence(ByteSpan body, std::string_view name);

// --- decode-time token-set inventory ---
struct PackedDwaTokenSetInventory {
  absl::flat_hash_map<uintptr_t, SharedTokenSet> row_token_sets;
  absl::flat_hash_map<uintptr_t, SharedTokenSet> final_token_sets;
  absl::flat_hash_map<uintptr_t, uint32_t> row_word_spans;
};

// The calling thread's slot.
void install_packed_decode_token_set_inventory(PackedDwaTokenSetInventory inventory);
std::optional<PackedDwaTokenSetInventory> take_packed_decode_token_set_inventory();
void clear_packed_decode_token_set_inventory();

struct DWA::ArtifactDecode {
  DWA dwa;
  std::optional<PackedDwaTokenSetInventory> inventory;
};

}  // namespace kestrum::weighted_automata
