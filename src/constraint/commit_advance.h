// Parser-stack advance over one matched terminal, and the bookkeeping of
// the general commit path around it: the match advance with its two caches
// and the longest-match disallow step, queueing the advanced stacks at the
// lexer's reset state, merging results per lexer state, and turning the
// pending results into the state's new parser-state map.
//
// The parser backend is the one the constraint carries: the native template
// parser when present, else the retained LR table (closed over control
// terminals when it has them). Stack sets are immutable shared graphs; the
// caches hold the input stack set so its identity cannot be reused while an
// entry lives. The committing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "constraint/parser_state_map.h"
#include "glr/parser_union.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::constraint {

// Lexer state -> stack set, one per byte position of the general path.
using PendingMap = absl::flat_hash_map<std::uint32_t, glr::ParseGss>;

// The native template parser's advance: none when it holds no template for
// the terminal (the retained table then serves, where there is one).
std::optional<glr::ParseGss> advance_stacks_template_dfa(const Constraint& c, const glr::ParseGss& g,
                                                         std::uint32_t terminal);

// The advanced stack set (possibly empty).
glr::ParseGss advance_parser_stacks(const Constraint& c, const glr::ParseGss& g, std::uint32_t terminal);
glr::ParseGss advance_parser_stacks_owned(const Constraint& c, glr::ParseGss g, std::uint32_t terminal);
// None when the advance is impossible or empty (a cheap pre-check first
// where the table's row presence is exact).
std::optional<glr::ParseGss> advance_parser_stacks_if_possible(const Constraint& c,
                                                               const glr::ParseGss& g,
                                                               std::uint32_t terminal);
std::optional<glr::ParseGss> advance_parser_stacks_table_exact(const Constraint& c,
                                                               const glr::ParseGss& g,
                                                               std::uint32_t terminal);

// Advances `g` over `terminal` matched by `scan` (through the advance cache
// and the per-source cache of `buffers`), then records the longest-match
// disallow for the scan's end states. None for an empty result.
std::optional<glr::ParseGss> advance_terminal_match(const Constraint& c, const glr::ParseGss& g,
                                                    std::uint32_t terminal,
                                                    const tokenizer::TokenizerExecResult& scan,
                                                    CommitBuffers& buffers);

// Queue `g` at the reset state behind a match ending at `position`: into
// the output map when it equals `length`, else into queue[position]. False
// when no reset state was found for some part of `g`.
bool queue_parser_reset_state(const Constraint& c, std::vector<PendingMap>& queue, PendingMap& output,
                              std::size_t position, std::size_t length, glr::ParseGss g);
bool queue_parser_ignored_reset_state(const Constraint& c, std::vector<PendingMap>& queue,
                                      PendingMap& output, std::size_t position, std::size_t length,
                                      glr::ParseGss g);

// Union into the entry of `s` (an empty side leaves the other).
void merge_parser_state(PendingMap& map, std::uint32_t s, glr::ParseGss g);

// The pending results as a sorted map with fused stack sets, empty ones
// dropped; `pending` is left empty with its capacity.
ParserStateMap finalize_pending_state(PendingMap& pending);

// Per lexer state (ascending) the stacks of the state, bottom first, sorted
// and without repeats; none when an entry holds more than 4096 stacks.
std::optional<std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>>
final_stacks(const ConstraintState& state);

}  // namespace kestrum::constraint
