// Exact comparison of a vocabulary index with a token-bytes map: whether
// the index describes exactly these tokens (the same original ids, grouped
// into the same trie tokens, each trie token at the node whose path spells
// its bytes). A loader asks before it trusts a saved index next to saved
// token bytes.
//
// For an index that is not grammar-quotiented, trie token k must be the
// k-th distinct byte string in ascending byte order and its originals the
// ids spelling it, ascending. For a grammar-quotiented index a trie token
// may group ids of different bytes: only its first id is compared with the
// trie path; the others must be keys of the map and occur once.
//
// Pure and read-only; the sort may run on the task pool.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::mask_vocab {

using TokenBytesMap = std::map<std::uint32_t, std::vector<std::uint8_t>>;

bool matches_token_bytes_exact(const DynamicMaskVocab& vocab, const TokenBytesMap& token_bytes);

}  // namespace kestrum::mask_vocab
