// PreparedMaskVocabulary: a small dynamic mask vocabulary over a fixed
// list of candidate tokens (the tokens that may follow one boundary of a
// composed constraint), and the fill that ORs into an output mask the
// candidates a state allows.
//
// Preparing sorts and de-duplicates the candidates, checks every id
// against the model vocabulary and records them as output-mask words. The
// vocabulary of the whole list is built once (at once, on first use, or
// only when a check of the candidates' leading bytes shows that some can
// start at all, by the process-wide policy); vocabularies of sub-lists are
// kept in a small view map that is emptied whole when full. Each built
// vocabulary caps its result cache at 64 masks.
//
// Shared by every state of every copy of its constraint, from any thread:
// the full vocabulary is a once-only cell (concurrent first users wait for
// one build); the view map sits behind a mutex that is never held while a
// vocabulary is built (two threads may build one view; the first insert
// wins).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "constraint/constraint_state.h"
#include "constraint/once_cell.h"
#include "dynamic_mask/engine_switches.h"
#include "mask_vocab/dynamic_mask_vocab.h"

namespace kestrum::dynamic_mask {

// The policy and size switches are in engine_switches.h.
const char* policy_name(PreparedVocabularyPolicy p);
// KESTRUM_PREPARED_VOCAB_VIEW_CAPACITY: default 64, clamped to 1..256.
std::size_t prepared_vocabulary_view_capacity_rule(const char* raw);
// KESTRUM_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES: default 2, clamped to 1..2.
std::size_t preflight_prefix_bytes_rule(const char* raw);

using ByteSet = std::array<std::uint64_t, 4>;

// The leading bytes of a candidate list.
struct PureMaskByteDomain {
  ByteSet first_bytes{};
  ByteSet single_byte_ends{};
  // Per first byte, the second bytes that follow it (preflight depth 2).
  std::optional<std::vector<ByteSet>> second_bytes;
  std::size_t max_len = 0;

  // None when a candidate has special-token semantics or no (or empty)
  // bytes.
  static std::optional<PureMaskByteDomain> for_ids(const constraint::Constraint& c,
                                                   std::span<const std::uint32_t> ids);
};

using SharedMaskVocab = std::shared_ptr<const mask_vocab::DynamicMaskVocab>;
// A vocabulary or the error text of building it.
using PreparedVocabOutcome = std::variant<SharedMaskVocab, std::string>;

class PreparedMaskVocabulary {
 public:
  // Prepares `candidate_ids`; the error text names the first bad candidate.
  static std::variant<std::shared_ptr<const PreparedMaskVocabulary>, std::string> create(
      const constraint::Constraint& c, std::span<const std::uint32_t> candidate_ids);

  // The vocabulary of a sorted, duplicate-free id list.
  static PreparedVocabOutcome make_vocab(const constraint::Constraint& c, std::span<const std::uint32_t> ids);

  // Without building: for the full list the state of the full vocabulary
  // (none while unbuilt), for a sub-list its view.
  std::optional<PreparedVocabOutcome> cached_vocab(std::span<const std::uint32_t> ids) const;
  // The vocabulary for `ids`, built when needed (a failed full build is
  // kept and repeated; a failed view build is only returned).
  PreparedVocabOutcome resolve_vocab(const constraint::Constraint& c, std::span<const std::uint32_t> ids) const;

  // ORs into `mask` the candidates `state` allows: true when dealt with,
  // false when the prepared path does not apply (mask untouched), or an
  // error text.
  std::variant<bool, std::string> or_mask(const constraint::ConstraintState& state,
                                          std::span<std::uint32_t> mask) const;

  PreparedVocabularyPolicy policy() const { return policy_; }
  const std::vector<std::uint32_t>& original_ids() const { return original_ids_; }
  std::size_t max_original_byte_len() const { return max_original_byte_len_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& domain_words() const { return domain_words_; }
  std::size_t view_count() const;

  // "PreparedMaskVocabulary { vocab: .., policy: .., ... }".
  std::string debug_string() const;

 private:
  struct IdsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& v) const;
  };

  mutable constraint::OnceCell<PreparedVocabOutcome> vocab_;
  PreparedVocabularyPolicy policy_ = PreparedVocabularyPolicy::Eager;
  std::vector<std::uint32_t> original_ids_;
  std::size_t max_original_byte_len_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> domain_words_;
  mutable std::mutex views_mu_;
  mutable absl::flat_hash_map<std::vector<std::uint32_t>, SharedMaskVocab, IdsHash> views_;
};

}  // namespace kestrum::dynamic_mask
