// Vocabulary content digest transcript and its environment switches.
#include "vocab/vocab_digest.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "vocab/vocab.h"

namespace kestrum {
namespace {

template <class T>
std::array<uint8_t, sizeof(T)> le_bytes(T v) {
  std::array<uint8_t, sizeof(T)> out;
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return out;
}

}  // namespace

VocabDigestTranscript::VocabDigestTranscript(uint64_t token_count,
                                             bool buffered)
    : expected_count_(token_count), buffered_(buffered) {
  append(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(kVocabContentDigestTag.data()),
      kVocabContentDigestTag.size()));
  append(le_bytes<uint64_t>(token_count));
}

void VocabDigestTranscript::add_token(uint32_t id,
                                      std::span<const uint8_t> bytes) {
  if (finished_) {
    fail_internal_invariant("vocabulary digest token added after finish");
  }
  if (added_ == expected_count_) {
    fail_internal_invariant(
        "vocabulary digest received more tokens than its declared count");
  }
  if (static_cast<int64_t>(id) <= last_id_) {
    fail_internal_invariant(
        "vocabulary digest tokens must come in strictly ascending id order");
  }
  last_id_ = id;
  ++added_;
  if (!buffered_) {
    // One hasher update per field: the plain feed the buffered one is
    // checked against.
    hasher_.update(le_bytes<uint32_t>(id));
    hasher_.update(le_bytes<uint64_t>(bytes.size()));
    hasher_.update(bytes);
    return;
  }
  // The id and length are staged together; the transcript is the same.
  std::array<uint8_t, 12> header;
  const auto id_le = le_bytes<uint32_t>(id);
  const auto len_le = le_bytes<uint64_t>(bytes.size());
  std::copy(id_le.begin(), id_le.end(), header.begin());
  std::copy(len_le.begin(), len_le.end(), header.begin() + 4);
  append(header);
  append_token_bytes(bytes);
}

std::array<uint8_t, 32> VocabDigestTranscript::finish() {
  if (finished_) {
    fail_internal_invariant("vocabulary digest finished twice");
  }
  if (added_ != expected_count_) {
    fail_internal_invariant(
        "vocabulary digest received fewer tokens than its declared count");
  }
  finished_ = true;
  flush();
  return hasher_.finalize();
}

// Buffered: copy into the staging block, handing it over whenever it holds
// exactly kVocabDigestStagingBytes. Unbuffered: one hasher update per field.
void VocabDigestTranscript::append(std::span<const uint8_t> bytes) {
  if (!buffered_) {
    hasher_.update(bytes);
    return;
  }
  if (bytes.size() < stage_.size() - staged_) {  // common case: fits, no flush
    std::memcpy(stage_.data() + staged_, bytes.data(), bytes.size());
    staged_ += bytes.size();
    return;
  }
  while (!bytes.empty()) {
    size_t take = std::min(stage_.size() - staged_, bytes.size());
    std::memcpy(stage_.data() + staged_, bytes.data(), take);
    staged_ += take;
    bytes = bytes.subspan(take);
    if (staged_ == stage_.size()) flush();
  }
}

// Buffered feed only. Long strings go straight to the hasher once the
// staging block is empty, so large tokens are not copied.
void VocabDigestTranscript::append_token_bytes(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (staged_ == 0 && bytes.size() >= stage_.size()) {
      hasher_.update(bytes);
      return;
    }
    size_t take = std::min(stage_.size() - staged_, bytes.size());
    std::memcpy(stage_.data() + staged_, bytes.data(), take);
    staged_ += take;
    bytes = bytes.subspan(take);
    if (staged_ == stage_.size()) flush();
  }
}

void VocabDigestTranscript::flush() {
  if (staged_ == 0) return;
  hasher_.update(std::span<const uint8_t>(stage_.data(), staged_));
  staged_ = 0;
}

namespace vocab_digest_internal {

// Default on; an empty value or a false word turns it off.
bool buffered_digest_enabled() {
  return env_flag_enabled_by_default("KESTRUM_BUFFERED_VOCAB_DIGEST");
}

bool validate_buffered_digest_requested() {
  return env_present("KESTRUM_VALIDATE_BUFFERED_VOCAB_DIGEST");
}

void check_buffered_digest(const std::array<uint8_t, 32>& buffered,
                           const std::array<uint8_t, 32>& unbuffered,
                           uint64_t token_count) {
  if (buffered != unbuffered) {
    fail_internal_invariant(
        "buffered vocabulary digest changed the canonical byte transcript");
  }
  DiagLine(Channel::Validate, "buffered_vocab_digest")
      .kv("exact", true)
      .kv("tokens", token_count)
      .emit();
}

}  // namespace vocab_digest_internal

namespace {

template <class Emit>
void emit_entries(const Vocab& vocab, Emit&& emit) {
  for (const VocabEntry& e : vocab.entries()) emit(e.id, e.bytes);
}

}  // namespace

std::array<uint8_t, 32> compute_vocab_content_digest(const Vocab& vocab,
                                                     bool buffered) {
  return compute_vocab_content_digest_of(
      vocab.entries().size(),
      [&](auto&& emit) { emit_entries(vocab, emit); }, buffered);
}

std::array<uint8_t, 32> vocab_content_digest(const Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabContentDigest>()) {
    return hit->bytes;
  }
  // Computed without the cache lock; a concurrent first caller may compute
  // the same value, and the first one stored stays.
  auto fresh = std::make_shared<const VocabContentDigest>(
      VocabContentDigest{vocab_content_digest_of(
          vocab.entries().size(),
          [&](auto&& emit) { emit_entries(vocab, emit); })});
  vocab.vocab_derived_cache_set_internal<VocabContentDigest>(fresh);
  return fresh->bytes;
}

}  // namespace kestrum
