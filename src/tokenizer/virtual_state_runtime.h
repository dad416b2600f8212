// Virtual tokenizer runtimes: the stored description of the runtimes that
// give very large terminals their states on demand (zero-minimum unit
// repeats, intersections of two bounded repeats, residual runtimes).
//
// A saved tokenizer carries one `VirtualTokenizerRuntimeMetadata` record per
// runtime instead of the runtime itself; the restore path rebuilds the
// runtimes from those records and from the terminal expressions. The
// runtimes themselves are not built yet: every tokenizer has none, its
// metadata list is empty and every forwarding query answers none.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/record.h"

namespace kestrum::tokenizer {

// Variant index order is the stored order.
enum class VirtualTokenizerRuntimeKind : uint32_t {
  ZeroMinUnitRepeat = 0,
  BinaryRepeatIntersection = 1,
  Residual = 2,
};
constexpr uint32_t record_enum_count(VirtualTokenizerRuntimeKind) { return 3; }
using VirtualRuntimeKind = VirtualTokenizerRuntimeKind;

// Record form: kind as a u32 variant index, then terminal and root_state as
// u32 (12 bytes); a kind index of 3 or more is refused on reading.
struct VirtualTokenizerRuntimeMetadata {
  VirtualTokenizerRuntimeKind kind = VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat;
  uint32_t terminal = 0;    // the terminal the runtime serves
  uint32_t root_state = 0;  // the physical proxy root it takes over

  friend bool operator==(const VirtualTokenizerRuntimeMetadata&,
                         const VirtualTokenizerRuntimeMetadata&) = default;
  KESTRUM_RECORD_FIELDS(kind, terminal, root_state)
};

// Where a virtual residual lexer state stands inside its runtime's
// terminal (literal prefix, repeated body, literal suffix, complete), and
// which runtime owns it. Only the owning runtime steps or interprets one.
//
// Identity: phase, pattern state and runtime index always; the position
// in the prefix, body and suffix phases; the element state in the body
// phase. The two carried words ride along and are not compared, so one
// position reached with different carried words is one coordinate.
struct VirtualResidualDirectCoordinate {
  enum Phase : uint32_t { kPrefix = 0, kBody = 1, kSuffix = 2, kComplete = 3 };
  uint32_t phase = kPrefix;
  uint32_t element_state = 0;  // the body DFA's state inside one repetition
  uint64_t position = 0;       // offset in the prefix or suffix; repetitions in the body
  uint32_t pattern_state = 0;
  uint32_t runtime_index = 0;  // position in the tokenizer's `virtual_residuals`
  uint32_t carried_a = 0;
  uint32_t carried_b = 0;

  friend bool operator==(const VirtualResidualDirectCoordinate& x, const VirtualResidualDirectCoordinate& y) {
    if (x.phase != y.phase || x.pattern_state != y.pattern_state || x.runtime_index != y.runtime_index)
      return false;
    if (x.phase <= kSuffix && x.position != y.position) return false;
    return x.phase != kBody || x.element_state == y.element_state;
  }
};

// A byte automaton over byte classes, as the residual runtimes' slice
// proofs read it (a vocabulary slice's partition automaton, borrowed):
// `transitions` row-major by state and class, a target at or past the state
// count meaning no edge; the flags one byte per state. The runtimes check
// the shapes themselves and answer nothing for a malformed automaton.
struct ByteClassDfaView {
  uint32_t start = 0;
  uint64_t class_count = 0;
  std::span<const uint8_t> byte_to_class;  // 256 entries
  std::span<const uint32_t> transitions;
  std::span<const uint8_t> accepting;
  std::span<const uint8_t> can_reach_accepting;
};

}  // namespace kestrum::tokenizer
