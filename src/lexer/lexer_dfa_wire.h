// Record form of lexer DFAs: `DfaWire` / `DfaStateWire`, written in binary
// inside saved artifacts and read from binary or from grammar-definition
// JSON (`DFA::serialize`, `DFA::deserialize`, `DFA::from_json`, declared in
// lexer_dfa.h).
//
// The records have no field for epsilon edges. They travel as pseudo-states
// after the real ones: per source state, chunks of at most 253 targets, each
// a state with transitions (0 -> 0xFFFFFFFF, 1 -> "ESPE", 2 -> source,
// 3.. -> targets) and empty bit sets, then one trailer
// (0 -> 0xFFFFFFFF, 1 -> "TSPE", 2 -> real-state count, 3 -> chunk count).
// A record without epsilon edges is exactly the real states.
//
// Binary layout (little-endian): u64 state count; per state the u64 pair
// count, (u8 byte, u32 target) pairs, finalizers and futures as BitSets
// (u64 word count, words, u64 len); u64 group count; 32 bytes per U8Set.
//
// Reading is untrusted: counts are checked against the remaining bytes
// before anything is reserved, and the rebuilt DFA is checked (targets below
// the state count, ascending bytes) before it is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "lexer/lexer_dfa.h"

namespace kestrum::lexer {

struct DfaStateWire {
  CharTransitions transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
  bool operator==(const DfaStateWire&) const = default;
};

struct DfaWire {
  std::vector<DfaStateWire> states;
  std::vector<U8Set> group_id_to_u8set;
  bool operator==(const DfaWire&) const = default;
};

// Marker targets of the epsilon pseudo-states.
inline constexpr uint32_t kEpsilonEdgeMarker = 0x45505345;     // edges
inline constexpr uint32_t kEpsilonTrailerMarker = 0x45505354;  // trailer
// Targets per edge pseudo-state (slot bytes 3..255).
inline constexpr size_t kEpsilonChunkTargets = 253;

// A pseudo-state with the given transitions and empty 0-bit sets.
DfaStateWire epsilon_wire_state(std::vector<CharTransitions::Entry> entries);

// The record of a DFA, epsilon pseudo-states included. Refuses a
// transition target of kDeadState.
Result<DfaWire> dfa_to_wire(const DFA& dfa);

// Decodes and strips the epsilon pseudo-states of a freshly read state
// list: none when the list ends without a trailer, else one target list per
// real state. Errors carry the fixed texts ("malformed lexer epsilon
// metadata trailer", ...).
std::variant<std::optional<std::vector<std::vector<uint32_t>>>, std::string>
decode_epsilon_wire_states(std::vector<DfaStateWire>& states);

// The DFA of a record read from outside (decodes epsilon edges, checks
// targets).
Result<DFA> dfa_from_wire(DfaWire wire);

// The wire records on their own.
void write_dfa_wire(const DfaWire& wire, ByteWriter& out);
Result<DfaWire> read_dfa_wire(ByteReader& in);
Result<DfaWire> dfa_wire_from_json(simdjson::ondemand::value value);

}  // namespace kestrum::lexer
