// The "DWP6" reader: bytes back into a DWA whose rows are Shared (direct
// rows) or Packed (pooled sequences), plus the decode-time token-set
// inventory of pooled rows.
//
// Every count, index and length is checked before use and against the bytes
// that remain before anything is reserved; every cross reference (token-set,
// geometry, weight, row, sequence, target, start state) is checked, labels
// must strictly increase inside every row, and the input must be consumed
// exactly. Big lists decode on the task pool; a failure reports the lowest
// failing element, so the error text is the same for every thread count.
// The inventory is installed into the calling thread's slot only after the
// last check passed, so a failed decode never leaves one behind.
#include <chrono>

#include "base/diag.h"
#include "base/env.h"
#include "base/fork_join.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kParallelElements = 1024;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

Result<DWA> DWA::from_packed_bytes(ByteSpan bytes) {
  clear_packed_decode_token_set_inventory();
  if (bytes.size() < 4 || bytes[0] != 0x44 || bytes[1] != 0x57 || bytes[2] != 0x50 || bytes[3] != 0x36)
    return packed_error("invalid packed DWA header");
  size_t c = 4;
  KESTRUM_TRY(const uint32_t start, take_var_u32(bytes, c));
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_SERIALIZATION");
  const bool two = pool_has_two_threads();
  Clock::time_point marks[6];
  marks[0] = Clock::now();

  // Token sets.
  KESTRUM_TRY(const uint32_t n_sets, take_var_u32(bytes, c));
  KESTRUM_TRY(const uint32_t n_chunks, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> chunk_slices,
              take_length_prefixed_slices(bytes, c, n_chunks, "token-set chunk"));
  KESTRUM_TRY(std::vector<std::vector<DecodedTokenSet>> chunks,
              indexed_try_map<std::vector<DecodedTokenSet>>(
                  chunk_slices.size(), two && n_sets >= kParallelElements,
                  [&](size_t i) { return decode_packed_token_set_chunk(chunk_slices[i]); }));
  std::vector<DecodedTokenSet> token_sets;
  {
    size_t total = 0;
    for (const auto& ch : chunks) total += ch.size();
    if (total != n_sets) return packed_error("invalid packed DWA token-set count");
    token_sets.reserve(total);
    for (auto& ch : chunks)
      for (auto& s : ch) token_sets.push_back(std::move(s));
  }
  marks[1] = Clock::now();

  // Geometries and weights.
  KESTRUM_TRY(const uint32_t n_geometries, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> geometry_slices,
              take_length_prefixed_slices(bytes, c, n_geometries, "weight geometry"));
  KESTRUM_TRY(const std::vector<std::vector<TsidRange>> geometries,
              indexed_try_map<std::vector<TsidRange>>(
                  geometry_slices.size(), two && geometry_slices.size() >= kParallelElements,
                  [&](size_t i) { return decode_packed_weight_geometry(geometry_slices[i]); }));
  marks[2] = Clock::now();
  KESTRUM_TRY(const uint32_t n_weights, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> weight_slices,
              take_length_prefixed_slices(bytes, c, n_weights, "weight"));
  KESTRUM_TRY(std::vector<Weight> weight_list,
              indexed_try_map<Weight>(weight_slices.size(), two && weight_slices.size() >= kParallelElements,
                                      [&](size_t i) {
                                        return decode_packed_weight(weight_slices[i], token_sets, geometries);
                                      }));
  auto weights = std::make_shared<const std::vector<Weight>>(std::move(weight_list));
  marks[3] = Clock::now();

  // Rows.
  if (c >= bytes.size()) return packed_error("truncated packed DWA row mode");
  const uint8_t row_mode = bytes[c++];
  if (row_mode > 1) return packed_error("invalid packed DWA row mode");
  std::vector<DwaTransitionMap> rows;
  std::vector<bool> row_use;
  std::vector<bool> final_use(n_weights, false);
  size_t state_count_pos = 0;
  uint32_t n_states = 0;
  if (row_mode == 0) {
    KESTRUM_TRY(const uint32_t n_rows, take_var_u32(bytes, c));
    KESTRUM_TRY(const std::vector<ByteSpan> row_slices,
                take_length_prefixed_slices(bytes, c, n_rows, "transition row"));
    state_count_pos = c;
    {
      size_t look = c;
      KESTRUM_TRY(n_states, take_var_u32(bytes, look));
    }
    KESTRUM_TRY(std::vector<DwaRowMap> maps,
                indexed_try_map<DwaRowMap>(row_slices.size(), two && row_slices.size() >= kParallelElements,
                                           [&](size_t i) {
                                             return decode_packed_transition_row(row_slices[i], *weights,
                                                                                 n_states);
                                           }));
    rows.reserve(maps.size());
    for (DwaRowMap& m : maps) rows.emplace_back(std::make_shared<const DwaRowMap>(std::move(m)));
  } else {
    KESTRUM_TRY(const uint32_t n_label_seqs, take_var_u32(bytes, c));
    KESTRUM_TRY(const std::vector<ByteSpan> label_slices,
                take_length_prefixed_slices(bytes, c, n_label_seqs, "label sequence"));
    KESTRUM_TRY(std::vector<std::vector<int32_t>> label_seqs,
                indexed_try_map<std::vector<int32_t>>(label_slices.size(), false, [&](size_t i) {
                  return decode_packed_label_sequence(label_slices[i]);
                }));
    KESTRUM_TRY(const uint32_t n_target_seqs, take_var_u32(bytes, c));
    KESTRUM_TRY(const std::vector<ByteSpan> target_slices,
                take_length_prefixed_slices(bytes, c, n_target_seqs, "target sequence"));
    KESTRUM_TRY(const uint32_t n_weight_seqs, take_var_u32(bytes, c));
    KESTRUM_TRY(const std::vector<ByteSpan> weight_id_slices,
                take_length_prefixed_slices(bytes, c, n_weight_seqs, "weight-id sequence"));
    auto decode_list = [&](const std::vector<ByteSpan>& slices, std::string_view name) {
      return indexed_try_map<std::vector<uint32_t>>(slices.size(), two && slices.size() >= kParallelElements,
                                                    [&](size_t i) { return decode_packed_u32_sequence(slices[i], name); });
    };
    // Both lists decode; the target list's error wins.
    auto [target_result, weight_id_result] =
        two ? fork_join([&] { return decode_list(target_slices, "target"); },
                        [&] { return decode_list(weight_id_slices, "weight-id"); })
            : std::pair{decode_list(target_slices, "target"),
                        Result<std::vector<std::vector<uint32_t>>>(std::vector<std::vector<uint32_t>>{})};
    if (!target_result.ok()) return std::move(target_result).error();
    if (!two) weight_id_result = decode_list(weight_id_slices, "weight-id");
    if (!weight_id_result.ok()) return std::move(weight_id_result).error();
    std::vector<std::vector<uint32_t>> target_seqs = std::move(target_result).value();
    std::vector<std::vector<uint32_t>> weight_id_seqs = std::move(weight_id_result).value();

    row_use.assign(n_weights, false);
    for (const auto& seq : weight_id_seqs) {
      for (uint32_t w : seq) {
        if (w >= n_weights) return packed_error("invalid packed DWA weight index");
        row_use[w] = true;
      }
    }
    KESTRUM_TRY(const uint32_t n_rows, take_var_u32(bytes, c));
    std::vector<std::array<uint32_t, 3>> triples;
    triples.reserve(std::min<size_t>(n_rows, (bytes.size() - c) / 3));
    for (uint32_t r = 0; r < n_rows; ++r) {
      KESTRUM_TRY(const uint32_t l, take_var_u32(bytes, c));
      KESTRUM_TRY(const uint32_t t, take_var_u32(bytes, c));
      KESTRUM_TRY(const uint32_t w, take_var_u32(bytes, c));
      if (l >= label_seqs.size() || t >= target_seqs.size() || w >= weight_id_seqs.size())
        return packed_error("invalid packed DWA row-component index");
      triples.push_back({l, t, w});
    }
    state_count_pos = c;
    {
      size_t look = c;
      KESTRUM_TRY(n_states, take_var_u32(bytes, look));
    }
    for (const auto& seq : label_seqs) {
      for (size_t i = 1; i < seq.size(); ++i)
        if (seq[i - 1] >= seq[i]) return packed_error("packed DWA transition labels are not strictly increasing");
    }
    for (const auto& seq : target_seqs)
      for (uint32_t t : seq)
        if (t >= n_states) return packed_error("invalid packed DWA target state");
    for (const auto& t : triples) {
      const size_t n = label_seqs[t[0]].size();
      if (target_seqs[t[1]].size() != n || weight_id_seqs[t[2]].size() != n)
        return packed_error("mismatched packed DWA row-component lengths");
    }
    auto pool = std::make_shared<PackedDwaRowPool>();
    pool->labels = std::move(label_seqs);
    pool->targets = std::move(target_seqs);
    pool->weight_ids = std::move(weight_id_seqs);
    pool->weights = weights;
    std::shared_ptr<const PackedDwaRowPool> shared_pool = std::move(pool);
    rows.reserve(triples.size());
    for (const auto& t : triples)
      rows.emplace_back(std::make_shared<const PackedDwaTransitionRow>(shared_pool, t[0], t[1], t[2]));
  }
  marks[4] = Clock::now();

  // States (the count is read again at its position).
  c = state_count_pos;
  KESTRUM_TRY(n_states, take_var_u32(bytes, c));
  struct StateRef {
    uint32_t row;
    uint32_t final_plus_one;
  };
  std::vector<StateRef> refs;
  refs.reserve(std::min<size_t>(n_states, (bytes.size() - c) / 2));
  for (uint32_t s = 0; s < n_states; ++s) {
    KESTRUM_TRY(const uint32_t row, take_var_u32(bytes, c));
    if (row >= rows.size()) return packed_error("invalid packed DWA transition-row index");
    KESTRUM_TRY(const uint32_t f, take_var_u32(bytes, c));
    if (f != 0) {
      if (f - 1 >= n_weights) return packed_error("invalid packed DWA final-weight index");
      final_use[f - 1] = true;
    }
    refs.push_back(StateRef{row, f});
  }
  if (c != bytes.size()) return packed_error("trailing bytes in packed DWA");
  // Checked before anything is installed in the thread slot.
  if (n_states > 0 && start >= n_states) return packed_error("invalid packed DWA start state");

  auto build_states = [&] {
    return indexed_map<DWAState>(refs.size(), two && refs.size() >= kParallelElements, [&](size_t i) {
      DWAState st;
      st.transitions = rows[refs[i].row];
      if (refs[i].final_plus_one != 0) st.final_weight = (*weights)[refs[i].final_plus_one - 1];
      return st;
    });
  };
  auto build_inventory = [&]() -> std::optional<PackedDwaTokenSetInventory> {
    if (row_mode != 1) return std::nullopt;
    std::vector<uint8_t> marks_of(token_sets.size(), 0);  // 1 row, 2 final
    for (size_t w = 0; w < n_weights; ++w) {
      if (!row_use[w] && !final_use[w]) continue;
      ByteSpan body = weight_slices[w];
      if (body.size() == 1 && body[0] == 1) continue;  // full weight
      size_t k = 1;
      auto g = take_var_u32(body, k);
      if (!g.ok() || *g >= geometries.size()) fail_internal_invariant("packed Weight body was validated during decode");
      for (size_t r = 0; r < geometries[*g].size(); ++r) {
        auto id = take_var_u32(body, k);
        if (!id.ok() || *id >= token_sets.size())
          fail_internal_invariant("packed Weight body was validated during decode");
        marks_of[*id] |= (row_use[w] ? 1 : 0) | (final_use[w] ? 2 : 0);
      }
    }
    PackedDwaTokenSetInventory inv;
    for (size_t t = 0; t < token_sets.size(); ++t) {
      const uintptr_t id = identity_of(token_sets[t].set);
      if (marks_of[t] & 1) {
        inv.row_token_sets.emplace(id, token_sets[t].set);
        inv.row_word_spans.emplace(id, token_sets[t].word_spans);
      }
      if (marks_of[t] & 2) inv.final_token_sets.emplace(id, token_sets[t].set);
    }
    return inv;
  };
  std::vector<DWAState> built;
  std::optional<PackedDwaTokenSetInventory> inventory;
  if (two && row_mode == 1 && refs.size() >= kParallelElements) {
    auto [s, inv] = fork_join(build_states, build_inventory);
    built = std::move(s);
    inventory = std::move(inv);
  } else {
    built = build_states();
    inventory = build_inventory();
  }
  if (inventory) install_packed_decode_token_set_inventory(std::move(*inventory));
  marks[5] = Clock::now();

  if (profile) {
    DiagLine(Channel::Profile, "dwa_packed_load")
        .kv("bytes", bytes.size())
        .ms("token_sets_ms", ms_between(marks[0], marks[1]))
        .ms("geometries_ms", ms_between(marks[1], marks[2]))
        .ms("weights_ms", ms_between(marks[2], marks[3]))
        .ms("rows_ms", ms_between(marks[3], marks[4]))
        .ms("state_refs_ms", ms_between(marks[4], marks[5]))
        .emit();
  }

  DWA out = DWA::with_no_states();
  out.states = std::move(built);
  out.start_state = start;
  out.shared_transition_rows = true;
  return out;
}

Result<DWA::ArtifactDecode> DWA::from_artifact_packed_bytes(ByteSpan bytes) {
  KESTRUM_TRY(DWA dwa, from_packed_bytes(bytes));
  ArtifactDecode out{std::move(dwa), take_packed_decode_token_set_inventory()};
  return out;
}

}  // namespace kestrum::weighted_automata
