// The blocked output mask of a root's pending exclusions: the tokens whose
// bytes, lexed from an exclusion's source state without a token boundary,
// complete its terminal. A walker may run a guarded root without its guard
// and clear these bits afterwards; the two give the same mask. The mask
// depends only on the (source state, terminal) pairs, so it is memoised in
// the run-time vocabulary under them: a memoised mask keeps the word count
// it was computed with, and callers use the common prefix of it and their
// output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "constraint/constraint.h"
#include "mask_vocab/token_alias_store.h"
#include "dynamic_mask/walk_roots.h"

namespace kestrum::dynamic_mask {

// None for an absent guard; otherwise `words` words of blocked tokens, or
// an error text of the configuration scan.
//
// Each exclusion (mask state m, source state s, terminal t) is answered by
// the cheapest exact route: a walk of the trie through the walk lexer's
// rows from m (the mask lexer when the vocabulary has one); where that
// walk cannot answer (m or a state it meets has epsilon moves or belongs
// to a virtual runtime), the constraint's possible-match data for (s, t);
// where that data is incomplete, a scan of the trie with lexer
// configurations from s.
std::variant<std::monostate, mask_vocab::SharedU32s, std::string> blocked_output_mask(
    const InitialPruneGuard& guard, const constraint::Constraint& c, std::size_t words);

// The routes, each ORing the tokens it blocks into `out`:
// the walk from state `m` of `walk_lexer` (its 16-bit flat rows when given,
// 256 cells per state, 0xFFFF dead, the low 15 bits the target); false
// when it cannot answer (then `out` may hold part of the answer, every bit
// of it right).
bool flat_row_blocked_tokens(const mask_vocab::DynamicMaskVocab& v, const tokenizer::Tokenizer& walk_lexer,
                             const std::vector<std::uint16_t>* flat_rows, std::uint32_t m, std::uint32_t terminal,
                             std::vector<std::uint32_t>& out);
// The configuration scan from state `source` of the constraint's tokenizer.
std::optional<std::string> scanned_blocked_tokens(const constraint::Constraint& c, std::uint32_t source,
                                                  std::uint32_t terminal, std::vector<std::uint32_t>& out);

}  // namespace kestrum::dynamic_mask
