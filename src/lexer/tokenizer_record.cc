#include "lexer/tokenizer_record.h"

#include <string>

#include "base/record.h"
#include "lexer/tokenizer_fast_form.h"

namespace kestrum::lexer {
namespace {

thread_local bool t_compact = false;
thread_local bool t_external = false;

Error eof() { return Error::serialization(std::string(kRecordEofError)); }

bool has_class_segments(const Tokenizer& tok) {
  return !shared_empty(tok.compressed_transition_segments) ||
         !shared_empty(tok.packed_compressed_transition_segments);
}

// The DFA holding every physical state's transitions and metadata.
// TODO: class-compressed segments are folded in once their type lands;
// until then such a tokenizer is refused by the callers below.
Result<void> write_dfa_and_count(const Tokenizer& tok, ByteWriter& out) {
  if (has_class_segments(tok))
    return Error::serialization("tokenizer with compressed transition segments cannot be written yet");
  if (fast_form_uses_own_dfa(tok)) {
    if (Result<void> r = tok.dfa.serialize(out); !r.ok()) return r;
  } else {
    // Packed run-time storage has no field here: fold it into the DFA.
    if (Result<void> r = fast_form_source_dfa(tok).serialize(out); !r.ok()) return r;
  }
  out.write_u32(tok.num_terminals);
  return {};
}

Result<std::pair<DFA, uint32_t>> read_dfa_and_count(ByteReader& in) {
  Result<DFA> dfa = DFA::deserialize(in);
  if (!dfa.ok()) return std::move(dfa).error();
  const std::optional<uint32_t> n = in.read_u32();
  if (!n) return eof();
  return std::pair<DFA, uint32_t>(std::move(dfa).value(), *n);
}

}  // namespace

bool set_compact_artifact_serde(bool on) { return std::exchange(t_compact, on); }
bool set_external_artifact_serde(bool on) { return std::exchange(t_external, on); }
bool compact_artifact_serde_enabled() { return t_compact; }
bool external_artifact_serde_enabled() { return t_external; }

Tokenizer placeholder_tokenizer() { return Tokenizer::from_parts(DFA(1), 0, nullptr); }

namespace artifact_serde {

Result<void> serialize(const Tokenizer& tok, ByteWriter& out) {
  if (t_external) {
    out.write_u8(0);
    return {};
  }
  // TODO: the packed record form arrives with its reader and writer.
  if (t_compact) return Error::serialization("packed tokenizer record is not supported yet");
  // Full record. Packed run-time storage has no field here and is folded
  // into the DFA; no compressed segments are written.
  if (Result<void> r = write_dfa_and_count(tok, out); !r.ok()) return r;
  out.write_u64(0);  // compressed segment count
  return {};
}

Result<Tokenizer> deserialize(ByteReader& in) {
  if (t_external) {
    const std::optional<uint8_t> b = in.read_u8();
    if (!b) return eof();
    if (*b != 0) return Error::serialization("invalid external tokenizer placeholder");
    return placeholder_tokenizer();
  }
  if (t_compact) return Error::serialization("packed tokenizer record is not supported yet");
  Result<std::pair<DFA, uint32_t>> parts = read_dfa_and_count(in);
  if (!parts.ok()) return std::move(parts).error();
  const std::optional<uint64_t> segments = in.read_u64();
  if (!segments) return eof();
  // TODO: read compressed transition segments once their type lands.
  if (*segments != 0)
    return Error::serialization("compressed transition segments are not supported yet");
  auto [dfa, n] = std::move(parts).value();
  return Tokenizer::from_parts(std::move(dfa), n, nullptr);
}

}  // namespace artifact_serde

Result<void> write_tokenizer_record(const Tokenizer& tok, ByteWriter& out) {
  return write_dfa_and_count(tok, out);
}

Result<Tokenizer> read_tokenizer_record(ByteReader& in) {
  Result<std::pair<DFA, uint32_t>> parts = read_dfa_and_count(in);
  if (!parts.ok()) return std::move(parts).error();
  auto [dfa, n] = std::move(parts).value();
  return Tokenizer::from_parts(std::move(dfa), n, nullptr);
}

}  // namespace kestrum::lexer
