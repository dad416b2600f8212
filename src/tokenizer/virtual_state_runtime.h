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

}  // namespace kestrum::tokenizer
