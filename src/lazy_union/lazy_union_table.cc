// The lazy union table. Entry: lazy_union_table.h.
#include "lazy_union/lazy_union_table.h"

#include <algorithm>
#include <limits>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::lazy_union {

namespace {

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

void set_byte(std::array<std::uint64_t, 4>& w, unsigned b) { w[b / 64] |= std::uint64_t{1} << (b % 64); }

}  // namespace

bool union_pair_memo_switch() {
  return KESTRUM_ENV_ONCE(!env_true_only("KESTRUM_DISABLE_LAZY_UNION_PAIR_MEMO"));
}

void clear_cache(DynamicLazyUnionCache& cache) {
  cache.base_rows.clear();
  if (cache.state_by_pair) cache.state_by_pair->clear();
  if (cache.state_by_union_pair) cache.state_by_union_pair->clear();
  cache.state_by_subset.clear();
  cache.subsets.clear();
  cache.rows.clear();
  cache.metadata.clear();
  cache.dense_output_hints.clear();
}

std::optional<std::uint32_t> intern_sorted_physical_inner(std::uint32_t base, DynamicLazyUnionCache& cache,
                                                          MemberList members, bool pair_keyed) {
  if (members.empty()) return std::nullopt;
  if (members.size() == 1) return members[0];
  for (std::uint32_t m : members)
    if (m >= base) return std::nullopt;
  const bool by_pair = pair_keyed && members.size() == 2;
  const std::uint64_t key = by_pair ? (std::uint64_t{members[0]} << 32) | members[1] : 0;
  if (by_pair) {
    if (cache.state_by_pair)
      if (auto it = cache.state_by_pair->find(key); it != cache.state_by_pair->end()) return it->second;
  } else if (!cache.state_by_subset.empty()) {
    if (auto it = cache.state_by_subset.find(members); it != cache.state_by_subset.end()) return it->second;
  }
  if (cache.subsets.size() >= kVirtualStateReserve) return std::nullopt;
  const std::uint64_t id = std::uint64_t{base} + cache.subsets.size();
  if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto v = static_cast<std::uint32_t>(id);
  if (by_pair) {
    if (!cache.state_by_pair) cache.state_by_pair.emplace();
    cache.state_by_pair->emplace(key, v);
  } else {
    cache.state_by_subset.emplace(members, v);
  }
  cache.subsets.push_back(std::move(members));
  cache.rows.emplace_back();
  cache.metadata.emplace_back();
  return v;
}

FullWalkLazyUnion::FullWalkLazyUnion(std::shared_ptr<const tokenizer::Tokenizer> tok, BaseTables base,
                                     LazyUnionCacheGuard guard, bool& overflowed, bool pair_keyed,
                                     bool union_pair_memo)
    : tok_(std::move(tok)),
      base_tables_(base),
      guard_(std::move(guard)),
      overflowed_(&overflowed),
      base_(tok_->num_states()),
      pair_keyed_(pair_keyed),
      union_pair_memo_(union_pair_memo) {}

std::optional<FullWalkLazyUnion> FullWalkLazyUnion::make(std::shared_ptr<const tokenizer::Tokenizer> tok,
                                                         BaseTables base, LazyUnionCacheGuard guard,
                                                         std::span<const std::uint32_t> roots, bool& overflowed,
                                                         bool pair_keyed, bool accelerate) {
  if (roots.size() < 2 || tok == nullptr) return std::nullopt;
  const std::uint32_t n = tok->num_states();
  if (n >= kMaxBaseStates) return std::nullopt;
  // Flat rows must cover every physical state; shorter ones are not used.
  if (base.flat16.size() < std::size_t{n} * 256) base.flat16 = {};
  if (base.flat32.size() < std::size_t{n} * 256) base.flat32 = {};
  DynamicLazyUnionCache& cache = guard.cache();
  // The cache answers for one tokenizer: another one (even of the same
  // state count, or at the address of a freed one) starts it afresh.
  const std::weak_ptr<const tokenizer::Tokenizer>& stamp = cache.tokenizer_stamp;
  const bool same = !stamp.expired() && !stamp.owner_before(tok) && !tok.owner_before(stamp);
  if (cache.base_state_count != n || !same) {
    clear_cache(cache);
    cache.base_state_count = n;
    cache.tokenizer_stamp = tok;
    cache.byte_targets_epsilon_free.reset();
  }
  if (cache.subsets.size() > kClearAtStartAbove) clear_cache(cache);
  cache.base_rows.resize(n);
  FullWalkLazyUnion table(std::move(tok), base, std::move(guard), overflowed, pair_keyed,
                          accelerate && union_pair_memo_switch());
  const std::optional<std::uint32_t> root = table.intern_states(roots);
  if (!root) return std::nullopt;
  table.root_ = *root;
  return table;
}

void FullWalkLazyUnion::report_invalid(std::uint32_t s) {
  const DynamicLazyUnionCache& c = guard_.cache();
  if (env_present("KESTRUM_PROFILE_INVALID_LAZY_UNION_STATE"))
    DiagLine(Channel::Profile, "invalid_lazy_union_state")
        .kv("state", s)
        .kv("base", base_)
        .kv("index", s - base_)
        .kv("subsets", c.subsets.size())
        .kv("rows", c.rows.size())
        .kv("metadata", c.metadata.size())
        .kv("reserved", kVirtualStateReserve)
        .emit();
  *overflowed_ = true;
}

bool FullWalkLazyUnion::check_valid(std::uint32_t s) {
  if (s < base_) return true;
  const std::size_t i = s - base_;
  const DynamicLazyUnionCache& c = guard_.cache();
  if (i < c.subsets.size() && i < c.rows.size() && i < c.metadata.size()) return true;
  report_invalid(s);
  return false;
}

std::optional<std::uint32_t> FullWalkLazyUnion::intern_states(std::span<const std::uint32_t> ids) {
  DynamicLazyUnionCache& c = guard_.cache();
  const bool memo = ids.size() == 2 && union_pair_memo_;
  const std::uint64_t key = memo ? pair_key(ids[0], ids[1]) : 0;
  if (memo && c.state_by_union_pair)
    if (auto it = c.state_by_union_pair->find(key); it != c.state_by_union_pair->end()) return it->second;
  MemberList list;
  for (std::uint32_t id : ids) {
    if (id < base_) {
      list.push_back(id);
      continue;
    }
    const std::size_t i = id - base_;
    if (i >= c.subsets.size()) {
      *overflowed_ = true;
      return std::nullopt;
    }
    list.insert(list.end(), c.subsets[i].begin(), c.subsets[i].end());
  }
  canonicalize_lazy_targets(list);
  const std::optional<std::uint32_t> v = intern_sorted_physical_inner(base_, c, std::move(list), pair_keyed_);
  if (!v) {
    *overflowed_ = true;
    return std::nullopt;
  }
  if (memo) {
    if (!c.state_by_union_pair) c.state_by_union_pair.emplace();
    if (c.state_by_union_pair->size() < kUnionPairMemoCap) c.state_by_union_pair->emplace(key, *v);
  }
  return v;
}

std::uint32_t FullWalkLazyUnion::physical_cell(std::uint32_t s, std::uint8_t b) const {
  const std::size_t at = std::size_t{s} * 256 + b;
  if (!base_tables_.flat16.empty()) {
    const std::uint16_t c = base_tables_.flat16[at];
    if (c == 0xFFFF) return kDeadCell;
    return (c & 0x7FFFu) | ((c & 0x8000u) != 0 ? kAcceptBit : 0u);
  }
  if (!base_tables_.flat32.empty()) return base_tables_.flat32[at];
  const std::uint32_t t = tok_->get_transition(s, b);
  if (t == lexer::kDeadState) return kDeadCell;
  return t | (tok_->matched_terminal_bitset(t).is_empty() ? 0u : kAcceptBit);
}

std::uint32_t FullWalkLazyUnion::transition(std::uint32_t s, std::uint8_t b) {
  DynamicLazyUnionCache& c = guard_.cache();
  if (s < base_) {
    if (!base_tables_.flat16.empty() || !base_tables_.flat32.empty()) return physical_cell(s, b);
    if (c.base_rows.size() < base_) c.base_rows.resize(base_);
    auto& row = c.base_rows[s];
    if (!row) {
      row = std::make_unique<std::array<std::uint32_t, 256>>();
      row->fill(kPendingCell);
    }
    std::uint32_t& cell = (*row)[b];
    if (cell == kPendingCell) cell = physical_cell(s, b);
    return cell;
  }
  if (!check_valid(s)) return kDeadCell;
  const std::size_t i = s - base_;
  {
    const DynamicLazyUnionRow& row = c.rows[i];
    if (row.is_dense()) {
      const std::uint32_t cell = (*row.dense)[b];
      if (cell != kPendingCell) return cell;
    } else {
      for (const auto& [byte, cell] : row.sparse)
        if (byte == b) return cell;
    }
  }
  if (maybe_materialize_sparse_wide_row(static_cast<std::uint32_t>(i))) return (*c.rows[i].dense)[b];
  MemberList targets;
  std::uint32_t accept = 0;
  for (std::uint32_t m : c.subsets[i]) {
    const std::uint32_t cell = physical_cell(m, b);
    if (cell == kDeadCell) continue;
    targets.push_back(cell & ~kAcceptBit);
    accept |= cell & kAcceptBit;
  }
  canonicalize_lazy_targets(targets);
  std::uint32_t result;
  if (targets.empty()) {
    result = kDeadCell;
  } else if (targets.size() == 1) {
    result = targets[0] | accept;
  } else {
    const std::optional<std::uint32_t> v = intern_sorted_physical_inner(base_, c, std::move(targets), pair_keyed_);
    if (!v) {
      *overflowed_ = true;
      return kDeadCell;
    }
    result = *v | accept;
  }
  // Interning may have grown the rows: find the row again.
  DynamicLazyUnionRow& row = c.rows[i];
  if (row.is_dense()) {
    (*row.dense)[b] = result;
    return result;
  }
  for (auto& [byte, cell] : row.sparse)
    if (byte == b) {
      cell = result;
      return result;
    }
  if (row.sparse.size() < 8) {
    row.sparse.emplace_back(b, result);
    return result;
  }
  row.dense = std::make_unique<std::array<std::uint32_t, 256>>();
  row.dense->fill(kPendingCell);
  for (const auto& [byte, cell] : row.sparse) (*row.dense)[byte] = cell;
  (*row.dense)[b] = result;
  row.sparse.clear();
  row.sparse.shrink_to_fit();
  return result;
}

bool FullWalkLazyUnion::maybe_materialize_sparse_wide_row(std::uint32_t index) {
  if (!base_tables_.flat16.empty() || !base_tables_.flat32.empty()) return false;
  DynamicLazyUnionCache& c = guard_.cache();
  if (index >= c.rows.size() || index >= c.subsets.size()) return false;
  if (c.rows[index].is_dense() || c.rows[index].sparse.size() < 8) return false;
  if (c.subsets[index].size() < 64) return false;
  const MemberList members = c.subsets[index];  // interning below may move the lists
  const std::uint64_t n = members.size();
  std::uint64_t total = 0;
  for (std::uint32_t m : members) {
    const std::optional<std::size_t> count = tok_->dynamic_direct_transition_count(m);
    if (!count) return false;
    total = *count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + *count;
    if (total > 8 * n) return false;
  }
  if (2 * total < 3 * n) return false;
  std::array<MemberList, 256> by_byte;
  std::array<bool, 256> accepting{};
  std::vector<std::uint8_t> touched;
  for (std::uint32_t m : members) {
    tokenizer::TokenizerTransitionsIter it = tok_->transitions_from(m);
    while (const std::optional<tokenizer::TransitionPair> p = it.next()) {
      const auto [byte, target] = *p;
      if (by_byte[byte].empty()) touched.push_back(byte);
      by_byte[byte].push_back(target);
      if (!accepting[byte] && !tok_->matched_terminal_bitset(target).is_empty()) accepting[byte] = true;
    }
  }
  auto dense = std::make_unique<std::array<std::uint32_t, 256>>();
  dense->fill(kDeadCell);
  for (std::uint8_t byte : touched) {
    MemberList& targets = by_byte[byte];
    canonicalize_lazy_targets(targets);
    std::optional<std::uint32_t> v = targets.size() == 1 ? std::optional<std::uint32_t>(targets[0])
                                                         : intern_sorted_physical_inner(base_, c, targets, pair_keyed_);
    if (!v) {
      *overflowed_ = true;
      return false;
    }
    (*dense)[byte] = *v | (accepting[byte] ? kAcceptBit : 0u);
  }
  DynamicLazyUnionRow& row = c.rows[index];
  row.dense = std::move(dense);
  row.sparse.clear();
  row.sparse.shrink_to_fit();
  return true;
}

void FullWalkLazyUnion::build_virtual_metadata(std::uint32_t index) {
  DynamicLazyUnionCache& c = guard_.cache();
  if (index >= c.subsets.size() || index >= c.metadata.size())
    fail_internal_invariant("lazy union metadata index out of range");
  if (c.metadata[index]) return;
  c.metadata[index] = subset_table::state_set_metadata(*tok_, c.subsets[index]);
}

const DynamicLazyUnionMetadata* FullWalkLazyUnion::virtual_metadata(std::uint32_t s) {
  if (!check_valid(s)) return nullptr;
  const std::uint32_t i = s - base_;
  DynamicLazyUnionCache& c = guard_.cache();
  if (!c.metadata[i]) build_virtual_metadata(i);
  if (!c.metadata[i]) fail_internal_invariant("virtual subset metadata missing");
  return &*c.metadata[i];
}

const BitSet& FullWalkLazyUnion::futures(std::uint32_t s) {
  if (s < base_) return tok_->possible_future_terminals(s);
  const DynamicLazyUnionMetadata* m = virtual_metadata(s);
  return m != nullptr ? m->futures : empty_;
}

const BitSet& FullWalkLazyUnion::matched(std::uint32_t s) {
  if (s < base_) return tok_->matched_terminal_bitset(s);
  const DynamicLazyUnionMetadata* m = virtual_metadata(s);
  return m != nullptr ? m->matched : empty_;
}

std::uint32_t FullWalkLazyUnion::finalizer_code(std::uint32_t s) {
  if (s < base_) {
    if (s < base_tables_.finalizer_code.size()) return base_tables_.finalizer_code[s];
    return subset_table::state_finalizer(*tok_, s).code;
  }
  const DynamicLazyUnionMetadata* m = virtual_metadata(s);
  return m != nullptr ? m->finalizer.code : kNoFinalizer;
}

bool FullWalkLazyUnion::single_finalizer_continues(std::uint32_t s) {
  if (s < base_) {
    if (s < base_tables_.single_finalizer_continues.size()) return base_tables_.single_finalizer_continues[s] != 0;
    return subset_table::state_finalizer(*tok_, s).continues;
  }
  const DynamicLazyUnionMetadata* m = virtual_metadata(s);
  return m != nullptr && m->finalizer.continues;
}

absl::InlinedVector<std::uint32_t, 4> FullWalkLazyUnion::matched_terminals(std::uint32_t s) {
  const DynamicLazyUnionMetadata* m = s < base_ ? nullptr : virtual_metadata(s);
  return subset_table::matched_terminal_list(*tok_, s, base_, m ? &m->matched : nullptr);
}

bool FullWalkLazyUnion::has_member(std::uint32_t s, std::uint32_t m) {
  if (s < base_) return s == m;
  if (!check_valid(s)) return false;
  const MemberList& l = guard_.cache().subsets[s - base_];
  return std::binary_search(l.begin(), l.end(), m);
}

std::optional<LazyUnionIdentityClasses> FullWalkLazyUnion::base_identity_byte_classes(std::uint32_t s) const {
  LazyUnionIdentityClasses k;
  if (!base_tables_.flat16.empty() || !base_tables_.flat32.empty()) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint32_t cell = physical_cell(s, static_cast<std::uint8_t>(b));
      if (cell == kDeadCell || (cell & ~kAcceptBit) != s) continue;
      set_byte((cell & kAcceptBit) != 0 ? k.identity_matched_bytes : k.identity_bytes, b);
    }
    return k;
  }
  if (!tok_->dynamic_direct_transition_count(s)) return std::nullopt;
  const U8Set loops = tok_->self_loop_bytes(s);
  auto& into = tok_->matched_terminal_bitset(s).is_empty() ? k.identity_bytes : k.identity_matched_bytes;
  for (std::uint8_t b : loops) set_byte(into, b);
  return k;
}

std::optional<LazyUnionIdentityClasses> FullWalkLazyUnion::proven_identity_byte_classes(std::uint32_t s) {
  if (s < base_) return base_identity_byte_classes(s);
  if (!check_valid(s)) return std::nullopt;
  const MemberList& members = guard_.cache().subsets[s - base_];  // nothing below interns
  if (members.empty() || members.size() > 8) return std::nullopt;
  std::optional<LazyUnionIdentityClasses> acc = base_identity_byte_classes(members[0]);
  if (!acc) return std::nullopt;
  for (std::size_t k = 1; k < members.size(); ++k) {
    const std::optional<LazyUnionIdentityClasses> m = base_identity_byte_classes(members[k]);
    if (!m) return std::nullopt;
    for (int w = 0; w < 4; ++w) {
      const std::uint64_t plain = acc->identity_bytes[w] & m->identity_bytes[w];
      const std::uint64_t any = (acc->identity_bytes[w] | acc->identity_matched_bytes[w]) &
                                (m->identity_bytes[w] | m->identity_matched_bytes[w]);
      acc->identity_bytes[w] = plain;
      acc->identity_matched_bytes[w] = any & ~plain;
    }
  }
  return acc;
}

MemberList FullWalkLazyUnion::continuation_witness_components(std::uint32_t s) {
  if (s < base_) return MemberList{s};
  if (!check_valid(s)) return {};
  const MemberList& l = guard_.cache().subsets[s - base_];
  return l.size() <= 8 ? l : MemberList{};
}

}  // namespace kestrum::lazy_union
