// The word route of the generic walk, and the virtual residual root it
// starts from.
//
// A walk of one root whose lexer state lies inside a very large terminal
// served by a virtual residual runtime, with nothing else left to match or
// complete there, knows the root's place in that terminal as a direct
// coordinate (`VirtualDirectRoot`). When the vocabulary has a word slice
// (its bounded ASCII word tokens, with a trie of every other token) and the
// runtime proves that every text of the slice's byte automaton, read from
// the coordinate, stays inside the terminal without reaching the parser,
// every word token is allowed without looking at it: the walk runs over the
// word slice's trie instead, in negative output (every token starts
// allowed, the walk clears the rejected ones). Taken only when the word
// trie's walk operations are below a share of the walk they replace:
//
//   attempt  <=>  word_ops × 1000 < existing_ops × permille   (strict,
//                 both products saturating at 2^64 − 1)
//
// existing_ops is the master trie's residual work under a master decision
// (when the vocabulary has the entry), else the ordinary trie's work.
// A master decision stays in force for the root layout groups of the word
// trie.
//
// Switches (engine_switches.h): KESTRUM_DISABLE_DIRECT_RESIDUAL_WORD_SLICE
// and KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE (500) read
// once; KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT
// (8192, the proof's work limit) and KESTRUM_PROFILE_WORD_ROUTE (with the
// dynamic-mask profile selector: the word_route line) read at each use.
//
// Everything runs on the fill's thread and lives for one fill; the
// proof may fill the runtime's own memo under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "constraint/constraint_state.h"
#include "dynamic_mask/master_route_walk.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::dynamic_mask {

// A single root's virtual residual coordinate and the terminal its runtime
// serves (the only terminal the root can still complete).
struct VirtualDirectRoot {
  tokenizer::VirtualResidualDirectCoordinate coordinate;
  std::uint32_t terminal = 0;
};

// The cost test above.
bool word_route_attempt(std::uint64_t word_ops, std::uint64_t existing_ops, std::uint64_t permille);
// The work the word route would replace: the residual work of `master` in
// `slices` (the record holding the slices) when it has the entry, else
// `ordinary_ops`.
std::uint64_t word_route_existing_ops(const mask_vocab::DynamicMaskVocab& slices, std::optional<MasterProof> master,
                                      std::uint64_t ordinary_ops);
// The "master=" value of the profile line: None or Some((radius, flag)).
std::string word_route_master_text(std::optional<MasterProof> master);

// The word route of a walk of `state` from `root`, after the master route
// chose `master` (none: no master decision): the walk over the word
// slice's trie, or none when the route is off, the slice missing, the
// cost too high or the proof not a yes.
std::optional<MasterTrieWalk> word_route_for_walk(const constraint::ConstraintState& state,
                                                  const mask_vocab::DynamicMaskVocab& vocab,
                                                  const VirtualDirectRoot& root, std::optional<MasterProof> master);

// The walk over the word slice's trie without cost test or proof (the
// forced word route of tests), none without a word slice.
std::optional<MasterTrieWalk> forced_word_route_walk(const constraint::ConstraintState& state,
                                                     const mask_vocab::DynamicMaskVocab& vocab,
                                                     std::optional<MasterProof> master);

// The walk over a slice's own trie in negative output (the word route's
// walk): none when the slice has no trie.
std::optional<MasterTrieWalk> slice_trie_walk(const mask_vocab::DynamicMaskVocab& slices,
                                              const mask_vocab::DynamicMaskSliceTrie& slice, MasterProof master);

}  // namespace kestrum::dynamic_mask
