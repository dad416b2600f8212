// Vocabulary preparation: the values derived from a vocabulary alone that
// compiles and saved artifacts need, each computed at most once per
// vocabulary and kept in its derived-data cache (shared by every copy of
// the vocabulary):
//
//  - the content digest (vocab/vocab_digest.h);
//  - the packed token bytes every compiled constraint carries;
//  - the ids of the tokens whose byte string is empty, which a constraint
//    assembly records.
//
// The two preparation entries build ahead of time what a static or a
// dynamic compile will need, so that the first compile does not pay for it.
// Values are computed with no lock held; two threads missing at once both
// compute and the first store wins (the values are deterministic). None of
// these fails on a well-formed vocabulary.
#pragma once

#include <memory>

#include "constraint/record_parts.h"
#include "constraint/token_bytes.h"
#include "vocab/vocab.h"

namespace kestrum::compiler {

// Cache slot of `vocab_empty_byte_token_ids`.
struct VocabEmptyByteTokenIds {
  constraint::SharedU32s ids;
};

// The vocabulary's packed token bytes, packed on first use.
std::shared_ptr<const constraint::PackedTokenBytes> prepare_vocab_packed_token_bytes(
    const Vocab& vocab);

// Ascending ids of the tokens with an empty byte string (maybe none);
// concurrent first callers end up sharing one list.
constraint::SharedU32s vocab_empty_byte_token_ids(const Vocab& vocab);

// What a static compile needs, in stages "packed_token_bytes",
// "terminal_dwa", "possible_matches" and "dynamic_mask"; with
// KESTRUM_PROFILE_VOCAB_PREPARE present each stage prints
// "[kestrum/profile][vocab_prepare] name=... ms=...".
void prepare_vocab_for_compile(const Vocab& vocab);

// What a dynamic compile needs: packed token bytes, the content digest and
// the vocabulary indexes of the dynamic engine. No lines.
void prepare_vocab_for_dynamic_compile(const Vocab& vocab);

}  // namespace kestrum::compiler
