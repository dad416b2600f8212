// Per-constraint instances of the dynamic mask vocabulary index.
//
// Building the token byte trie and the original-token tables of a model
// vocabulary is costly, while the run-time caches of an index must never be
// shared between constraints. So the index of a vocabulary is built once
// (the prepared index) and every constraint receives a fresh runtime
// instance of it: the immutable tables shared, the caches empty.
//
// The prepared index lives in the vocabulary's ordered-vocabulary artifacts
// (mask_vocab/ordered_vocab.h), built at most once per record: its trie is
// the record's prefix tree (trie token p is ordered-vocabulary position p,
// standing for every original id spelling that string). With
// KESTRUM_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE set (any value; read each
// time a prepared index is built) the trie is split at the root by the
// tokens' character type instead, as the run-time preparation builds it
// from a constraint's token table. Both index the same tokens. Any thread.
// TODO: the compatibility slices (the index "with slices") come with the
// string-compatibility slices of the dynamic engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "constraint/constraint.h"
#include "mask_vocab/ordered_vocab.h"
#include "vocab/vocab.h"

namespace kestrum::dynamic_mask {

// The artifacts record's prepared index (built on first call).
std::shared_ptr<const constraint::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const mask_vocab::OrderedVocabTrieArtifacts& artifacts);

// A fresh runtime instance of the vocabulary's prepared index.
constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab);
// The same for the recursive provider (an index without slices).
constraint::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const Vocab& vocab);

// A partition of a vocabulary's tokens into classes that the grammar cannot
// tell apart, one representative token per class.
struct VocabularyPartition {
  std::vector<std::uint32_t> original_to_class;          // per original id (not read here)
  std::vector<std::vector<std::uint32_t>> classes;       // original ids per class
  std::vector<std::uint32_t> representatives;            // one per class, in class order
};

// An index over the representatives only: one trie token per distinct
// representative byte string, standing for every original id of the
// classes whose representatives spell it. Marked as a quotient of the full
// vocabulary (its digest recorded); its all-tokens words are the full
// vocabulary's. `materialize_runtime_indexes` is accepted for callers that
// only transfer the index; the run-time tables are built either way.
// Fails with a message for a malformed partition or a representative that
// is not in the vocabulary.
std::variant<constraint::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const Vocab& vocab, VocabularyPartition partition, bool materialize_runtime_indexes);

}  // namespace kestrum::dynamic_mask
