// The dynamic mask vocabulary record. Entry: dynamic_mask_vocab.h.
#include "mask_vocab/dynamic_mask_vocab.h"

#include <algorithm>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/slice_trie.h"
#include "subset_table/subset_table.h"

namespace kestrum::mask_vocab {

// ---------------------------------------------------------------------------
// Flat walk tables.

namespace {

template <class F>
void for_each_row(std::uint32_t n, F&& fill) {
  if (n > 1023 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t s) { fill(s); });
  } else {
    for (std::uint32_t s = 0; s < n; ++s) fill(s);
  }
}

template <class Cell>
std::vector<Cell> flat_cells(const tokenizer::Tokenizer& tok, std::uint32_t n,
                             std::span<const std::uint32_t> codes) {
  constexpr Cell kDead = static_cast<Cell>(~Cell{0});
  constexpr Cell kFlag = static_cast<Cell>(Cell{1} << (sizeof(Cell) * 8 - 1));
  std::vector<Cell> cells(std::size_t{n} * 256, kDead);
  for_each_row(n, [&](std::uint32_t s) {
    Cell* row = cells.data() + std::size_t{s} * 256;
    tokenizer::TokenizerTransitionsIter it = tok.transitions_from(s);
    while (auto p = it.next()) {
      const std::uint32_t target = p->second;
      if (sizeof(Cell) == 2 && target >= 0x8000u)
        fail_internal_invariant("flat16 tokenizer target exceeds 15-bit state coordinate");
      Cell cell = static_cast<Cell>(target);
      if (target < codes.size() && codes[target] != kNoFinalizerCode) cell |= kFlag;
      row[p->first] = cell;
    }
  });
  return cells;
}

}  // namespace

std::pair<SharedU32s, Shared<std::vector<std::uint8_t>>> full_walk_finalizer_tables(
    const tokenizer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  std::vector<std::uint32_t> codes(n, kNoFinalizerCode);
  std::vector<std::uint8_t> continues(n, 0);
  static_assert(kNoFinalizerCode == subset_table::kNoFinalizer && kManyFinalizersCode == subset_table::kManyFinalizers);
  for_each_row(n, [&](std::uint32_t s) {
    const subset_table::FinalizerCode f = subset_table::state_finalizer(tok, s);
    codes[s] = f.code;
    continues[s] = f.continues ? 1 : 0;
  });
  return {share_u32s(std::move(codes)), std::make_shared<const std::vector<std::uint8_t>>(std::move(continues))};
}

std::vector<std::uint16_t> full_walk_flat16_cells(const tokenizer::Tokenizer& tok,
                                                  std::span<const std::uint32_t> codes) {
  return flat_cells<std::uint16_t>(tok, tok.num_states(), codes);
}

std::vector<std::uint32_t> full_walk_flat32_cells(const tokenizer::Tokenizer& tok,
                                                  std::span<const std::uint32_t> codes) {
  return flat_cells<std::uint32_t>(tok, tok.num_states(), codes);
}

std::optional<FullWalkFlatTables> build_full_walk_fast_transitions(const tokenizer::Tokenizer& tok) {
  if (tok.has_virtual_runtimes() || tok.has_epsilon_transitions()) return std::nullopt;
  const std::uint32_t n = tok.num_states();
  if (n > 65536) return std::nullopt;
  auto [codes, continues] = full_walk_finalizer_tables(tok);
  if (n <= 32767)
    return FullWalkFlat16Tables{
        std::make_shared<const std::vector<std::uint16_t>>(full_walk_flat16_cells(tok, *codes)), std::move(codes),
        std::move(continues)};
  return FullWalkFlat32Tables{
      std::make_shared<const std::vector<std::uint32_t>>(full_walk_flat32_cells(tok, *codes)), std::move(codes),
      std::move(continues)};
}

// ---------------------------------------------------------------------------
// Source-subset map.

std::size_t U32ListHash::operator()(const SharedU32s& v) const {
  if (!v) return 0;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ v->size();
  for (std::uint32_t x : *v) h = (h ^ x) * 0x100000001B3ull + (h >> 29);
  return static_cast<std::size_t>(h);
}
bool U32ListEq::operator()(const SharedU32s& a, const SharedU32s& b) const {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// ---------------------------------------------------------------------------
// Construction.

namespace {

template <class T>
Shared<std::vector<T>> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// Fills the original-token tables of `v` from its trie and alias store.
void build_original_token_tables(DynamicMaskVocab& v) {
  auto [offsets, tokens] = flatten_canonical_original_tokens(v.token_aliases);
  auto [word_offsets, word_masks] = build_canonical_original_word_masks(*offsets, *tokens);
  v.node_token_markers = build_node_token_markers(v.trie->nodes, *offsets, *tokens);
  v.full_walk_token_markers = build_full_walk_token_markers(*v.trie, *v.node_token_markers);
  auto [sub_offsets, sub_tokens] = flatten_subtree_original_tokens(*v.trie, *offsets, *tokens);
  v.all_original_token_words = build_all_original_token_words(*sub_tokens);
  v.canonical_original_token_offsets = std::move(offsets);
  v.canonical_original_tokens = std::move(tokens);
  v.canonical_original_word_offsets = std::move(word_offsets);
  v.canonical_original_word_masks = std::move(word_masks);
  v.subtree_original_token_offsets = std::move(sub_offsets);
  v.subtree_original_tokens_table = std::move(sub_tokens);
}

}  // namespace

DynamicMaskVocab::DynamicMaskVocab()
    : trie(std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::root_only())),
      canonical_original_token_offsets(share_u32s({0})),
      canonical_original_tokens(share_u32s({})),
      canonical_original_word_offsets(share_u32s({0})),
      canonical_original_word_masks(share<WordMask>({})),
      node_token_markers(share<std::uint64_t>({0})),
      full_walk_token_markers(share<std::uint64_t>({})),
      subtree_original_token_offsets(share_u32s({0})),
      subtree_original_tokens_table(share_u32s({})),
      all_original_token_words(share_u32s({})),
      llg_slice_leftovers(share<std::shared_ptr<const DynamicMaskSliceTrie>>({})),
      llg_master_admitted_words(share<std::vector<std::uint32_t>>({})),
      llg_master_residual_ops(share_u32s({})),
      slice_proof_memos(std::make_shared<SliceProofMemos>()),
      mask_projection_to_determinized(share_u32s({})),
      full_to_mask_state(share_u32s({})),
      mask_state_source_subsets(share<SharedU32s>({})),
      mask_source_subset_to_state(std::make_shared<const SourceSubsetMap>()) {}

DynamicMaskVocab DynamicMaskVocab::from_alias_store(Shared<DynamicMaskTrie> t, DynamicMaskAliasStore aliases) {
  DynamicMaskVocab v;
  v.trie = std::move(t);
  v.token_aliases = std::move(aliases);
  build_original_token_tables(v);
  v.initialized = true;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::fresh_runtime_instance(const DynamicMaskVocab& from) {
  DynamicMaskVocab v;
  v.trie = from.trie;
  v.token_aliases = from.token_aliases;
  v.canonical_original_token_offsets = from.canonical_original_token_offsets;
  v.canonical_original_tokens = from.canonical_original_tokens;
  v.canonical_original_word_offsets = from.canonical_original_word_offsets;
  v.canonical_original_word_masks = from.canonical_original_word_masks;
  v.node_token_markers = from.node_token_markers;
  v.full_walk_token_markers = from.full_walk_token_markers;
  v.subtree_original_token_offsets = from.subtree_original_token_offsets;
  v.subtree_original_tokens_table = from.subtree_original_tokens_table;
  v.all_original_token_words = from.all_original_token_words;
  v.llg_slice_leftovers = from.llg_slice_leftovers;
  v.llg_master_admitted_words = from.llg_master_admitted_words;
  v.llg_master_residual_ops = from.llg_master_residual_ops;
  v.llg_master_max_safe_chars = from.llg_master_max_safe_chars;
  v.llg_master_node_token_markers = from.llg_master_node_token_markers;
  v.prepared_master = from.prepared_master;
  v.prepared_master_restored = from.prepared_master_restored;
  v.initialized = true;
  v.grammar_quotiented = from.grammar_quotiented;
  v.source_vocab_digest = from.source_vocab_digest;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::with_mask_cache_entry_cap(DynamicMaskVocab vocab, std::uint64_t cap) {
  vocab.mask_cache->set_entry_cap(cap);
  return vocab;
}

void DynamicMaskVocab::cache_mask(DynamicMaskStateKey state, std::uint64_t hash, std::span<const std::uint32_t> mask,
                                  bool cheap) const {
  mask_cache->cache_mask(std::move(state), hash, mask, cheap, *all_original_token_words);
}

bool DynamicMaskVocab::copy_cached_mask_with_predicate(std::uint64_t hash, DynamicMaskCache::Predicate matches,
                                                       std::span<std::uint32_t> out) const {
  return mask_cache->copy_cached_mask_with_predicate(hash, matches, out, *all_original_token_words);
}

bool DynamicMaskVocab::has_cached_mask_with_predicate(std::uint64_t hash, DynamicMaskCache::Predicate matches) const {
  return mask_cache->has_cached_mask_with_predicate(hash, matches);
}

bool DynamicMaskVocab::materialize_pending_source() {
  if (!pending_source) return false;
  DynamicMaskVocabSource source = std::move(*pending_source);
  pending_source.reset();
  trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(source.trie->root()));
  token_aliases = DynamicMaskAliasStore::ordered(source.token_aliases);
  build_original_token_tables(*this);
  initialized = true;
  return true;
}

// ---------------------------------------------------------------------------
// Lookups.

std::span<const std::uint32_t> subtree_original_tokens_of(const DynamicMaskTrie& trie,
                                                          std::span<const std::uint32_t> offsets,
                                                          std::span<const std::uint32_t> tokens, std::uint32_t node) {
  if (node >= trie.nodes.size()) fail_internal_invariant("dynamic mask trie node index out of range");
  const DynamicMaskTrieNode& n = trie.nodes[node];
  if (n.subtree_token_end >= offsets.size() || n.subtree_token_start > n.subtree_token_end)
    fail_internal_invariant("subtree token position beyond the subtree offsets");
  const std::uint32_t a = offsets[n.subtree_token_start];
  const std::uint32_t b = offsets[n.subtree_token_end];
  if (b < a || b > tokens.size()) fail_internal_invariant("subtree original-token offsets out of order");
  return tokens.subspan(a, b - a);
}

std::span<const std::uint32_t> DynamicMaskVocab::subtree_original_tokens(std::uint32_t node) const {
  return subtree_original_tokens_of(*trie, *subtree_original_token_offsets, *subtree_original_tokens_table, node);
}

std::uint32_t DynamicMaskVocab::mask_projection_state(std::uint32_t state) const {
  // TODO: virtual residual, repeat-intersection and unit-repeat states map
  // through their finite projections once those are installed; no installer
  // produces them yet, so every state here is physical.
  const auto& m = *full_to_mask_state;
  return state < m.size() ? m[state] : state;
}

std::uint32_t DynamicMaskVocab::mask_runtime_state() const { return mask_walk_state(0); }

std::uint32_t DynamicMaskVocab::mask_walk_state(std::uint32_t state) const {
  const std::uint32_t m = mask_projection_state(state);
  const auto& d = *mask_projection_to_determinized;
  return m < d.size() ? d[m] : m;
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_runtime_state_for_source_states(
    const tokenizer::Tokenizer& tokenizer, std::span<const std::uint32_t> source_states) const {
  if (source_states.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  std::vector<std::uint32_t> subset;
  if (mask_tokenizer && mask_determinized_tokenizer) {
    for (std::uint32_t s : source_states) {
      const auto c = mask_tokenizer->singleton_epsilon_closure(mask_projection_state(s));
      subset.insert(subset.end(), c.begin(), c.end());
    }
  } else {
    for (std::uint32_t s : source_states) {
      const auto c = tokenizer.singleton_epsilon_closure(s);
      subset.insert(subset.end(), c.begin(), c.end());
    }
  }
  std::sort(subset.begin(), subset.end());
  subset.erase(std::unique(subset.begin(), subset.end()), subset.end());
  auto key = share_u32s(std::move(subset));
  auto it = mask_source_subset_to_state->find(key);
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_projection_state_for_projection_states(
    std::span<const std::uint32_t> states) const {
  if (states.empty() || mask_state_source_subsets->empty() || mask_source_subset_to_state->empty())
    return std::nullopt;
  std::vector<std::uint32_t> subset;
  for (std::uint32_t s : states) {
    if (s >= mask_state_source_subsets->size()) return std::nullopt;
    const auto& part = (*mask_state_source_subsets)[s];
    subset.insert(subset.end(), part->begin(), part->end());
  }
  std::sort(subset.begin(), subset.end());
  subset.erase(std::unique(subset.begin(), subset.end()), subset.end());
  auto it = mask_source_subset_to_state->find(share_u32s(std::move(subset)));
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Installers.

void DynamicMaskVocab::set_mask_tokenizer_quotient(tokenizer::Tokenizer tokenizer,
                                                   std::vector<std::uint32_t> map) {
  mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(tokenizer);
  mask_tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tokenizer));
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = share_u32s({});
  full_to_mask_state = share_u32s(std::move(map));
  mask_state_source_subsets = share<SharedU32s>({});
  mask_source_subset_to_state = std::make_shared<const SourceSubsetMap>();
}

void DynamicMaskVocab::set_mask_tokenizer_source_subsets(std::vector<std::vector<std::uint32_t>> subsets) {
  const tokenizer::Tokenizer* r =
      mask_determinized_tokenizer ? mask_determinized_tokenizer.get() : mask_tokenizer.get();
  if (r == nullptr || subsets.size() != r->num_states()) {
    mask_state_source_subsets = share<SharedU32s>({});
    mask_source_subset_to_state = std::make_shared<const SourceSubsetMap>();
    return;
  }
  std::vector<SharedU32s> list;
  list.reserve(subsets.size());
  SourceSubsetMap map;
  for (auto& s : subsets) {
    list.push_back(share_u32s(std::move(s)));
    map.insert_or_assign(list.back(), static_cast<std::uint32_t>(list.size() - 1));
  }
  mask_state_source_subsets = share(std::move(list));
  mask_source_subset_to_state = std::make_shared<const SourceSubsetMap>(std::move(map));
}

std::optional<std::pair<tokenizer::Tokenizer, std::vector<std::uint32_t>>>
DynamicMaskVocab::mask_tokenizer_quotient_for_transfer() const {
  if (!mask_tokenizer) return std::nullopt;
  tokenizer::Tokenizer copy = *mask_tokenizer;
  return std::pair(std::move(copy), *full_to_mask_state);
}

void DynamicMaskVocab::inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other) {
  mask_tokenizer = other.mask_tokenizer;
  mask_determinized_tokenizer = other.mask_determinized_tokenizer;
  mask_projection_to_determinized = other.mask_projection_to_determinized;
  mask_tokenizer_fast_transitions = other.mask_tokenizer_fast_transitions;
  full_to_mask_state = other.full_to_mask_state;
  mask_state_source_subsets = other.mask_state_source_subsets;
  mask_source_subset_to_state = other.mask_source_subset_to_state;
  terminal_observation_classes = other.terminal_observation_classes;
  projected_terminal_quotients = other.projected_terminal_quotients;
  runtime_projected_terminal_quotients = other.runtime_projected_terminal_quotients;
  runtime_projected_terminal_quotient_cache = other.runtime_projected_terminal_quotient_cache;
  projected_terminal_quotients_prepared = other.projected_terminal_quotients_prepared;
}

std::string DynamicMaskVocab::debug_string() const {
  auto n = [](const auto& shared) { return std::to_string(shared ? shared->size() : 0); };
  std::string s = "DynamicMaskVocab { trie: DynamicMaskTrie { nodes: " + std::to_string(trie->nodes.size()) +
                  ", edges: " + std::to_string(trie->edges.size()) + " }";
  s += ", token_aliases: " + token_aliases.debug_string();
  s += ", canonical_original_tokens: " + n(canonical_original_tokens);
  s += ", all_original_token_words: " + n(all_original_token_words);
  s += ", pending_source: ";
  s += pending_source ? "Some(DynamicMaskVocabSource { .. })" : "None";
  s += std::string(", initialized: ") + (initialized ? "true" : "false");
  s += std::string(", grammar_quotiented: ") + (grammar_quotiented ? "true" : "false");
  s += std::string(", mask_tokenizer: ") + (mask_tokenizer ? "Some(..)" : "None");
  s += std::string(", mask_determinized_tokenizer: ") + (mask_determinized_tokenizer ? "Some(..)" : "None");
  s += ", mask_tokenizer_fast_transitions: ";
  if (!mask_tokenizer_fast_transitions) {
    s += "None";
  } else {
    s += mask_tokenizer_fast_transitions->index() == 0 ? "Some(Flat16)" : "Some(Flat32)";
  }
  s += ", full_to_mask_state: " + n(full_to_mask_state);
  s += ", mask_state_source_subsets: " + n(mask_state_source_subsets) + " }";
  return s;
}

}  // namespace kestrum::mask_vocab
