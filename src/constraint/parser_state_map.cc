// ParserStateMap operations. Entry points: parser_state_map.h.
#include "constraint/parser_state_map.h"

#include <algorithm>

#include "glr/gss_merge.h"
#include "glr/leveled_gss.h"

namespace kestrum::constraint {

ParseGss merge_stack_sets(const ParseGss& a, const ParseGss& b) {
  if (glr::is_empty(a)) return b;
  if (glr::is_empty(b)) return a;
  return ParseGss(glr::merge_upper(a.root, b.root));
}

std::pair<std::size_t, std::size_t> ParserStateMap::equal_range(std::uint32_t key) const {
  auto lo = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::uint32_t k) { return e.first < k; });
  auto hi = std::upper_bound(lo, entries_.end(), key,
                             [](std::uint32_t k, const Entry& e) { return k < e.first; });
  return {static_cast<std::size_t>(lo - entries_.begin()),
          static_cast<std::size_t>(hi - entries_.begin())};
}

std::vector<ParseGss> ParserStateMap::values_for_key(std::uint32_t key) const {
  auto [lo, hi] = equal_range(key);
  std::vector<ParseGss> out;
  for (std::size_t i = lo; i < hi; ++i) out.push_back(entries_[i].second);
  return out;
}

std::vector<std::uint32_t> ParserStateMap::keys() const {
  std::vector<std::uint32_t> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<ParseGss> ParserStateMap::values() const {
  std::vector<ParseGss> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.second);
  return out;
}

std::optional<ParseGss> ParserStateMap::insert(std::uint32_t key, ParseGss stacks) {
  auto [lo, hi] = equal_range(key);
  if (lo == hi) {
    entries_.insert(entries_.begin() + lo, Entry(key, std::move(stacks)));
    return std::nullopt;
  }
  ParseGss previous = std::move(entries_[lo].second);
  for (std::size_t i = lo + 1; i < hi; ++i) previous = merge_stack_sets(previous, entries_[i].second);
  entries_[lo].second = std::move(stacks);
  entries_.erase(entries_.begin() + lo + 1, entries_.begin() + hi);
  return previous;
}

void ParserStateMap::merge_insert(std::uint32_t key, ParseGss stacks) {
  auto [lo, hi] = equal_range(key);
  ParseGss acc = std::move(stacks);
  for (std::size_t i = lo; i < hi; ++i) acc = merge_stack_sets(acc, entries_[i].second);
  if (lo == hi) {
    entries_.insert(entries_.begin() + lo, Entry(key, std::move(acc)));
    return;
  }
  entries_[lo].second = std::move(acc);
  entries_.erase(entries_.begin() + lo + 1, entries_.begin() + hi);
}

void ParserStateMap::normalize_duplicate_keys() {
  bool repeats = false;
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (entries_[i].first == entries_[i - 1].first) {
      repeats = true;
      break;
    }
  if (!repeats) return;
  Entries old = take();
  for (Entry& e : old) merge_insert(e.first, std::move(e.second));
}

void ParserStateMap::retain(const std::function<bool(std::uint32_t, const ParseGss&)>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!keep(entries_[i].first, entries_[i].second)) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.erase(entries_.begin() + out, entries_.end());
}

std::string ParserStateMap::debug_string() const {
  std::string s = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(entries_[i].first) + ": " + entries_[i].second.debug_string();
  }
  return s + "}";
}

}  // namespace kestrum::constraint
