// Token identities decided at source import, before a grammar is lowered.
//
//  - `append_end_token_choice`: when a compile is given end tokens, the
//    named grammar gets a new start rule reading the old start followed by
//    exactly one end token, so the language ends with one of them.
//  - `first_external_placeholder_token_id` and
//    `external_placeholder_token_id_avoiding`: the token ids a parent
//    grammar uses for an external subgrammar slot. They must collide with no
//    vocabulary token, end token or special token a child already uses, so
//    they start just above the vocabulary's largest id and skip upward past
//    anything reserved; only a vocabulary that holds id 0xFFFFFFFF sends the
//    search to the gaps below.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// Name of the start rule `append_end_token_choice` adds ("_2", "_3", ...
// appended on a collision with any rule name, terminal rules included).
inline constexpr std::string_view kEndTokenStartRule = "__kestrum_start_with_end_token";

// Makes the grammar accept exactly its sentences followed by one of
// `end_tokens` (order and repeats ignored). No end tokens: unchanged.
void append_end_token_choice(grammar::NamedGrammar& grammar, std::span<const uint32_t> end_tokens);

// 0 for an empty vocabulary; else one past the largest id; else (the
// largest id is 0xFFFFFFFF) the first id from 0 upward that is not a token
// id. Fails with "every u32 token ID is occupied; no external-subgrammar
// placeholder is available" (Compilation) when there is none.
Result<uint32_t> first_external_placeholder_token_id(const Vocab& vocab);

// The first placeholder at or above first_external_placeholder_token_id that
// is neither in `avoid` nor a token id of the vocabulary (exact-only ids
// included); the same error instead of wrapping past 0xFFFFFFFF.
Result<uint32_t> external_placeholder_token_id_avoiding(const Vocab& vocab,
                                                        std::span<const uint32_t> avoid);

}  // namespace kestrum::api
