// Binary and JSON record forms of lexer DFAs, with epsilon pseudo-states.
#include "lexer/lexer_dfa_wire.h"

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "base/json.h"
#include "base/invariant.h"

namespace kestrum::lexer {
namespace {

namespace od = simdjson::ondemand;

// Bytes of a state record without transitions and with 0-word bit sets.
constexpr size_t kMinStateBytes = 40;
constexpr size_t kU8SetBytes = 32;

Error wire_error(std::string message) {
  return Error::serialization(std::move(message));
}

constexpr const char* kDeadTargetMessage =
    "lexer DFA contains the reserved dead transition target";

bool has_dead_target(const DFA& dfa) {
  for (const DFAState& s : dfa.states()) {
    for (const auto& e : s.transitions) {
      if (e.value == kDeadState) return true;
    }
  }
  return false;
}

// Number of edge pseudo-states.
size_t epsilon_chunk_count(const DFA& dfa) {
  size_t k = 0;
  for (const DFAState& s : dfa.states()) {
    k += (s.epsilon_targets.size() + kEpsilonChunkTargets - 1) / kEpsilonChunkTargets;
  }
  return k;
}

size_t wire_state_count(size_t n, size_t k) {
  const size_t max = std::numeric_limits<size_t>::max();
  if (k > 0 && (k > max - n || n + k > max - 1)) {
    fail_internal_invariant("serialized DFA state count should fit in usize");
  }
  return k > 0 ? n + k + 1 : n;
}

void write_bitset(const BitSet& s, ByteWriter& out) { s.write_binary(out); }

void write_state(const CharTransitions& t, const BitSet& fin, const BitSet& fut,
                 ByteWriter& out) {
  t.write_binary(out);
  write_bitset(fin, out);
  write_bitset(fut, out);
}

// Pseudo-state bit sets: no words, domain 0 (16 bytes each).
void write_empty_bitsets(ByteWriter& out) {
  for (int i = 0; i < 2; ++i) {
    out.write_u64(0);
    out.write_u64(0);
  }
}

void write_pseudo_transitions(std::initializer_list<uint32_t> head,
                              std::span<const uint32_t> rest, ByteWriter& out) {
  out.write_u64(head.size() + rest.size());
  uint8_t b = 0;
  for (uint32_t v : head) {
    out.write_u8(b++);
    out.write_u32(v);
  }
  for (uint32_t v : rest) {
    out.write_u8(b++);
    out.write_u32(v);
  }
}

bool words_zero(const BitSet& s) { return s.is_zero(); }

}  // namespace

DfaStateWire epsilon_wire_state(std::vector<CharTransitions::Entry> entries) {
  DfaStateWire w;
  w.transitions = CharTransitions::from_sorted_entries(std::move(entries));
  return w;
}

Result<DfaWire> dfa_to_wire(const DFA& dfa) {
  if (has_dead_target(dfa)) return wire_error(kDeadTargetMessage);
  const size_t n = dfa.num_states();
  const size_t k = epsilon_chunk_count(dfa);
  DfaWire wire;
  wire.states.reserve(wire_state_count(n, k));
  for (const DFAState& s : dfa.states()) {
    wire.states.push_back({s.transitions, s.finalizers, s.possible_future_group_ids});
  }
  for (uint32_t i = 0; i < n; ++i) {
    const auto& eps = dfa.states()[i].epsilon_targets;
    for (size_t at = 0; at < eps.size(); at += kEpsilonChunkTargets) {
      const size_t end = std::min(eps.size(), at + kEpsilonChunkTargets);
      std::vector<CharTransitions::Entry> e{
          {0, kDeadState}, {1, kEpsilonEdgeMarker}, {2, i}};
      for (size_t j = at; j < end; ++j) {
        e.push_back({static_cast<uint8_t>(3 + (j - at)), eps[j]});
      }
      wire.states.push_back(epsilon_wire_state(std::move(e)));
    }
  }
  if (k > 0) {
    wire.states.push_back(epsilon_wire_state({{0, kDeadState},
                                              {1, kEpsilonTrailerMarker},
                                              {2, static_cast<uint32_t>(n)},
                                              {3, static_cast<uint32_t>(k)}}));
  }
  wire.group_id_to_u8set = dfa.group_id_to_u8set();
  return wire;
}

Result<void> DFA::serialize(ByteWriter& out) const {
  if (has_dead_target(*this)) return wire_error(kDeadTargetMessage);
  const size_t n = states_.size();
  const size_t k = epsilon_chunk_count(*this);
  out.write_u64(wire_state_count(n, k));
  for (const DFAState& s : states_) {
    write_state(s.transitions, s.finalizers, s.possible_future_group_ids, out);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const auto& eps = states_[i].epsilon_targets;
    for (size_t at = 0; at < eps.size(); at += kEpsilonChunkTargets) {
      const size_t len = std::min(eps.size() - at, kEpsilonChunkTargets);
      write_pseudo_transitions({kDeadState, kEpsilonEdgeMarker, i},
                               std::span<const uint32_t>(eps).subspan(at, len), out);
      write_empty_bitsets(out);
    }
  }
  if (k > 0) {
    write_pseudo_transitions({kDeadState, kEpsilonTrailerMarker,
                              static_cast<uint32_t>(n), static_cast<uint32_t>(k)},
                             {}, out);
    write_empty_bitsets(out);
  }
  out.write_u64(group_id_to_u8set_.size());
  for (const U8Set& g : group_id_to_u8set_) g.write_binary(out);
  return {};
}

Result<size_t> DFA::serialized_size() const {
  if (has_dead_target(*this)) return wire_error(kDeadTargetMessage);
  const size_t n = states_.size();
  const size_t k = epsilon_chunk_count(*this);
  (void)wire_state_count(n, k);
  size_t total = 8;
  for (const DFAState& s : states_) {
    total += kMinStateBytes + 5 * s.transitions.size() +
             8 * s.finalizers.words().size() +
             8 * s.possible_future_group_ids.words().size();
    for (size_t at = 0; at < s.epsilon_targets.size(); at += kEpsilonChunkTargets) {
      const size_t len = std::min(s.epsilon_targets.size() - at, kEpsilonChunkTargets);
      total += kMinStateBytes + 5 * (len + 3);
    }
  }
  if (k > 0) total += kMinStateBytes + 5 * 4;
  total += 8 + kU8SetBytes * group_id_to_u8set_.size();
  return total;
}

void write_dfa_wire(const DfaWire& wire, ByteWriter& out) {
  out.write_u64(wire.states.size());
  for (const DfaStateWire& s : wire.states) {
    write_state(s.transitions, s.finalizers, s.possible_future_group_ids, out);
  }
  out.write_u64(wire.group_id_to_u8set.size());
  for (const U8Set& g : wire.group_id_to_u8set) g.write_binary(out);
}

Result<DfaWire> read_dfa_wire(ByteReader& in) {
  const auto count = in.read_u64();
  if (!count) return wire_error("unexpected end of input while reading struct DfaWire");
  if (!in.fits(*count, kMinStateBytes)) {
    return wire_error("unexpected end of input while reading struct DfaWire: " +
                      std::to_string(*count) + " states cannot fit in " +
                      std::to_string(in.remaining()) + " bytes");
  }
  DfaWire wire;
  wire.states.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    DfaStateWire s;
    KESTRUM_TRY(s.transitions, CharTransitions::read_binary(in));
    KESTRUM_TRY(s.finalizers, BitSet::read_binary(in));
    KESTRUM_TRY(s.possible_future_group_ids, BitSet::read_binary(in));
    wire.states.push_back(std::move(s));
  }
  const auto groups = in.read_u64();
  if (!groups) return wire_error("unexpected end of input while reading struct DfaWire");
  if (!in.fits(*groups, kU8SetBytes)) {
    return wire_error("unexpected end of input while reading struct DfaWire: " +
                      std::to_string(*groups) + " group byte sets cannot fit in " +
                      std::to_string(in.remaining()) + " bytes");
  }
  wire.group_id_to_u8set.reserve(static_cast<size_t>(*groups));
  for (uint64_t i = 0; i < *groups; ++i) {
    KESTRUM_TRY(U8Set g, U8Set::read_binary(in));
    wire.group_id_to_u8set.push_back(g);
  }
  return wire;
}

std::variant<std::optional<std::vector<std::vector<uint32_t>>>, std::string>
decode_epsilon_wire_states(std::vector<DfaStateWire>& states) {
  using Out = std::variant<std::optional<std::vector<std::vector<uint32_t>>>, std::string>;
  const uint64_t total = states.size();
  if (total == 0) return Out(std::nullopt);
  const DfaStateWire& trailer = states.back();
  const uint32_t* b0 = trailer.transitions.get(0);
  const uint32_t* b1 = trailer.transitions.get(1);
  if (b1 == nullptr || b0 == nullptr || *b0 != kDeadState ||
      *b1 != kEpsilonTrailerMarker) {
    return Out(std::nullopt);
  }
  if (!words_zero(trailer.finalizers) || !words_zero(trailer.possible_future_group_ids)) {
    return Out(std::string("malformed lexer epsilon metadata trailer"));
  }
  if (trailer.transitions.size() != 4) {
    return Out(std::string("malformed lexer epsilon metadata trailer"));
  }
  const uint32_t* b2 = trailer.transitions.get(2);
  if (b2 == nullptr) {
    return Out(std::string("lexer epsilon metadata trailer omitted real-state count"));
  }
  const uint32_t* b3 = trailer.transitions.get(3);
  if (b3 == nullptr) {
    return Out(std::string("lexer epsilon metadata trailer omitted metadata-state count"));
  }
  const uint64_t n = *b2;
  const uint64_t t = *b3;
  if (t == 0 || n + t + 1 != total) {
    return Out(std::string("lexer epsilon metadata counts do not match serialized state count"));
  }
  std::vector<std::vector<uint32_t>> lists(n);
  absl::flat_hash_set<uint64_t> seen;  // source << 32 | target
  for (uint64_t i = n; i < n + t; ++i) {
    const DfaStateWire& s = states[i];
    const auto entries = s.transitions.entries();
    const uint32_t* e0 = s.transitions.get(0);
    const uint32_t* e1 = s.transitions.get(1);
    if (!words_zero(s.finalizers) || !words_zero(s.possible_future_group_ids) ||
        entries.size() < 4 || e0 == nullptr || *e0 != kDeadState || e1 == nullptr ||
        *e1 != kEpsilonEdgeMarker) {
      return Out(std::string("malformed lexer epsilon metadata state"));
    }
    const uint32_t* e2 = s.transitions.get(2);
    if (e2 == nullptr) return Out(std::string("lexer epsilon metadata omitted source state"));
    const uint32_t source = *e2;
    if (source >= n) return Out(std::string("lexer epsilon metadata source is out of range"));
    size_t added = 0;
    for (size_t j = 3; j < entries.size(); ++j) {
      const size_t k = j - 3;
      if (entries[j].byte != 3 + k) {
        return Out(std::string("lexer epsilon metadata target slots are not contiguous"));
      }
      const uint32_t target = entries[j].value;
      if (target >= n) return Out(std::string("lexer epsilon metadata target is out of range"));
      if (!seen.insert((uint64_t{source} << 32) | target).second) {
        return Out(std::string("lexer epsilon metadata contains a duplicate edge"));
      }
      lists[source].push_back(target);
      ++added;
    }
    if (added == 0) return Out(std::string("lexer epsilon metadata state contains no targets"));
  }
  states.resize(static_cast<size_t>(n));
  return Out(std::optional<std::vector<std::vector<uint32_t>>>(std::move(lists)));
}

Result<DFA> dfa_from_wire(DfaWire wire) {
  auto decoded = decode_epsilon_wire_states(wire.states);
  if (auto* err = std::get_if<std::string>(&decoded)) return wire_error(std::move(*err));
  auto& eps = std::get<0>(decoded);
  const size_t n = wire.states.size();
  std::vector<DFAState> states(n);
  for (size_t i = 0; i < n; ++i) {
    DfaStateWire& w = wire.states[i];
    // A target past the state list would make every later query fail (or,
    // in unchecked run-time tables, read out of bounds): refuse it here.
    for (const auto& e : w.transitions) {
      if (e.value >= n) {
        return wire_error("lexer DFA transition target " + std::to_string(e.value) +
                          " is out of range (state count " + std::to_string(n) + ")");
      }
    }
    states[i].transitions = std::move(w.transitions);
    states[i].finalizers = std::move(w.finalizers);
    states[i].possible_future_group_ids = std::move(w.possible_future_group_ids);
    if (eps) states[i].epsilon_targets = std::move((*eps)[i]);
  }
  DFA dfa;
  dfa.states_mut() = std::move(states);
  dfa.group_table_mut() = std::move(wire.group_id_to_u8set);
  dfa.clear_all_caches();
  return dfa;
}

Result<DFA> DFA::deserialize(ByteReader& in) {
  KESTRUM_TRY(DfaWire wire, read_dfa_wire(in));
  return dfa_from_wire(std::move(wire));
}

// ---- JSON.

namespace {

Result<void> simd_error(simdjson::error_code code) {
  return json_internal::simdjson_error(code);
}

// A JSON array, each element read by `read(value)`.
template <class F>
Result<void> read_list(od::value value, F&& read) {
  od::json_type type;
  if (auto err = value.type().get(type)) return simd_error(err);
  if (type != od::json_type::array) return json_internal::invalid_type(value, "a sequence");
  od::array arr;
  if (auto err = value.get_array().get(arr)) return simd_error(err);
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return simd_error(err);
    KESTRUM_TRY_VOID(read(v));
  }
  return {};
}

Result<DfaStateWire> state_wire_from_json(od::value value) {
  DfaStateWire s;
  KESTRUM_TRY_VOID(json_internal::read_struct(
      value, "DfaStateWire", {"transitions", "finalizers", "possible_future_group_ids"},
                               [&](size_t i, od::value v) -> Result<void> {
                                 switch (i) {
                                   case 0: {
                                     KESTRUM_TRY(s.transitions, CharTransitions::from_json(v));
                                     return {};
                                   }
                                   case 1: {
                                     KESTRUM_TRY(s.finalizers, BitSet::from_json(v));
                                     return {};
                                   }
                                   default: {
                                     KESTRUM_TRY(s.possible_future_group_ids,
                                                 BitSet::from_json(v));
                                     return {};
                                   }
                                 }
                               }));
  return s;
}

}  // namespace

Result<DfaWire> dfa_wire_from_json(od::value value) {
  DfaWire wire;
  KESTRUM_TRY_VOID(json_internal::read_struct(
      value, "DfaWire", {"states", "group_id_to_u8set"}, [&](size_t i, od::value v) -> Result<void> {
        if (i == 0) {
          wire.states.clear();
          return read_list(v, [&](od::value sv) -> Result<void> {
            KESTRUM_TRY(DfaStateWire s, state_wire_from_json(sv));
            wire.states.push_back(std::move(s));
            return {};
          });
        }
        wire.group_id_to_u8set.clear();
        return read_list(v, [&](od::value gv) -> Result<void> {
          KESTRUM_TRY(U8Set g, U8Set::from_json(gv));
          wire.group_id_to_u8set.push_back(g);
          return {};
        });
      }));
  return wire;
}

template <class JsonValue>
Result<DFA> DFA::from_json(JsonValue value) {
  static_assert(std::is_same_v<JsonValue, od::value>);
  KESTRUM_TRY(DfaWire wire, dfa_wire_from_json(value));
  return dfa_from_wire(std::move(wire));
}

template Result<DFA> DFA::from_json<od::value>(od::value);

Result<DFA> DFA::deserialize_json(std::string_view text) {
  return json_internal::parse_document<DFA>(
      text, "struct DfaWire", [](od::value v) { return DFA::from_json(v); });
}

}  // namespace kestrum::lexer
