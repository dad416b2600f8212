#include "glr/terminals_disallowed.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "base/invariant.h"

namespace kestrum::glr {

namespace {

constexpr std::size_t kInlinePairs = 4;

// Inserts `p` at its sorted position unless present; false when it is new and
// `pairs` already holds `kInlinePairs` (the caller then leaves the inline form).
bool insert_sorted_inline(TerminalPairs& pairs, TerminalPair p) {
  auto it = std::lower_bound(pairs.begin(), pairs.end(), p);
  if (it != pairs.end() && *it == p) return true;
  if (pairs.size() >= kInlinePairs) return false;
  pairs.insert(it, p);
  return true;
}

}  // namespace

// --- TerminalSetIter / TerminalSetRef --------------------------------------------

std::uint32_t TerminalSetIter::operator*() const {
  switch (kind_) {
    case Kind::kSingle:
      return single_;
    case Kind::kPairs:
      return pair_->second;
    case Kind::kSet:
      return *set_it_;
  }
  return 0;
}

TerminalSetIter& TerminalSetIter::operator++() {
  switch (kind_) {
    case Kind::kSingle:
      single_done_ = true;
      break;
    case Kind::kPairs:
      ++pair_;
      break;
    case Kind::kSet:
      ++set_it_;
      break;
  }
  return *this;
}

bool operator==(const TerminalSetIter& a, const TerminalSetIter& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TerminalSetIter::Kind::kSingle:
      return a.single_done_ == b.single_done_;
    case TerminalSetIter::Kind::kPairs:
      return a.pair_ == b.pair_;
    case TerminalSetIter::Kind::kSet:
      return a.set_it_ == b.set_it_;
  }
  return false;
}

TerminalSetRef TerminalSetRef::single(std::uint32_t terminal) {
  TerminalSetRef r;
  r.kind_ = Kind::Single;
  r.single_ = terminal;
  return r;
}

TerminalSetRef TerminalSetRef::pairs(std::span<const TerminalPair> run) {
  TerminalSetRef r;
  r.kind_ = Kind::Pairs;
  r.pairs_ = run;
  return r;
}

TerminalSetRef TerminalSetRef::set(const TerminalSet& set) {
  TerminalSetRef r;
  r.kind_ = Kind::Set;
  r.set_ = &set;
  return r;
}

bool TerminalSetRef::contains(std::uint32_t terminal) const {
  switch (kind_) {
    case Kind::Single:
      return single_ == terminal;
    case Kind::Pairs:
      return std::any_of(pairs_.begin(), pairs_.end(),
                         [&](const TerminalPair& p) { return p.second == terminal; });
    case Kind::Set:
      return set_->contains(terminal);
  }
  return false;
}

std::size_t TerminalSetRef::size() const {
  switch (kind_) {
    case Kind::Single:
      return 1;
    case Kind::Pairs:
      return pairs_.size();
    case Kind::Set:
      return set_->size();
  }
  return 0;
}

TerminalSetIter TerminalSetRef::begin() const {
  TerminalSetIter it;
  switch (kind_) {
    case Kind::Single:
      it.kind_ = TerminalSetIter::Kind::kSingle;
      it.single_ = single_;
      it.single_done_ = false;
      break;
    case Kind::Pairs:
      it.kind_ = TerminalSetIter::Kind::kPairs;
      it.pair_ = pairs_.data();
      break;
    case Kind::Set:
      it.kind_ = TerminalSetIter::Kind::kSet;
      it.set_it_ = set_->begin();
      break;
  }
  return it;
}

TerminalSetIter TerminalSetRef::end() const {
  TerminalSetIter it;
  switch (kind_) {
    case Kind::Single:
      it.kind_ = TerminalSetIter::Kind::kSingle;
      it.single_ = single_;
      it.single_done_ = true;
      break;
    case Kind::Pairs:
      it.kind_ = TerminalSetIter::Kind::kPairs;
      it.pair_ = pairs_.data() + pairs_.size();
      break;
    case Kind::Set:
      it.kind_ = TerminalSetIter::Kind::kSet;
      it.set_it_ = set_->end();
      break;
  }
  return it;
}

// --- Queries ---------------------------------------------------------------------

std::optional<TerminalSetRef> TerminalsDisallowed::get(std::uint32_t state) const {
  if (const auto* one = std::get_if<One>(&repr_)) {
    if (one->state == state) return TerminalSetRef::single(one->terminal);
    return std::nullopt;
  }
  if (const auto* few = std::get_if<Few>(&repr_)) {
    const TerminalPairs& ps = few->pairs;
    std::size_t i = 0;
    while (i < ps.size() && ps[i].first != state) ++i;
    if (i == ps.size()) return std::nullopt;
    std::size_t j = i;
    while (j < ps.size() && ps[j].first == state) ++j;
    return TerminalSetRef::pairs(std::span<const TerminalPair>(ps.data() + i, j - i));
  }
  if (const auto* many = std::get_if<Many>(&repr_)) {
    auto it = many->map->find(state);
    if (it == many->map->end()) return std::nullopt;
    return TerminalSetRef::set(it->second);
  }
  return std::nullopt;
}

std::size_t TerminalsDisallowed::len() const {
  switch (repr_.index()) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2: {
      const TerminalPairs& ps = std::get<Few>(repr_).pairs;
      std::size_t n = ps.empty() ? 0 : 1;
      for (std::size_t i = 1; i < ps.size(); ++i) n += ps[i].first != ps[i - 1].first;
      return n;
    }
    default:
      return std::get<Many>(repr_).map->size();
  }
}

std::size_t TerminalsDisallowed::pair_count() const {
  switch (repr_.index()) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return std::get<Few>(repr_).pairs.size();
    default: {
      std::size_t n = 0;
      for (const auto& [s, ts] : *std::get<Many>(repr_).map) n += ts.size();
      return n;
    }
  }
}

TerminalsDisallowed::Range TerminalsDisallowed::iter() const {
  Iter b, e;
  b.owner_ = e.owner_ = this;
  switch (repr_.index()) {
    case 0:
      break;
    case 1:
      e.pos_ = 1;
      break;
    case 2:
      e.pos_ = std::get<Few>(repr_).pairs.size();
      break;
    default:
      b.map_it_ = std::get<Many>(repr_).map->begin();
      e.map_it_ = std::get<Many>(repr_).map->end();
      break;
  }
  return Range{b, e};
}

TerminalsDisallowed::Entry TerminalsDisallowed::Iter::operator*() const {
  const Repr& r = owner_->repr_;
  switch (r.index()) {
    case 1: {
      const One& one = std::get<One>(r);
      return Entry{one.state, TerminalSetRef::single(one.terminal)};
    }
    case 2: {
      const TerminalPairs& ps = std::get<Few>(r).pairs;
      check_invariant(pos_ < ps.size(), "TerminalsDisallowed: run index outside the stored pairs");
      std::size_t j = pos_;
      while (j < ps.size() && ps[j].first == ps[pos_].first) ++j;
      return Entry{ps[pos_].first,
                   TerminalSetRef::pairs(std::span<const TerminalPair>(ps.data() + pos_, j - pos_))};
    }
    case 3:
      return Entry{map_it_->first, TerminalSetRef::set(map_it_->second)};
    default:
      fail_internal_invariant("TerminalsDisallowed: dereferenced an empty iterator");
  }
}

TerminalsDisallowed::Iter& TerminalsDisallowed::Iter::operator++() {
  const Repr& r = owner_->repr_;
  switch (r.index()) {
    case 1:
      pos_ = 1;
      break;
    case 2: {
      const TerminalPairs& ps = std::get<Few>(r).pairs;
      std::size_t j = pos_;
      while (j < ps.size() && ps[j].first == ps[pos_].first) ++j;
      pos_ = j;
      break;
    }
    case 3:
      ++map_it_;
      break;
    default:
      break;
  }
  return *this;
}

// --- Building --------------------------------------------------------------------

TerminalPairs TerminalsDisallowed::inline_pairs() const {
  TerminalPairs out;
  if (const auto* one = std::get_if<One>(&repr_)) {
    out.emplace_back(one->state, one->terminal);
  } else if (const auto* few = std::get_if<Few>(&repr_)) {
    out = few->pairs;
  }
  return out;
}

TerminalsDisallowed TerminalsDisallowed::from_inline_pairs(TerminalPairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (pairs.empty()) return TerminalsDisallowed();
  if (pairs.size() == 1) return TerminalsDisallowed(One{pairs[0].first, pairs[0].second});
  if (pairs.size() > kInlinePairs) {
    // Not expected from callers, but a wrong representation would break the
    // size-follows-count rule that `subsumes` relies on.
    TerminalsDisallowedMap map;
    for (const auto& [s, t] : pairs) map[s].insert(t);
    return from_map(std::move(map));
  }
  return TerminalsDisallowed(Few{std::move(pairs)});
}

TerminalsDisallowed TerminalsDisallowed::from_map(TerminalsDisallowedMap map) {
  std::size_t count = 0;
  for (auto it = map.begin(); it != map.end();) {
    // An empty set would add a state without pairs and break equality of
    // len(); drop it rather than carry it.
    if (it->second.empty()) {
      it = map.erase(it);
      continue;
    }
    count += it->second.size();
    ++it;
  }
  if (count > kInlinePairs) {
    return TerminalsDisallowed(Many{std::make_shared<const TerminalsDisallowedMap>(std::move(map))});
  }
  TerminalPairs pairs;
  for (const auto& [s, ts] : map) {
    for (std::uint32_t t : ts) pairs.emplace_back(s, t);
  }
  return from_inline_pairs(std::move(pairs));
}

TerminalsDisallowedMap TerminalsDisallowed::to_map() const {
  if (const auto* many = std::get_if<Many>(&repr_)) return *many->map;
  TerminalsDisallowedMap map;
  for (const auto& [s, t] : inline_pairs()) map[s].insert(t);
  return map;
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_with_insert_inline(
    std::uint32_t state, std::uint32_t terminal) const {
  if (std::holds_alternative<Many>(repr_)) return std::nullopt;
  TerminalPairs pairs = inline_pairs();
  auto it = std::lower_bound(pairs.begin(), pairs.end(), TerminalPair(state, terminal));
  if (it != pairs.end() && *it == TerminalPair(state, terminal)) return *this;
  if (pairs.size() >= kInlinePairs) return std::nullopt;
  pairs.insert(it, TerminalPair(state, terminal));
  return from_inline_pairs(std::move(pairs));
}

TerminalsDisallowed TerminalsDisallowed::with_insert(std::uint32_t state,
                                                     std::uint32_t terminal) const {
  if (auto r = try_with_insert_inline(state, terminal)) return std::move(*r);
  TerminalsDisallowedMap map = to_map();
  map[state].insert(terminal);
  return from_map(std::move(map));
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_merge_inline(
    const TerminalsDisallowed& other) const {
  if (std::holds_alternative<Many>(repr_) || std::holds_alternative<Many>(other.repr_)) {
    return std::nullopt;
  }
  TerminalPairs pairs = inline_pairs();
  for (const TerminalPair& p : other.inline_pairs()) {
    if (!insert_sorted_inline(pairs, p)) return std::nullopt;
  }
  return from_inline_pairs(std::move(pairs));
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_remap_single_state_inline(
    std::uint32_t from, std::span<const std::uint32_t> to) const {
  if (std::holds_alternative<Many>(repr_)) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 4> terminals;
  for (const auto& [s, t] : inline_pairs()) {
    if (s == from) terminals.push_back(t);
  }
  if (to.empty() || terminals.empty()) return TerminalsDisallowed();
  TerminalPairs pairs;
  for (std::uint32_t u : to) {
    for (std::uint32_t t : terminals) {
      if (!insert_sorted_inline(pairs, TerminalPair(u, t))) return std::nullopt;
    }
  }
  return from_inline_pairs(std::move(pairs));
}

// --- Comparison ------------------------------------------------------------------

bool TerminalsDisallowed::is_subset_of(const TerminalsDisallowed& other) const {
  if (empty()) return true;
  if (shares_map_with(other)) return true;
  // Canonical forms follow the pair count: 5 or more pairs never fit in 4.
  if (std::holds_alternative<Many>(repr_) && !std::holds_alternative<Many>(other.repr_)) {
    return false;
  }
  for (const Entry& e : iter()) {
    std::optional<TerminalSetRef> theirs = other.get(e.state);
    if (!theirs) return false;
    for (std::uint32_t t : e.terminals) {
      if (!theirs->contains(t)) return false;
    }
  }
  return true;
}

bool TerminalsDisallowed::shares_map_with(const TerminalsDisallowed& other) const {
  const auto* a = std::get_if<Many>(&repr_);
  const auto* b = std::get_if<Many>(&other.repr_);
  return a != nullptr && b != nullptr && a->map == b->map;
}

bool operator==(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.shares_map_with(b)) return true;
  return a.is_subset_of(b) && b.is_subset_of(a);
}

TerminalsDisallowed merge(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.is_subset_of(b)) return b;
  if (b.is_subset_of(a)) return a;
  if (auto r = a.try_merge_inline(b)) return std::move(*r);
  TerminalsDisallowedMap map = a.to_map();
  for (const auto& e : b.iter()) {
    TerminalSet& set = map[e.state];
    for (std::uint32_t t : e.terminals) set.insert(t);
  }
  return TerminalsDisallowed::from_map(std::move(map));
}

bool subsumes(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  return b.is_subset_of(a);
}

// --- Text ------------------------------------------------------------------------

std::string TerminalsDisallowed::debug_string() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const TerminalsDisallowed& a) {
  os << "TerminalsDisallowed(";
  switch (a.repr_.index()) {
    case 0:
      os << "Empty";
      break;
    case 1: {
      const auto& one = std::get<TerminalsDisallowed::One>(a.repr_);
      os << "One { state: " << one.state << ", terminal: " << one.terminal << " }";
      break;
    }
    case 2: {
      os << "Few([";
      const char* sep = "";
      for (const auto& [s, t] : std::get<TerminalsDisallowed::Few>(a.repr_).pairs) {
        os << sep << "(" << s << ", " << t << ")";
        sep = ", ";
      }
      os << "])";
      break;
    }
    default: {
      os << "Many({";
      const char* sep = "";
      for (const auto& [s, ts] : *std::get<TerminalsDisallowed::Many>(a.repr_).map) {
        os << sep << s << ": {";
        const char* tsep = "";
        for (std::uint32_t t : ts) {
          os << tsep << t;
          tsep = ", ";
        }
        os << "}";
        sep = ", ";
      }
      os << "})";
      break;
    }
  }
  return os << ")";
}

std::ostream& operator<<(std::ostream& os, EmptyAcc) { return os << "()"; }

}  // namespace kestrum::glr
