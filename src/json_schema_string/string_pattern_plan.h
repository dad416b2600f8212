// Patterns anchored at both ends that hold one long bounded repeat of a
// sub-pattern of variable width, such as ^prefix(sub){0,200}suffix$: the
// analysis that describes each top-level branch either as itself or as
// (prefix, repeated sub-pattern, suffix, maximum count, chunk size), so a
// lowering can build the repeat from chunks instead of one automaton with
// hundreds of copies of the sub-pattern.
//
// A plan is given only when the pattern alone keeps every string inside the
// length bounds of its schema (so those bounds can be left out), and never
// in part.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json_schema_string/string_pattern.h"

namespace kestrum::json_schema {

// Decoded characters a node can match: minimum and maximum (none:
// unbounded); saturating.
struct DecodedCharBounds {
  uint64_t min = 0;
  std::optional<uint64_t> max;
  friend bool operator==(const DecodedCharBounds&, const DecodedCharBounds&) = default;
};
DecodedCharBounds decoded_pattern_length_bounds(const PatternNode& n);

// Nodes of the tree (saturating): every node counts 1.
uint64_t pattern_node_count(const PatternNode& n);

// A repeat of a sub-pattern of variable width is complex when its node
// count times its maximum count reaches 256.
bool repetition_is_complex(uint64_t max_count, const PatternNode& sub);

// How the lengths a pattern can match relate to a [min, max] window of
// decoded characters: none inside it, all inside it, or neither shown. Only
// a pattern anchored at both ends with a bounded length can be contained.
enum class PatternLengthEnvelope : uint8_t { Disjoint = 0, Contained = 1, Overlapping = 2 };
PatternLengthEnvelope pattern_length_envelope_relation(const ParsedPattern& p, uint64_t min_length,
                                                       uint64_t max_length);

// The exact decoded length of every string a node matches, or none.
std::optional<uint64_t> fixed_decoded_pattern_length(const PatternNode& n);

// The regex of a string body of `min` to `max` (none: no limit)
// characters, each matched by `body_char`.
std::string bounded_json_string_body_regex(std::string_view body_char, uint64_t min, std::optional<uint64_t> max);

// The length bound a pattern needs beside it as a body regex of
// `body_char`: none for the open window [0, none), and none where the
// pattern alone keeps every string inside the window.
std::optional<std::string> cheap_pattern_length_bound_body_regex(const ParsedPattern& p, std::string_view body_char,
                                                                 uint64_t min, std::optional<uint64_t> max);

// A pattern anchored at both ends made of fixed-width pieces and one
// repeat of a fixed-width sub-pattern, with that repeat's counts narrowed
// to the lengths of the window: the clamped pattern; `empty` when no count
// fits; none (declined) for any other shape, or when the narrowed count
// would pass the parser's repeat limit.
struct ClampedPattern {
  bool empty = false;
  ParsedPattern pattern;
};
std::optional<ClampedPattern> clamp_absolute_single_fixed_width_repetition(const ParsedPattern& p,
                                                                           uint64_t min_length,
                                                                           uint64_t max_length);

// Estimated cost of the exact product of a pattern with a maximum length
// `max_length` (saturating): grows with the counts of variable repeats
// that fit in that length, their nesting, and the number of variable
// repeats one after another.
uint64_t pattern_max_length_complexity_score(const ParsedPattern& p, uint64_t max_length);

// Estimated cost of repeating a pattern's string inside an array item:
// the complexity under `max_length` (or, without one, under the longest
// string the pattern matches) plus that length and 3 (saturating); none
// when there is no maximum length and the pattern's strings are unbounded.
std::optional<uint64_t> pattern_array_repeat_complexity_score(const ParsedPattern& p,
                                                              std::optional<uint64_t> max_length);

struct CountedPatternBranch {
  PatternNode prefix;    // a Concat
  PatternNode repeated;
  PatternNode suffix;    // a Concat
  uint64_t max_count = 0;
  uint64_t chunk = 0;    // max(8, ceil(N / 32)), at most N
};

struct ComplexPatternBranch {
  std::optional<CountedPatternBranch> counted;  // none: `plain`
  PatternNode plain;
};

struct ComplexPatternPlan {
  std::vector<ComplexPatternBranch> branches;
};

// A pattern anchored at the start only whose one branch is a prefix of
// fixed length followed by a dot repeated freely, such as ^ab.*, under a
// maxLength: the string is that prefix then any characters, so a lowering
// can keep the prefix in one terminal and count the free rest with chunks
// instead of one terminal bounded by maxLength. `min_suffix_chars` above
// `max_suffix_chars` means no string fits.
struct AnchoredPrefixAnySuffixPlan {
  PatternNode prefix;  // a Concat, possibly empty
  uint64_t min_suffix_chars = 0;
  uint64_t max_suffix_chars = 0;
};

// Limits the plan is gated by: a maxLength of at most max(`terminalize_max`,
// 64), or at most `chunk` with a minimum of at most max(`chunk`, 1), stays
// one small terminal anyway; a pattern whose length complexity under
// maxLength is above `complexity_limit` is left to the other routes.
struct AnchoredPrefixPlanLimits {
  uint64_t terminalize_max = 0;
  uint64_t chunk = 1;
  uint64_t complexity_limit = 0;
};

// The plan of a pattern under [min_length, max_length]; none when the
// pattern does not qualify or does not parse (the string lowering reports
// an unreadable pattern itself).
std::optional<AnchoredPrefixAnySuffixPlan> anchored_prefix_any_suffix_bounded_pattern_plan(
    std::string_view pattern, uint64_t min_length, uint64_t max_length, const AnchoredPrefixPlanLimits& limits);

// The plan of a pattern and its string's length bounds; none when the
// pattern does not qualify; an error when it does not parse.
Result<std::optional<ComplexPatternPlan>> analyze_complex_anchored_pattern(std::string_view pattern,
                                                                           uint64_t min_length,
                                                                           std::optional<uint64_t> max_length);

}  // namespace kestrum::json_schema
