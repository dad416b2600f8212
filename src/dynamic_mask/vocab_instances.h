// Per-constraint instances of the dynamic mask vocabulary index.
//
// Building the token byte trie and the original-token tables of a model
// vocabulary is costly, while the run-time caches of an index must never be
// shared between constraints. So the index of a vocabulary is built once
// (the prepared index, kept in the vocabulary's derived-data cache and
// shared by every copy of the vocabulary) and every constraint receives a
// fresh runtime instance of it: the immutable tables shared, the caches
// empty.
//
// The trie's token ids are positions in the vocabulary's ordered form: its
// distinct byte strings in byte order (a prefix first); each position
// stands for the ascending original ids that share those bytes.
//
// Any thread; two threads that build the prepared index at once both
// build it and the first stored one wins.
// TODO: the compatibility slices and the ordered-vocabulary artifacts
// record come with the string-compatibility slices of the dynamic engine.
#pragma once

#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::dynamic_mask {

// A fresh runtime instance of the vocabulary's prepared index.
constraint::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const Vocab& vocab);

}  // namespace kestrum::dynamic_mask
