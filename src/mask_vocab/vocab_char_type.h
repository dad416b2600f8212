// Character-type classification of vocabulary tokens and the built-in
// vocabulary partition set.
//
// Every token (a byte string) falls into one of nine partitions by the kinds
// of characters it is made of: 0 JSON punctuation runs, 1 mixed tokens,
// 2 words with an ASCII letter or underscore (and JSON-literal prefixes),
// 3 numbers, 4 non-ASCII words, 5 short symbol tokens (and the empty one),
// 6 long symbol tokens, 7 and 8 (behind the structural-boundary switch) a
// space or '[' before a JSON literal prefix, and a quote before a key.
// The dynamic mask vocabulary partitions its trie at the root by this
// index; it is a pure function of the bytes plus one process-wide switch.
//
// Partitions configured through KESTRUM_VOCAB_PARTITION_REGEXES replace the
// built-in rules (vocab_partition.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrum::mask_vocab {

// The partition index, 0 to 8. Never fails, never allocates.
std::uint8_t fast_eval_char_type_regular_partition(std::span<const std::uint8_t> token);
// The partition of a token holding no word character: 0, 5 or 6.
std::uint8_t classify_nonalnum(std::span<const std::uint8_t> token);
// A non-empty prefix of "true", "false" or "null", or one of them followed
// by ASCII letters and digits.
bool is_json_literal_collision(std::span<const std::uint8_t> bytes);
// KESTRUM_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION, read once: on unless set
// to something other than "", "1" or "true" (any case, trimmed).
bool structural_boundary_lexical_partition_enabled();
bool structural_boundary_lexical_partition_rule(const char* raw);

// The partition index of the process-wide partition set (vocab_partition.h):
// the built-in character-type rules, or the first configured rule whose
// expression matches the whole token.
std::uint8_t classify_vocab_char_type(std::span<const std::uint8_t> token);
// "p{index}" for the built-in rules; "rx{index}:{label}" for configured
// ones ("unknown" past the last partition).
std::string vocab_partition_label(std::uint64_t index);

namespace unicode_internal {
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};
extern const CodePointRange kAlphabetic[];
extern const std::size_t kAlphabeticCount;
extern const CodePointRange kNumeric[];
extern const std::size_t kNumericCount;
}  // namespace unicode_internal

}  // namespace kestrum::mask_vocab
