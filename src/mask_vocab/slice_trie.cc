// Slice tries and their installation. Entry: slice_trie.h.
#include "mask_vocab/slice_trie.h"

#include <utility>

#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/vocab_artifact.h"

namespace kestrum::mask_vocab {

U8Set slice_first_bytes(const VocabPartitionDfa& dfa) {
  U8Set out;
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t c = dfa.byte_to_class[b];
    if (c >= dfa.transitions.size()) fail_internal_invariant("slice automaton class outside its transitions");
    const std::uint32_t s = dfa.transitions[c];
    if (s < dfa.can_reach_accepting.size() && dfa.can_reach_accepting[s]) out.insert(static_cast<std::uint8_t>(b));
  }
  return out;
}

bool slice_dfa_accepts(const VocabPartitionDfa& dfa, std::span<const std::uint8_t> bytes) {
  std::uint64_t state = 0;
  for (std::uint8_t b : bytes) {
    const std::uint64_t at = state * dfa.class_count + dfa.byte_to_class[b];
    if (at >= dfa.transitions.size()) fail_internal_invariant("slice automaton transition outside its table");
    state = dfa.transitions[at];
  }
  return state < dfa.accepting.size() && dfa.accepting[state] != 0;
}

const U8Set& DynamicMaskSliceTrie::first_bytes() const {
  std::call_once(first_bytes_once_, [&] {
    first_bytes_ = slice_first_bytes(*dfa);
    first_bytes_done_.store(true, std::memory_order_release);
  });
  return first_bytes_;
}

bool DynamicMaskSliceTrie::first_bytes_computed() const {
  return first_bytes_done_.load(std::memory_order_acquire);
}

std::span<const std::uint64_t> DynamicMaskSliceTrie::node_token_markers(
    std::span<const std::uint32_t> canonical_offsets, std::span<const std::uint32_t> canonical_tokens) const {
  std::call_once(node_markers_once_,
                 [&] { node_markers_ = build_node_token_markers(trie->nodes, canonical_offsets, canonical_tokens); });
  return *node_markers_;
}

bool DynamicMaskSliceTrie::same_fields(const DynamicMaskSliceTrie& o) const {
  auto eq = [](const auto& a, const auto& b) { return (a == nullptr || b == nullptr) ? a == b : *a == *b; };
  return cache_id == o.cache_id && eq(dfa, o.dfa) && eq(trie, o.trie) &&
         eq(full_walk_token_markers, o.full_walk_token_markers) &&
         eq(subtree_original_token_offsets, o.subtree_original_token_offsets) &&
         eq(subtree_original_tokens, o.subtree_original_tokens) &&
         eq(slice_original_token_words, o.slice_original_token_words) && slice_token_bytes == o.slice_token_bytes &&
         slice_max_token_byte_len == o.slice_max_token_byte_len;
}

// ---------------------------------------------------------------------------
// Installation on the vocabulary record.

void DynamicMaskVocab::set_llg_slice_leftovers(std::vector<DynamicMaskSliceDescription> slices) {
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> out;
  out.reserve(slices.size());
  const auto& offsets = *canonical_original_token_offsets;
  const auto& tokens = *canonical_original_tokens;
  for (DynamicMaskSliceDescription& d : slices) {
    if (!d.trie || !d.dfa) fail_internal_invariant("slice description without a trie or an automaton");
    auto s = std::make_shared<DynamicMaskSliceTrie>();
    {
      const SharedU64s node_markers = build_node_token_markers(d.trie->nodes, offsets, tokens);
      s->full_walk_token_markers = build_full_walk_token_markers(*d.trie, *node_markers);
    }
    auto [sub_offsets, sub_tokens] = flatten_subtree_original_tokens(*d.trie, offsets, tokens);
    s->subtree_original_token_offsets = std::move(sub_offsets);
    s->subtree_original_tokens = std::move(sub_tokens);
    static_cast<DynamicMaskSliceDescription&>(*s) = std::move(d);
    if (!s->slice_original_token_words) s->slice_original_token_words = share_u32s({});
    out.push_back(std::move(s));
  }
  llg_slice_leftovers = std::make_shared<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>(std::move(out));
  rebuild_llg_master_residual_ops_from_master_trie();
}

void DynamicMaskVocab::set_llg_master_admitted_words(std::uint16_t max_safe_chars,
                                                     std::vector<std::vector<std::uint32_t>> words) {
  llg_master_max_safe_chars = max_safe_chars;
  llg_master_admitted_words = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(words));
}

// ---------------------------------------------------------------------------
// Saved form.

namespace {

void write_u8set(ByteWriter& out, const U8Set& s) {
  for (U8Set::Half h : {s.lo, s.hi}) {
    out.write_u64(static_cast<std::uint64_t>(h));
    out.write_u64(static_cast<std::uint64_t>(h >> 64));
  }
}

bool read_u8set(RecordDecoder& d, U8Set& s) {
  std::uint64_t w[4];
  for (std::uint64_t& x : w)
    if (!d.read(x)) return false;
  s.lo = (U8Set::Half{w[1]} << 64) | w[0];
  s.hi = (U8Set::Half{w[3]} << 64) | w[2];
  return true;
}

template <class T>
bool read_shared(RecordDecoder& d, Shared<std::vector<T>>& out) {
  std::vector<T> v;
  if (!d.read(v)) return false;
  out = std::make_shared<const std::vector<T>>(std::move(v));
  return true;
}

bool offsets_fit(const std::vector<std::uint32_t>& offsets, std::size_t entries, std::size_t tokens) {
  if (offsets.size() != entries + 1 || offsets.front() != 0 || offsets.back() != tokens) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

}  // namespace

bool slice_dfa_is_well_formed(const VocabPartitionDfa& dfa) {
  const std::size_t states = dfa.accepting.size();
  if (dfa.can_reach_accepting.size() != states) return false;
  // Every reader steps state 0 without checking first.
  if (states == 0 || dfa.class_count == 0 || dfa.class_count > 256) return false;
  for (std::uint8_t c : dfa.byte_to_class)
    if (c >= dfa.class_count) return false;
  if (dfa.transitions.size() != states * dfa.class_count) return false;
  for (std::uint32_t t : dfa.transitions)
    if (t >= states) return false;
  return true;
}

void write_slice_trie(ByteWriter& out, const DynamicMaskSliceTrie& s) {
  out.write_u32(s.cache_id);
  const VocabPartitionDfa& dfa = *s.dfa;
  out.write_u64(256);
  for (std::uint8_t c : dfa.byte_to_class) out.write_u8(c);
  out.write_u64(dfa.class_count);
  record_encode(out, dfa.transitions);
  record_encode(out, dfa.accepting);
  record_encode(out, dfa.can_reach_accepting);
  record_encode(out, *s.trie);
  record_encode(out, *s.full_walk_token_markers);
  record_encode(out, *s.subtree_original_token_offsets);
  record_encode(out, *s.subtree_original_tokens);
  record_encode(out, *s.slice_original_token_words);
  write_u8set(out, s.slice_token_bytes);
  out.write_u32(s.slice_max_token_byte_len);
}

Result<std::shared_ptr<const DynamicMaskSliceTrie>> read_slice_trie(RecordDecoder& d, std::size_t trie_tokens) {
  auto s = std::make_shared<DynamicMaskSliceTrie>();
  auto dfa = std::make_shared<VocabPartitionDfa>();
  std::uint64_t classes_len = 0;
  if (!d.read(s->cache_id) || !d.read_count(classes_len)) return Error::serialization(d.error());
  if (classes_len != 256) return Error::serialization("slice automaton has " + std::to_string(classes_len) + " byte classes entries, expected 256");
  for (std::uint8_t& c : dfa->byte_to_class)
    if (!d.read(c)) return Error::serialization(d.error());
  DynamicMaskTrie trie;
  std::vector<std::uint64_t> markers;
  if (!d.read(dfa->class_count) || !d.read(dfa->transitions) || !d.read(dfa->accepting) ||
      !d.read(dfa->can_reach_accepting) || !d.read(trie) || !d.read(markers) ||
      !read_shared(d, s->subtree_original_token_offsets) || !read_shared(d, s->subtree_original_tokens) ||
      !read_shared(d, s->slice_original_token_words) || !read_u8set(d, s->slice_token_bytes) ||
      !d.read(s->slice_max_token_byte_len))
    return Error::serialization(d.error());
  if (!slice_dfa_is_well_formed(*dfa)) return Error::serialization("slice automaton is malformed");
  // The trie and its tables must fit one another and the vocabulary: the
  // walkers index them without checks.
  // The slices handled without a trie of their own carry the unfinalised
  // root-only trie.
  const bool root_only = trie == DynamicMaskTrie::root_only();
  bool ok = (root_only || dynamic_mask_trie_is_consistent(trie, trie_tokens)) &&
            markers.size() == trie.full_walk_token_nodes.size() &&
            offsets_fit(*s->subtree_original_token_offsets, trie.subtree_tokens.size(),
                        s->subtree_original_tokens->size());
  for (std::uint64_t m : markers)
    ok = ok && ((m & kSpillMarker) == 0 || (static_cast<std::uint32_t>(m) >= 1 &&
                                             static_cast<std::uint32_t>(m) - 1 < trie_tokens && (m >> 32) == (kSpillMarker >> 32)));
  if (!ok) return Error::serialization("slice trie does not fit its tables");
  s->dfa = std::move(dfa);
  s->trie = std::make_shared<const DynamicMaskTrie>(std::move(trie));
  s->full_walk_token_markers = std::make_shared<const std::vector<std::uint64_t>>(std::move(markers));
  return std::shared_ptr<const DynamicMaskSliceTrie>(std::move(s));
}

}  // namespace kestrum::mask_vocab
