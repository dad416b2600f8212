// The "DWP6" writer: the pooled, self-contained byte form of one DWA.
//
// Layout (varint = unsigned LEB128, shortest form; every list element is a
// varint byte length followed by its body):
//   "DWP6" | start state | N token sets | C = ceil(N/64) chunks
//   | G | G weight geometries | W | W weights | row mode (1 byte)
//   | mode 0: R | R transition rows
//   | mode 1: L | L label seqs | T | T target seqs | K | K weight-id seqs
//   |         R | R triples (label seq, target seq, weight-id seq)
//   | S | S state references (row id, final weight + 1 or 0)
// Element bodies:
//   token-set chunk  n | n x (shared prefix p, new ranges m, m x (gap, span))
//   geometry         r | r x (gap, span)            (TSID ranges)
//   weight           01 (full) | 00 geometry-index token-set-id...
//   transition row   n | n x (zigzag label delta, target, weight id)
//   label seq        n | n x zigzag delta
//   u32 seq          mode (0 plain, 1 zigzag delta) | n | n values
// A range list stores gap = start - base and span = end - start, base 0 and
// then end + 1. Token sets are sorted (from 1024 sets) so that sets with
// equal leading ranges share them through p; ties are broken by the pooled
// id, so the bytes never depend on the thread count.
#include <algorithm>
#include <chrono>

#include <tbb/parallel_sort.h>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "base/diag.h"
#include "base/env.h"
#include "weighted_automata/dwa.h"
#include "weighted_automata/dwa_packed_codec.h"
#include "weighted_automata/parallel_map.h"

namespace kestrum::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
using RangeList = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr size_t kSortTokenSets = 1024;
constexpr size_t kParallelSortTokenSets = 4096;
constexpr uint64_t kParallelChunkRangesSmall = 16384;
constexpr uint64_t kParallelChunkRangesLarge = 1000000;
constexpr uint64_t kPooledRowTransitions = 100000;
constexpr size_t kParallelSequences = 1024;
constexpr size_t kChunkSets = 64;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void put_body(std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
  put_var(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Appends one token-set record (ranges against the previous set of the chunk).
void encode_token_set_record(std::vector<uint8_t>& out, std::span<const std::pair<uint32_t, uint32_t>> prev,
                             std::span<const std::pair<uint32_t, uint32_t>> cur) {
  size_t p = 0;
  while (p < prev.size() && p < cur.size() && prev[p] == cur[p]) ++p;
  put_var(out, p);
  put_var(out, cur.size() - p);
  uint64_t base = p > 0 ? uint64_t{cur[p - 1].second} + 1 : 0;
  for (size_t k = p; k < cur.size(); ++k) {
    if (cur[k].first < base) fail_internal_invariant("token-set ranges are sorted and disjoint");
    put_var(out, cur[k].first - base);
    put_var(out, cur[k].second - cur[k].first);
    base = uint64_t{cur[k].second} + 1;
  }
}

RangeList ranges_of(const TokenSet& set) {
  RangeList out;
  out.reserve(set.range_count());
  for (const U32Range& r : set.ranges()) out.emplace_back(r.start, r.end);
  return out;
}

// Content pool of u32/i32 sequences: hash -> candidate indices.
template <class T>
class SequencePool {
 public:
  uint32_t intern(const std::vector<T>& seq) {
    std::vector<uint32_t>& bucket = by_hash_[absl::HashOf(seq)];
    for (uint32_t idx : bucket)
      if (items_[idx] == seq) return idx;
    const uint32_t idx = static_cast<uint32_t>(items_.size());
    items_.push_back(seq);
    bucket.push_back(idx);
    return idx;
  }
  const std::vector<std::vector<T>>& items() const { return items_; }

 private:
  std::vector<std::vector<T>> items_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_hash_;
};

std::vector<uint8_t> encode_u32_sequence(const std::vector<uint32_t>& seq) {
  uint64_t plain = 0;
  uint64_t delta = 0;
  int64_t prev = 0;
  for (uint32_t v : seq) {
    plain += var_len(v);
    delta += var_len(zigzag_encode(int64_t{v} - prev));
    prev = v;
  }
  const bool use_delta = !seq.empty() && delta < plain;
  std::vector<uint8_t> body;
  body.reserve(1 + var_len(seq.size()) + std::min(plain, delta));
  body.push_back(use_delta ? 1 : 0);
  put_var(body, seq.size());
  prev = 0;
  for (uint32_t v : seq) {
    if (use_delta) {
      put_var(body, zigzag_encode(int64_t{v} - prev));
      prev = v;
    } else {
      put_var(body, v);
    }
  }
  return body;
}

}  // namespace

std::vector<uint8_t> DWA::to_packed_bytes() const {
  const bool profile = env_set_means_on("KESTRUM_PROFILE_DWA_SERIALIZATION");
  const bool two = pool_has_two_threads();
  const Clock::time_point t0 = Clock::now();
  Clock::time_point marks[10];

  PackedPooledParts parts = packed_pooled_parts();
  marks[0] = Clock::now();
  const size_t n_sets = parts.token_sets.size();

  // Token-set order: pooled order below 1024 sets, sorted from there.
  std::vector<RangeList> materialized;
  std::vector<uint32_t> perm;
  if (n_sets >= kSortTokenSets) {
    materialized = indexed_map<RangeList>(n_sets, two, [&](size_t i) { return ranges_of(*parts.token_sets[i]); });
  }
  marks[1] = Clock::now();
  if (n_sets >= kSortTokenSets) {
    perm.resize(n_sets);
    for (size_t i = 0; i < n_sets; ++i) perm[i] = static_cast<uint32_t>(i);
    // Lexicographic by (start, end) pairs, a proper prefix first; equal
    // sets by pooled id, so the order is total and thread-count free.
    auto less = [&](uint32_t a, uint32_t b) {
      const RangeList& x = materialized[a];
      const RangeList& y = materialized[b];
      if (x != y) return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
      return a < b;
    };
    if (n_sets >= kParallelSortTokenSets && two) {
      tbb::parallel_sort(perm.begin(), perm.end(), less);
    } else {
      std::sort(perm.begin(), perm.end(), less);
    }
    std::vector<uint32_t> inverse(n_sets);
    for (size_t i = 0; i < n_sets; ++i) inverse[perm[i]] = static_cast<uint32_t>(i);
    for (WeightPoolEntry& w : parts.weights)
      for (WeightPoolEntry::Range& r : w.entries) r.token_set = inverse.at(r.token_set);
  }
  marks[2] = Clock::now();

  // Token sets in write order, as range lists.
  std::vector<RangeList> ordered;
  if (n_sets >= kSortTokenSets) {
    ordered.resize(n_sets);
    std::vector<bool> taken(n_sets, false);
    for (size_t i = 0; i < n_sets; ++i) {
      if (taken[perm[i]]) fail_internal_invariant("token-set permutation contains each index once");
      taken[perm[i]] = true;
      ordered[i] = std::move(materialized[perm[i]]);
    }
  }
  auto set_ranges = [&](size_t i) -> RangeList {
    return n_sets >= kSortTokenSets ? ordered[i] : ranges_of(*parts.token_sets[i]);
  };

  // Geometries by content, first appearance over the weights.
  std::vector<RangeList> geometries;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> geometry_by_hash;
  std::vector<uint32_t> geometry_of(parts.weights.size(), 0);
  size_t weight_entries = 0;
  for (size_t w = 0; w < parts.weights.size(); ++w) {
    const WeightPoolEntry& e = parts.weights[w];
    weight_entries += e.entries.size();
    if (e.full) continue;
    RangeList key;
    key.reserve(e.entries.size());
    for (const auto& r : e.entries) key.emplace_back(r.first, r.last);
    std::vector<uint32_t>& bucket = geometry_by_hash[absl::HashOf(key)];
    uint32_t found = UINT32_MAX;
    for (uint32_t g : bucket)
      if (geometries[g] == key) {
        found = g;
        break;
      }
    if (found == UINT32_MAX) {
      found = static_cast<uint32_t>(geometries.size());
      geometries.push_back(std::move(key));
      bucket.push_back(found);
    }
    geometry_of[w] = found;
  }
  marks[3] = Clock::now();

  std::vector<uint8_t> out;
  out.insert(out.end(), {0x44, 0x57, 0x50, 0x36});
  put_var(out, start_state);
  put_var(out, n_sets);
  const size_t n_chunks = (n_sets + kChunkSets - 1) / kChunkSets;
  put_var(out, n_chunks);
  uint64_t total_ranges = 0;
  for (const SharedTokenSet& s : parts.token_sets) total_ranges += s->range_count();
  const bool parallel_chunks =
      two && total_ranges >= (n_sets >= kSortTokenSets ? kParallelChunkRangesLarge : kParallelChunkRangesSmall);
  std::vector<std::vector<uint8_t>> chunk_bodies =
      indexed_map<std::vector<uint8_t>>(n_chunks, parallel_chunks, [&](size_t c) {
        std::vector<uint8_t> body;
        const size_t first = c * kChunkSets;
        const size_t last = std::min(first + kChunkSets, n_sets);
        put_var(body, last - first);
        RangeList prev;
        for (size_t i = first; i < last; ++i) {
          RangeList cur = set_ranges(i);
          encode_token_set_record(body, prev, cur);
          prev = std::move(cur);
        }
        return body;
      });
  for (const auto& body : chunk_bodies) put_body(out, body);
  const size_t token_set_end = out.size();
  marks[4] = Clock::now();

  std::vector<uint8_t> scratch;
  put_var(out, geometries.size());
  for (const RangeList& g : geometries) {
    scratch.clear();
    put_var(scratch, g.size());
    uint64_t base = 0;
    for (const auto& [lo, hi] : g) {
      if (lo < base) fail_internal_invariant("weight geometry is sorted and disjoint");
      put_var(scratch, lo - base);
      put_var(scratch, hi - lo);
      base = uint64_t{hi} + 1;
    }
    put_body(out, scratch);
  }
  const size_t geometry_end = out.size();
  marks[5] = Clock::now();

  put_var(out, parts.weights.size());
  for (size_t w = 0; w < parts.weights.size(); ++w) {
    scratch.clear();
    const WeightPoolEntry& e = parts.weights[w];
    if (e.full) {
      scratch.push_back(0x01);
    } else {
      scratch.push_back(0x00);
      put_var(scratch, geometry_of[w]);
      for (const auto& r : e.entries) put_var(scratch, r.token_set);
    }
    put_body(out, scratch);
  }
  const size_t weight_end = out.size();
  marks[6] = Clock::now();

  uint64_t row_total = 0;
  for (const auto& row : parts.unique_rows) row_total += row.size();
  const bool pooled_rows =
      row_total >= kPooledRowTransitions && !env_present("KESTRUM_DWA_DIRECT_ARTIFACT_ROWS");
  out.push_back(pooled_rows ? 1 : 0);
  if (!pooled_rows) {
    put_var(out, parts.unique_rows.size());
    for (const auto& row : parts.unique_rows) {
      scratch.clear();
      put_var(scratch, row.size());
      int64_t prev = 0;
      for (const auto& e : row) {
        put_var(scratch, zigzag_encode(int64_t{e.label} - prev));
        prev = e.label;
        put_var(scratch, e.target);
        put_var(scratch, e.weight);
      }
      put_body(out, scratch);
    }
  } else {
    SequencePool<int32_t> labels;
    SequencePool<uint32_t> targets;
    SequencePool<uint32_t> weight_ids;
    std::vector<std::array<uint32_t, 3>> triples;
    triples.reserve(parts.unique_rows.size());
    std::vector<int32_t> ls;
    std::vector<uint32_t> ts, ws;
    for (const auto& row : parts.unique_rows) {
      ls.clear();
      ts.clear();
      ws.clear();
      for (const auto& e : row) {
        ls.push_back(e.label);
        ts.push_back(e.target);
        ws.push_back(e.weight);
      }
      triples.push_back({labels.intern(ls), targets.intern(ts), weight_ids.intern(ws)});
    }
    put_var(out, labels.items().size());
    for (const auto& seq : labels.items()) {
      scratch.clear();
      put_var(scratch, seq.size());
      int64_t prev = 0;
      for (int32_t l : seq) {
        put_var(scratch, zigzag_encode(int64_t{l} - prev));
        prev = l;
      }
      put_body(out, scratch);
    }
    for (const SequencePool<uint32_t>* pool : {&targets, &weight_ids}) {
      const auto& items = pool->items();
      put_var(out, items.size());
      const bool parallel = two && items.size() >= kParallelSequences;
      std::vector<std::vector<uint8_t>> bodies = indexed_map<std::vector<uint8_t>>(
          items.size(), parallel, [&](size_t i) { return encode_u32_sequence(items[i]); });
      for (const auto& b : bodies) put_body(out, b);
    }
    put_var(out, triples.size());
    for (const auto& t : triples) {
      put_var(out, t[0]);
      put_var(out, t[1]);
      put_var(out, t[2]);
    }
  }
  const size_t row_end = out.size();
  marks[7] = Clock::now();

  put_var(out, parts.state_rows.size());
  for (const auto& s : parts.state_rows) {
    put_var(out, s.row);
    put_var(out, s.final_weight ? uint64_t{*s.final_weight} + 1 : 0);
  }
  marks[8] = Clock::now();

  if (profile) {
    DiagLine(Channel::Profile, "dwa_packed_phases")
        .ms("pooled_ms", ms_between(t0, marks[0]))
        .ms("token_set_materialize_ms", ms_between(marks[0], marks[1]))
        .ms("token_set_sort_remap_ms", ms_between(marks[1], marks[2]))
        .ms("geometry_ms", ms_between(marks[2], marks[3]))
        .ms("token_set_encode_ms", ms_between(marks[3], marks[4]))
        .ms("geometry_encode_ms", ms_between(marks[4], marks[5]))
        .ms("weight_encode_ms", ms_between(marks[5], marks[6]))
        .ms("row_encode_ms", ms_between(marks[6], marks[7]))
        .ms("state_encode_ms", ms_between(marks[7], marks[8]))
        .ms("total_ms", ms_between(t0, marks[8]))
        .emit();
    DiagLine(Channel::Profile, "dwa_packed")
        .kv("bytes", out.size())
        .kv("token_set_bytes", token_set_end - 4)
        .kv("weight_geometry_bytes", geometry_end - token_set_end)
        .kv("weight_bytes", weight_end - geometry_end)
        .kv("row_bytes", row_end - weight_end)
        .kv("state_ref_bytes", out.size() - row_end)
        .kv("states", parts.state_rows.size())
        .kv("unique_rows", parts.unique_rows.size())
        .kv("transitions", parts.transition_count)
        .kv("weights", parts.weights.size())
        .kv("weight_geometries", geometries.size())
        .kv("weight_entries", weight_entries)
        .kv("token_sets", n_sets)
        .kv("token_ranges", total_ranges)
        .emit();
  }
  return out;
}

}  // namespace kestrum::weighted_automata
