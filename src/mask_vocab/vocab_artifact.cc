// The saved form of the dynamic mask vocabulary. Entry: vocab_artifact.h.
#include "mask_vocab/vocab_artifact.h"

#include <string>

#include "base/record.h"
#include "tokenizer/tokenizer_record.h"

namespace kestrum::mask_vocab {

std::optional<DynamicMaskVocabArtifact> to_artifact_impl(const DynamicMaskVocab& v, bool include_mask_tokenizer) {
  if (!v.initialized || v.pending_source) return std::nullopt;
  DynamicMaskVocabArtifact a;
  if (include_mask_tokenizer) {
    if (auto pair = v.mask_tokenizer_quotient_for_transfer()) {
      a.mask_tokenizer = std::move(pair->first);
      a.full_to_mask_state = std::move(pair->second);
    }
  }
  a.trie = *v.trie;
  a.token_aliases = v.token_aliases;
  a.grammar_quotiented = v.grammar_quotiented;
  a.source_vocab_digest = v.source_vocab_digest;
  return a;
}

std::optional<DynamicMaskVocabArtifact> to_external_vocab_artifact(const DynamicMaskVocab& v) {
  return to_artifact_impl(v, false);
}

std::optional<DynamicMaskVocabArtifact> to_template_external_vocab_artifact(const DynamicMaskVocab& v) {
  if (!v.grammar_quotiented) return std::nullopt;
  return to_artifact_impl(v, true);
}

bool dynamic_mask_trie_is_consistent(const DynamicMaskTrie& t, std::size_t trie_tokens) {
  if (t.nodes.empty()) return false;
  const std::size_t nodes = t.nodes.size();
  for (const DynamicMaskTrieNode& n : t.nodes) {
    if (n.token_id && *n.token_id >= trie_tokens) return false;
    if (n.child_len > 0 && (n.first_child > t.edges.size() || n.child_len > t.edges.size() - n.first_child))
      return false;
    if (n.subtree_token_start > n.subtree_token_end || n.subtree_token_end > t.subtree_tokens.size()) return false;
  }
  for (const DynamicMaskTrieEdge& e : t.edges)
    if (e.child >= nodes || e.byte_start > t.edge_bytes.size() || e.byte_len > t.edge_bytes.size() - e.byte_start)
      return false;
  for (std::uint32_t s : t.subtree_tokens)
    if (s >= trie_tokens) return false;
  const std::size_t walk = t.walk_edges.size();
  for (const DynamicMaskTrieWalkEdge& w : t.walk_edges)
    if (w.child >= nodes || w.subtree_end > walk || w.byte_start > t.edge_bytes.size() ||
        w.byte_len > t.edge_bytes.size() - w.byte_start)
      return false;
  if (t.full_walk_edge_op_starts.size() != walk + 1) return false;
  if (t.full_walk_op_edges.size() != t.full_walk_ops.size()) return false;
  std::uint32_t prev = 0;
  for (std::uint32_t s : t.full_walk_edge_op_starts) {
    if (s < prev || s > t.full_walk_ops.size()) return false;
    prev = s;
  }
  if (t.full_walk_edge_op_starts.back() != t.full_walk_ops.size()) return false;
  std::size_t token_ops = 0;
  std::uint32_t max_depth = 0;
  for (const DynamicMaskTrieFullWalkOp& op : t.full_walk_ops) {
    if (op.meta & kOpToTokenNode) ++token_ops;
    max_depth = std::max(max_depth, op_parent_depth(op.meta));
  }
  if (max_depth > t.full_walk_max_parent_depth) return false;
  if (token_ops != t.full_walk_token_nodes.size()) return false;
  for (std::uint32_t n : t.full_walk_token_nodes)
    if (n >= nodes) return false;
  return true;
}

Result<DynamicMaskVocab> from_artifact_impl(DynamicMaskVocabArtifact a, const DynamicMaskVocab* base) {
  (void)base;  // TODO: the base's string-mode data, once slices exist.
  if (a.trie.nodes.empty()) return Error::serialization(kArtifactNoTrieRoot);
  if (!a.mask_tokenizer && !a.full_to_mask_state.empty())
    return Error::serialization(kArtifactMapWithoutTokenizer);
  if (a.mask_tokenizer) {
    const std::uint32_t n = a.mask_tokenizer->num_states();
    bool ok = !a.full_to_mask_state.empty();
    for (std::uint32_t s : a.full_to_mask_state) ok = ok && s < n;
    if (!ok) return Error::serialization(kArtifactInvalidQuotient);
  }
  // A corrupt trie would send a walker out of its arrays: refuse it here.
  if (!dynamic_mask_trie_is_consistent(a.trie, a.token_aliases.token_count()))
    return Error::serialization("dynamic-mask vocabulary artifact has an inconsistent trie");
  auto [offsets, tokens] = flatten_canonical_original_tokens(a.token_aliases);
  {
    std::uint32_t prev = 0;
    bool ok = !offsets->empty() && (*offsets)[0] == 0 && offsets->back() == tokens->size();
    for (std::uint32_t o : *offsets) {
      ok = ok && o >= prev;
      prev = o;
    }
    if (!ok) return Error::serialization("dynamic-mask vocabulary artifact has inconsistent token aliases");
  }
  DynamicMaskVocab v = DynamicMaskVocab::from_alias_store(
      std::make_shared<const DynamicMaskTrie>(std::move(a.trie)), std::move(a.token_aliases));
  if (a.mask_tokenizer) v.set_mask_tokenizer_quotient(std::move(*a.mask_tokenizer), std::move(a.full_to_mask_state));
  v.grammar_quotiented = a.grammar_quotiented;
  v.source_vocab_digest = a.source_vocab_digest;
  return v;
}

Result<void> write_vocab_artifact(const DynamicMaskVocabArtifact& a, ByteWriter& out) {
  record_encode(out, a.trie);
  record_encode(out, a.token_aliases);
  out.write_u64(0);  // slice tries
  out.write_u8(a.mask_tokenizer ? 1 : 0);
  if (a.mask_tokenizer) KESTRUM_TRY_VOID(tokenizer::write_tokenizer_record(*a.mask_tokenizer, out));
  record_encode(out, a.full_to_mask_state);
  record_encode(out, a.grammar_quotiented);
  record_encode(out, a.source_vocab_digest);
  return {};
}

Result<DynamicMaskVocabArtifact> read_vocab_artifact(ByteReader& in) {
  DynamicMaskVocabArtifact a;
  RecordDecoder d(in.rest());
  if (!d.read(a.trie) || !d.read(a.token_aliases)) return Error::serialization(d.error());
  std::uint64_t slices = 0;
  if (!d.read_count(slices)) return Error::serialization(d.error());
  if (slices != 0)
    return Error::serialization("dynamic-mask vocabulary artifact carries slice tries, which this build cannot read");
  std::uint8_t tag = 0;
  if (!d.read(tag)) return Error::serialization(d.error());
  if (tag > 1) return Error::serialization(record_option_tag_error(tag));
  if (tag == 1) {
    Result<tokenizer::Tokenizer> t = tokenizer::read_tokenizer_record(d.reader());
    if (!t.ok()) return t.error();
    a.mask_tokenizer = std::move(t).value();
  }
  if (!d.read(a.full_to_mask_state) || !d.read(a.grammar_quotiented) || !d.read(a.source_vocab_digest))
    return Error::serialization(d.error());
  (void)in.read_bytes(d.position());
  return a;
}

}  // namespace kestrum::mask_vocab
