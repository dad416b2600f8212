// Vocabulary partitions: the process-wide rule set that assigns every token
// to one partition, and the small byte automata that decide membership.
//
// The rule set is either the built-in character-type rules (then
// classification is vocab_char_type.h's fast function) or the rules given
// in KESTRUM_VOCAB_PARTITION_REGEXES: a JSON array of strings or
// {"regex": .., "name": ..} objects, or one expression per line; at most 31
// rules, followed by a rest partition that takes every other token. A token
// belongs to the first rule whose expression matches all of it. The set is
// built once, on first use, and never changes; a set that fails to build is
// not kept (the next query fails the same way).
//
// VocabPartitionDfa: a complete DFA over byte classes, state 0 the start,
// at most 65,536 states. Compiled from the lexer's own regular-expression
// parser and determinizer; intersections and complements (the effective
// language of a partition: its expression minus the preceding rules') are
// product constructions over the component automata. The effective automata
// of the rule set are compiled lazily, one per partition, and shared.
//
// Thread-safe: the set and each effective automaton are built by one thread
// while concurrent callers wait.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::mask_vocab {

struct VocabPartitionDfa;

// An expression compiled for the table builder: the language of every
// `all_of` automaton minus the languages of the `none_of` ones. Opaque to
// callers; made by `compile_partition_regex` and the effective languages.
struct CompiledPartitionRegex {
  struct Component;
  std::vector<std::shared_ptr<const Component>> all_of;
  std::vector<std::shared_ptr<const Component>> none_of;
};

struct VocabPartitionDfa {
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint64_t class_count = 0;
  std::vector<std::uint32_t> transitions;  // state * class_count + class
  std::vector<std::uint8_t> accepting;
  std::vector<std::uint8_t> can_reach_accepting;

  // A byte expression: classes, escapes and `.` denote bytes.
  static Result<VocabPartitionDfa> compile_byte_regex(std::string_view label, std::string_view regex);
  // A UTF-8 expression: characters are UTF-8 encoded scalar values.
  static Result<VocabPartitionDfa> compile_utf8_regex(std::string_view label, std::string_view regex);
  // The table builder every compile goes through.
  static Result<VocabPartitionDfa> compile_regex(std::string_view label, const CompiledPartitionRegex& compiled);

  std::size_t state_count() const { return accepting.size(); }
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return transitions[state * class_count + byte_to_class[byte]];
  }
  bool matches(std::span<const std::uint8_t> bytes) const;
  // Whether the automaton accepts only finitely many strings.
  bool has_finite_language() const;

  friend bool operator==(const VocabPartitionDfa&, const VocabPartitionDfa&) = default;
};

inline constexpr std::size_t kMaxVocabPartitionDfaStates = 65536;

// One byte expression, compiled (the errors of compile_byte_regex).
Result<CompiledPartitionRegex> compile_partition_regex(std::string_view label, std::string_view regex);

// The effective language of one partition: its rule's expression minus the
// expressions of every rule before it.
struct VocabPartitionLanguage {
  std::string label;
  std::string regex;
  std::vector<std::string> preceding_regexes;
  Result<CompiledPartitionRegex> compile_effective_regex() const;
};

// The number of partitions of the process-wide set (9 for the built-in
// rules).
std::size_t vocab_partition_count();
// Whether the rules came from KESTRUM_VOCAB_PARTITION_REGEXES.
bool vocab_partitions_regex_configured();
// The automaton of the tokens of partition `index`, compiled on first
// request; null when `index` is not a partition.
std::shared_ptr<const VocabPartitionDfa> vocab_partition_effective_dfa(std::uint64_t index);

namespace vocab_partition_internal {
struct Rule {
  std::string label;
  std::string regex;
  std::uint8_t id = 0;
};
// The rules a value of KESTRUM_VOCAB_PARTITION_REGEXES gives (the rest rule
// included), or the error text; null `raw` gives the built-in rules.
Result<std::vector<Rule>> rules_from_value(const char* raw);
// The built-in character-type rules in rule order.
std::vector<Rule> builtin_rules();
}  // namespace vocab_partition_internal

}  // namespace kestrum::mask_vocab
