// Materialized DFA views of a tokenizer and the deterministic view builder.
#include "tokenizer/tokenizer_view.h"

#include <algorithm>
#include <limits>

#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_packed.h"
#include "tokenizer/tokenizer_packed_meta.h"

namespace kestrum::tokenizer {

namespace {

// Applies the packed metadata of one state to `dfa` (finalizers and futures
// only below the DFA's state count). Returns false when no table covers it.
bool apply_packed_metadata(lexer::DFA& dfa, const PackedMetaLocation& loc, uint32_t state,
                           bool require_rows, const char* missing_rows) {
  const BitSet* fin = packed_finalizers(loc);
  const BitSet* fut = packed_futures(loc);
  if (!fin || !fut) {
    if (require_rows) fail_internal_invariant(missing_rows);
    return false;
  }
  if (state < dfa.num_states()) dfa.overwrite_state_metadata(state, *fin, *fut);
  for (uint32_t t : packed_epsilon_targets(loc)) {
    const uint64_t global = uint64_t{t} + loc.state_offset;
    if (global > std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("packed tokenizer epsilon target overflow");
    if (state < dfa.num_states()) dfa.add_epsilon_transition(state, static_cast<uint32_t>(global));
  }
  return true;
}

void apply_packed_rows(lexer::DFA& dfa, const PackedRuntimeTransitions& table, uint32_t offset) {
  const size_t rows = table.row_count();
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t state = uint64_t{offset} + i;
    if (state >= dfa.num_states()) break;
    const std::optional<PackedRowRef> row = table.row(i);
    if (!row) continue;  // an unusable row leaves the DFA's own transitions
    std::vector<lexer::ByteTarget> pairs;
    pairs.reserve(row->len);
    bool ok = true;
    for (uint32_t k = 0; k < row->len; ++k) {
      const uint64_t target =
          uint64_t{packed_internal::read_le(row->targets + size_t{k} * row->target_width,
                                            row->target_width)} +
          offset;
      if (target > std::numeric_limits<uint32_t>::max()) ok = false;
      pairs.emplace_back(row->bytes[k], static_cast<uint32_t>(target));
    }
    if (ok) dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(state), std::move(pairs));
  }
}

}  // namespace

lexer::DFA materialized_noncompressed_dfa(const Tokenizer& tok) {
  lexer::DFA dfa = tok.dfa;
  const uint32_t n = tok.num_states();
  while (dfa.num_states() < n) dfa.add_state();
  // Packed metadata: the covering table of each state (tokenizer-wide table
  // first, then its segment).
  const uint32_t meta_end = packed_metadata_state_end(tok);
  for (uint32_t s = 0; s < meta_end; ++s)
    if (const std::optional<PackedMetaLocation> loc = packed_metadata_location(tok, s))
      apply_packed_metadata(dfa, *loc, s, false, "");
  if (tok.packed_runtime_transitions) apply_packed_rows(dfa, *tok.packed_runtime_transitions, 0);
  for (const PackedRuntimeTransitionSegment& seg : shared_span(tok.packed_runtime_transition_segments))
    if (seg.transitions) apply_packed_rows(dfa, *seg.transitions, seg.state_offset);
  return dfa;
}

lexer::DFA materialized_dfa(const Tokenizer& tok) {
  lexer::DFA dfa = materialized_noncompressed_dfa(tok);
  for (const CompressedTransitionSegment& seg : shared_span(tok.compressed_transition_segments)) {
    for (uint32_t i = 0; i < seg.state_count; ++i) {
      const uint64_t g = uint64_t{seg.state_offset} + i;
      if (g >= dfa.num_states()) break;
      dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(g),
                                              seg.expanded_entries(static_cast<uint32_t>(g)));
    }
  }
  for (const PackedCompressedTransitionSegment& seg :
       shared_span(tok.packed_compressed_transition_segments)) {
    const std::span<const std::vector<uint8_t>> members = shared_span(seg.class_members);
    const std::span<const uint8_t> classes = seg.classes.contents();
    for (uint32_t i = 0; i < seg.state_count; ++i) {
      const uint64_t g = uint64_t{seg.state_offset} + i;
      if (g >= dfa.num_states()) break;
      std::array<uint32_t, 256> slots;
      slots.fill(lexer::kDeadState);
      if (const auto range = seg.row_range(static_cast<uint32_t>(g))) {
        for (uint32_t e = range->first; e < range->second; ++e) {
          if (e >= classes.size() || classes[e] >= members.size()) continue;
          const std::optional<int32_t> d = seg.delta(e);
          if (!d) continue;
          const int64_t target = static_cast<int64_t>(g) + *d;
          if (target < 0 || target > int64_t{std::numeric_limits<uint32_t>::max()} - 1) continue;
          for (uint8_t b : members[classes[e]]) slots[b] = static_cast<uint32_t>(target);
        }
      }
      std::vector<lexer::ByteTarget> pairs;
      for (int b = 0; b < 256; ++b)
        if (slots[b] != lexer::kDeadState) pairs.emplace_back(static_cast<uint8_t>(b), slots[b]);
      dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(g), std::move(pairs));
    }
  }
  return dfa;
}

std::optional<std::pair<Tokenizer, std::vector<uint32_t>>> materialize_deterministic_view(
    const Tokenizer& tok, uint32_t start, std::span<const std::vector<uint32_t>> finalizers,
    std::span<const std::vector<uint32_t>> futures, std::span<const uint32_t> offsets,
    std::span<const TransitionPair> entries, std::span<const bool> kept_terminals) {
  const size_t n = finalizers.size();
  if (start >= n || n == 0 || futures.size() != n || offsets.size() != n + 1 ||
      kept_terminals.size() != tok.num_terminals)
    return std::nullopt;
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(start);
  for (uint32_t s = 0; s < n; ++s)
    if (s != start) order.push_back(s);
  std::vector<uint32_t> new_id(n);
  for (uint32_t c = 0; c < n; ++c) new_id[order[c]] = c;

  const uint32_t terms = tok.num_terminals;
  lexer::DFA dfa(n);
  dfa.ensure_group_capacity(terms);
  const std::vector<U8Set>& groups = tok.dfa.group_id_to_u8set();
  for (uint32_t j = 0; j < terms && j < groups.size(); ++j)
    if (kept_terminals[j]) dfa.set_group_u8set(j, groups[j]);

  const auto to_bits = [&](const std::vector<uint32_t>& list) -> std::optional<BitSet> {
    BitSet bits(terms);
    for (uint32_t t : list) {
      if (t >= kept_terminals.size() || !kept_terminals[t]) return std::nullopt;
      bits.set(t);
    }
    return bits;
  };
  for (uint32_t c = 0; c < n; ++c) {
    const uint32_t s = order[c];
    if (offsets[s] > offsets[s + 1] || offsets[s + 1] > entries.size()) return std::nullopt;
    std::vector<lexer::ByteTarget> pairs;
    pairs.reserve(offsets[s + 1] - offsets[s]);
    for (uint32_t k = offsets[s]; k < offsets[s + 1]; ++k) {
      const auto [byte, target] = entries[k];
      if (target >= n) return std::nullopt;
      // The DFA refuses rows that are not strictly ascending; a caller table
      // that breaks that is refused here instead of failing deep inside.
      if (!pairs.empty() && pairs.back().first >= byte) return std::nullopt;
      pairs.emplace_back(byte, new_id[target]);
    }
    dfa.set_transitions_from_sorted_entries(c, std::move(pairs));
    std::optional<BitSet> fin = to_bits(finalizers[s]);
    std::optional<BitSet> fut = to_bits(futures[s]);
    if (!fin || !fut) return std::nullopt;
    dfa.overwrite_state_metadata(c, std::move(*fin), std::move(*fut));
  }
  return std::pair{Tokenizer::from_parts(std::move(dfa), terms, nullptr), std::move(new_id)};
}

void materialize_runtime_metadata_for_structural_mutation(Tokenizer& tok) {
  const uint32_t meta_end = packed_metadata_state_end(tok);
  if (meta_end == 0 && !tok.packed_runtime_metadata && shared_empty(tok.packed_runtime_metadata_segments))
    return;
  // The tokenizer-wide table grows the DFA; segment states beyond it are
  // skipped.
  for (uint32_t s = 0; s < meta_end; ++s) {
    const std::optional<PackedMetaLocation> loc = packed_metadata_location(tok, s);
    if (loc && !loc->in_segment)
      while (tok.dfa.num_states() <= s) tok.dfa.add_state();
  }
  for (uint32_t s = 0; s < meta_end; ++s) {
    const std::optional<PackedMetaLocation> loc = packed_metadata_location(tok, s);
    if (!loc) continue;
    apply_packed_metadata(tok.dfa, *loc, s, true,
                          loc->in_segment ? "packed tokenizer metadata segment covers every state"
                                          : "packed tokenizer metadata covers every state");
  }
  tok.packed_runtime_metadata = nullptr;
  tok.packed_runtime_metadata_segments = nullptr;
  tok.invalidate_derived_caches();
}

}  // namespace kestrum::tokenizer
