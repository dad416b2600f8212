// Slice tries: per regex-defined slice of the vocabulary (the tokens whose
// whole bytes one byte automaton accepts, e.g. string-safe text or
// whitespace) the slice's own token trie, its automaton, the tables that
// turn its trie nodes into output-mask bits, and a few summaries a walker
// reads to tell quickly whether the slice matters.
//
// A slice trie's token ids are trie token ids of the owning vocabulary
// record, so its markers and subtree tables are drawn from that record's
// canonical tables (`DynamicMaskVocab::set_llg_slice_leftovers`); spill
// markers resolve through the record's own word masks.
//
// Immutable after construction except `first_bytes`, computed once on first
// use (concurrent first callers wait for the one computation). Shared
// read-only by every copy of the record and every thread.
//
// Saved form (record encoding), nine fields: cache id u32, the automaton
// (byte_to_class as a u64 count 256 and the bytes, class count u64, then
// transitions, accepting and can_reach_accepting as counted arrays), the
// trie record, the markers, the two subtree tables, the slice's words, the
// byte set as two u128 and the longest token u32. `first_bytes` is not
// saved. Reading checks that the automaton, the trie and the tables fit
// together, so a loaded slice cannot send a walker out of its arrays.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/original_token_tables.h"
#include "mask_vocab/vocab_partition.h"
#include "vocab/u8set.h"

namespace kestrum::mask_vocab {

// Cache ids the vocabulary preparation gives its slices.
inline constexpr std::uint32_t kSafeStringSliceId = 0;
inline constexpr std::uint32_t kWhitespaceSliceId = 3;
inline constexpr std::uint32_t kBoundedWordSliceId = 64;
inline constexpr std::uint32_t kMasterSliceId = 512;

// What a slice installation is handed per slice.
struct DynamicMaskSliceDescription {
  std::uint32_t cache_id = 0;
  std::shared_ptr<const VocabPartitionDfa> dfa;
  Shared<DynamicMaskTrie> trie;
  SharedU32s slice_original_token_words;
  U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;
};

// An installed slice: its description and the tables derived from its
// trie and the vocabulary's original tokens.
struct DynamicMaskSliceTrie : DynamicMaskSliceDescription {
  SharedU64s full_walk_token_markers;
  SharedU32s subtree_original_token_offsets;
  SharedU32s subtree_original_tokens;

  DynamicMaskSliceTrie() = default;
  // Copies the description and the tables; the copy computes its first
  // bytes and node markers afresh.
  DynamicMaskSliceTrie(const DynamicMaskSliceTrie& o)
      : DynamicMaskSliceDescription(o),
        full_walk_token_markers(o.full_walk_token_markers),
        subtree_original_token_offsets(o.subtree_original_token_offsets),
        subtree_original_tokens(o.subtree_original_tokens) {}
  DynamicMaskSliceTrie& operator=(const DynamicMaskSliceTrie&) = delete;

  // The bytes on which the automaton's start state moves to a state from
  // which acceptance is still reachable. Computed once.
  const U8Set& first_bytes() const;
  bool first_bytes_computed() const;

  // Per node of the slice's trie, the output-mask marker of its token (0
  // for a node without one), drawn from the owning record's canonical
  // token tables, which every call must pass unchanged. Built on the first
  // call, for the walks that run over the slice's trie itself; a slice
  // never walked keeps none.
  std::span<const std::uint64_t> node_token_markers(std::span<const std::uint32_t> canonical_offsets,
                                                    std::span<const std::uint32_t> canonical_tokens) const;

  // The description and the tables equal (the first-byte and marker cells
  // are not compared).
  bool same_fields(const DynamicMaskSliceTrie& other) const;

 private:
  mutable std::once_flag first_bytes_once_;
  mutable U8Set first_bytes_;
  mutable std::atomic<bool> first_bytes_done_{false};
  mutable std::once_flag node_markers_once_;
  mutable SharedU64s node_markers_;
};

// The first-byte set of an automaton (start state 0).
U8Set slice_first_bytes(const VocabPartitionDfa& dfa);

// Whether the automaton accepts all of `bytes` from state 0 (no early
// exit; a state past the flag table does not accept).
bool slice_dfa_accepts(const VocabPartitionDfa& dfa, std::span<const std::uint8_t> bytes);

// Saved form of one slice trie, and of the slice list (u64 count, then the
// records). `trie_tokens` bounds the trie token ids the slice may carry.
void write_slice_trie(ByteWriter& out, const DynamicMaskSliceTrie& s);
Result<std::shared_ptr<const DynamicMaskSliceTrie>> read_slice_trie(RecordDecoder& d, std::size_t trie_tokens);

// An automaton read from untrusted bytes: at least one state, classes
// below the count, every target a state, flag tables of one length, and the
// transition table exactly states × classes (so every step stays inside
// the table).
bool slice_dfa_is_well_formed(const VocabPartitionDfa& dfa);

}  // namespace kestrum::mask_vocab
