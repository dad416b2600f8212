// Tokenizer record forms inside larger saved records: the one-byte external
// placeholder, the full record (lexer DFA, terminal count, compressed
// segments) and the plain two-field record, chosen by two per-thread
// switches that constraint saving and loading set around their encoding.
//
// Switch protocol: a caller keeps the value each setter returns, encodes or
// decodes on the same thread, then restores the kept values (also when the
// work fails). Both switches start off on every thread; other threads (pool
// workers) have their own values. The record functions keep no state.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

// Each returns this thread's previous value of the switch.
bool set_compact_artifact_serde(bool on);
bool set_external_artifact_serde(bool on);
bool compact_artifact_serde_enabled();
bool external_artifact_serde_enabled();

// The tokenizer a placeholder stands for until the real one is put in its
// place: one state without transitions, no terminals.
Tokenizer placeholder_tokenizer();

namespace artifact_serde {
// External switch on: the byte 0. Else compact on: the packed record. Else
// the full record.
Result<void> serialize(const Tokenizer& tok, ByteWriter& out);
Result<Tokenizer> deserialize(ByteReader& in);
}  // namespace artifact_serde

// Plain record: the DFA to write (packed storage folded in) and the
// terminal count. Read back as a DFA-only tokenizer.
Result<void> write_tokenizer_record(const Tokenizer& tok, ByteWriter& out);
Result<Tokenizer> read_tokenizer_record(ByteReader& in);

}  // namespace kestrum::tokenizer
