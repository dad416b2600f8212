#include "vocab/vocab.h"

#include <algorithm>
#include <array>

#include "vocab/exact_token.h"

namespace kestrum {

std::optional<std::span<const std::uint8_t>> VocabEntries::find(
    std::uint32_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return at(static_cast<std::size_t>(it - ids_.begin())).bytes;
}

Vocab::Vocab()
    : Vocab(std::make_shared<const VocabEntries>(),
            std::make_shared<const std::vector<std::uint32_t>>()) {}

Vocab::Vocab(std::shared_ptr<const VocabEntries> entries,
             std::shared_ptr<const std::vector<std::uint32_t>> exact_only)
    : entries_(std::move(entries)),
      exact_only_token_ids_(std::move(exact_only)),
      compiler_cache_(std::make_shared<VocabCompilerCache>()) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < entries_->size(); ++i) {
    longest = std::max(longest, entries_->at(i).bytes.size());
  }
  cached_max_token_byte_len_ = longest;
}

namespace {

// Sorts by id keeping the input order among equal ids, then keeps the last
// pair of each id, and packs the survivors into one table.
void build_entries(
    const std::vector<Vocab::Pair>& pairs, std::vector<std::uint32_t>& ids,
    std::vector<std::size_t>& offsets, std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pairs[a].first < pairs[b].first;
  });
  std::vector<std::size_t> kept;
  kept.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() &&
        pairs[order[k + 1]].first == pairs[order[k]].first) {
      continue;  // a later pair carries the same id
    }
    kept.push_back(order[k]);
  }
  std::size_t total = 0;
  for (std::size_t i : kept) total += pairs[i].second.size();
  ids.reserve(kept.size());
  offsets.reserve(kept.size() + 1);
  bytes.reserve(total);
  for (std::size_t i : kept) {
    ids.push_back(pairs[i].first);
    bytes.insert(bytes.end(), pairs[i].second.begin(), pairs[i].second.end());
    offsets.push_back(bytes.size());
  }
}

}  // namespace

Vocab Vocab::create(std::vector<Pair> pairs) {
  return new_with_exact_token_ids(std::move(pairs),
                                  std::span<const std::uint32_t>());
}

Vocab Vocab::new_with_exact_token_ids(
    std::vector<Pair> pairs, std::span<const std::uint32_t> exact_only_ids) {
  auto entries = std::make_shared<VocabEntries>();
  build_entries(pairs, entries->ids_, entries->offsets_, entries->bytes_);
  pairs.clear();
  pairs.shrink_to_fit();

  auto exact = std::make_shared<std::vector<std::uint32_t>>();
  exact->reserve(exact_only_ids.size());
  for (std::uint32_t id : exact_only_ids) {
    // A token with bytes is never exact-only.
    if (!std::binary_search(entries->ids_.begin(), entries->ids_.end(), id)) {
      exact->push_back(id);
    }
  }
  std::sort(exact->begin(), exact->end());
  exact->erase(std::unique(exact->begin(), exact->end()), exact->end());
  exact->shrink_to_fit();
  return Vocab(std::move(entries), std::move(exact));
}

std::shared_ptr<const VocabEntries> Vocab::build_entries_table(
    std::vector<Pair> pairs) {
  auto entries = std::make_shared<VocabEntries>();
  build_entries(pairs, entries->ids_, entries->offsets_, entries->bytes_);
  return entries;
}

bool Vocab::contains_exact_token_id(std::uint32_t id) const {
  if (entries_->find(id)) return true;
  return std::binary_search(exact_only_token_ids_->begin(),
                            exact_only_token_ids_->end(), id);
}

ExactTokenResult<ExactToken> Vocab::token(std::uint32_t id) const {
  if (!contains_exact_token_id(id)) {
    return ExactTokenError{"token ID " + std::to_string(id) +
                           " is not present in this vocabulary"};
  }
  return ExactToken(*this, id);
}

ExactTokenResult<ExactTokens> Vocab::tokens(
    std::vector<std::uint32_t> ids) const {
  if (ids.empty()) {
    return ExactTokenError{
        "exact-token binding must contain at least one token ID"};
  }
  std::sort(ids.begin(), ids.end());
  // Duplicates are reported before absent ids, whatever their order.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) {
      return ExactTokenError{"exact-token binding contains duplicate token ID " +
                             std::to_string(ids[i])};
    }
  }
  for (std::uint32_t id : ids) {
    if (!contains_exact_token_id(id)) {
      return ExactTokenError{"token ID " + std::to_string(id) +
                             " is not present in this vocabulary"};
    }
  }
  return ExactTokens(std::move(ids), *this);
}

bool Vocab::same_model_vocab(const Vocab& other) const {
  bool same_entries =
      entries_ == other.entries_ || *entries_ == *other.entries_;
  if (!same_entries) return false;
  return exact_only_token_ids_ == other.exact_only_token_ids_ ||
         *exact_only_token_ids_ == *other.exact_only_token_ids_;
}

std::shared_ptr<const std::vector<std::uint8_t>> Vocab::relevant_bytes() const {
  if (auto hit = vocab_derived_cache_get_internal<VocabRelevantBytes>()) {
    return hit->bytes;
  }
  std::array<bool, 256> seen{};
  const std::vector<std::uint8_t>& all = entries_->bytes_;
  for (std::uint8_t b : all) seen[b] = true;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int b = 0; b < 256; ++b) {
    if (seen[static_cast<std::size_t>(b)]) {
      bytes->push_back(static_cast<std::uint8_t>(b));
    }
  }
  std::shared_ptr<const std::vector<std::uint8_t>> result = std::move(bytes);
  vocab_derived_cache_set_internal<VocabRelevantBytes>(
      std::make_shared<const VocabRelevantBytes>(VocabRelevantBytes{result}));
  return result;
}

std::string Vocab::debug_string() const {
  std::string out = "Vocab { entries: {";
  bool first = true;
  for (VocabEntry e : *entries_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(e.id);
    out += ": [";
    for (std::size_t i = 0; i < e.bytes.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(e.bytes[i]);
    }
    out += "]";
  }
  out += "}, exact_only_token_ids: {";
  first = true;
  for (std::uint32_t id : *exact_only_token_ids_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id);
  }
  out += "} }";
  return out;
}

}  // namespace kestrum
