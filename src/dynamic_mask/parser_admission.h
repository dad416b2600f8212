// The parser's view for the vocabulary walkers, which keep the lexer apart
// from the parser: a walk branch holds a lexer position and a set of parse
// stacks, and asks these helpers whenever it needs the parser.
//
//   parser_child                      shift one terminal (none when the
//                                     stacks reject it)
//   exact_parser_admission_for_stacks every terminal the stacks admit
//   sole_parser_admission_for_stacks  the one terminal they admit, if so
//   parser_admission_with_root_memo   the same, computed once per walk
//                                     root and shared by its branches
//   parser_row_projection_candidates  a cheap candidate set read from one
//                                     parser row, and whether it is exact
//   exclusion_left_slice_prefix_live  whether an exclusion terminal's left
//                                     automaton stays live over every prefix
//                                     of a vocabulary slice
//   or_blocked_internal_tokens_for_exclusions
//                                     the internal tokens that the lookahead
//                                     exclusions of an accumulator block
//
// Everything runs on the calling thread; a RootAdmissionMemo may be shared
// between threads (its set is computed once, concurrent first users wait).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "constraint/constraint.h"
#include "glr/parser_union.h"
#include "mask_vocab/vocab_partition.h"
#include "tokenizer/tokenizer.h"
#include "vocab/bitset.h"

namespace kestrum::dynamic_mask {

// The shifted stacks; the very same stacks for the ignore terminal; none
// when the stacks cannot shift `terminal`.
std::optional<glr::ParseGss> parser_child(const constraint::Constraint& c, const glr::ParseGss& stacks,
                                          std::uint32_t terminal);

// The exact set of terminals the stacks admit, over every terminal of the
// parser (the LR table's terminal count, or the template parser's).
BitSet exact_parser_admission_for_stacks(const constraint::Constraint& c, const glr::ParseGss& stacks);

// The one terminal the stacks admit, none when they admit none or several:
// the same answer as counting `exact_parser_admission_for_stacks`, without
// allocating where the parser decides by its rows (glr's
// stack_sole_admissible_terminal).
std::optional<std::uint32_t> sole_parser_admission_for_stacks(const constraint::Constraint& c,
                                                              const glr::ParseGss& stacks);

// The exact admitted set of one walk root's stacks, shared by the branches
// seeded from that root. The stacks are held, so the identity test below
// can never match a different stack set that reuses a freed address.
class RootAdmissionMemo {
 public:
  RootAdmissionMemo(const constraint::Constraint& c, glr::ParseGss stacks)
      : constraint_(&c), stacks_(std::move(stacks)) {}
  const constraint::Constraint& constraint() const { return *constraint_; }
  const glr::ParseGss& stacks() const { return stacks_; }
  // Computed on first use, then kept.
  const BitSet& admitted() const;
  bool computed() const { return computed_.load(std::memory_order_acquire); }

 private:
  const constraint::Constraint* constraint_;
  glr::ParseGss stacks_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> computed_{false};
  mutable BitSet admitted_;
};
using SharedRootAdmissionMemo = std::shared_ptr<const RootAdmissionMemo>;

// The memo's set when the memo was made for this constraint and these very
// stacks, else a fresh exact computation. With
// KESTRUM_ASSERT_ROOT_ADMISSION_MEMO set every memo answer is recomputed and
// a difference stops the process.
BitSet parser_admission_with_root_memo(const constraint::Constraint& c, const glr::ParseGss& stacks,
                                       const RootAdmissionMemo* memo);

// The candidates of the one parser row of the stacks' single top state:
// the row's terminals below the parser's terminal count, and whether the
// row is exact (every candidate shifts unconditionally). None when the
// stacks' top is not a single state, the row is missing, or the
// constraint's parser is composed.
struct RowCandidates {
  BitSet terminals;
  bool exact = false;
};
std::optional<RowCandidates> parser_row_projection_candidates(const constraint::Constraint& c,
                                                              const glr::ParseGss& stacks);

enum class SliceLiveness : std::uint8_t { No, Yes, Unknown };
// Whether, for every prefix of every token the slice automaton accepts, the
// left automaton of terminal `terminal`'s exclusion, continued from lexer
// state `state`, stays in a state without finalizers that can still reach
// its group. Unknown without exclusion data or past 8,192 byte steps.
SliceLiveness exclusion_left_slice_prefix_live(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                               std::uint32_t terminal, const mask_vocab::VocabPartitionDfa& slice);
inline constexpr std::uint64_t kSliceLivenessStepBudget = 8192;

// Sets, in `seed_words` (internal token i is bit i mod 64 of word i / 64),
// the internal tokens whose bytes complete an excluded terminal of the
// accumulator from its lexer state without a token boundary. The
// constraint's possible-match data answers a pair when it covers it;
// otherwise the vocabulary trie is scanned. None on success, else the scan's
// error text (the words may then hold part of the blocked tokens).
std::optional<std::string> or_blocked_internal_tokens_for_exclusions(const constraint::Constraint& c,
                                                                     const glr::TerminalsDisallowed& acc,
                                                                     std::span<std::uint64_t> seed_words);

// Whether composed recursive constraints fill through the recursive
// provider rather than the vocabulary walk (then no single parser row
// describes the stacks).
bool recursive_provider_applies(const constraint::Constraint& c);

}  // namespace kestrum::dynamic_mask
