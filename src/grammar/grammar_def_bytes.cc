// Writers and bounds-checked readers of the flat grammar record bytes.
#include "grammar/grammar_def_bytes.h"

#include <algorithm>
#include <string>

#include "base/record.h"

namespace kestrum::grammar {
namespace {

Error eof() { return Error::serialization(std::string(kRecordEofError)); }

// Elements to reserve for a declared count: at most 1 MiB in memory and no
// more than the remaining input could encode at `min_encoded` bytes each.
size_t reserve_hint(const ByteReader& in, uint64_t count, size_t elem_size,
                    size_t min_encoded) {
  uint64_t n = std::min<uint64_t>(count, kRecordReserveCapBytes / elem_size);
  n = std::min<uint64_t>(n, in.remaining() / min_encoded);
  return static_cast<size_t>(n);
}

Result<uint32_t> read_u32(ByteReader& in) {
  auto v = in.read_u32();
  if (!v) return eof();
  return *v;
}
Result<uint64_t> read_u64(ByteReader& in) {
  auto v = in.read_u64();
  if (!v) return eof();
  return *v;
}

// A u64 count, then that many u32 values.
Result<std::vector<uint32_t>> read_u32_list(ByteReader& in) {
  KESTRUM_TRY(uint64_t n, read_u64(in));
  std::vector<uint32_t> out;
  out.reserve(reserve_hint(in, n, sizeof(uint32_t), 4));
  for (uint64_t i = 0; i < n; ++i) {
    KESTRUM_TRY(uint32_t v, read_u32(in));
    out.push_back(v);
  }
  return out;
}

void write_u32_list(ByteWriter& out, const std::vector<uint32_t>& xs) {
  out.write_u64(xs.size());
  for (uint32_t x : xs) out.write_u32(x);
}

// Encoded sizes of the smallest possible elements.
constexpr size_t kMinRuleBytes = 12;
constexpr size_t kMinStateBytes = 1 + 8 + 8;

}  // namespace

void write_symbol(ByteWriter& out, const Symbol& symbol) {
  out.write_u32(static_cast<uint32_t>(symbol.kind));
  out.write_u32(symbol.id);
}

void write_rule(ByteWriter& out, const Rule& rule) {
  out.write_u32(rule.lhs);
  out.write_u64(rule.rhs.size());
  for (const Symbol& s : rule.rhs) write_symbol(out, s);
}

void write_rules(ByteWriter& out, std::span<const Rule> rules) {
  out.write_u64(rules.size());
  for (const Rule& r : rules) write_rule(out, r);
}

void write_direct_regular_state(ByteWriter& out, const DirectRegularState& state) {
  out.write_u8(state.is_accepting ? 1 : 0);
  out.write_u64(state.transitions.size());
  for (const auto& [terminal, targets] : state.transitions) {
    out.write_u32(terminal);
    write_u32_list(out, targets);
  }
  write_u32_list(out, state.epsilons);
}

void write_direct_regular_automaton(ByteWriter& out, const DirectRegularAutomaton& automaton) {
  out.write_u64(automaton.states.size());
  for (const DirectRegularState& s : automaton.states) write_direct_regular_state(out, s);
  write_u32_list(out, automaton.start_states);
}

void write_optional_direct_regular_automaton(
    ByteWriter& out, const std::optional<DirectRegularAutomaton>& automaton) {
  out.write_u8(automaton ? 1 : 0);
  if (automaton) write_direct_regular_automaton(out, *automaton);
}

Result<Symbol> read_symbol(ByteReader& in) {
  // The variant index is tested before the id is read.
  KESTRUM_TRY(uint32_t index, read_u32(in));
  if (index > 1)
    return Error::serialization(record_variant_error(index, record_variant_range(2)));
  KESTRUM_TRY(uint32_t id, read_u32(in));
  return Symbol{static_cast<Symbol::Kind>(index), id};
}

Result<Rule> read_rule(ByteReader& in) {
  Rule rule;
  KESTRUM_TRY(rule.lhs, read_u32(in));
  KESTRUM_TRY(uint64_t n, read_u64(in));
  rule.rhs.reserve(reserve_hint(in, n, sizeof(Symbol), 8));
  for (uint64_t i = 0; i < n; ++i) {
    KESTRUM_TRY(Symbol s, read_symbol(in));
    rule.rhs.push_back(s);
  }
  return rule;
}

Result<std::vector<Rule>> read_rules(ByteReader& in) {
  KESTRUM_TRY(uint64_t n, read_u64(in));
  std::vector<Rule> rules;
  rules.reserve(reserve_hint(in, n, sizeof(Rule), kMinRuleBytes));
  for (uint64_t i = 0; i < n; ++i) {
    KESTRUM_TRY(Rule r, read_rule(in));
    rules.push_back(std::move(r));
  }
  return rules;
}

Result<DirectRegularState> read_direct_regular_state(ByteReader& in) {
  DirectRegularState state;
  auto acc = in.read_u8();
  if (!acc) return eof();
  if (*acc > 1) return Error::serialization(record_bool_error(*acc));
  state.is_accepting = *acc == 1;
  KESTRUM_TRY(uint64_t n, read_u64(in));
  for (uint64_t i = 0; i < n; ++i) {
    KESTRUM_TRY(uint32_t terminal, read_u32(in));
    KESTRUM_TRY(std::vector<uint32_t> targets, read_u32_list(in));
    state.transitions.insert_or_assign(terminal, std::move(targets));  // later entry wins
  }
  KESTRUM_TRY(state.epsilons, read_u32_list(in));
  return state;
}

Result<DirectRegularAutomaton> read_direct_regular_automaton(ByteReader& in) {
  DirectRegularAutomaton automaton;
  KESTRUM_TRY(uint64_t n, read_u64(in));
  automaton.states.reserve(reserve_hint(in, n, sizeof(DirectRegularState), kMinStateBytes));
  for (uint64_t i = 0; i < n; ++i) {
    KESTRUM_TRY(DirectRegularState s, read_direct_regular_state(in));
    automaton.states.push_back(std::move(s));
  }
  KESTRUM_TRY(automaton.start_states, read_u32_list(in));
  return automaton;
}

Result<std::optional<DirectRegularAutomaton>> read_optional_direct_regular_automaton(
    ByteReader& in) {
  auto tag = in.read_u8();
  if (!tag) return eof();
  if (*tag > 1) return Error::serialization(record_option_tag_error(*tag));
  if (*tag == 0) return std::optional<DirectRegularAutomaton>();
  KESTRUM_TRY(DirectRegularAutomaton a, read_direct_regular_automaton(in));
  return std::optional<DirectRegularAutomaton>(std::move(a));
}

}  // namespace kestrum::grammar
