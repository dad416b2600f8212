// Subset table construction. Entry: subset_table.h.
#include "subset_table/subset_table.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "tokenizer/tokenizer_dispatch.h"

namespace kestrum::subset_table {

FinalizerCode state_finalizer(const tokenizer::Tokenizer& tok, std::uint32_t state) {
  const std::span<const std::uint32_t> m = tok.matched_terminals_slice(state);
  if (m.size() == 1) return {m[0], tok.possible_future_terminals(state).contains(m[0])};
  return {m.empty() ? kNoFinalizer : kManyFinalizers, false};
}

StateSetMetadata state_set_metadata(const tokenizer::Tokenizer& tok, std::span<const std::uint32_t> members) {
  StateSetMetadata m{BitSet(tok.num_terminals), BitSet(tok.num_terminals), {}};
  for (std::uint32_t s : members) {
    m.matched.union_with(tok.matched_terminal_bitset(s));
    m.futures.union_with(tok.possible_future_terminals(s));
  }
  const std::uint64_t k = m.matched.count_ones();
  if (k == 1) {
    const auto t = static_cast<std::uint32_t>(*m.matched.iter_ones().begin());
    m.finalizer = {t, m.futures.contains(t)};
  } else if (k > 1) {
    m.finalizer.code = kManyFinalizers;
  }
  return m;
}

std::optional<std::uint32_t> DynamicDenseSubset16::find_subset(std::span<const std::uint32_t> members) const {
  for (std::size_t i = 0; i < subsets.size(); ++i)
    if (std::equal(subsets[i].begin(), subsets[i].end(), members.begin(), members.end()))
      return base_state_count + static_cast<std::uint32_t>(i);
  return std::nullopt;
}

std::size_t DynamicDenseSubset16::memory_bytes() const {
  std::size_t n = rows.size() * sizeof(SubsetRow) + finalizer_code.size() * 4 + single_finalizer_continues.size() +
                  depth.size() * 4;
  for (const BitSet& b : matched) n += b.words().size() * 8;
  for (const BitSet& b : futures) n += b.words().size() * 8;
  for (const MemberList& m : subsets) n += sizeof(MemberList) + (m.size() > 8 ? m.size() * 4 : 0);
  return n;
}

namespace {

class Builder {
 public:
  Builder(const tokenizer::Tokenizer& tok, std::span<const std::uint16_t> flat) : tok_(tok), flat_(flat) {
    t_.base_state_count = tok.num_states();
  }

  // The table state of `members` (sorted and deduplicated here), creating
  // a subset state on a miss; none when the list is empty, names a state
  // outside the tokenizer or would be the table's 4097th subset state.
  // `shared` false creates a state that later lists never find (the root).
  std::optional<std::uint32_t> intern(MemberList& members, std::uint32_t depth, bool shared = true) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.empty()) return std::nullopt;
    if (members.size() == 1) {
      // A one-state root list stands for a physical state of any id the
      // caller gave; successors are physical by construction.
      return members[0];
    }
    if (shared)
      if (auto it = ids_.find(members); it != ids_.end()) return it->second;
    if (t_.subsets.size() >= kMaxSubsetStates) return std::nullopt;
    const std::uint32_t n = t_.base_state_count;
    for (std::uint32_t s : members)
      if (s >= n) return std::nullopt;
    StateSetMetadata meta = state_set_metadata(tok_, members);
    const std::uint32_t id = n + static_cast<std::uint32_t>(t_.subsets.size());
    if (shared) ids_.emplace(members, id);
    t_.subsets.push_back(members);
    t_.depth.push_back(depth);
    t_.rows.emplace_back().fill(kDeadCell);
    t_.finalizer_code.push_back(meta.finalizer.code);
    t_.single_finalizer_continues.push_back(meta.finalizer.continues ? 1 : 0);
    t_.matched.push_back(std::move(meta.matched));
    t_.futures.push_back(std::move(meta.futures));
    return id;
  }

  bool accepting(std::uint32_t s) const {
    return s < t_.base_state_count ? !tok_.matched_terminal_bitset(s).is_zero()
                                   : !t_.matched[s - t_.base_state_count].is_zero();
  }

  // Fills the rows of every subset state reached before the depth limit,
  // breadth first (states created on the way are visited in turn).
  bool fill(std::size_t depth_limit) {
    MemberList next;
    for (std::size_t t = 0; t < t_.subsets.size(); ++t) {
      const std::uint32_t depth = t_.depth[t];
      if (depth >= depth_limit) continue;
      SubsetRow row;
      row.fill(kDeadCell);
      for (unsigned b = 0; b < 256; ++b) {
        next.clear();
        // Indexing by position: interning below may grow `subsets`.
        for (std::uint32_t s : t_.subsets[t]) {
          const std::uint16_t e = flat_[std::size_t{s} * 256 + b];
          if (e != 0xFFFFu) next.push_back(e & 0x7FFFu);
        }
        if (next.empty()) continue;
        const std::optional<std::uint32_t> target = intern(next, depth + 1);
        if (!target) return false;
        row[b] = *target | (accepting(*target) ? kAcceptingBit : 0u);
      }
      t_.rows[t] = row;
    }
    return true;
  }

  DynamicDenseSubset16 take() { return std::move(t_); }

 private:
  const tokenizer::Tokenizer& tok_;
  std::span<const std::uint16_t> flat_;
  DynamicDenseSubset16 t_;
  absl::flat_hash_map<MemberList, std::uint32_t> ids_;
};

}  // namespace

std::optional<DynamicDenseSubset16> build_subset_table(const tokenizer::Tokenizer& tok,
                                                       std::span<const std::uint16_t> flat16,
                                                       std::span<const std::uint32_t> roots,
                                                       std::size_t depth_limit) {
  // Every member a row reads must lie inside the flat table.
  if (flat16.size() < std::size_t{tok.num_states()} * 256) return std::nullopt;
  Builder b(tok, flat16);
  MemberList root(roots.begin(), roots.end());
  const std::optional<std::uint32_t> r = b.intern(root, 0, /*shared=*/false);
  if (!r) return std::nullopt;
  if (!b.fill(depth_limit)) return std::nullopt;
  DynamicDenseSubset16 t = b.take();
  t.root_state = *r;
  t.depth_limit = depth_limit;
  return t;
}

std::optional<DispatchFlat16> build_dispatch_flat16(const tokenizer::Tokenizer& tok) {
  if (tok.has_virtual_runtimes() || !tokenizer::has_scalar_deterministic_dispatch(tok)) return std::nullopt;
  const std::uint32_t n = tok.num_states();
  if (n > 32767) return std::nullopt;
  DispatchFlat16 f;
  f.transitions.assign(std::size_t{n} * 256, 0xFFFFu);
  f.finalizer_code.assign(n, kNoFinalizer);
  f.single_finalizer_continues.assign(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const FinalizerCode fc = state_finalizer(tok, s);
    f.finalizer_code[s] = fc.code;
    f.single_finalizer_continues[s] = fc.continues ? 1 : 0;
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    tokenizer::TokenizerTransitionsIter it = tok.transitions_from(s);
    while (auto p = it.next()) {
      const std::uint32_t target = p->second;
      if (target >= n) return std::nullopt;  // a virtual target: not a flat lexer
      std::uint16_t cell = static_cast<std::uint16_t>(target);
      if (f.finalizer_code[target] != kNoFinalizer) cell |= 0x8000u;
      f.transitions[std::size_t{s} * 256 + p->first] = cell;
    }
  }
  return f;
}

}  // namespace kestrum::subset_table
