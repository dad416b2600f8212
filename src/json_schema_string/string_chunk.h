// Bounded JSON strings as chunks of string characters.
//
// A string with a long maxLength is not written as one terminal: a bounded
// repeat of hundreds of string characters makes a large lexer automaton for
// every distinct bound. Instead a run of characters is cut into chunks of at
// most C characters (the configured string_repeat_chunk, 0 read as 1); the
// grammar repeats the chunk terminal and only the remainder gets a terminal
// of its own. Terminals are made once per count (and per quote flags) and
// shared by every string of the document.
//
// The counting unit is one string character as the length keywords count
// it: one raw character, one short escape or one \u escape, an escaped
// surrogate pair counting as one character. The caller names the internal
// terminal that matches one such character.
//
// Names: "json_string_char_exact_{n}", "json_string_char_upto_{n}",
// "json_string_char_exact_open_{n}", "json_string_char_upto_close_{n}",
// "json_string_char_unbounded_{m}_{wrapped|open|close|body}",
// "json_string_char_bounded_wrapped_{m}_{M}", "json_string_char_upto_wrapped_{C}"
// (terminals) and "json_string_bounded_split" (a nonterminal), each followed
// by an underscore and a running number.
//
// One instance per document lowering; single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "grammar/grammar_expr.h"
#include "json_schema_doc/config.h"
#include "json_schema_string/string_rules.h"

namespace kestrum::json_schema {

class StringChunks {
 public:
  using GE = grammar::GrammarExpr;

  // `char_rule`: an internal terminal of one counted string character; it
  // must exist in the grammar the sink fills. Generated names are numbered
  // from `counter_base`.
  StringChunks(StringRuleSink& sink, const JsonSchemaConfig& config, std::string char_rule,
               uint64_t counter_base = 0);

  // The chunk size C (never 0).
  uint64_t chunk() const;

  // Character references; count 0 gives epsilon (exact, up-to) or the bare
  // closing quote (up-to-close), with no terminal.
  GE exact_ref(uint64_t n);
  GE upto_ref(uint64_t n);
  GE exact_open_ref(uint64_t n);  // n > 0
  GE upto_close_ref(uint64_t n);
  GE unbounded_ref(uint64_t min, bool open, bool close);

  // Runs of any length from chunks of at most C characters.
  GE split_exact(uint64_t n);       // exactly n characters
  GE split_exact_open(uint64_t n);  // the opening quote, then exactly n
  GE split_upto_close(uint64_t n);  // 0 to n characters, then the closing quote

  // Whether a string bounded by `max` is written as one terminal.
  bool small(uint64_t max) const;

  // The whole quoted string of `min` to `max` characters (max >= min). A
  // small bound gives one shared terminal; a large one the chunk structure,
  // inside a "json_string_bounded_split" rule once it repeats the chunk
  // three times or more.
  GE bounded(uint64_t min, uint64_t max);

  // The whole quoted string of at least `min` characters, with the closing
  // quote fused into the last chunk terminal as the merge switches ask.
  GE at_least(uint64_t min);

 private:
  std::string fresh(const std::string& base);
  GE quote() const { return GE::literal("\""); }
  GE chars(uint64_t lo, std::optional<uint64_t> hi) const;
  void add(const std::string& name, GE body);

  StringRuleSink& sink_;
  const JsonSchemaConfig& config_;
  std::string char_rule_;
  uint64_t counter_ = 0;
  std::map<uint64_t, std::string> exact_, upto_, upto_close_, exact_open_, upto_wrapped_;
  std::map<std::tuple<uint64_t, bool, bool>, std::string> unbounded_;
  std::map<std::pair<uint64_t, uint64_t>, std::string> bounded_wrapped_;
};

}  // namespace kestrum::json_schema
