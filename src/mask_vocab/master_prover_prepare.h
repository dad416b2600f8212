// Preparation of the prepared master proof tables (master_proof_tables.h).
//
//   prepare_master_provers_from_residual_coordinates
//     all ten tables straight from the tokenizer's terminal residual
//     coordinates: per terminal, transparency (and the safe-string repeat
//     radius) of every state of the terminal's own DFA, spread over the
//     lexer states through the coordinates. Coverage rows are exact.
//     None without coordinates; (0, 0, 0) and nothing changed for no states
//     or coordinates without rows.
//     KESTRUM_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS (present, read at each
//     call): also runs the reference solver beside the combined one and
//     stops on a difference.
//
//   prepare_master_provers_all_sources
//     the prover (and, with KESTRUM_EXPERIMENT_PREPARED_SAFE_RADII, radius)
//     tables from the record's projected terminal quotients (the eager list,
//     else the run-time list once built): one backward pass over the
//     product of each quotient and proof slice decides every state the
//     quotient covers. Coverage then comes from the quotients at lookup
//     time. Without quotients every table is emptied; without both proof
//     slices nothing changes. Switches, read at each call (presence):
//     KESTRUM_VERIFY_PREPARED_MASTER_PROVERS (also asks the per-state proof
//     for every covered state, prints "[kestrum/profile]
//     [prepared_master_verify] ..." and stops on a disagreement),
//     KESTRUM_PROFILE_PREPARED_MASTER_PROVERS (the pair-work line).
//
// Both run on a record not yet shared, on the task pool.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_partition.h"
#include "tokenizer/tokenizer.h"
#include "vocab/u8set.h"

namespace kestrum::mask_vocab {

struct DirectResidualProverCounts {
  std::uint64_t entries = 0;
  std::uint64_t product_pairs = 0;
  std::uint64_t product_edges = 0;
  friend bool operator==(const DirectResidualProverCounts&, const DirectResidualProverCounts&) = default;
};

std::optional<DirectResidualProverCounts> prepare_master_provers_from_residual_coordinates(
    DynamicMaskVocab& vocab, const tokenizer::Tokenizer& tok, std::uint64_t states, const VocabPartitionDfa& safe,
    const VocabPartitionDfa& whitespace, U8Set safe_token_bytes, std::uint16_t safe_char_cap);

struct AllSourcesProverCounts {
  std::uint64_t entries = 0;
  std::uint64_t product_pairs = 0;
  bool restored = false;
};
AllSourcesProverCounts prepare_master_provers_all_sources(DynamicMaskVocab& vocab, const tokenizer::Tokenizer& tok);

// The bytes of the vocabulary tokens whose whole bytes are a safe-string
// run, and the largest character count of such a token (0 without one),
// from the vocabulary's safe-string slice; none without that slice.
std::optional<std::pair<U8Set, std::uint16_t>> safe_slice_token_bytes_and_max_chars(const DynamicMaskVocab& vocab);

}  // namespace kestrum::mask_vocab
