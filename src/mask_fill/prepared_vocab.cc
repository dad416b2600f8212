// Prepared mask vocabularies. Entry: prepared_vocab.h.
#include "mask_fill/prepared_vocab.h"

#include <algorithm>
#include <cstdlib>

#include "absl/hash/hash.h"
#include "base/env.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/parser_admission.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/partitioned_trie.h"

namespace kestrum::dynamic_mask {

using constraint::Constraint;

namespace {

constexpr std::uint64_t kPreparedCacheCap = 64;

void set_bit(ByteSet& s, std::uint8_t b) { s[b / 64] |= std::uint64_t{1} << (b % 64); }

// A token with special-token semantics: bound to a terminal that is no
// late-grammar placeholder.
bool has_special_semantics(const Constraint& c, std::uint32_t t) {
  for (const constraint::SpecialTokenTerminal& st : c.special_token_terminals) {
    if (st.token_id != t) continue;
    bool placeholder = false;
    for (const constraint::LateGrammarSlot& slot : c.late_grammar_slots)
      placeholder |= slot.terminal_id == st.terminal_id;
    if (!placeholder) return true;
  }
  return false;
}

// max(body's largest id, last end token), when either exists.
std::optional<std::uint32_t> largest_mask_id(const Constraint& c) {
  std::optional<std::uint32_t> l = c.body_max_original_token_id();
  if (c.end_tokens && !c.end_tokens->empty()) l = std::max(l.value_or(0), c.end_tokens->back());
  return l;
}

std::string no_semantics(std::uint32_t t) {
  return "candidate token " + std::to_string(t) + " has no byte or special-token semantics";
}

}  // namespace

const char* policy_name(PreparedVocabularyPolicy p) {
  switch (p) {
    case PreparedVocabularyPolicy::Eager:
      return "Eager";
    case PreparedVocabularyPolicy::LazyOnly:
      return "LazyOnly";
    default:
      return "DeadHeadPreflight";
  }
}

std::size_t prepared_vocabulary_view_capacity_rule(const char* raw) { return clamped_decimal_rule(raw, 1, 256, 64); }
std::size_t preflight_prefix_bytes_rule(const char* raw) { return clamped_decimal_rule(raw, 1, 2, 2); }

std::optional<PureMaskByteDomain> PureMaskByteDomain::for_ids(const Constraint& c,
                                                              std::span<const std::uint32_t> ids) {
  PureMaskByteDomain d;
  const bool depth2 = prepared_vocabulary_preflight_prefix_bytes() == 2;
  if (depth2) d.second_bytes.emplace(256, ByteSet{});
  for (std::uint32_t t : ids) {
    if (has_special_semantics(c, t)) return std::nullopt;
    const std::optional<constraint::TokenBytesView> bytes = c.token_bytes_for(t);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::uint8_t b0 = (*bytes)[0];
    set_bit(d.first_bytes, b0);
    if (bytes->size() == 1) {
      set_bit(d.single_byte_ends, b0);
    } else if (depth2) {
      set_bit((*d.second_bytes)[b0], (*bytes)[1]);
    }
    d.max_len = std::max(d.max_len, bytes->size());
  }
  return d;
}

std::size_t PreparedMaskVocabulary::IdsHash::operator()(const std::vector<std::uint32_t>& v) const {
  return absl::HashOf(v);
}

std::variant<std::shared_ptr<const PreparedMaskVocabulary>, std::string> PreparedMaskVocabulary::create(
    const Constraint& c, std::span<const std::uint32_t> candidate_ids) {
  auto p = std::make_shared<PreparedMaskVocabulary>();
  p->policy_ = prepared_vocabulary_policy();
  p->original_ids_.assign(candidate_ids.begin(), candidate_ids.end());
  std::sort(p->original_ids_.begin(), p->original_ids_.end());
  p->original_ids_.erase(std::unique(p->original_ids_.begin(), p->original_ids_.end()), p->original_ids_.end());
  const std::optional<std::uint32_t> limit = largest_mask_id(c);
  for (std::uint32_t t : p->original_ids_) {
    const std::optional<constraint::TokenBytesView> bytes = c.token_bytes_for(t);
    p->max_original_byte_len_ = std::max(p->max_original_byte_len_, bytes ? bytes->size() : 0);
    if (!limit || t / 32 > *limit / 32) return "candidate token " + std::to_string(t) + " exceeds the model vocabulary";
    if (p->policy_ != PreparedVocabularyPolicy::Eager && !bytes && !has_special_semantics(c, t)) return no_semantics(t);
    if (!p->domain_words_.empty() && p->domain_words_.back().first == t / 32) {
      p->domain_words_.back().second |= 1u << (t % 32);
    } else {
      p->domain_words_.emplace_back(t / 32, 1u << (t % 32));
    }
  }
  if (p->policy_ == PreparedVocabularyPolicy::Eager) {
    PreparedVocabOutcome v = make_vocab(c, p->original_ids_);
    if (const auto* err = std::get_if<std::string>(&v)) return *err;
    p->vocab_.set(std::move(v));
  }
  return std::shared_ptr<const PreparedMaskVocabulary>(std::move(p));
}

PreparedVocabOutcome PreparedMaskVocabulary::make_vocab(const Constraint& c, std::span<const std::uint32_t> ids) {
  std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t t : ids) {
    const std::optional<constraint::TokenBytesView> bytes = c.token_bytes_for(t);
    if (!bytes) {
      if (has_special_semantics(c, t)) continue;
      return no_semantics(t);
    }
    tokens.emplace_back(t, *bytes);
  }
  // Distinct strings in byte order, each with its ids ascending, as one
  // partition of a partitioned trie.
  std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
    const auto c = std::lexicographical_compare_three_way(a.second.begin(), a.second.end(), b.second.begin(),
                                                          b.second.end());
    return c != 0 ? c < 0 : a.first < b.first;
  });
  std::vector<mask_vocab::PartitionedTokenRef> refs;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> alias_ids;
  alias_ids.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool same = i > 0 && std::ranges::equal(tokens[i].second, tokens[i - 1].second);
    if (!same) {
      refs.push_back({0, static_cast<std::uint32_t>(refs.size()), tokens[i].second});
      offsets.push_back(static_cast<std::uint32_t>(alias_ids.size()));
    }
    alias_ids.push_back(tokens[i].first);
  }
  offsets.push_back(static_cast<std::uint32_t>(alias_ids.size()));
  auto trie = std::make_shared<const mask_vocab::DynamicMaskTrie>(mask_vocab::from_partitioned_token_refs(refs));
  mask_vocab::DynamicMaskVocab v;
  if (prepared_vocabulary_packed()) {
    v = mask_vocab::DynamicMaskVocab::from_materialized_flat_ordered(
        std::move(trie), mask_vocab::share_u32s(std::move(offsets)), mask_vocab::share_u32s(std::move(alias_ids)));
  } else {
    std::vector<std::vector<std::uint32_t>> lists;
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
      lists.emplace_back(alias_ids.begin() + offsets[k], alias_ids.begin() + offsets[k + 1]);
    v = mask_vocab::DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
        std::move(trie), std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(lists)), nullptr);
  }
  return std::make_shared<const mask_vocab::DynamicMaskVocab>(
      mask_vocab::DynamicMaskVocab::with_mask_cache_entry_cap(std::move(v), kPreparedCacheCap));
}

std::optional<PreparedVocabOutcome> PreparedMaskVocabulary::cached_vocab(std::span<const std::uint32_t> ids) const {
  if (ids.size() == original_ids_.size()) {
    if (const PreparedVocabOutcome* v = vocab_.get()) return *v;
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(views_mu_);
  auto it = views_.find(std::vector<std::uint32_t>(ids.begin(), ids.end()));
  if (it == views_.end()) return std::nullopt;
  return PreparedVocabOutcome(it->second);
}

PreparedVocabOutcome PreparedMaskVocabulary::resolve_vocab(const Constraint& c,
                                                           std::span<const std::uint32_t> ids) const {
  if (ids.size() == original_ids_.size()) return vocab_.get_or_init([&] { return make_vocab(c, original_ids_); });
  if (std::optional<PreparedVocabOutcome> found = cached_vocab(ids)) return *found;
  PreparedVocabOutcome built = make_vocab(c, ids);
  if (std::holds_alternative<std::string>(built)) return built;
  std::lock_guard<std::mutex> lock(views_mu_);
  std::vector<std::uint32_t> key(ids.begin(), ids.end());
  if (auto it = views_.find(key); it != views_.end()) return PreparedVocabOutcome(it->second);
  if (views_.size() >= prepared_vocabulary_view_capacity()) views_.clear();
  auto [it, inserted] = views_.emplace(std::move(key), std::get<SharedMaskVocab>(built));
  return PreparedVocabOutcome(it->second);
}

std::variant<bool, std::string> PreparedMaskVocabulary::or_mask(const constraint::ConstraintState& state,
                                                                std::span<std::uint32_t> mask) const {
  const Constraint& c = state.constraint();
  // The prepared path serves composed constraints whose masks come from
  // the recursive provider only.
  if (!recursive_provider_applies(c)) return false;
  std::vector<std::uint32_t> pending;
  for (std::uint32_t t : original_ids_)
    if (t / 32 >= mask.size() || ((mask[t / 32] >> (t % 32)) & 1u) == 0) pending.push_back(t);
  if (pending.empty()) return true;
  // TODO: the additive recursive fills over a prepared vocabulary (and
  // their byte-domain preflight) come with the recursive provider walks;
  // until then the prepared path declines and the caller fills otherwise.
  return false;
}

std::size_t PreparedMaskVocabulary::view_count() const {
  std::lock_guard<std::mutex> lock(views_mu_);
  return views_.size();
}

std::string PreparedMaskVocabulary::debug_string() const {
  std::string vocab = "None";
  if (const PreparedVocabOutcome* v = vocab_.get()) {
    if (const auto* ok = std::get_if<SharedMaskVocab>(v)) {
      vocab = "Some(Ok(" + (*ok)->debug_string() + "))";
    } else {
      vocab = "Some(Err(\"" + std::get<std::string>(*v) + "\"))";
    }
  }
  std::string ids;
  for (std::size_t i = 0; i < original_ids_.size(); ++i) ids += (i ? ", " : "") + std::to_string(original_ids_[i]);
  std::string words;
  for (std::size_t i = 0; i < domain_words_.size(); ++i)
    words += std::string(i ? ", " : "") + "(" + std::to_string(domain_words_[i].first) + ", " +
             std::to_string(domain_words_[i].second) + ")";
  return "PreparedMaskVocabulary { vocab: " + vocab + ", policy: " + policy_name(policy_) + ", original_ids: [" + ids +
         "], max_original_byte_len: " + std::to_string(max_original_byte_len_) + ", domain_words: [" + words +
         "], views: {.." + std::to_string(view_count()) + "} }";
}

}  // namespace kestrum::dynamic_mask
