// The dense walk's output sink: how token verdicts reach the mask words.
//
//   DirectPositive  the words start empty; allowed tokens are set (a dead
//                   subtree costs nothing);
//   DirectNegative  the words start as every original token; rejected
//                   tokens and dead subtrees are cleared;
//   Deferred        verdicts are recorded (token markers, dead and
//                   allowed subtree nodes) with their weights; at the end
//                   the cheaper rebuild runs: set the allowed tokens into
//                   empty words, or clear the rejected ones from the
//                   all-token words. Once the rejected tokens pass half of
//                   the trie's tokens the recorded allowed ones are written
//                   and the walk goes on positive (on a grammar-quotiented
//                   vocabulary, whose markers are weighed in word
//                   operations, it stays deferred).
//
// Every mode gives the same words for the same verdicts. The recorded
// lists are lent per thread and keep their storage between walks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/diag.h"
#include "dynamic_mask/thread_scratch.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/original_token_tables.h"

namespace kestrum::dynamic_mask::full_walk_dense {

enum class DenseOutputMode : std::uint8_t { DirectPositive, DirectNegative, Deferred };

struct DenseDeferredLists {
  std::vector<std::uint64_t> allowed_markers;
  std::vector<std::uint64_t> rejected_markers;
  std::vector<std::uint32_t> allowed_nodes;
  std::vector<std::uint32_t> dead_nodes;
  void clear() {
    allowed_markers.clear();
    rejected_markers.clear();
    allowed_nodes.clear();
    dead_nodes.clear();
  }
};

class DenseOutputSink {
 public:
  // Sets the starting words of `mode`.
  DenseOutputSink(const mask_vocab::DynamicMaskVocab& vocab, std::span<std::uint32_t> out, DenseOutputMode mode)
      : vocab_(vocab), out_(out), mode_(mode), quotiented_(vocab.grammar_quotiented),
        word_offsets_(*vocab.canonical_original_word_offsets), word_masks_(*vocab.canonical_original_word_masks) {
    if (mode_ == DenseOutputMode::DirectNegative) {
      copy_all_tokens();
    } else {
      std::fill(out_.begin(), out_.end(), 0u);
    }
    if (mode_ == DenseOutputMode::Deferred) {
      lists_->clear();
      threshold_ = static_cast<std::uint32_t>(vocab.subtree_original_tokens(0).size()) / 2;
    }
  }

  DenseOutputMode mode() const { return mode_; }
  bool direct_positive() const { return mode_ == DenseOutputMode::DirectPositive; }

  // The verdict of the tokens of one marker.
  void token(std::uint64_t marker, bool allowed) {
    switch (mode_) {
      case DenseOutputMode::DirectPositive:
        if (allowed) mask_vocab::or_token_marker(marker, out_, word_offsets_, word_masks_);
        return;
      case DenseOutputMode::DirectNegative:
        if (!allowed) clear_marker(marker);
        return;
      case DenseOutputMode::Deferred:
        break;
    }
    const auto [mutations, work] = weights(marker);
    if (allowed) {
      add(positive_mutations_, mutations);
      add(positive_work_, work);
      lists_->allowed_markers.push_back(marker);
    } else {
      add(negative_mutations_, mutations);
      add(negative_work_, work);
      lists_->rejected_markers.push_back(marker);
      maybe_commit();
    }
  }

  // The verdict of every token under trie node `node` (a dead subtree when
  // rejected).
  void subtree(std::uint32_t node, bool allowed) {
    switch (mode_) {
      case DenseOutputMode::DirectPositive:
        if (allowed) set_subtree(node);
        return;
      case DenseOutputMode::DirectNegative:
        if (!allowed) clear_subtree(node);
        return;
      case DenseOutputMode::Deferred:
        break;
    }
    const std::uint64_t n = vocab_.subtree_original_tokens(node).size();
    if (allowed) {
      add(positive_mutations_, n);
      add(positive_work_, n);
      lists_->allowed_nodes.push_back(node);
    } else {
      add(negative_mutations_, n);
      add(negative_work_, n);
      lists_->dead_nodes.push_back(node);
      maybe_commit();
    }
  }

  // Resolves a walk still deferred by the cheaper rebuild.
  void finish() {
    if (mode_ != DenseOutputMode::Deferred) return;
    const bool positive = quotiented_ ? positive_work_ <= negative_work_ : positive_mutations_ <= negative_mutations_;
    DenseDeferredLists& l = lists_.get();
    if (positive) {
      write_allowed();
    } else {
      copy_all_tokens();
      for (std::uint32_t node : l.dead_nodes) clear_subtree(node);
      for (std::uint64_t m : l.rejected_markers) clear_marker(m);
    }
    l.clear();
    mode_ = positive ? DenseOutputMode::DirectPositive : DenseOutputMode::DirectNegative;
  }

  // The dynamic_output_deferred line: the recorded lists and weights of a
  // walk still deferred, before finish().
  void report_deferred(std::uint64_t generation) {
    DiagLine(Channel::Profile, "dynamic_output_deferred")
        .kv("generation", generation)
        .kv("allowed_markers", lists_->allowed_markers.size())
        .kv("rejected_markers", lists_->rejected_markers.size())
        .kv("dead_subtrees", lists_->dead_nodes.size())
        .kv("positive_mutations", positive_mutations_)
        .kv("negative_mutations", negative_mutations_)
        .kv("positive_work", positive_work_)
        .kv("negative_work", negative_work_)
        .emit();
  }

  // Recorded weights (deferred mode), for tests and profile lines.
  std::uint64_t positive_mutations() const { return positive_mutations_; }
  std::uint64_t negative_mutations() const { return negative_mutations_; }
  bool committed() const { return committed_; }

 private:
  static void add(std::uint64_t& to, std::uint64_t n) {
    to = n > std::numeric_limits<std::uint64_t>::max() - to ? std::numeric_limits<std::uint64_t>::max() : to + n;
  }
  // (tokens, word operations) of a marker.
  std::pair<std::uint64_t, std::uint64_t> weights(std::uint64_t marker) const {
    if (marker == 0) return {0, 0};
    if ((marker & mask_vocab::kSpillMarker) == 0) return {std::popcount(static_cast<std::uint32_t>(marker)), 1};
    const auto k = static_cast<std::uint32_t>(marker) - 1;
    std::uint64_t tokens = 0;
    for (std::uint32_t i = word_offsets_[k]; i < word_offsets_[k + 1]; ++i) tokens += std::popcount(word_masks_[i].bits);
    return {tokens, word_offsets_[k + 1] - word_offsets_[k]};
  }
  void maybe_commit() {
    if (quotiented_ || negative_mutations_ <= threshold_) return;
    write_allowed();
    lists_->clear();
    mode_ = DenseOutputMode::DirectPositive;
    committed_ = true;
  }
  // The recorded allowed verdicts into empty words.
  void write_allowed() {
    std::fill(out_.begin(), out_.end(), 0u);
    for (std::uint64_t m : lists_->allowed_markers) mask_vocab::or_token_marker(m, out_, word_offsets_, word_masks_);
    for (std::uint32_t node : lists_->allowed_nodes) set_subtree(node);
  }
  void copy_all_tokens() {
    const std::vector<std::uint32_t>* all = vocab_.all_original_token_words ? &*vocab_.all_original_token_words : nullptr;
    for (std::size_t k = 0; k < out_.size(); ++k) out_[k] = all != nullptr && k < all->size() ? (*all)[k] : 0u;
  }
  void clear_marker(std::uint64_t marker) {
    if (marker == 0) return;
    if ((marker & mask_vocab::kSpillMarker) == 0) {
      const auto w = static_cast<std::uint32_t>(marker >> 32);
      if (w < out_.size()) out_[w] &= ~static_cast<std::uint32_t>(marker);
      return;
    }
    const auto k = static_cast<std::uint32_t>(marker) - 1;
    for (std::uint32_t i = word_offsets_[k]; i < word_offsets_[k + 1]; ++i)
      if (word_masks_[i].word < out_.size()) out_[word_masks_[i].word] &= ~word_masks_[i].bits;
  }
  void set_subtree(std::uint32_t node) {
    for (std::uint32_t t : vocab_.subtree_original_tokens(node))
      if (t / 32 < out_.size()) out_[t / 32] |= std::uint32_t{1} << (t % 32);
  }
  void clear_subtree(std::uint32_t node) {
    for (std::uint32_t t : vocab_.subtree_original_tokens(node))
      if (t / 32 < out_.size()) out_[t / 32] &= ~(std::uint32_t{1} << (t % 32));
  }

  const mask_vocab::DynamicMaskVocab& vocab_;
  std::span<std::uint32_t> out_;
  DenseOutputMode mode_;
  bool quotiented_;
  bool committed_ = false;
  std::span<const std::uint32_t> word_offsets_;
  std::span<const mask_vocab::WordMask> word_masks_;
  std::uint64_t threshold_ = 0;
  std::uint64_t positive_mutations_ = 0, negative_mutations_ = 0, positive_work_ = 0, negative_work_ = 0;
  ThreadScratch<DenseDeferredLists> lists_;
};

}  // namespace kestrum::dynamic_mask::full_walk_dense
