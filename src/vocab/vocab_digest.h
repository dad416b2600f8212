// Vocabulary content digest: the 32-byte BLAKE3 fingerprint that identifies
// a vocabulary's token strings across saved artifacts.
//
// The digest is the unkeyed BLAKE3 hash of this transcript (integers
// little-endian), a persisted format that must never change:
//
//   "kestrum-vocab-content-v1" and one 0x00 byte     25 bytes
//   token count N                                    u64
//   per entry, in ascending token id order:
//     id                                             u32
//     byte length L                                  u64
//     the token's bytes                              L bytes
//
// Only the id-to-bytes entries take part; exact-only ids do not, and a token
// with an empty string contributes its id and a zero length.
//
// Computed for a `Vocab` (once, then kept in its derived-data cache) or from
// any ascending (id, bytes) sequence, so loaders can digest a token table
// without building a vocabulary first. Callable from any thread; the only
// shared state is the vocabulary's cache, which has its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/blake3.h"

namespace kestrum {

class Vocab;

// The digest as stored in a vocabulary's derived-data cache (its own type,
// so that the type can key the cache). Callers receive a copy of `bytes`.
struct VocabContentDigest {
  std::array<uint8_t, 32> bytes;
};

inline constexpr std::string_view kVocabContentDigestTag =
    std::string_view("kestrum-vocab-content-v1\0", 25);

// Size of the staging buffer of the buffered feed: the transcript reaches the
// hasher in blocks of this size, long token strings bypass it.
inline constexpr size_t kVocabDigestStagingBytes = 4096;

// The vocabulary's digest, computed on first use (as vocab_content_digest_of
// below, so the environment switches apply then) and kept in its derived-data
// cache; later calls, on it or on any copy, return the stored value without
// reading the environment. Never fails.
std::array<uint8_t, 32> vocab_content_digest(const Vocab& vocab);

// The digest computed afresh, with the chosen feed; no cache, no environment.
std::array<uint8_t, 32> compute_vocab_content_digest(const Vocab& vocab,
                                                     bool buffered);

// Incremental transcript writer. Give the token count up front, then every
// entry once in strictly ascending id order, then call finish() once.
//
// `buffered` only chooses how bytes are fed to the hasher (one update per
// field, or 4096-byte blocks), never the result. A sequence that breaks the
// promised count or order would make a digest of the wrong transcript, so it
// stops with an internal invariant failure instead.
class VocabDigestTranscript {
 public:
  VocabDigestTranscript(uint64_t token_count, bool buffered);

  void add_token(uint32_t id, std::span<const uint8_t> bytes);
  std::array<uint8_t, 32> finish();

 private:
  void append(std::span<const uint8_t> bytes);
  void append_token_bytes(std::span<const uint8_t> bytes);
  void flush();

  Blake3Hasher hasher_;
  uint64_t expected_count_;
  uint64_t added_ = 0;
  int64_t last_id_ = -1;
  bool buffered_;
  bool finished_ = false;
  size_t staged_ = 0;
  std::array<uint8_t, kVocabDigestStagingBytes> stage_;
};

// Digest of `token_count` entries produced by `for_each_token(emit)`, which
// must call `emit(uint32_t id, std::span<const uint8_t> bytes)` once per
// entry in ascending id order. `buffered` never changes the result.
template <class ForEachToken>
std::array<uint8_t, 32> compute_vocab_content_digest_of(
    uint64_t token_count, ForEachToken&& for_each_token, bool buffered) {
  VocabDigestTranscript transcript(token_count, buffered);
  for_each_token([&](uint32_t id, std::span<const uint8_t> bytes) {
    transcript.add_token(id, bytes);
  });
  return transcript.finish();
}

// The digest as the library computes it on a cache miss: reads
// KESTRUM_BUFFERED_VOCAB_DIGEST (default on; "", "0", "no", "off" and
// "false", trimmed and in any letter case, select the unbuffered feed) at
// every call. When buffered and KESTRUM_VALIDATE_BUFFERED_VOCAB_DIGEST is
// present (any value), recomputes unbuffered, writes
// "[kestrum/validate][buffered_vocab_digest] exact=true tokens=N" to
// standard error when the two agree and fails an internal invariant when
// they do not.
template <class ForEachToken>
std::array<uint8_t, 32> vocab_content_digest_of(uint64_t token_count,
                                                ForEachToken&& for_each_token);

namespace vocab_digest_internal {
bool buffered_digest_enabled();
bool validate_buffered_digest_requested();
// Compares the two feeds' results; reports or fails as described above.
void check_buffered_digest(const std::array<uint8_t, 32>& buffered,
                           const std::array<uint8_t, 32>& unbuffered,
                           uint64_t token_count);
}  // namespace vocab_digest_internal

template <class ForEachToken>
std::array<uint8_t, 32> vocab_content_digest_of(uint64_t token_count,
                                                ForEachToken&& for_each_token) {
  const bool buffered = vocab_digest_internal::buffered_digest_enabled();
  std::array<uint8_t, 32> digest =
      compute_vocab_content_digest_of(token_count, for_each_token, buffered);
  if (buffered && vocab_digest_internal::validate_buffered_digest_requested()) {
    vocab_digest_internal::check_buffered_digest(
        digest,
        compute_vocab_content_digest_of(token_count, for_each_token, false),
        token_count);
  }
  return digest;
}

}  // namespace kestrum
