// Multiway unions of weights (see weight/weight_multiway.h).
#include "weight/weight_multiway.h"

#include <algorithm>
#include <utility>

#include "absl/container/btree_map.h"
#include "weight/scoped_weight_op_cache.h"
#include "weight/token_union.h"
#include "weight/weight_builder.h"

namespace kestrum {
namespace weight_multiway_internal {
namespace {

// Full stops the collection (the rest of the input is not read); empty
// operands are skipped. Returns false when a full operand was met.
bool collect(std::span<const Weight> weights, OperandList& out) {
  for (const Weight& w : weights) {
    if (w.is_full()) return false;
    if (!w.is_empty()) out.push_back(&w);
  }
  return true;
}

void sort_and_dedup_by_identity(OperandList& ops) {
  std::sort(ops.begin(), ops.end(),
            [](const Weight* a, const Weight* b) { return a->identity() < b->identity(); });
  ops.erase(std::unique(ops.begin(), ops.end(),
                        [](const Weight* a, const Weight* b) {
                          return a->identity() == b->identity();
                        }),
            ops.end());
}

std::span<const Weight* const> as_span(const OperandList& ops) {
  return {ops.data(), ops.size()};
}

// Left fold of the pairwise union in list order.
Weight fold(const OperandList& ops, ScopedWeightOpCache* cache) {
  Weight acc = *ops[0];
  for (size_t k = 1; k < ops.size(); ++k) {
    acc = cache ? cache->union_(acc, *ops[k]) : acc.union_(*ops[k]);
  }
  return acc;
}

Weight union_collected_impl(OperandList& ops, UnionAllKind kind, ScopedWeightOpCache* cache) {
  if (ops.empty()) return Weight::empty();
  if (ops.size() == 1) return *ops[0];
  if (kind == UnionAllKind::Direct) {
    sort_and_dedup_by_identity(ops);
    if (ops.size() == 1) return *ops[0];
    if (std::optional<Weight> w = union_all_single_tsid_entries(as_span(ops))) return std::move(*w);
    return union_all_multiway(as_span(ops));
  }
  // Few operands: no sorting, no multiway machinery.
  if (ops.size() <= 4) {
    if (std::optional<Weight> w = union_all_single_tsid_entries(as_span(ops))) return std::move(*w);
    return fold(ops, cache);
  }
  sort_and_dedup_by_identity(ops);
  if (ops.size() == 1) return *ops[0];
  if (std::optional<Weight> w = union_all_single_tsid_entries(as_span(ops))) return std::move(*w);
  if (ops.size() < 5) return fold(ops, cache);
  if (cache) return union_all_multiway_with_token_cache(as_span(ops), cache->token_union_cache());
  return union_all_multiway_impl(as_span(ops), kind == UnionAllKind::Reconstruction);
}

Weight union_all_kind(std::span<const Weight> weights, UnionAllKind kind,
                      ScopedWeightOpCache* cache) {
  OperandList ops;
  if (!collect(weights, ops)) return Weight::all();
  return union_collected_impl(ops, kind, cache);
}

}  // namespace

Weight union_collected(OperandList& operands, UnionAllKind kind) {
  return union_collected_impl(operands, kind, nullptr);
}

}  // namespace weight_multiway_internal

using weight_multiway_internal::UnionAllKind;

std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> operands) {
  absl::btree_map<uint32_t, SharedTokenSet> points;
  for (const Weight* w : operands) {
    std::optional<std::pair<uint32_t, SharedTokenSet>> e = w->single_tsid_shared_entry();
    if (!e) return std::nullopt;
    auto [it, inserted] = points.try_emplace(e->first, e->second);
    if (!inserted) it->second = shared_token_union(it->second, e->second);
  }
  CompactRangeBuilder builder;
  for (auto& [tsid, tokens] : points) builder.push(tsid, tsid, std::move(tokens));
  return builder.finish();
}

std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight> operands) {
  weight_multiway_internal::OperandList ops;
  for (const Weight& w : operands) ops.push_back(&w);
  return union_all_single_tsid_entries(std::span<const Weight* const>(ops.data(), ops.size()));
}

Weight Weight::union_all(std::span<const Weight> weights) {
  return weight_multiway_internal::union_all_kind(weights, UnionAllKind::Plain, nullptr);
}

Weight Weight::union_all_reconstruction(std::span<const Weight> weights) {
  return weight_multiway_internal::union_all_kind(weights, UnionAllKind::Reconstruction, nullptr);
}

Weight Weight::union_all_direct(std::span<const Weight> weights) {
  return weight_multiway_internal::union_all_kind(weights, UnionAllKind::Direct, nullptr);
}

Weight ScopedWeightOpCache::union_all(std::span<const Weight> weights) {
  return weight_multiway_internal::union_all_kind(weights, UnionAllKind::Plain, this);
}

}  // namespace kestrum
