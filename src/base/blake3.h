// Blake3Hasher: portable scalar BLAKE3 (hash, keyed hash, key derivation,
// extendable output).
//
// Used wherever the library needs a stable content fingerprint (vocabulary
// digests, artifact checks). A hasher is a plain value: it owns no heap
// memory, may be copied to fork a hash, and is not synchronised (one thread
// at a time per hasher; distinct hashers are independent).
//
// The result never depends on how the input is split across update() calls.
//
//   Blake3Hasher h;
//   h.update(std::string_view("abc"));
//   Blake3Digest d = h.finalize();   // == blake3(std::string_view("abc"))
//
// Finalizing does not consume the hasher: more input may follow and later
// finalize() calls see all input so far.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;
inline constexpr size_t kBlake3BlockLen = 64;
inline constexpr size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<uint8_t, kBlake3KeyLen>;

class Blake3Hasher {
 public:
  // The default (unkeyed) hash mode.
  Blake3Hasher();

  // Keyed hash mode: a 32-byte key; the output is a MAC of the input.
  static Blake3Hasher keyed(const Blake3Key& key);

  // Key derivation mode: `context` is a hard-coded, globally unique,
  // application-specific string; the input is the key material.
  static Blake3Hasher derive_key(std::string_view context);

  // Absorbs more input. Any split of the same bytes gives the same result.
  void update(std::span<const uint8_t> input);
  void update(std::string_view input);

  // The 32-byte digest of all input so far.
  Blake3Digest finalize() const;

  // Fills `out` with the first out.size() bytes of the extendable output
  // (any length; the first 32 bytes equal finalize()).
  void finalize_xof(std::span<uint8_t> out) const;

  // Forgets all input; keeps the mode and key.
  void reset();

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter;
    std::array<uint8_t, kBlake3BlockLen> block;
    uint8_t block_len;
    uint8_t blocks_compressed;
    // Bytes absorbed into this chunk, at most kBlake3ChunkLen.
    size_t len() const {
      return size_t{blocks_compressed} * kBlake3BlockLen + block_len;
    }
  };

  Blake3Hasher(const std::array<uint32_t, 8>& key_words, uint32_t flags);
  void start_chunk(uint64_t counter);
  void chunk_update(std::span<const uint8_t> input);
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_words_;
  uint32_t flags_;
  ChunkState chunk_;
  // Chaining values of complete subtrees, largest first. A tree over at
  // most 2^64 chunks needs at most 54 entries (2^54 chunks exceeds any u64
  // byte count).
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

// One-shot unkeyed 32-byte hash.
Blake3Digest blake3(std::span<const uint8_t> input);

// Lower-case hexadecimal rendering of arbitrary bytes.
std::string to_hex(std::span<const uint8_t> bytes);

Blake3Digest blake3(std::string_view input);

}  // namespace kestrum
