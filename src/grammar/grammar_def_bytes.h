// Byte form of the flat grammar records embedded in saved artifacts: Symbol,
// Rule, lists of rules, DirectRegularState, DirectRegularAutomaton and an
// optional automaton.
//
// Layout: no header, fields in declaration order, fixed-width little-endian
// integers, u64 counts before list and map elements, booleans and option
// tags one byte (0 or 1), a symbol as u32 variant index then u32 id. The
// bytes of a rule list feed fingerprints, so the form is byte-for-byte
// stable. The containers (table metadata, wire forms, saved constraints)
// decide whether bytes may follow the outermost value.
//
// Readers take untrusted bytes: every read is bounds-checked, counts never
// reserve more than 1 MiB of elements nor more than the remaining input can
// encode, and a failure returns no partial record (Serialization errors with
// the record decoder's texts). Writers cannot fail. Stateless; any thread.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "grammar/grammar_def.h"

namespace kestrum::grammar {

void write_symbol(ByteWriter& out, const Symbol& symbol);
void write_rule(ByteWriter& out, const Rule& rule);
void write_rules(ByteWriter& out, std::span<const Rule> rules);
void write_direct_regular_state(ByteWriter& out, const DirectRegularState& state);
void write_direct_regular_automaton(ByteWriter& out, const DirectRegularAutomaton& automaton);
void write_optional_direct_regular_automaton(
    ByteWriter& out, const std::optional<DirectRegularAutomaton>& automaton);

// Each reads one value at the cursor and advances past it.
Result<Symbol> read_symbol(ByteReader& in);
Result<Rule> read_rule(ByteReader& in);
Result<std::vector<Rule>> read_rules(ByteReader& in);
Result<DirectRegularState> read_direct_regular_state(ByteReader& in);
Result<DirectRegularAutomaton> read_direct_regular_automaton(ByteReader& in);
Result<std::optional<DirectRegularAutomaton>> read_optional_direct_regular_automaton(
    ByteReader& in);

}  // namespace kestrum::grammar
