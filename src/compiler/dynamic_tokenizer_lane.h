// The dynamic tokenizer lane: the run-time Tokenizer of a dynamic compile,
// whose accepting groups are the terminal ids of the flat grammar.
//
// Constructions, in order of preference:
//  1. a tokenizer with virtual components for very large terminals;
//  2. with KESTRUM_DYNAMIC_MASK_TOKEN_QUOTIENT, the structural pair of a full
//     and a synthesized tokenizer;
//  3. the ordinary partitioned tokenizer (compiler/tokenizer_build.h):
//     the classic partitioning when KESTRUM_LEXER_SINGLETONS,
//     KESTRUM_LEXER_ADAPTIVE or KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH is present,
//     else the dynamic hybrid partitioning (non-literal terminals alone,
//     small literal groups split), with the residual master-prover gate for
//     grammars of 96 terminals or more.
// The result has its start state isolated and its nullable terminals
// drained; a physical tokenizer with epsilon moves is then determinized
// when it is small enough (KESTRUM_DYNAMIC_LEXER_MAX_SOURCE_STATES, default
// 1 state; KESTRUM_DYNAMIC_LEXER_MAX_STATES, default 8192; a work budget of
// six times its transitions).
//
// Routes 1 and 2 and the virtual-residual mask projection are not built yet:
// both routes answer "none" and the ordinary route builds every tokenizer
// (its language is the same).
//
// Runs on a compile-pool worker, possibly beside the table build; reads
// only its inputs and the environment (at every call).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "grammar/grammar_def.h"
#include "lexer/expr.h"
#include "tokenizer/tokenizer.h"
#include "vocab/u8set.h"
#include "vocab/vocab.h"

namespace kestrum::compiler {

struct DynamicTokenizerLaneResult {
  tokenizer::Tokenizer runtime_tokenizer;
  // The synthesized tokenizer and, per runtime-tokenizer state, its
  // synthesized state (structural route only).
  std::optional<std::pair<tokenizer::Tokenizer, std::vector<uint32_t>>> quotient_pair;
  // Milliseconds from the lane's start to its end.
  double elapsed_ms = 0;
};

// `exprs`: one prepared (factored) expression per terminal. `large_bounded`:
// some expression holds a bounded repeat above 4095. `eager_vocab`: the
// caller builds the dynamic mask vocabulary at once. `compile_summary`:
// KESTRUM_PROFILE_COMPILE_SUMMARY as the caller read it.
Result<DynamicTokenizerLaneResult> build_dynamic_tokenizer_lane(const grammar::GrammarDef& grammar,
                                                                std::span<const lexer::Expr> exprs,
                                                                bool large_bounded, const Vocab& vocab,
                                                                bool eager_vocab, bool compile_summary);

// The gate's candidate count: terminals whose byte support holds every byte
// of `safe_bytes`.
size_t dynamic_direct_residual_master_prover_candidate_count(std::span<const lexer::Expr> exprs,
                                                             const U8Set& safe_bytes);

// Every byte of the vocabulary's tokens that are safe strings: one or more
// UTF-8 characters other than the double quote, the backslash and the
// control bytes 0x00-0x1F and 0x7F. Cached per vocabulary.
U8Set llg_safe_slice_token_bytes_for_vocab(const Vocab& vocab);

}  // namespace kestrum::compiler
