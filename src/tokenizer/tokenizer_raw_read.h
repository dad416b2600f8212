// Raw tokenizer form reader: one entry point that looks at a form's
// four-byte tag and decodes the fast forms "TKF1", "TKF2" and "TKF3" back
// into a `Tokenizer` of N physical states (no terminal expressions, no
// virtual runtimes, empty caches except a TKF3 scalar-dispatch flag).
//
// The bytes are untrusted: every count, offset table, target and terminal
// id is checked before use, counts are checked against the bytes left
// before anything is reserved, and every failure is an error text (kind
// Serialization), never a crash. Used by constraint loading for tokenizer
// sections. Re-entrant; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/shared_bytes.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// Decodes an owned byte block; nothing of `bytes` is kept.
Result<Tokenizer> from_fast_bytes(std::span<const uint8_t> bytes);

// Decodes a form lying inside a saved artifact's shared buffer: `bytes` must
// be the very window `backing[offset .. offset + bytes.size())`.
Result<Tokenizer> from_fast_bytes_backed(std::span<const uint8_t> bytes, SharedBytes backing,
                                         size_t offset);

// Every little-endian u16 of `bytes` (pairs from the start; a final odd
// byte is ignored) is below `bound`.
bool u16_values_all_below(std::span<const uint8_t> bytes, size_t bound);

}  // namespace kestrum::tokenizer
