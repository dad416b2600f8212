// Terminal observation classes: for a few chosen terminals, the partition
// of lexer states that no byte continuation tells apart by "the terminal
// has matched" and "it can still match" (tokenizer/observation_partition.h).
// The result-cache key gives states of one class, whose parse stacks admit
// only that terminal, one key, so their masks are computed once.
//
// Chosen terminals: those still possible inside large, self-looping lexer
// states (at least 100 outgoing bytes, at least 64 of them looping back,
// 2 to 8 possible futures) that parser states most often expect alone; at
// most two. When no state qualifies, a fallback picks at most one terminal
// among the futures shared by more than 7 large states, by how many parser
// states expect it among at most 8 terminals.
//
// Two copies of the chooser differ only in the order of their tests (the
// early one reads at most 9 futures before counting transitions) and must
// agree: KESTRUM_DISABLE_EARLY_OBSERVATION_FILTER selects the plain copy,
// KESTRUM_ASSERT_EARLY_OBSERVATION_FILTER compares both.
// KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE gives no rows;
// KESTRUM_PROFILE_COMPILE or KESTRUM_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE
// prints one line per row. All read at every call. Rows are computed in
// parallel on the task pool; the build is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <span>

#include "mask_vocab/projected_quotients.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::mask_vocab {

// The parser's side: per parser state the terminals it can shift (bits at
// or past `terminal_count` are not grammar terminals), or nothing to count.
struct ParserPossibleTerminals {
  std::span<const BitSet> rows;
  std::uint32_t terminal_count = 0;
};

template <bool kEarly>
TerminalObservationRows build_terminal_observation_classes_filtered(const tokenizer::Tokenizer& tok,
                                                                    ParserPossibleTerminals parser);
// The copy the switches select, checked against the plain one on request.
TerminalObservationRows build_terminal_observation_classes(const tokenizer::Tokenizer& tok,
                                                           ParserPossibleTerminals parser);

// KESTRUM_DYNAMIC_TERMINAL_OBSERVATION_CLASSES: unset, rows only for an
// index that is not grammar-quotiented; "0", "no", "off" or "false"
// (trimmed, case-sensitive) off; anything else on.
bool terminal_observation_classes_enabled(bool grammar_quotiented);

}  // namespace kestrum::mask_vocab
