// CompactRangeBuilder: builds one weight run by run.
//
// Runs that arrive in ascending, touching order with the same or equal token
// sets are joined before they reach the map, so a long stretch of one set
// costs one map insert. The result equals inserting every pushed run into the
// range map in push order: runs may come in any order and overlap (the last
// pushed run covering a TSID wins). `finish` interns the map.
//
// Single owner, single thread. The set operations and the Weight constructors
// (Weight::from_*, declared in weight/weight.h) build with it.
#pragma once

#include <cstdint>
#include <optional>

#include "weight/weight.h"

namespace kestrum {

class CompactRangeBuilder {
 public:
  CompactRangeBuilder() = default;

  // Adds the run start..=end -> tokens (tokens not empty). A reversed range
  // (start > end) is ignored, as the range map ignores it.
  void push(uint32_t start, uint32_t end, SharedTokenSet tokens);
  void push(const WeightRangeEntry& e) { push(e.start, e.end, e.tokens); }
  // Writes the pending run into the map. Used where the output has a gap;
  // never changes the finished weight.
  void close_pending();
  // Closes the pending run and interns the map (EMPTY_WEIGHT when nothing
  // was pushed). The builder is left empty.
  Weight finish();

  // The map built so far, without the pending run (tests).
  const WeightMap& flushed_map() const { return map_; }

 private:
  struct Pending {
    uint32_t start;
    uint32_t end;
    SharedTokenSet tokens;
  };
  WeightMap map_;
  std::optional<Pending> pending_;
};

}  // namespace kestrum
