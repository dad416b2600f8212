// Saving and loading constraints: the entry points.
//
// A saved constraint is one byte string: a constraint body ("KESCONS\0",
// body_format.h), wrapped in the root envelope "KESROOT2" when the
// constraint has end tokens or a late-bound vocabulary with exact-only ids:
//   0 "KESROOT2"  8 u32 E  12 u32 X  16 E end-token ids, X exact-only ids
//   (u32 each, strictly ascending)  then the body (at least one byte)
// The older envelope "KESROOT1" (u32 E >= 1, the ids, the body) is read,
// never written; any input that starts with neither magic is a bare body.
//
// Saving never changes the constraint. A constraint keeps the body it was
// loaded from (or one cached at compile time) and a later save under the
// same vocabulary policy returns exactly those bytes. Under the external
// vocabulary policy the body leaves out the vocabulary's token bytes and
// can only be loaded with the caller's vocabulary, identified by its
// content digest.
//
// Loading reads untrusted bytes: every failure is a Serialization error
// with a fixed text and leaves nothing behind; a loaded constraint is
// finished for run time and shares the body buffer with the values it
// reads in place.
//
// Callers reach these through the library interface (api/constraint_io.h).
// Saving and loading run on the caller's thread and fan out on the task
// pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "artifact/body_format.h"
#include "base/error.h"
#include "constraint/constraint.h"
#include "vocab/vocab.h"

namespace kestrum::artifact {

using constraint::Constraint;

// ---- Saving.

// The embedded-vocabulary save; never fails for a constraint this build can
// store (a constraint holding parts whose saved forms do not exist yet, or
// more buffer-mask entries than the form can count, is refused with a
// Serialization error).
Result<std::vector<std::uint8_t>> save(const Constraint& c);
// "external-vocabulary Constraint artifacts require a template parser or a
// retained LR table" for a constraint with neither.
Result<std::vector<std::uint8_t>> save_without_vocab(const Constraint& c);
Result<std::vector<std::uint8_t>> save_with_vocab_policy(const Constraint& c, VocabPolicy policy);
// The bare body (no envelope).
Result<std::vector<std::uint8_t>> save_body_with_vocab_policy(const Constraint& c, VocabPolicy policy);

// The 32-byte vocabulary content digest of the constraint's token table
// (equal to the digest of the vocabulary it was compiled for).
std::array<std::uint8_t, 32> artifact_vocab_digest(const Constraint& c);

// Fills `serialized_artifact_cache` with the embedded-vocabulary body
// unless it already holds one.
Result<void> cache_serialized_artifact_for_save(Constraint& c);

// A fresh copy of a cached body, copied in parallel chunks from 4 MiB on.
std::vector<std::uint8_t> clone_serialized_artifact(std::span<const std::uint8_t> bytes);

// ---- Loading.

// Envelope or bare body. `vocab` is required by bodies saved without their
// vocabulary and ignored by the others. The owned overload keeps a bare
// body's buffer without copying it.
Result<Constraint> load_with_vocab_policy(std::span<const std::uint8_t> bytes, const Vocab* vocab);
Result<Constraint> load_with_vocab_policy(std::vector<std::uint8_t>&& bytes, const Vocab* vocab);
// load_with_vocab_policy, then binds `vocab` exactly.
Result<Constraint> load_with_vocab(std::span<const std::uint8_t> bytes, const Vocab& vocab);
// A bare body only (no envelope rules, no slot checks).
Result<Constraint> load_body(std::span<const std::uint8_t> bytes);
Result<Constraint> load_body_with_vocab_policy(std::span<const std::uint8_t> bytes, const Vocab* vocab);
Result<Constraint> load_body_with_vocab_policy(std::vector<std::uint8_t>&& bytes, const Vocab* vocab);

}  // namespace kestrum::artifact
