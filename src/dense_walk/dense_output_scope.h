// Output scope of a dense walk: the tokens whose output the caller already
// holds (the walker selection's settled set, walker_select.h). A walk given
// a scope may skip every trie subtree all of whose tokens lie in it: their
// bits may then stay at either value, and the caller never reads them.
//
// Tokens are numbered by position: the k-th token of the trie in
// depth-first preorder, leaving out a token of the root node (no op
// reaches it), so the marker of position k is the vocabulary's
// `full_walk_token_markers`[k]. The subtree an op opens (an op that begins
// an edge and feeds its byte) holds the positions from its child node's
// first to its last token.
//
// Checks start at the 1024th op the walk processes, so small walks never
// scan markers. A memo of verified positions keeps positions from being
// scanned twice while the walk moves forward: positions below `scan_from`
// are known covered, and a known uncovered position decides later checks
// that start at or below it without a scan.
//
// One walk, one thread; the scope, the trie and the marker lists are read
// only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/diag.h"
#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask::full_walk_dense {

class DenseOutputScope {
 public:
  // Ops processed before the first check.
  static constexpr std::uint64_t kCheckFromOp = 1024;

  DenseOutputScope(std::span<const std::uint32_t> scope, const mask_vocab::DynamicMaskVocab& vocab)
      : scope_(scope), trie_(*vocab.trie), markers_(*vocab.full_walk_token_markers),
        word_offsets_(*vocab.canonical_original_word_offsets), word_masks_(*vocab.canonical_original_word_masks),
        root_token_(!trie_.nodes.empty() && trie_.nodes[0].token_id.has_value() ? 1u : 0u) {}

  // Called for every op the walk processes, before it: the op index to go
  // on from when the subtree op `i` opens lies in the scope (nothing of it
  // is processed or written), none to process op `i`.
  std::optional<std::size_t> skip(std::size_t i, std::uint32_t meta) {
    if (++visited_ >= kCheckFromOp) checking_ = true;
    constexpr std::uint32_t kOpens = mask_vocab::kOpFeedsByte | mask_vocab::kOpFirstOfEdge;
    if (!checking_ || (meta & kOpens) != kOpens) return std::nullopt;
    const mask_vocab::DynamicMaskTrieWalkEdge& edge = trie_.walk_edges[trie_.full_walk_op_edges[i]];
    const mask_vocab::DynamicMaskTrieNode& child = trie_.nodes[edge.child];
    const std::uint32_t position = child.subtree_token_start - std::min(child.subtree_token_start, root_token_);
    const std::uint32_t end = child.subtree_token_end - std::min(child.subtree_token_end, root_token_);
    if (position > end || end > markers_.size()) return std::nullopt;
    if (!covered(position, end)) return std::nullopt;
    const std::size_t resume = trie_.full_walk_edge_op_starts[edge.subtree_end];
    if (resume > trie_.full_walk_ops.size() || resume <= i)
      fail_internal_invariant("output scope resumes outside the op list");
    ++skips_;
    saved_ops_ += resume - i;
    last_start_ = position;
    return resume;
  }

  // The "root_output_scope" profile line of one walk.
  void report(std::uint64_t generation) const {
    DiagLine(Channel::Profile, "root_output_scope")
        .kv("generation", generation)
        .kv("visited", visited_)
        .kv("skips", skips_)
        .kv("saved_ops", saved_ops_)
        .emit();
  }

  std::uint64_t skips() const { return skips_; }
  std::uint64_t saved_ops() const { return saved_ops_; }

  // Whether the output of position `k` is in the scope.
  bool position_covered(std::uint32_t k) const {
    const std::uint64_t m = markers_[k];
    if ((m & mask_vocab::kSpillMarker) == 0) return word_covered(static_cast<std::uint32_t>(m >> 32),
                                                                 static_cast<std::uint32_t>(m));
    // A group of output words (mask_vocab::or_token_marker): covered when
    // it has words and all are.
    const auto g = static_cast<std::uint32_t>(m);
    if (g == 0 || g >= word_offsets_.size()) return false;
    const std::uint32_t lo = word_offsets_[g - 1], hi = word_offsets_[g];
    if (lo > hi || hi > word_masks_.size()) fail_internal_invariant("token marker group outside the word masks");
    if (lo == hi) return false;
    for (std::uint32_t w = lo; w < hi; ++w)
      if (!word_covered(word_masks_[w].word, word_masks_[w].bits)) return false;
    return true;
  }

 private:
  bool word_covered(std::uint32_t word, std::uint32_t bits) const {
    return word < scope_.size() && (scope_[word] & bits) == bits;
  }

  // Whether every position in [position, end) is covered, with the memo.
  bool covered(std::uint32_t position, std::uint32_t end) {
    if (position < last_start_) {  // the walk went back: the memo no longer holds
      scan_from_ = 0;
      known_uncovered_ = false;
    }
    if (position == end) return true;
    if (known_uncovered_ && first_uncovered_ >= position) {
      if (first_uncovered_ >= end) return true;
      last_start_ = position;
      return false;
    }
    for (std::uint32_t k = std::max(scan_from_, position); k < end; ++k)
      if (!position_covered(k)) {
        known_uncovered_ = true;
        last_start_ = position;
        scan_from_ = first_uncovered_ = k;
        return false;
      }
    scan_from_ = std::max(scan_from_, end);
    known_uncovered_ = false;
    return true;
  }

  std::span<const std::uint32_t> scope_;
  const mask_vocab::DynamicMaskTrie& trie_;
  std::span<const std::uint64_t> markers_;
  std::span<const std::uint32_t> word_offsets_;
  std::span<const mask_vocab::WordMask> word_masks_;
  std::uint32_t root_token_;
  std::uint64_t visited_ = 0, skips_ = 0, saved_ops_ = 0;
  bool checking_ = false;
  std::uint32_t scan_from_ = 0, first_uncovered_ = 0, last_start_ = 0;
  bool known_uncovered_ = false;
};

// Subtrees skipped on scope grounds by the walks of this thread (tests read
// it to see the skipping run).
inline std::uint64_t& dense_output_scope_skips() {
  thread_local std::uint64_t n = 0;
  return n;
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
