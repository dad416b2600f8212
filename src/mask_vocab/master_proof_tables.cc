// Prepared master proof tables. Entry: master_proof_tables.h.
#include "mask_vocab/master_proof_tables.h"

#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/invariant.h"
#include "mask_vocab/dynamic_mask_trie.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::mask_vocab {

namespace {

std::uint32_t u32_count(std::size_t n) {
  if (n > 0xFFFFFFFFu) fail_internal_invariant("prepared master proof table exceeds u32 indexes");
  return static_cast<std::uint32_t>(n);
}

template <class Row, class Value>
void intern_rows(std::vector<Row>& rows, std::vector<std::uint32_t>& row_ids, std::vector<std::uint32_t>& offsets,
                 std::vector<Value>& values) {
  absl::flat_hash_map<std::vector<Value>, std::uint32_t> index;
  std::vector<const Row*> unique;
  row_ids.reserve(rows.size());
  std::vector<Value> key;
  for (const Row& row : rows) {
    key.assign(row.begin(), row.end());
    auto [it, fresh] = index.try_emplace(key, u32_count(unique.size()));
    if (fresh) unique.push_back(&row);
    row_ids.push_back(it->second);
  }
  offsets.reserve(unique.size() + 1);
  offsets.push_back(0);
  for (const Row* row : unique) {
    values.insert(values.end(), row->begin(), row->end());
    offsets.push_back(u32_count(values.size()));
  }
}

bool sorted_strict(std::span<const std::uint32_t> v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i - 1] >= v[i]) return false;
  return true;
}

// Invariant 1 for one table, and invariant 2 through `row_ok`.
template <class Value, class RowOk>
bool table_ok(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& offsets,
              const std::vector<Value>& values, std::uint64_t rows, RowOk row_ok) {
  if (ids.empty() && offsets.empty() && values.empty()) return true;
  if (ids.size() != rows || offsets.empty() || offsets.front() != 0 || offsets.back() != values.size()) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  const std::uint64_t unique = offsets.size() - 1;
  for (std::uint32_t id : ids)
    if (id >= unique) return false;
  for (std::size_t u = 0; u < unique; ++u)
    if (!row_ok(std::span<const Value>(values).subspan(offsets[u], offsets[u + 1] - offsets[u]))) return false;
  return true;
}

// The unique row `u` of a table, empty when its frame is broken.
std::span<const std::uint32_t> row_of(const std::vector<std::uint32_t>& offsets,
                                      const std::vector<std::uint32_t>& values, std::uint32_t u) {
  if (std::size_t{u} + 1 >= offsets.size()) return {};
  const std::uint32_t a = offsets[u], b = offsets[u + 1];
  if (a > b || b > values.size()) return {};
  return std::span<const std::uint32_t>(values).subspan(a, b - a);
}

bool contains_sorted(std::span<const std::uint32_t> v, std::uint32_t x) {
  return std::binary_search(v.begin(), v.end(), x);
}

}  // namespace

const DynamicMaskSliceTrie* find_slice(const DynamicMaskVocab& v, std::uint32_t cache_id) {
  if (!v.llg_slice_leftovers) return nullptr;
  for (const auto& s : *v.llg_slice_leftovers)
    if (s && s->cache_id == cache_id) return s.get();
  return nullptr;
}

InternedTerminalRows intern_terminal_rows(std::vector<TerminalRow> rows) {
  for (TerminalRow& r : rows) {
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
  }
  InternedTerminalRows out;
  intern_rows(rows, out.row_ids, out.offsets, out.terminals);
  return out;
}

InternedRadiusRows intern_radius_rows(std::vector<RadiusRow> rows) {
  for (RadiusRow& r : rows) {
    std::sort(r.begin(), r.end(), [](const SafeRadiusEntry& a, const SafeRadiusEntry& b) {
      return a.terminal < b.terminal;
    });
    r.erase(std::unique(r.begin(), r.end(),
                        [](const SafeRadiusEntry& a, const SafeRadiusEntry& b) { return a.terminal == b.terminal; }),
            r.end());
  }
  InternedRadiusRows out;
  intern_rows(rows, out.row_ids, out.offsets, out.entries);
  return out;
}

void PreparedMasterProofs::set_prover(InternedTerminalRows rows) {
  prover_row_ids = share_u32s(std::move(rows.row_ids));
  prover_offsets = share_u32s(std::move(rows.offsets));
  prover_terminals = share_u32s(std::move(rows.terminals));
}

void PreparedMasterProofs::set_coverage(InternedTerminalRows rows) {
  coverage_row_ids = share_u32s(std::move(rows.row_ids));
  coverage_offsets = share_u32s(std::move(rows.offsets));
  coverage_terminals = share_u32s(std::move(rows.terminals));
}

void PreparedMasterProofs::set_safe_radius(InternedRadiusRows rows) {
  safe_radius_row_ids = share_u32s(std::move(rows.row_ids));
  safe_radius_offsets = share_u32s(std::move(rows.offsets));
  safe_radius_entries = std::make_shared<const std::vector<SafeRadiusEntry>>(std::move(rows.entries));
}

void PreparedMasterProofs::clear() { *this = PreparedMasterProofs(); }

bool PreparedMasterProofs::well_formed(std::uint64_t states) const {
  const auto strict = [](std::span<const std::uint32_t> r) { return sorted_strict(r); };
  if (states > std::numeric_limits<std::uint64_t>::max() / 2) return false;
  if (!table_ok(*prover_row_ids, *prover_offsets, *prover_terminals, 2 * states, strict)) return false;
  if (!table_ok(*coverage_row_ids, *coverage_offsets, *coverage_terminals, 2 * states, strict)) return false;
  const auto radius_strict = [](std::span<const SafeRadiusEntry> r) {
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].radius == 0 || (i > 0 && r[i - 1].terminal >= r[i].terminal)) return false;
    return true;
  };
  if (!table_ok(*safe_radius_row_ids, *safe_radius_offsets, *safe_radius_entries, states, radius_strict))
    return false;
  if (!coverage_row_ids->empty()) {
    if (prover_row_ids->empty()) return false;
    for (std::size_t i = 0; i < coverage_row_ids->size(); ++i) {
      const auto pos = row_of(*prover_offsets, *prover_terminals, (*prover_row_ids)[i]);
      const auto cov = row_of(*coverage_offsets, *coverage_terminals, (*coverage_row_ids)[i]);
      if (!std::includes(cov.begin(), cov.end(), pos.begin(), pos.end())) return false;
    }
  }
  return sorted_strict(*safe_plus_complete_terminals);
}

bool operator==(const PreparedMasterProofs& a, const PreparedMasterProofs& b) {
  return *a.prover_row_ids == *b.prover_row_ids && *a.prover_offsets == *b.prover_offsets &&
         *a.prover_terminals == *b.prover_terminals && *a.coverage_row_ids == *b.coverage_row_ids &&
         *a.coverage_offsets == *b.coverage_offsets && *a.coverage_terminals == *b.coverage_terminals &&
         *a.safe_plus_complete_terminals == *b.safe_plus_complete_terminals &&
         *a.safe_radius_row_ids == *b.safe_radius_row_ids && *a.safe_radius_offsets == *b.safe_radius_offsets &&
         *a.safe_radius_entries == *b.safe_radius_entries;
}

std::optional<bool> prepared_master_proof_result(const DynamicMaskVocab& vocab, std::uint32_t source,
                                                 std::uint32_t slice, std::uint32_t terminal) {
  const PreparedMasterProofs& p = vocab.prepared_master;
  const std::uint64_t i = std::uint64_t{slice} + 2 * std::uint64_t{source};
  if (p.prover_row_ids->empty() || i >= p.prover_row_ids->size()) return std::nullopt;
  if (!p.coverage_row_ids->empty()) {
    if (i >= p.coverage_row_ids->size()) return std::nullopt;
    const std::uint32_t u = (*p.coverage_row_ids)[i];
    if (std::size_t{u} + 1 >= p.coverage_offsets->size()) return std::nullopt;
    const std::uint32_t a = (*p.coverage_offsets)[u], b = (*p.coverage_offsets)[u + 1];
    if (a > b || b > p.coverage_terminals->size())
      fail_internal_invariant("prepared master coverage row outside its table");
    if (!contains_sorted(std::span<const std::uint32_t>(*p.coverage_terminals).subspan(a, b - a), terminal)) {
      if (slice == 0 && contains_sorted(*p.safe_plus_complete_terminals, terminal)) return false;
      return std::nullopt;
    }
  } else if (!vocab.projected_terminal_quotient(terminal, source)) {
    // Without coverage rows the prover rows are exact where the terminal's
    // projected quotient covers the state (the quotient is looked up, never
    // built here).
    return std::nullopt;
  }
  const std::uint32_t u = (*p.prover_row_ids)[i];
  if (std::size_t{u} + 1 >= p.prover_offsets->size()) return false;
  const std::uint32_t a = (*p.prover_offsets)[u], b = (*p.prover_offsets)[u + 1];
  if (a > b || b > p.prover_terminals->size()) return false;
  return contains_sorted(std::span<const std::uint32_t>(*p.prover_terminals).subspan(a, b - a), terminal);
}

std::optional<std::uint16_t> prepared_safe_radius(const PreparedMasterProofs& p, std::uint32_t source,
                                                  std::uint32_t terminal) {
  if (source >= p.safe_radius_row_ids->size()) return std::nullopt;
  const std::uint32_t u = (*p.safe_radius_row_ids)[source];
  if (std::size_t{u} + 1 >= p.safe_radius_offsets->size()) return std::nullopt;
  const std::uint32_t a = (*p.safe_radius_offsets)[u], b = (*p.safe_radius_offsets)[u + 1];
  if (a >= b || b > p.safe_radius_entries->size()) return std::nullopt;
  const auto row = std::span<const SafeRadiusEntry>(*p.safe_radius_entries).subspan(a, b - a);
  auto it = std::lower_bound(row.begin(), row.end(), terminal,
                             [](const SafeRadiusEntry& e, std::uint32_t t) { return e.terminal < t; });
  if (it == row.end() || it->terminal != terminal) return std::nullopt;
  return it->radius;
}

U8Set partition_dfa_live_bytes(const VocabPartitionDfa& dfa) {
  U8Set out;
  const std::size_t states = std::min<std::size_t>(dfa.accepting.size(), 0xFFFFFFFFu);
  const auto live = [&](std::uint64_t s) { return s < dfa.can_reach_accepting.size() && dfa.can_reach_accepting[s]; };
  for (std::size_t s = 0; s < states; ++s) {
    if (!live(s)) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint64_t at = std::uint64_t{s} * dfa.class_count + dfa.byte_to_class[b];
      if (at < dfa.transitions.size() && live(dfa.transitions[at])) out.insert(static_cast<std::uint8_t>(b));
    }
  }
  return out;
}

std::vector<std::uint32_t> master_residual_ops(const DynamicMaskTrie& t) {
  const std::size_t classes = t.root_layout_classes.size();
  const std::uint32_t c = t.nodes.empty() ? 0 : t.nodes[0].child_len;
  std::uint32_t m = 0;
  for (std::size_t h = 0; h < std::min<std::size_t>(c, classes); ++h)
    m = std::max<std::uint32_t>(m, t.root_layout_classes[h] & 0x7FFF);
  const std::uint64_t total = t.full_walk_ops.size();
  const auto count = [&](std::uint32_t k, bool flagged) -> std::uint64_t {
    std::uint64_t sum = 0;
    std::size_t h = 0;
    for (std::size_t j = 0; j < t.walk_edges.size(); ++j) {
      const DynamicMaskTrieWalkEdge& e = t.walk_edges[j];
      if (e.parent_depth != 0) continue;
      if (h == classes || j >= t.full_walk_edge_op_starts.size() || e.subtree_end >= t.full_walk_edge_op_starts.size())
        return total;
      const std::uint16_t v = t.root_layout_classes[h];
      const std::uint32_t len = v & 0x7FFF;
      const bool settled = (len >= 1 && len <= k) || (flagged && (v & 0x8000) != 0);
      std::uint64_t cost = 1;
      if (!settled) {
        const std::uint32_t a = t.full_walk_edge_op_starts[j], b = t.full_walk_edge_op_starts[e.subtree_end];
        cost = b > a ? b - a : 0;
      }
      sum = sum + cost < sum ? std::numeric_limits<std::uint64_t>::max() : sum + cost;
      ++h;
    }
    return h == classes ? sum : total;
  };
  std::vector<std::uint32_t> out;
  out.reserve(2 * std::size_t{m} + 2);
  for (std::uint32_t k = 0; k <= m; ++k)
    for (bool flagged : {false, true}) out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(count(k, flagged), 0xFFFFFFFFu)));
  return out;
}

void DynamicMaskVocab::rebuild_llg_master_residual_ops_from_master_trie() {
  llg_master_residual_ops = share_u32s({});
  llg_master_node_token_markers = std::make_shared<const std::vector<std::uint64_t>>();
  if (grammar_quotiented) return;
  const DynamicMaskSliceTrie* s = find_slice(*this, kMasterSliceId);
  if (!s || !s->trie) return;
  llg_master_residual_ops = share_u32s(master_residual_ops(*s->trie));
  llg_master_node_token_markers =
      build_node_token_markers(s->trie->nodes, *canonical_original_token_offsets, *canonical_original_tokens);
}

void DynamicMaskVocab::inherit_llg_vocab_acceleration_without_master_from(const DynamicMaskVocab& other) {
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> kept;
  if (other.llg_slice_leftovers)
    for (const auto& s : *other.llg_slice_leftovers)
      if (s && s->cache_id != kMasterSliceId) kept.push_back(s);
  llg_slice_leftovers = std::make_shared<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>(std::move(kept));
  llg_master_admitted_words = other.llg_master_admitted_words;
  llg_master_residual_ops = share_u32s({});
  llg_master_node_token_markers = std::make_shared<const std::vector<std::uint64_t>>();
  llg_master_max_safe_chars = other.llg_master_max_safe_chars;
}

}  // namespace kestrum::mask_vocab
