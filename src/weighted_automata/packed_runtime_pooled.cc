// PackedRuntimeDwa::from_packed_bytes: the pooled form "DWP6" read straight
// into the owned pooled layout, without building a DWA.
//
// A scan first cuts the form into borrowed section slices and checks the
// header, the state references and the end; then three stages decode the
// bodies (token-set chunks; geometries and weights; rows), joined on the
// task pool. Errors have a fixed precedence: token sets, then geometries and
// weights, then rows, and inside a parallel stage the lowest failing
// element, so the text never depends on the thread count. The result is
// validated as a whole before it is returned.
#include <chrono>

#include "base/diag.h"
#include "base/env.h"
#include "base/fork_join.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/packed_runtime_dwa.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kParallelChunks = 16;
constexpr size_t kParallelGeometries = 1024;

Result<PackedRuntimeTokenSetChunk> decode_packed_runtime_token_set_chunk(ByteSpan body) {
  size_t c = 0;
  KESTRUM_TRY(const uint32_t n, take_var_u32(body, c));
  PackedRuntimeTokenSetChunk out;
  out.spans.reserve(std::min<size_t>(n, body.size() - c));
  std::vector<std::array<uint32_t, 2>> scratch;
  std::vector<uint32_t> sums;
  for (uint32_t s = 0; s < n; ++s) {
    KESTRUM_TRY(const uint32_t p, take_var_u32(body, c));
    if (p > scratch.size()) return packed_error("invalid packed DWA token-set prefix length");
    KESTRUM_TRY(const uint32_t m, take_var_u32(body, c));
    scratch.resize(p);
    sums.resize(p);
    uint32_t words = p > 0 ? sums.back() : 0;
    uint64_t next = p > 0 ? uint64_t{scratch.back()[1]} + 1 : 0;
    for (uint32_t k = 0; k < m; ++k) {
      KESTRUM_TRY(const uint64_t gap, take_var_u64(body, c));
      const uint64_t start = next + gap;
      if (start < next) return packed_error("overflowing packed token-set range");
      if (start > UINT32_MAX) return packed_error("overflowing packed token-set start");
      KESTRUM_TRY(const uint32_t len, take_var_u32(body, c));
      if (start + len > UINT32_MAX) return packed_error("overflowing packed token-set end");
      const uint32_t lo = uint32_t(start), hi = uint32_t(start + len);
      scratch.push_back({lo, hi});
      words = add_saturating(words, range_word_span(lo, hi));
      sums.push_back(words);
      next = uint64_t{hi} + 1;
    }
    if (out.ranges.size() > UINT32_MAX) return packed_error("packed runtime token-set chunk exceeds u32 offsets");
    if (scratch.size() > UINT32_MAX) return packed_error("packed runtime token set exceeds u32 ranges");
    out.spans.push_back(PackedRuntimeTokenSetSpan{uint32_t(out.ranges.size()), uint32_t(scratch.size()), words});
    out.ranges.insert(out.ranges.end(), scratch.begin(), scratch.end());
  }
  if (c != body.size()) return packed_error("invalid packed DWA token-set chunk length");
  out.ranges.shrink_to_fit();
  return out;
}

struct WeightsFlat {
  std::vector<PackedRuntimeWeight> weights;
  std::vector<uint32_t> token_ids;
};

Result<WeightsFlat> decode_packed_runtime_weights_flat(const std::vector<ByteSpan>& slices,
                                                       const std::vector<std::vector<TsidRange>>& geometries,
                                                       uint32_t token_set_count) {
  WeightsFlat out;
  size_t total = 0;
  for (ByteSpan s : slices) {
    if (s.empty() || s[0] != 0) continue;
    size_t c = 1;
    auto g = take_var_u32(s, c);
    if (g.ok() && *g < geometries.size()) total += geometries[*g].size();
  }
  out.weights.reserve(slices.size());
  out.token_ids.reserve(total);
  for (ByteSpan s : slices) {
    if (s.empty()) return packed_error("truncated packed DWA weight tag");
    if (s[0] == 1) {
      if (s.size() != 1) return packed_error("trailing bytes in packed DWA full weight");
      out.weights.push_back(PackedRuntimeWeight{0, uint32_t(out.token_ids.size()), 1});
      continue;
    }
    if (s[0] != 0) return packed_error("invalid packed DWA weight tag");
    size_t c = 1;
    KESTRUM_TRY(const uint32_t g, take_var_u32(s, c));
    if (g >= geometries.size()) return packed_error("invalid packed DWA weight-geometry index");
    if (out.token_ids.size() > UINT32_MAX) return packed_error("packed runtime Weight token ids exceed u32");
    const uint32_t start = uint32_t(out.token_ids.size());
    for (size_t k = 0; k < geometries[g].size(); ++k) {
      KESTRUM_TRY(const uint32_t id, take_var_u32(s, c));
      if (id >= token_set_count) return packed_error("invalid packed DWA token-set index");
      out.token_ids.push_back(id);
    }
    if (c != s.size()) return packed_error("trailing bytes in packed DWA weight body");
    out.weights.push_back(PackedRuntimeWeight{g, start, 0});
  }
  return out;
}

Result<PackedRuntimeSeqPool<int32_t>> decode_packed_runtime_label_pool(const std::vector<ByteSpan>& slices) {
  PackedRuntimeSeqPool<int32_t> pool;
  for (ByteSpan s : slices) {
    KESTRUM_TRY(std::vector<int32_t> seq, decode_packed_label_sequence(s));
    if (pool.values.size() > UINT32_MAX) return packed_error("packed runtime label pool exceeds u32");
    pool.spans.push_back({uint32_t(pool.values.size()), uint32_t(seq.size())});
    pool.values.insert(pool.values.end(), seq.begin(), seq.end());
  }
  return pool;
}

Result<PackedRuntimeSeqPool<uint32_t>> decode_packed_runtime_u32_pool(const std::vector<ByteSpan>& slices,
                                                                       std::string_view name) {
  PackedRuntimeSeqPool<uint32_t> pool;
  for (ByteSpan s : slices) {
    KESTRUM_TRY(std::vector<uint32_t> seq, decode_packed_u32_sequence(s, name));
    if (pool.values.size() > UINT32_MAX)
      return packed_error("packed runtime " + std::string(name) + " pool exceeds u32");
    pool.spans.push_back({uint32_t(pool.values.size()), uint32_t(seq.size())});
    pool.values.insert(pool.values.end(), seq.begin(), seq.end());
  }
  return pool;
}

struct RowPools {
  PackedRuntimeSeqPool<int32_t> labels;
  PackedRuntimeSeqPool<uint32_t> targets;
  PackedRuntimeSeqPool<uint32_t> weight_ids;
  std::vector<PackedRuntimeRow> rows;
};

Result<RowPools> decode_packed_runtime_direct_row_pools(const std::vector<ByteSpan>& slices, uint32_t weight_count) {
  RowPools out;
  for (size_t i = 0; i < slices.size(); ++i) {
    ByteSpan s = slices[i];
    size_t c = 0;
    KESTRUM_TRY(const uint32_t n, take_var_u32(s, c));
    const size_t start = out.labels.values.size();
    if (start > UINT32_MAX) return packed_error("packed runtime label pool exceeds u32");
    int64_t prev = 0;
    for (uint32_t k = 0; k < n; ++k) {
      KESTRUM_TRY(const uint64_t z, take_var_u64(s, c));
      int64_t label = zigzag_decode(z);
      if (k > 0 && __builtin_add_overflow(prev, zigzag_decode(z), &label))
        return packed_error("overflowing packed DWA label");
      if (label < INT32_MIN || label > INT32_MAX) return packed_error("overflowing packed DWA label");
      if (k > 0 && label <= prev) return packed_error("packed DWA transition labels are not strictly increasing");
      KESTRUM_TRY(const uint32_t target, take_var_u32(s, c));
      KESTRUM_TRY(const uint32_t w, take_var_u32(s, c));
      if (w >= weight_count) return packed_error("invalid packed DWA weight index");
      out.labels.values.push_back(int32_t(label));
      out.targets.values.push_back(target);
      out.weight_ids.values.push_back(w);
      prev = label;
    }
    if (c != s.size()) return packed_error("trailing bytes in packed DWA transition-row body");
    const std::array<uint32_t, 2> span = {uint32_t(start), n};
    out.labels.spans.push_back(span);
    out.targets.spans.push_back(span);
    out.weight_ids.spans.push_back(span);
    out.rows.push_back(PackedRuntimeRow{uint32_t(i), uint32_t(i), uint32_t(i)});
  }
  return out;
}

}  // namespace

Result<PackedRuntimeDwa> PackedRuntimeDwa::from_packed_bytes(ByteSpan bytes) {
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_RUNTIME");
  const Clock::time_point total = Clock::now();
  if (bytes.size() < 4 || bytes[0] != 0x44 || bytes[1] != 0x57 || bytes[2] != 0x50 || bytes[3] != 0x36)
    return packed_error("invalid packed runtime DWA header");
  size_t c = 4;
  KESTRUM_TRY(const uint32_t start, take_var_u32(bytes, c));
  KESTRUM_TRY(const uint32_t n_sets, take_var_u32(bytes, c));
  KESTRUM_TRY(const uint32_t n_chunks, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> chunk_slices,
              take_length_prefixed_slices(bytes, c, n_chunks, "token-set chunk"));
  KESTRUM_TRY(const uint32_t n_geometries, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> geometry_slices,
              take_length_prefixed_slices(bytes, c, n_geometries, "weight geometry"));
  KESTRUM_TRY(const uint32_t n_weights, take_var_u32(bytes, c));
  KESTRUM_TRY(const std::vector<ByteSpan> weight_slices, take_length_prefixed_slices(bytes, c, n_weights, "weight"));
  if (c >= bytes.size()) return packed_error("truncated packed DWA row mode");
  const uint8_t mode = bytes[c++];
  if (mode > 1) return packed_error("invalid packed DWA row mode");
  std::vector<ByteSpan> row_slices, label_slices, target_slices, weight_id_slices;
  std::vector<std::array<uint32_t, 3>> triples;
  if (mode == 0) {
    KESTRUM_TRY(const uint32_t n_rows, take_var_u32(bytes, c));
    KESTRUM_TRY(row_slices, take_length_prefixed_slices(bytes, c, n_rows, "transition row"));
  } else {
    KESTRUM_TRY(const uint32_t nl, take_var_u32(bytes, c));
    KESTRUM_TRY(label_slices, take_length_prefixed_slices(bytes, c, nl, "label sequence"));
    KESTRUM_TRY(const uint32_t nt, take_var_u32(bytes, c));
    KESTRUM_TRY(target_slices, take_length_prefixed_slices(bytes, c, nt, "target sequence"));
    KESTRUM_TRY(const uint32_t nk, take_var_u32(bytes, c));
    KESTRUM_TRY(weight_id_slices, take_length_prefixed_slices(bytes, c, nk, "weight-id sequence"));
    KESTRUM_TRY(const uint32_t n_rows, take_var_u32(bytes, c));
    triples.reserve(std::min<size_t>(n_rows, (bytes.size() - c) / 3));
    for (uint32_t r = 0; r < n_rows; ++r) {
      std::array<uint32_t, 3> t;
      for (uint32_t& x : t) {
        KESTRUM_TRY(x, take_var_u32(bytes, c));
      }
      triples.push_back(t);
    }
  }
  const size_t n_row_entries = mode == 0 ? row_slices.size() : triples.size();
  KESTRUM_TRY(const uint32_t n_states, take_var_u32(bytes, c));
  if (n_states > 0 && start >= n_states) return packed_error("invalid packed DWA start state");
  std::vector<PackedRuntimeState> states;
  states.reserve(std::min<size_t>(n_states, (bytes.size() - c) / 2));
  for (uint32_t s = 0; s < n_states; ++s) {
    KESTRUM_TRY(const uint32_t row, take_var_u32(bytes, c));
    if (row >= n_row_entries) return packed_error("invalid packed DWA transition-row index");
    KESTRUM_TRY(const uint32_t f, take_var_u32(bytes, c));
    if (f != 0 && f - 1 >= n_weights) return packed_error("invalid packed DWA final-weight index");
    states.push_back(PackedRuntimeState{row, f == 0 ? kNoFinalWeight : f - 1});
  }
  if (c != bytes.size()) return packed_error("trailing bytes in packed runtime DWA");
  const double scan_ms = ms_since(total);

  const bool two = pool_has_two_threads();
  auto token_stage = [&]() -> Result<std::vector<PackedRuntimeTokenSetChunk>> {
    const Clock::time_point t = Clock::now();
    auto r = indexed_try_map<PackedRuntimeTokenSetChunk>(
        chunk_slices.size(), two && chunk_slices.size() >= kParallelChunks,
        [&](size_t i) { return decode_packed_runtime_token_set_chunk(chunk_slices[i]); });
    if (profile) DiagLine(Channel::Profile, "packed_runtime_dwa").ms("token_sets_ms", ms_since(t)).emit();
    return r;
  };
  struct Other {
    std::vector<std::vector<TsidRange>> geometries;
    WeightsFlat weights;
    RowPools rows;
  };
  auto weight_stage = [&]() -> Result<std::pair<std::vector<std::vector<TsidRange>>, WeightsFlat>> {
    const Clock::time_point t = Clock::now();
    KESTRUM_TRY(auto geos, indexed_try_map<std::vector<TsidRange>>(
                               geometry_slices.size(), two && geometry_slices.size() >= kParallelGeometries,
                               [&](size_t i) { return decode_packed_weight_geometry(geometry_slices[i]); }));
    KESTRUM_TRY(auto ws, decode_packed_runtime_weights_flat(weight_slices, geos, n_sets));
    if (profile) DiagLine(Channel::Profile, "packed_runtime_dwa").ms("geometry_weights_ms", ms_since(t)).emit();
    return std::pair{std::move(geos), std::move(ws)};
  };
  auto row_stage = [&]() -> Result<RowPools> {
    const Clock::time_point t = Clock::now();
    if (mode == 0) {
      auto r = decode_packed_runtime_direct_row_pools(row_slices, n_weights);
      if (profile) DiagLine(Channel::Profile, "packed_runtime_dwa").ms("rows_ms", ms_since(t)).emit();
      return r;
    }
    auto pools = [&] {
      return std::pair{decode_packed_runtime_u32_pool(target_slices, "target"),
                       decode_packed_runtime_u32_pool(weight_id_slices, "weight-id")};
    };
    auto labels = decode_packed_runtime_label_pool(label_slices);
    auto [targets, weight_ids] = pools();
    if (!labels.ok()) return std::move(labels).error();
    if (!targets.ok()) return std::move(targets).error();
    if (!weight_ids.ok()) return std::move(weight_ids).error();
    RowPools out{std::move(labels).value(), std::move(targets).value(), std::move(weight_ids).value(), {}};
    out.rows.reserve(triples.size());
    for (const auto& tr : triples) {
      if (tr[0] >= out.labels.spans.size() || tr[1] >= out.targets.spans.size() ||
          tr[2] >= out.weight_ids.spans.size())
        return packed_error("invalid packed DWA row-component index");
      const uint32_t len = out.labels.spans[tr[0]][1];
      if (out.targets.spans[tr[1]][1] != len || out.weight_ids.spans[tr[2]][1] != len)
        return packed_error("mismatched packed DWA row-component lengths");
      const auto& ws = out.weight_ids.spans[tr[2]];
      for (uint32_t k = 0; k < ws[1]; ++k)
        if (out.weight_ids.values[ws[0] + k] >= n_weights) return packed_error("invalid packed DWA weight index");
      out.rows.push_back(PackedRuntimeRow{tr[0], tr[1], tr[2]});
    }
    if (profile) DiagLine(Channel::Profile, "packed_runtime_dwa").ms("rows_ms", ms_since(t)).emit();
    return out;
  };

  std::optional<Result<std::vector<PackedRuntimeTokenSetChunk>>> chunks;
  std::optional<Result<std::pair<std::vector<std::vector<TsidRange>>, WeightsFlat>>> weighted;
  std::optional<Result<RowPools>> rows;
  if (two) {
    auto [a, rest] = fork_join(token_stage, [&] { return fork_join(weight_stage, row_stage); });
    chunks.emplace(std::move(a));
    weighted.emplace(std::move(rest.first));
    rows.emplace(std::move(rest.second));
  } else {
    chunks.emplace(token_stage());
    if (!chunks->ok()) return std::move(*chunks).error();
    weighted.emplace(weight_stage());
    if (!weighted->ok()) return std::move(*weighted).error();
    rows.emplace(row_stage());
  }
  if (!chunks->ok()) return std::move(*chunks).error();
  if (!weighted->ok()) return std::move(*weighted).error();
  if (!rows->ok()) return std::move(*rows).error();

  PackedRuntimeDwa out;
  out.start_state = start;
  out.token_set_chunks = std::move(*chunks).value();
  size_t located = 0;
  for (const auto& ch : out.token_set_chunks) located += ch.spans.size();
  if (located != n_sets) return packed_error("invalid packed DWA token-set count");
  out.token_set_locations.reserve(located);
  for (size_t ci = 0; ci < out.token_set_chunks.size(); ++ci)
    for (size_t j = 0; j < out.token_set_chunks[ci].spans.size(); ++j)
      out.token_set_locations.push_back(PackedRuntimeTokenSetLocation{uint32_t(ci), uint32_t(j)});
  auto [geos, ws] = std::move(*weighted).value();
  out.geometries.reserve(geos.size());
  for (auto& g : geos) {
    std::vector<std::array<uint32_t, 2>> v;
    v.reserve(g.size());
    for (auto [lo, hi] : g) v.push_back({lo, hi});
    out.geometries.push_back(std::move(v));
  }
  out.weights = std::move(ws.weights);
  out.weight_token_ids = std::move(ws.token_ids);
  RowPools rp = std::move(*rows).value();
  for (const auto& span : rp.targets.spans)
    for (uint32_t k = 0; k < span[1]; ++k)
      if (rp.targets.values[span[0] + k] >= n_states) return packed_error("invalid packed DWA target state");
  out.label_pool = std::move(rp.labels);
  out.target_pool = std::move(rp.targets);
  out.weight_id_pool = std::move(rp.weight_ids);
  out.rows = std::move(rp.rows);
  out.states = std::move(states);
  KESTRUM_TRY_VOID(out.validate_runtime_tables());
  if (profile) {
    DiagLine(Channel::Profile, "packed_runtime_dwa").ms("scan_ms", scan_ms).ms("total_ms", ms_since(total)).emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
