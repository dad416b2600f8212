// Partitioned token tries: a DynamicMaskTrie whose root has one zero-length
// edge per token class, each leading to a class node that roots the radix
// trie of that class's tokens. The trie records per root edge the class
// value (all 16 bits, as the caller chose it) and whether every token of
// the class is valid UTF-8.
//
// Input: token references sorted by (empty bytes first, class, bytes, id),
// byte strings pairwise distinct (a caller error otherwise, not checked).
//
// Two builds give byte-identical tries: the direct one (one pass over the
// sorted references with an explicit stack, no intermediate tree) and one
// through a byte prefix tree per class. KESTRUM_DIRECT_FLAT_MASK_TRIE picks
// the build, read once per process: on when unset or not valid text, and
// when set on only for exactly "1" or "true".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mask_vocab/dynamic_mask_trie.h"

namespace kestrum::mask_vocab {

struct PartitionedTokenRef {
  std::uint16_t klass = 0;
  std::uint32_t token_id = 0;
  std::span<const std::uint8_t> bytes;
};

// Finalised unless `refs` is empty (then a root-only trie, nothing
// derived).
DynamicMaskTrie from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs);
// The two builds, regardless of the switch.
DynamicMaskTrie from_partitioned_token_refs_direct(std::span<const PartitionedTokenRef> refs);
DynamicMaskTrie from_partitioned_token_refs_via_prefix_trees(std::span<const PartitionedTokenRef> refs);

// The number of Unicode scalar values of `bytes`, or none when they are not
// valid UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::span<const std::uint8_t> bytes);

namespace partitioned_trie_internal {
// The switch rule (nullptr: unset).
bool direct_rule(const char* raw);
}  // namespace partitioned_trie_internal

}  // namespace kestrum::mask_vocab
