// The original-to-internal token map in packed form, and OriginalTokenSet.
//
// The map is a sequence indexed by the model's token id whose values are
// internal token ids (0xFFFFFFFF: no internal token). Its saved layout:
//   "OTM2" width:u8 (1, 2 or 4) n:u32 then n values of `width` bytes
// (all-ones of the width stands for 0xFFFFFFFF, so the width is chosen from
// the largest other value m: 1 when m < 255, 2 when m < 65535, else 4).
// The older varint layout "OTM1" (n, then each value + 1 mod 2^32) is read
// by `unpack` only. `PackedOriginalTokenMap` reads an "OTM2" run in place
// inside a shared buffer (a loaded artifact) without decoding it.
//
// Immutable values, shared between threads; the codec switches are per
// thread and restored by whoever sets them.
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
#include "vocab/bitset.h"

namespace kestrum::constraint {

inline constexpr std::uint32_t kNoInternalToken = 0xFFFFFFFFu;

class PackedOriginalTokenMap {
 public:
  static Result<PackedOriginalTokenMap> parse_backed(SharedBytes backing, std::size_t start,
                                                     std::size_t len);
  // Value of original id `i` (0xFFFFFFFF for the marker); none past the end.
  std::optional<std::uint32_t> get(std::size_t i) const;
  std::vector<std::uint32_t> materialize() const;
  std::string debug_string() const;

  SharedBytes backing;
  std::size_t payload_start = 0;
  std::size_t count = 0;
  std::size_t width = 1;
};

namespace original_token_map_artifact_serde {

std::vector<std::uint8_t> pack_fixed(std::span<const std::uint32_t> values);
Result<std::vector<std::uint32_t>> unpack(std::span<const std::uint8_t> bytes);
Result<std::uint32_t> take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& pos);

bool set_packed(bool on);
bool set_external(bool on);
bool packed();
bool external();

void serialize(std::span<const std::uint32_t> values, ByteWriter& out);
bool deserialize(RecordDecoder& in, std::vector<std::uint32_t>& out);

}  // namespace original_token_map_artifact_serde

// A compact set of original token ids (boundary and composition data).
class OriginalTokenSet {
 public:
  enum class Kind : std::uint8_t { Empty, Sparse, Dense, AllByteTokensAtLeastTwo };

  OriginalTokenSet() = default;
  static OriginalTokenSet all_byte_tokens_at_least_two();
  // `ids` ascending without repeats; `max_id` at least the largest.
  static OriginalTokenSet from_sorted_unique(std::vector<std::uint32_t> ids,
                                             std::uint32_t max_id);

  Kind kind() const { return kind_; }
  const std::vector<std::uint32_t>* sparse_ids() const { return sparse_.get(); }
  const BitSet* dense_bits() const { return dense_.get(); }

  // Ascending member ids, the token list (id, bytes) in id order giving the
  // members of AllByteTokensAtLeastTwo.
  std::vector<std::uint32_t> canonical_ids(
      std::span<const std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens) const;
  std::string debug_string() const;

 private:
  Kind kind_ = Kind::Empty;
  std::shared_ptr<const std::vector<std::uint32_t>> sparse_;
  std::shared_ptr<const BitSet> dense_;
};

}  // namespace kestrum::constraint
