// Token bytes of a constraint: the owned table and the packed table read in
// place, with their two wire layouts and the record-field codec.
//
// Owned form (`TokenBytesMap`): the vocabulary's own id-to-bytes table
// (`VocabEntries`, ascending ids), shared by reference count; a compiled
// constraint holds the very table of the vocabulary it was compiled for.
// Packed form (`PackedTokenBytes`): one byte run inside a shared buffer
// (for a loaded constraint, the whole artifact), validated once and then
// read without copying any byte string.
//
// Layouts, little-endian, unaligned:
//   "TBP2" mode:u8 n:u32 [ids: n x u32 if mode 1] offsets:(n+1) x u32 data
//   "TBP1" mode:u8 n:varint, per entry [gap:varint if mode 1] len:varint bytes
// Mode 0 is dense (entry k has id k), 1 sparse. `pack` writes "TBP2" unless
// the data area cannot be addressed with u32 offsets, then "TBP1". Both
// readers accept both layouts.
//
// Packed tables and owned maps are immutable and may be read by any number
// of threads; the codec switches are per thread (the saved-constraint
// writer and reader set them around one record and restore them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "base/shared_bytes.h"
#include "vocab/vocab.h"

namespace kestrum::constraint {

// The owned token-bytes table. Never null in a record (use
// `empty_token_bytes_map`).
using TokenBytesMap = std::shared_ptr<const VocabEntries>;

// One shared empty table (the placeholder of the external codec).
const TokenBytesMap& empty_token_bytes_map();
// A fresh table from (id, bytes) pairs; of several pairs with one id the
// last one wins.
TokenBytesMap token_bytes_map_from_pairs(std::vector<Vocab::Pair> pairs);

using TokenBytesView = std::span<const std::uint8_t>;

struct PackedTokenBytesIndexed {
  std::size_t count = 0;
  std::optional<std::size_t> sparse_ids_start;  // 9 for a sparse run
  std::size_t offsets_start = 0;
  std::size_t data_start = 0;
  friend bool operator==(const PackedTokenBytesIndexed&,
                         const PackedTokenBytesIndexed&) = default;
};

class PackedTokenBytes {
 public:
  // Validates the `len` bytes at `start` of `wire` and keeps a reference on
  // the buffer. Error texts as listed in token_bytes.cc.
  static Result<PackedTokenBytes> parse_backed(SharedBytes wire, std::size_t start,
                                               std::size_t len);
  // pack(map) in a fresh buffer, then parse_backed over it.
  static Result<PackedTokenBytes> from_runtime_entries(const VocabEntries& map);

  // Number of entries.
  std::size_t count() const { return indexed ? indexed->count : spans.size(); }
  // Bytes of `id` as a view into `wire`, or none when the id has no entry.
  std::optional<TokenBytesView> get(std::uint32_t id) const;
  std::optional<std::uint32_t> token_id_at(std::size_t index) const;
  std::optional<TokenBytesView> bytes_at_index(std::size_t index) const;
  std::optional<TokenBytesView> indexed_bytes_at(const PackedTokenBytesIndexed& header,
                                                 std::size_t index) const;
  std::optional<std::size_t> indexed_sparse_token_index(
      const PackedTokenBytesIndexed& header, std::uint32_t id) const;
  // (id, bytes) of entries 0 .. count-1. parse_backed checks only the
  // first and last offsets of an indexed run (so that opening a table costs
  // the same whatever its size); an entry whose inner offsets are broken
  // does not resolve and is left out here and in `for_each`.
  std::vector<std::pair<std::uint32_t, TokenBytesView>> iter() const;
  // Calls f(id, bytes) for every resolving entry in entry order; no
  // allocation.
  template <class F>
  void for_each(F&& f) const {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) {
      auto id = token_id_at(i);
      auto bytes = bytes_at_index(i);
      if (!id || !bytes) continue;
      f(*id, *bytes);
    }
  }
  // An owned table with a copy of every entry; an entry that does not
  // resolve fails with "validated packed token index should have an id" or
  // "validated packed token index should have bytes".
  Result<TokenBytesMap> materialize() const;
  // The packed run itself.
  TokenBytesView run() const { return wire.span().subspan(wire_start, wire_len); }

  std::string debug_string() const;

  // Fields, in declaration order.
  SharedBytes wire;
  std::size_t wire_start = 0;
  std::size_t wire_len = 0;
  std::optional<PackedTokenBytesIndexed> indexed;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // legacy: (start, len)
  std::optional<std::vector<std::uint32_t>> sparse_ids;        // legacy sparse only
};

// The vocabulary's derived-data cache entry holding its packed token bytes
// (stored by vocabulary preparation, compared by `token_bytes_match_vocab`).
struct VocabPackedTokenBytes {
  PackedTokenBytes table;
};

namespace token_bytes_artifact_serde {

// "TBP2" bytes (or "TBP1" when the data area reaches 4 GiB).
std::vector<std::uint8_t> pack(const VocabEntries& map);
std::vector<std::uint8_t> pack_legacy(const VocabEntries& map);
// The owned table of a run in either layout (every byte string copied).
Result<TokenBytesMap> unpack(std::span<const std::uint8_t> bytes);

// Primitives (exposed for tests and for the other packed forms' readers).
Result<std::uint32_t> read_u32_at(std::span<const std::uint8_t> bytes, std::size_t pos);
Result<std::uint32_t> take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& pos);
void put_var_u32(std::vector<std::uint8_t>& out, std::uint32_t v);

// Per-thread switches; each setter returns the previous value.
bool set_packed(bool on);
bool set_external(bool on);
bool set_defer_unpack(bool on);
bool packed();
bool external();
bool defer_unpack();
// Takes the table a deferred read left on this thread (the slot empties).
std::optional<PackedTokenBytes> take_deferred();

// The record-field codec of `token_bytes`.
void serialize(const TokenBytesMap& map, ByteWriter& out);
bool deserialize(RecordDecoder& in, TokenBytesMap& out);

}  // namespace token_bytes_artifact_serde

}  // namespace kestrum::constraint
