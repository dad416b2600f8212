#include "artifact/weight_sections.h"

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/fork_join.h"
#include "base/invariant.h"
#include "weight/weight_pool.h"

#include <tbb/task_arena.h>

namespace kestrum::artifact {

using constraint::Constraint;

namespace {

// Calls f(weight) over the weight order.
template <class F>
void for_each_non_dwa_weight(const Constraint& c, F&& f) {
  for (const auto& [k, w] : c.parser_top_accept) f(w);
  for (const auto& [k, list] : c.parser_top_accept_parts)
    for (const Weight& w : list) f(w);
  for (const auto& [k, w] : c.direct_regular_l1_complete_by_terminal) f(w);
  for (const auto& [k, w] : c.possible_matches) f(w);
}

std::uint32_t packed_id(const auto& packed_map, const auto& key) {
  auto it = packed_map.find(key);
  if (it == packed_map.end()) fail_internal_invariant("packed non-DWA Weight map misses a key of the record");
  return it->second;
}

}  // namespace

SerializedWeightPool constraint_serialized_weight_pool_with_ids(const Constraint& c) {
  SerializedWeightPool out;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> seen;
  for_each_non_dwa_weight(c, [&](const Weight& w) {
    auto [it, inserted] = seen.try_emplace(w.identity(), static_cast<std::uint32_t>(out.pool.size()));
    if (inserted) out.pool.push_back(w);
    out.ids.push_back(it->second);
  });
  return out;
}

std::optional<std::vector<std::uint32_t>> packed_constraint_serialized_weight_ids(const Constraint& c) {
  if (!c.packed_non_dwa_weights) return std::nullopt;
  const constraint::PackedNonDwaWeights& p = *c.packed_non_dwa_weights;
  std::vector<std::uint32_t> ids;
  for (const auto& [k, w] : c.parser_top_accept) ids.push_back(packed_id(p.parser_top_accept, k));
  for (const auto& [k, list] : c.parser_top_accept_parts) {
    auto it = p.parser_top_accept_parts.find(k);
    if (it == p.parser_top_accept_parts.end() || it->second.size() != list.size())
      fail_internal_invariant("packed acceptance-part count mismatch");
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  }
  for (const auto& [k, w] : c.direct_regular_l1_complete_by_terminal)
    ids.push_back(packed_id(p.direct_regular_l1_complete_by_terminal, k));
  for (const auto& [k, w] : c.possible_matches) ids.push_back(packed_id(p.possible_matches, k));
  return ids;
}

Result<void> attach_packed_non_dwa_weights(Constraint& c, std::shared_ptr<const PackedRuntimeWeightPool> pool,
                                           std::vector<std::uint32_t> ids) {
  std::uint64_t parts = 0;
  for (const auto& [k, list] : c.parser_top_accept_parts) {
    if (list.size() > UINT64_MAX - parts) return Error::serialization("packed Weight id count overflow");
    parts += list.size();
  }
  std::uint64_t total = c.parser_top_accept.size();
  for (std::uint64_t n : {parts, std::uint64_t{c.direct_regular_l1_complete_by_terminal.size()},
                          std::uint64_t{c.possible_matches.size()}}) {
    if (n > UINT64_MAX - total) return Error::serialization("packed Weight id count overflow");
    total += n;
  }
  if (total != ids.size())
    return Error::serialization("packed Weight id count mismatch: expected " + std::to_string(total) +
                                ", found " + std::to_string(ids.size()));
  auto packed = std::make_shared<constraint::PackedNonDwaWeights>();
  packed->pool = std::move(pool);
  const std::size_t n1 = c.parser_top_accept.size();
  const std::size_t n3 = c.direct_regular_l1_complete_by_terminal.size();
  const std::uint32_t* run1 = ids.data();
  const std::uint32_t* run2 = run1 + n1;
  const std::uint32_t* run3 = run2 + parts;
  const std::uint32_t* run4 = run3 + n3;
  auto first_half = [&] {
    std::size_t i = 0;
    for (const auto& [k, w] : c.parser_top_accept) packed->parser_top_accept.emplace_hint(
        packed->parser_top_accept.end(), k, run1[i++]);
    const std::uint32_t* at = run2;
    for (const auto& [k, list] : c.parser_top_accept_parts) {
      packed->parser_top_accept_parts.emplace_hint(packed->parser_top_accept_parts.end(), k,
                                                   std::vector<std::uint32_t>(at, at + list.size()));
      at += list.size();
    }
  };
  auto map3 = [&] {
    std::size_t i = 0;
    for (const auto& [k, w] : c.direct_regular_l1_complete_by_terminal)
      packed->direct_regular_l1_complete_by_terminal.emplace_hint(
          packed->direct_regular_l1_complete_by_terminal.end(), k, run3[i++]);
  };
  auto map4 = [&] {
    std::size_t i = 0;
    for (const auto& [k, w] : c.possible_matches)
      packed->possible_matches.emplace_hint(packed->possible_matches.end(), k, run4[i++]);
  };
  if (total >= 1024 && tbb::this_task_arena::max_concurrency() >= 2) {
    fork_join(first_half, [&] { fork_join(map3, map4); });
  } else {
    first_half();
    map3();
    map4();
  }
  c.packed_non_dwa_weights = std::move(packed);
  return {};
}

bool compact_large_non_dwa_weight_runtime(Constraint& c) {
  if (c.packed_non_dwa_weights) return false;
  absl::flat_hash_set<std::uintptr_t> seen;
  std::uint64_t entries = 0;
  bool large = false;
  for_each_non_dwa_weight(c, [&](const Weight& w) {
    if (large || !seen.insert(w.identity()).second || w.is_full()) return;
    const std::uint64_t n = w.map().size();
    entries = n > UINT64_MAX - entries ? UINT64_MAX : entries + n;
    if (entries > 99'999) large = true;
  });
  if (!large) return false;
  SerializedWeightPool pooled = constraint_serialized_weight_pool_with_ids(c);
  Result<PackedRuntimeWeightPool> pool =
      PackedRuntimeWeightPool::from_packed_bytes(SharedBytes(pack_pooled_weights(pooled.pool)));
  if (!pool.ok()) fail_internal_invariant("fresh packed non-DWA Weight runtime should decode");
  auto shared = std::make_shared<const PackedRuntimeWeightPool>(std::move(pool).value());
  if (!attach_packed_non_dwa_weights(c, std::move(shared), std::move(pooled.ids)).ok())
    fail_internal_invariant("fresh packed non-DWA Weight ids should match runtime maps");
  return true;
}

std::vector<std::uint8_t> encode_weights_section(const Constraint& c, std::span<const Weight> pool) {
  if (c.packed_non_dwa_weights && c.packed_non_dwa_weights->pool) {
    const std::span<const std::uint8_t> wire = c.packed_non_dwa_weights->pool->wire().span();
    return std::vector<std::uint8_t>(wire.begin(), wire.end());
  }
  return pack_pooled_weights(pool);
}

Result<void> restore_non_dwa_weight_values(Constraint& c) {
  if (!c.packed_non_dwa_weights || !c.packed_non_dwa_weights->pool) return {};
  const constraint::PackedNonDwaWeights& p = *c.packed_non_dwa_weights;
  if (c.parser_top_accept.empty() && c.parser_top_accept_parts.empty() &&
      c.direct_regular_l1_complete_by_terminal.empty() && c.possible_matches.empty())
    return {};
  KESTRUM_TRY(std::vector<Weight> weights, unpack_pooled_weights(p.pool->wire().span()));
  auto at = [&](std::uint32_t id) -> const Weight* { return id < weights.size() ? &weights[id] : nullptr; };
  auto bad = [] { return Error::serialization("invalid deferred pooled Weight index"); };
  for (auto& [k, w] : c.parser_top_accept) {
    const Weight* v = at(packed_id(p.parser_top_accept, k));
    if (!v) return bad();
    w = *v;
  }
  for (auto& [k, list] : c.parser_top_accept_parts) {
    const std::vector<std::uint32_t>& ids = p.parser_top_accept_parts.at(k);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Weight* v = i < ids.size() ? at(ids[i]) : nullptr;
      if (!v) return bad();
      list[i] = *v;
    }
  }
  for (auto& [k, w] : c.direct_regular_l1_complete_by_terminal) {
    const Weight* v = at(packed_id(p.direct_regular_l1_complete_by_terminal, k));
    if (!v) return bad();
    w = *v;
  }
  for (auto& [k, w] : c.possible_matches) {
    const Weight* v = at(packed_id(p.possible_matches, k));
    if (!v) return bad();
    w = *v;
  }
  return {};
}

}  // namespace kestrum::artifact
