// Unanchored string patterns as several terminals.
//
// Written as one terminal, a pattern that is not anchored at the start is
// quote, any characters, the match, any characters, quote: one large lexer
// automaton whose tokens run over the whole string. Split, each top-level
// branch of the pattern becomes:
// - anchored at the start: one terminal (quote, the branch, the rest unless
//   anchored at the end, quote), as before;
// - otherwise, open-middle mode: an open-middle terminal (quote, any
//   characters, the branch) and an end terminal (any characters and the
//   quote, or the quote alone when anchored at the end);
// - otherwise, chunked mode: the quote, k-character prefix chunks repeated,
//   a middle terminal (fewer than k characters, then the branch) and the end
//   terminal; no terminal before the match spans more than k characters.
// The language is the same; the grammar chooses where the match starts.
//
// Both settings are read once per process:
// KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE ("chunk", "chunked",
// "chunked_prefix_middle", "chunked-prefix-middle"; "legacy", "openmiddle",
// "open_middle", "open-middle"; blanks trimmed, any case), else
// KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE true for
// chunked, else open middle; KESTRUM_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE
// (default 8; 0 or unreadable gives 8).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_expr.h"
#include "json_schema_string/string_pattern.h"
#include "json_schema_string/string_pattern_plan.h"
#include "json_schema_string/string_rules.h"

namespace kestrum::json_schema {

enum class UnanchoredPatternSplitMode : uint8_t { ChunkedPrefixMiddle = 0, OpenMiddle = 1 };

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text);
// The process-wide mode, unless the calling thread holds an override.
UnanchoredPatternSplitMode unanchored_pattern_split_mode();
// Per-thread override of the mode (tests); nullopt removes it.
void set_unanchored_pattern_split_mode_override(std::optional<UnanchoredPatternSplitMode> mode);
std::optional<UnanchoredPatternSplitMode> unanchored_pattern_split_mode_override();
// The value the prefix chunk size takes for a variable's text (none: unset).
uint64_t parse_unanchored_pattern_prefix_chunk_size(const std::optional<std::string>& text);
uint64_t unanchored_pattern_prefix_chunk_size();

// Whether a pattern alone (no length bounds, no format) is split: unless
// anchored at both ends, which keeps one terminal (in the strict mode only
// while the pattern text is shorter than 512 bytes), or, in the compatible
// mode, unless it uses the non-white-space class.
bool pattern_is_split(const ParsedPattern& p, std::string_view text, bool compat);

struct SplitBranch {
  std::string body;  // regex over the JSON body
  bool anchored_start = false;
  bool anchored_end = false;
};

// The top-level branches of a parsed pattern, each with the pattern's
// anchors.
std::vector<SplitBranch> pattern_split_branches(const ParsedPattern& p);

class PatternSplitter {
 public:
  using GE = grammar::GrammarExpr;

  // `char_rule`: the internal terminal of one string character. Generated
  // names are numbered from `counter_base`.
  PatternSplitter(StringRuleSink& sink, std::string char_rule, uint64_t counter_base = 0);

  // One expression per branch, joined by a choice. `internal`: the pieces
  // serve only inside the body of another terminal (one that also bounds
  // the length or holds a format), so they get no lexer partition of their
  // own.
  GE split_expr(const std::vector<SplitBranch>& branches, UnanchoredPatternSplitMode mode, uint64_t k,
                bool internal = false);

  GE add_body_terminal(const std::string& body);
  GE add_end_terminal(bool anchored_end);
  GE add_prefix_chunk_terminal(uint64_t k);
  GE add_middle_terminal(const std::string& body, uint64_t k);
  GE add_open_middle_terminal(const std::string& body);
  GE add_anchored_start_terminal(const std::string& body, bool anchored_end);

  // A complex anchored pattern from its plan: a plain branch as one
  // terminal; a counted branch as the quote and its prefix, chunks of
  // `chunk` repeats of the sub-pattern repeated by the grammar, and a tail
  // (the last repeats, the suffix and the quote):
  //   prefix chunk{0,q-1} full_tail | prefix chunk{q} final_tail
  // with N = q * chunk + r; the full tail takes 0 to chunk - 1 repeats, the
  // final one 0 to r, so every count 0..N is spelled exactly once.
  // `record` is called with the name of every terminal made (the caller
  // records the string's partition key for them).
  GE complex_pattern_expr(const ComplexPatternPlan& plan, const std::function<void(const std::string&)>& record);

 private:
  std::string fresh(const std::string& base) { return base + "_" + std::to_string(counter_++); }
  GE add(const std::string& base, GE body);
  GE build(const std::vector<SplitBranch>& branches, UnanchoredPatternSplitMode mode, uint64_t k);
  GE chars_any() const;

  StringRuleSink& sink_;
  std::string char_rule_;
  uint64_t counter_ = 0;
  bool internal_ = false;  // while building pieces for use inside another terminal
  std::map<std::string, GE> cache_;  // equal branches, mode, size and use: one set of terminals
};

}  // namespace kestrum::json_schema
