#include "tokenizer/tokenizer_record.h"

#include <bit>
#include <optional>
#include <span>
#include <string>

#include "base/record.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_fast_form.h"

namespace kestrum::tokenizer {
namespace {

thread_local bool t_compact = false;
thread_local bool t_external = false;

Error eof() { return Error::serialization(std::string(kRecordEofError)); }

// The DFA holding every physical state's transitions and metadata, then the
// terminal count.
Result<void> write_dfa_and_count(const Tokenizer& tok, ByteWriter& out) {
  if (fast_form_uses_own_dfa(tok)) {
    if (Result<void> r = tok.dfa.serialize(out); !r.ok()) return r;
  } else {
    // Segments and packed run-time storage have no field here: fold them
    // into the DFA.
    if (Result<void> r = fast_form_source_dfa(tok).serialize(out); !r.ok()) return r;
  }
  out.write_u32(tok.num_terminals);
  return {};
}

// The first group id at or past `n` in `bits`, if any.
std::optional<uint64_t> id_at_or_past(const BitSet& bits, uint32_t n) {
  const std::span<const uint64_t> words = bits.words();
  for (size_t w = n / 64; w < words.size(); ++w) {
    uint64_t word = words[w];
    if (w == n / 64) word &= ~uint64_t{0} << (n % 64);
    if (word != 0) return w * 64 + static_cast<uint64_t>(std::countr_zero(word));
  }
  return std::nullopt;
}

// A tokenizer has a start state, every terminal has an entry in the DFA's
// group table (its byte support), and states accept or expect only its
// terminals: later queries and writers index by them without further
// checks (the fast form refuses other ids).
Result<std::pair<lexer::DFA, uint32_t>> read_dfa_and_count(ByteReader& in) {
  Result<lexer::DFA> dfa = lexer::DFA::deserialize(in);
  if (!dfa.ok()) return std::move(dfa).error();
  const std::optional<uint32_t> n = in.read_u32();
  if (!n) return eof();
  if (dfa->num_states() == 0) return Error::serialization("tokenizer record has a DFA without states");
  if (*n > dfa->num_groups())
    return Error::serialization("tokenizer record has " + std::to_string(*n) +
                                " terminals but its DFA has " +
                                std::to_string(dfa->num_groups()) + " groups");
  for (size_t s = 0; s < dfa->num_states(); ++s) {
    const lexer::DFAState& st = dfa->states()[s];
    for (const BitSet* bits : {&st.finalizers, &st.possible_future_group_ids}) {
      if (const std::optional<uint64_t> id = id_at_or_past(*bits, *n))
        return Error::serialization("tokenizer record state " + std::to_string(s) +
                                    " names terminal " + std::to_string(*id) + " of " +
                                    std::to_string(*n));
    }
  }
  return std::pair<lexer::DFA, uint32_t>(std::move(dfa).value(), *n);
}

}  // namespace

bool set_compact_artifact_serde(bool on) { return std::exchange(t_compact, on); }
bool set_external_artifact_serde(bool on) { return std::exchange(t_external, on); }
bool compact_artifact_serde_enabled() { return t_compact; }
bool external_artifact_serde_enabled() { return t_external; }

Tokenizer placeholder_tokenizer() { return Tokenizer::from_parts(lexer::DFA(1), 0, nullptr); }

namespace artifact_serde {

Result<void> serialize(const Tokenizer& tok, ByteWriter& out) {
  if (t_external) {
    out.write_u8(0);
    return {};
  }
  // TODO: the packed record form arrives with its reader and writer.
  if (t_compact) return Error::serialization("packed tokenizer record is not supported yet");
  // Full record: the DFA as held and the compressed segments as held. The
  // record has no field for packed run-time storage; a tokenizer that uses
  // it is written with everything folded into the DFA and no segments.
  const bool plain_parts = !tok.packed_runtime_transitions &&
                           shared_empty(tok.packed_runtime_transition_segments) &&
                           !tok.packed_runtime_metadata &&
                           shared_empty(tok.packed_runtime_metadata_segments) &&
                           shared_empty(tok.packed_compressed_transition_segments);
  if (!plain_parts) {
    if (Result<void> r = write_dfa_and_count(tok, out); !r.ok()) return r;
    out.write_u64(0);
    return {};
  }
  if (Result<void> r = tok.dfa.serialize(out); !r.ok()) return r;
  out.write_u32(tok.num_terminals);
  write_compressed_segments(shared_span(tok.compressed_transition_segments), out);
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
  Result<std::pair<lexer::DFA, uint32_t>> parts = read_dfa_and_count(in);
  if (!parts.ok()) return std::move(parts).error();
  Result<std::vector<CompressedTransitionSegment>> segments = read_compressed_segments(in);
  if (!segments.ok()) return std::move(segments).error();
  auto [dfa, n] = std::move(parts).value();
  // Segments are checked in themselves by the reader; here, that each lies
  // within the DFA's states, as every query of a covered state assumes.
  for (const CompressedTransitionSegment& seg : segments.value()) {
    const uint64_t end = uint64_t{seg.state_offset} + seg.state_count;
    if (end > dfa.num_states())
      return Error::serialization("compressed tokenizer segment ends at " + std::to_string(end) +
                                  ", beyond " + std::to_string(dfa.num_states()) + " states");
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), n, nullptr,
                                                           std::move(segments).value());
}

}  // namespace artifact_serde

Result<void> write_tokenizer_record(const Tokenizer& tok, ByteWriter& out) {
  return write_dfa_and_count(tok, out);
}

Result<Tokenizer> read_tokenizer_record(ByteReader& in) {
  Result<std::pair<lexer::DFA, uint32_t>> parts = read_dfa_and_count(in);
  if (!parts.ok()) return std::move(parts).error();
  auto [dfa, n] = std::move(parts).value();
  return Tokenizer::from_parts(std::move(dfa), n, nullptr);
}

}  // namespace kestrum::tokenizer
