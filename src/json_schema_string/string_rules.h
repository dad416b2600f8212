// Where the string and key-colon builders put the rules they create.
//
// The builders (json_schema_string/string_chunk.h, json_schema_string/key_colon.h) keep
// their own caches and names; the lowering owns the rule list, so it hands
// them a sink. Terminals carry the lexer partition class they join; an
// internal terminal (used only inside other terminal bodies) has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grammar/grammar_expr.h"

namespace kestrum::json_schema {

// The lexer partition a terminal starts in; the finishing step
// (finalize_lexer_partitions_with_options) merges equal expressions and
// lets a pattern class win over a literal one and a literal over other.
enum class JsonTerminalPartitionClass : uint8_t { Other = 0, Literal = 1, Pattern = 2 };

// The partition name a class starts under.
inline const char* partition_name(JsonTerminalPartitionClass c) {
  switch (c) {
    case JsonTerminalPartitionClass::Literal:
      return "json_literals";
    case JsonTerminalPartitionClass::Pattern:
      return "json_patterns";
    case JsonTerminalPartitionClass::Other:
      break;
  }
  return "json_other";
}

class StringRuleSink {
 public:
  virtual ~StringRuleSink() = default;
  // `partition` none: an internal terminal.
  virtual void add_terminal(const std::string& name, grammar::GrammarExpr body,
                            std::optional<JsonTerminalPartitionClass> partition) = 0;
  virtual void add_nonterminal(const std::string& name, grammar::GrammarExpr body) = 0;
  virtual bool has_rule(const std::string& name) const = 0;
};

}  // namespace kestrum::json_schema
