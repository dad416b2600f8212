// Scalar BLAKE3. Entry points: Blake3Hasher and blake3(); the compression
// function and the chunk/parent plumbing below are private.
//
// The input is split into 1024-byte chunks of 64-byte blocks; each chunk
// yields a chaining value, and chaining values merge pairwise into a
// left-complete binary tree whose root is compressed with the ROOT flag. A
// completed chunk is only folded into the tree once more input arrives,
// because the last chunk (or the last parent) must be finalized as the root.
#include "base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrum {
namespace {

constexpr std::array<uint32_t, 8> kIv = {
    0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u,
};

enum Flag : uint32_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
  kKeyedHash = 1u << 4,
  kDeriveKeyContext = 1u << 5,
  kDeriveKeyMaterial = 1u << 6,
};

constexpr size_t kRounds = 7;

// Message word order of every round: round 0 reads the words in order and
// each later round applies the fixed permutation to the previous order.
constexpr std::array<std::array<uint8_t, 16>, kRounds> make_schedule() {
  constexpr std::array<uint8_t, 16> perm = {2, 6,  3,  10, 7,  0,  4,  13,
                                            1, 11, 12, 5,  9,  14, 15, 8};
  std::array<std::array<uint8_t, 16>, kRounds> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < kRounds; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}
constexpr auto kSchedule = make_schedule();

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, 4);
}

inline Words16 load_block(const uint8_t* p) {
  Words16 m;
  for (size_t i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
  return m;
}

inline Words8 load_key(const uint8_t* p) {
  Words8 k;
  for (size_t i = 0; i < 8; ++i) k[i] = load_le32(p + 4 * i);
  return k;
}

#define KESTRUM_BLAKE3_G(a, b, c, d, x, y) \
  do {                                     \
    a = a + b + (x);                       \
    d = std::rotr(d ^ a, 16);              \
    c = c + d;                             \
    b = std::rotr(b ^ c, 12);              \
    a = a + b + (y);                       \
    d = std::rotr(d ^ a, 8);               \
    c = c + d;                             \
    b = std::rotr(b ^ c, 7);               \
  } while (0)

// The 16-word state after the seven rounds and the output feed-forward.
// Its first 8 words are the chaining value; all 16 are root output bytes.
Words16 compress(const Words8& cv, const Words16& m, uint64_t counter,
                 uint32_t block_len, uint32_t flags) {
  uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3];
  uint32_t v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  uint32_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  uint32_t v12 = static_cast<uint32_t>(counter);
  uint32_t v13 = static_cast<uint32_t>(counter >> 32);
  uint32_t v14 = block_len, v15 = flags;
#if defined(__clang__)
#pragma clang loop unroll(full)
#elif defined(__GNUC__)
#pragma GCC unroll 7
#endif
  for (size_t r = 0; r < kRounds; ++r) {
    const auto& s = kSchedule[r];
    KESTRUM_BLAKE3_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
    KESTRUM_BLAKE3_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
    KESTRUM_BLAKE3_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
    KESTRUM_BLAKE3_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
    KESTRUM_BLAKE3_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
    KESTRUM_BLAKE3_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
    KESTRUM_BLAKE3_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
    KESTRUM_BLAKE3_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
  }
  return {v0 ^ v8,  v1 ^ v9,  v2 ^ v10, v3 ^ v11, v4 ^ v12, v5 ^ v13,
          v6 ^ v14, v7 ^ v15, v8 ^ cv[0], v9 ^ cv[1], v10 ^ cv[2], v11 ^ cv[3],
          v12 ^ cv[4], v13 ^ cv[5], v14 ^ cv[6], v15 ^ cv[7]};
}

#undef KESTRUM_BLAKE3_G

inline Words8 compress_cv(const Words8& cv, const Words16& m, uint64_t counter,
                          uint32_t block_len, uint32_t flags) {
  Words16 full = compress(cv, m, counter, block_len, flags);
  Words8 out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

// A compression not yet run: either its chaining value feeds a parent, or it
// is the root and is run once per 64-byte output block.
struct PendingOutput {
  Words8 input_cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 chaining_value() const {
    return compress_cv(input_cv, block, counter, block_len, flags);
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint64_t output_block = 0;
    uint8_t buf[kBlake3BlockLen];
    while (!out.empty()) {
      Words16 words =
          compress(input_cv, block, output_block, block_len, flags | kRoot);
      for (size_t i = 0; i < 16; ++i) store_le32(buf + 4 * i, words[i]);
      size_t take = std::min(out.size(), kBlake3BlockLen);
      std::memcpy(out.data(), buf, take);
      out = out.subspan(take);
      ++output_block;
    }
  }
};

PendingOutput parent_output(const Words8& left, const Words8& right,
                            const Words8& key, uint32_t flags) {
  Words16 m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return {key, m, 0, static_cast<uint32_t>(kBlake3BlockLen), flags | kParent};
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::array<uint32_t, 8>& key_words,
                           uint32_t flags)
    : key_words_(key_words), flags_(flags) {
  start_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  return Blake3Hasher(load_key(key.data()), kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Blake3Digest context_key = context_hasher.finalize();
  return Blake3Hasher(load_key(context_key.data()), kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  cv_stack_len_ = 0;
  start_chunk(0);
}

void Blake3Hasher::start_chunk(uint64_t counter) {
  chunk_.cv = key_words_;
  chunk_.chunk_counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Absorbs at most the rest of the current chunk. A full block stays buffered
// until more bytes arrive, since the chunk's last block needs CHUNK_END.
void Blake3Hasher::chunk_update(std::span<const uint8_t> input) {
  ChunkState& c = chunk_;
  while (!input.empty()) {
    if (c.block_len == kBlake3BlockLen) {
      uint32_t flags = flags_ | (c.blocks_compressed == 0 ? kChunkStart : 0u);
      c.cv = compress_cv(c.cv, load_block(c.block.data()), c.chunk_counter,
                         kBlake3BlockLen, flags);
      ++c.blocks_compressed;
      c.block_len = 0;
      c.block.fill(0);
    }
    size_t take = std::min(kBlake3BlockLen - c.block_len, input.size());
    std::memcpy(c.block.data() + c.block_len, input.data(), take);
    c.block_len = static_cast<uint8_t>(c.block_len + take);
    input = input.subspan(take);
  }
}

// `total_chunks` counts chunks including this one. Each trailing zero bit of
// the count marks a completed subtree on the stack that merges with it.
void Blake3Hasher::push_chunk_cv(std::array<uint32_t, 8> cv,
                                 uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_output(cv_stack_[cv_stack_len_], cv, key_words_, flags_)
             .chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.len() == kBlake3ChunkLen) {
      Words16 m = load_block(chunk_.block.data());
      Words8 cv = compress_cv(chunk_.cv, m, chunk_.chunk_counter,
                              kBlake3BlockLen, flags_ | kChunkEnd);
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
    }
    // Whole chunks that are certainly not the last one are hashed straight
    // from the input, skipping the block buffer.
    if (chunk_.len() == 0 && input.size() > kBlake3ChunkLen) {
      Words8 cv = key_words_;
      const uint8_t* p = input.data();
      for (size_t b = 0; b < kBlake3ChunkLen / kBlake3BlockLen; ++b) {
        uint32_t flags = flags_;
        if (b == 0) flags |= kChunkStart;
        if (b + 1 == kBlake3ChunkLen / kBlake3BlockLen) flags |= kChunkEnd;
        cv = compress_cv(cv, load_block(p + b * kBlake3BlockLen),
                         chunk_.chunk_counter, kBlake3BlockLen, flags);
      }
      uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
      input = input.subspan(kBlake3ChunkLen);
      continue;
    }
    size_t take = std::min(kBlake3ChunkLen - chunk_.len(), input.size());
    chunk_update(input.first(take));
    input = input.subspan(take);
  }
}

void Blake3Hasher::finalize_xof(std::span<uint8_t> out) const {
  const ChunkState& c = chunk_;
  uint32_t chunk_flags =
      flags_ | kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0u);
  // The block buffer is zeroed whenever it is emptied, so the unused tail
  // of a partial last block is already the required zero padding.
  PendingOutput output{c.cv, load_block(c.block.data()), c.chunk_counter,
                       c.block_len, chunk_flags};
  for (size_t i = cv_stack_len_; i > 0; --i) {
    output = parent_output(cv_stack_[i - 1], output.chaining_value(),
                           key_words_, flags_);
  }
  output.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d;
  finalize_xof(d);
  return d;
}

Blake3Digest blake3(std::span<const uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace kestrum
