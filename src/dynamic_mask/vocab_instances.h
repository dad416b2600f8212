// Per-constraint instances of the dynamic mask vocabulary index.
//
// Building the token byte trie and the original-token tables of a model
// vocabulary is costly, while the run-time caches of an index must never be
// shared between constraints. So the index of a vocabulary is built once
// (the prepared index, the same one the run-time preparation builds from a
// constraint's token table, shared by every copy of the vocabulary) and every constraint receives a
// fresh runtime instance of it: the immutable tables shared, the caches
// empty.
//
// The prepared index lives in the vocabulary's ordered-vocabulary artifacts
// (mask_vocab/ordered_vocab.h), built at most once per record. Any thread.
// TODO: the compatibility slices (the index "with slices") come with the
// string-compatibility slices of the dynamic engine.
#pragma once

#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::dynamic_mask {

// A fresh runtime instance of the vocabulary's prepared index.
constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab);

}  // namespace kestrum::dynamic_mask
