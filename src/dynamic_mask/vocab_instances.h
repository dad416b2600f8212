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

#include <memory>

#include "constraint/constraint.h"
#include "mask_vocab/ordered_vocab.h"
#include "vocab/vocab.h"

namespace kestrum::dynamic_mask {

// The artifacts record's prepared index (built on first call).
std::shared_ptr<const constraint::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const mask_vocab::OrderedVocabTrieArtifacts& artifacts);

// A fresh runtime instance of the vocabulary's prepared index.
constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab);

}  // namespace kestrum::dynamic_mask
