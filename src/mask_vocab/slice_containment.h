// Slice proofs about one lexer state inside a terminal: whether no token of
// a vocabulary slice can stop the terminal (containment, over the
// terminal's projected quotient), and up to which
// entry cost every slice member passes through it (repeat radius). The
// walkers accept whole slices with them instead of walking their bytes.
//
// Terms. A slice is a VocabPartitionDfa (start state 0); a slice state is
// live when acceptance is reachable from it (an index past the flag table
// is not live); a viable prefix stays on live states. A terminal is alive
// in a lexer state that has it among its matched or possible-future
// terminals. Reading a viable prefix from a lexer state, the terminal
// breaks at a byte without a transition or whose target is not alive.
// Entry cost: each byte whose slice target accepts costs 1 (for "one or
// more letters" it is the length in characters). Finish distance of a
// slice state: the least entry cost from it to acceptance. Break cost: the
// cost so far, plus the breaking byte's, plus the finish distance of its
// target: the least entry cost of a member that begins with the breaking
// prefix. Repeat radius for bound B >= 1: min(B, best - 1) over the least
// break cost `best` (0 when best is 0; B when no break of cost <= B): every
// member whose entry cost is at most the radius passes without a break.
//
// The single-state answers are memoised per vocabulary record (radii in
// SliceProofMemos, containment in the vocabulary's one map of slice answers,
// vocab_memos.h; shared by its copies, one mutex per map, never held while
// computing); a slice id must name one slice automaton for the life of the
// record. The all-states functions work on a whole lexer DFA at once
// by propagating backward from the breaks and agree with the single-state
// answers; they are pure.
//
// Switches of the raw radius, read once per process (set means on):
// KESTRUM_DISABLE_RAW_RADIUS_BATCH_ROWS (step each byte instead of reading
// the state's row once), KESTRUM_ASSERT_RAW_RADIUS_BATCH_ROWS (compare each
// row with per-byte steps; a difference stops the process),
// KESTRUM_PROFILE_RAW_TERMINAL_RADIUS (one "[raw_terminal_radius] ..." line
// per computed radius).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lexer/lexer_dfa.h"
#include "mask_vocab/vocab_partition.h"
#include "tokenizer/projected_quotient.h"
#include "tokenizer/tokenizer.h"

namespace kestrum::mask_vocab {

class DynamicMaskVocab;

inline constexpr std::uint32_t kUnreachableCost = 0xFFFFFFFFu;

class SliceProofMemos {
 public:
  using RadiusKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  using RawRadiusKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t>;

  std::optional<std::uint32_t> radius(const RadiusKey& k) const { return radius_.find(k); }
  void store_radius(const RadiusKey& k, std::uint32_t v) { radius_.store(k, v); }
  std::optional<std::uint32_t> raw_radius(const RawRadiusKey& k) const { return raw_radius_.find(k); }
  void store_raw_radius(const RawRadiusKey& k, std::uint32_t v) { raw_radius_.store(k, v); }
  std::size_t raw_radius_entries() const { return raw_radius_.size(); }
  // Empties the radii computed over projected quotients; raw answers stay.
  // (Containment answers live in the vocabulary's memos, vocab_memos.h.)
  void clear_projected_answers() { radius_.clear(); }

 private:
  // One answer map behind its own lock.
  template <class K, class V>
  class Answers {
   public:
    std::optional<V> find(const K& k) const {
      std::lock_guard lock(mu_);
      const auto it = map_.find(k);
      return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
    }
    void store(const K& k, V v) {
      std::lock_guard lock(mu_);
      map_[k] = v;
    }
    void clear() {
      std::lock_guard lock(mu_);
      map_.clear();
    }
    std::size_t size() const {
      std::lock_guard lock(mu_);
      return map_.size();
    }

   private:
    mutable std::mutex mu_;
    absl::flat_hash_map<K, V> map_;
  };

  Answers<RadiusKey, std::uint32_t> radius_;
  Answers<RawRadiusKey, std::uint32_t> raw_radius_;
};

// Finish distance of every slice state over the given bytes (0 for an
// accepting state, kUnreachableCost when acceptance cannot be reached).
std::vector<std::uint32_t> slice_finish_distances(const VocabPartitionDfa& slice,
                                                  std::span<const std::uint8_t> alphabet);

// The product of the slice and a quotient from the quotient state of
// tokenizer state `state`: true when the terminal is alive there and no
// viable prefix breaks it. None when the quotient does not cover the state
// or the search passes 200,000 steps.
std::optional<bool> terminal_partition_product_is_transparent(const tokenizer::TerminalProjectedQuotient& quotient,
                                                              const VocabPartitionDfa& slice, std::uint32_t state);
// The product test for every quotient state at once, by one backward pass
// over the product: entry p equals the single-state answer for any lexer
// state the quotient maps to p.
std::vector<bool> terminal_partition_all_transparent_states(const tokenizer::TerminalProjectedQuotient& quotient,
                                                            const VocabPartitionDfa& slice);
// Containment over the terminal's projected quotient (the product test,
// its lack of an answer stored as false). None: no quotient of the
// terminal covers the state (nothing stored); the caller turns to its
// other proofs. Callers that want a quotient built on demand ask
// `prepare_runtime_projected_terminal_quotient` first.
std::optional<bool> projected_terminal_slice_contained(const DynamicMaskVocab& vocab, std::uint32_t terminal,
                                                       std::uint32_t state, std::uint32_t slice_id,
                                                       const VocabPartitionDfa& slice);
// The radius over the terminal's projected quotient; none without one, or
// when more than `max_steps` product steps are needed (nothing stored); 0
// (not stored) when the terminal is not alive in the state.
std::optional<std::uint32_t> projected_terminal_slice_repeat_radius(const DynamicMaskVocab& vocab,
                                                                    std::uint32_t terminal, std::uint32_t state,
                                                                    std::uint32_t slice_id,
                                                                    const VocabPartitionDfa& slice,
                                                                    std::uint32_t bound, std::uint64_t max_steps);

// The radius directly over the tokenizer. None when the start cannot be
// handled (bound 0, a state past the physical states, a virtual state, a
// state with epsilon moves, a slice without states or whose start
// accepts); some(0) when the search was cut (budget, or a virtual or
// epsilon state reached), stored like any answer.
std::optional<std::uint32_t> raw_terminal_slice_repeat_radius(const DynamicMaskVocab& vocab,
                                                              const tokenizer::Tokenizer& tok,
                                                              std::uint32_t terminal, std::uint32_t state,
                                                              std::uint32_t slice_id, const VocabPartitionDfa& slice,
                                                              std::uint32_t bound, std::uint64_t max_steps);

struct PartitionTransparency {
  std::vector<bool> transparent;
  std::uint64_t product_pairs = 0;
  std::uint64_t product_edges = 0;
};
struct PartitionTransparencyRadii {
  std::vector<bool> transparent;
  std::vector<std::uint32_t> radii;
  std::uint64_t product_pairs = 0;
  std::uint64_t product_edges = 0;
};

// Per state of `dfa`: transparency for `terminal` (alive, and no viable
// prefix breaks it). None when the DFA has epsilon moves.
std::optional<PartitionTransparency> terminal_dfa_partition_all_transparent_states(const lexer::DFA& dfa,
                                                                                   std::uint32_t terminal,
                                                                                   const VocabPartitionDfa& slice);
// The same with the repeat radius of every state under `bound`.
std::optional<PartitionTransparencyRadii> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t terminal, const VocabPartitionDfa& slice, std::uint32_t bound);

// The repeat radius of every quotient state under `bound`, by one backward
// pass over the product; equal to the single-state projected radius.
std::vector<std::uint32_t> terminal_partition_all_repeat_radii(const tokenizer::TerminalProjectedQuotient& quotient,
                                                               const VocabPartitionDfa& slice, std::uint32_t bound);

namespace slice_containment_internal {
// The per-process switch values (for tests of the rules).
bool batch_rows_enabled();
}  // namespace slice_containment_internal

}  // namespace kestrum::mask_vocab
