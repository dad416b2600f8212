// The saved form of the dynamic mask vocabulary: the artifact of the seven
// values everything else of a DynamicMaskVocab is rebuilt from (the trie,
// the alias store, the slice tries, the mask tokenizer with its state map,
// the grammar-quotiented flag and the vocabulary digest), in the record
// encoding:
//   trie                  DynamicMaskTrie record (its thirteen fields)
//   token_aliases         u32 variant index, then the form
//   llg_slice_leftovers   u64 count (always 0 here), then the slice tries
//   mask_tokenizer        option byte, then the tokenizer's record form
//   full_to_mask_state    u64 count, u32 each
//   grammar_quotiented    bool
//   source_vocab_digest   option byte, then 32 bytes
// Constraint saving and the dynamic constraint file embed the artifact as
// an optional value. Reading untrusted bytes fails with the record
// encoding's texts or those below, never builds past the input, and
// checks the rebuilt trie and the quotient map before they are used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {

struct DynamicMaskVocabArtifact {
  DynamicMaskTrie trie;
  DynamicMaskAliasStore token_aliases;
  // Slice tries are not saved: the loader's preparation rebuilds them
  // from the token bytes, so an artifact carries none (count 0).
  std::optional<tokenizer::Tokenizer> mask_tokenizer;
  std::vector<std::uint32_t> full_to_mask_state;
  bool grammar_quotiented = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest;
};

// None when the record is not initialised or still has a pending source.
std::optional<DynamicMaskVocabArtifact> to_artifact_impl(const DynamicMaskVocab& v, bool include_mask_tokenizer);
std::optional<DynamicMaskVocabArtifact> to_external_vocab_artifact(const DynamicMaskVocab& v);
// None unless the record is grammar-quotiented.
std::optional<DynamicMaskVocabArtifact> to_template_external_vocab_artifact(const DynamicMaskVocab& v);
// The rebuilt record (initialised, no pending source, no memo shared).
// `base` is accepted for the transfer form; without slices it adds nothing.
Result<DynamicMaskVocab> from_artifact_impl(DynamicMaskVocabArtifact a, const DynamicMaskVocab* base);

// A trie read from untrusted bytes fits together before a walker reads it
// without checks: a root, every index in range, the op tables consistent,
// every token id below `trie_tokens`.
bool dynamic_mask_trie_is_consistent(const DynamicMaskTrie& t, std::size_t trie_tokens);

Result<void> write_vocab_artifact(const DynamicMaskVocabArtifact& a, ByteWriter& out);
// Consumes one artifact from the front of `in`.
Result<DynamicMaskVocabArtifact> read_vocab_artifact(ByteReader& in);

inline constexpr const char* kArtifactNoTrieRoot = "dynamic-mask vocabulary artifact has no trie root";
inline constexpr const char* kArtifactMapWithoutTokenizer =
    "dynamic-mask vocabulary artifact has a quotient map without a tokenizer";
inline constexpr const char* kArtifactInvalidQuotient =
    "dynamic-mask vocabulary artifact has an invalid mask-tokenizer quotient";

}  // namespace kestrum::mask_vocab
