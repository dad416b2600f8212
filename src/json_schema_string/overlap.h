// Whether two patternProperties patterns can match one property name, by
// regular-expression derivatives.
//
// In the compatible string mode the patterns of one patternProperties map
// must be pairwise disjoint: a key matching two of them would need both
// value schemas at once, which that mode's object lowering does not build.
// The test intersects the two patterns (each read as a search: an
// unanchored end admits any characters) and explores the derivatives of the
// intersection for a string that reaches an accepting state. Every
// derivative taken costs one unit of fuel; a pair that runs out is
// "can't determine", never a guess.
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "json_schema_doc/json_value.h"
#include "json_schema_string/string_pattern.h"

namespace kestrum::json_schema {

inline constexpr uint64_t kPatternOverlapFuel = 10000;
// All pairs of one map together: a map of many patterns ends with "can't
// determine" instead of running for pairs times the per-pair budget.
inline constexpr uint64_t kPatternMapOverlapFuel = 2000000;

enum class PatternOverlap : uint8_t { Disjoint, Overlapping, Unknown };

// Whether some string contains a match of `a` and a match of `b`
// (anchored ends anchor that side).
PatternOverlap pattern_overlap(const ParsedPattern& a, const ParsedPattern& b, uint64_t fuel = kPatternOverlapFuel);
// The same, charging every step to `budget` as well (never below 0).
PatternOverlap pattern_overlap(const ParsedPattern& a, const ParsedPattern& b, uint64_t fuel, uint64_t& budget);

// One patternProperties value: its patterns pairwise disjoint, or the
// first failing pair in order (i ascending, then j ascending). Values that
// are not objects, or hold fewer than two members, pass.
Result<void> check_pattern_properties_object(const JsonValue& value);

// Every "patternProperties" member of every object of the document, at any
// depth (member names are not read as keywords: a property called
// "patternProperties" counts too).
Result<void> walk_schema_for_pattern_properties(const JsonValue& doc);

// Whether some object has a "patternProperties" member whose value holds
// both "additionalProperties" and "type": the shape of a schema describing
// Kubernetes schema properties, where "patternProperties" is a property
// name. Such documents skip the disjointness check.
bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& doc);

}  // namespace kestrum::json_schema
