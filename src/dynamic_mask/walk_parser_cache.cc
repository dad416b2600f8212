// The walk's parser cache. Entry: walk_parser_cache.h.
#include "dynamic_mask/walk_parser_cache.h"

#include "constraint/commit_admission.h"
#include "constraint/commit_advance.h"
#include "glr/leveled_gss.h"

namespace kestrum::dynamic_mask {

FullWalkParserCache::FullWalkParserCache(const constraint::Constraint& c) { reset(c); }

void FullWalkParserCache::reset(const constraint::Constraint& c) {
  c_ = &c;
  ignore_ = c.ignore_terminal;
  boundary_by_admission_ = !c.template_parser && c.table.table && c.table.table->control_terminals.empty();
  counters_ = Counters{};
  entries_.clear();
  boundary_.clear();
  merged_.clear();
}

void FullWalkParserCache::release() {
  entries_.clear();
  boundary_.clear();
  merged_.clear();
  c_ = nullptr;
}

std::uint32_t FullWalkParserCache::push_stacks(glr::ParseGss stacks, SharedRootAdmissionMemo memo) {
  Entry e;
  e.stacks = std::move(stacks);
  e.memo = std::move(memo);
  entries_.push_back(std::move(e));
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::uint32_t FullWalkParserCache::advance(std::uint32_t entry, std::uint32_t terminal) {
  ++counters_.advance_calls;
  if (ignore_ && *ignore_ == terminal) return entry;
  Entry& e = entries_[entry];
  if (e.last_terminal == terminal) return e.last_child;
  for (const auto& [t, child] : e.children)
    if (t == terminal) {
      e.last_terminal = t;
      e.last_child = child;
      return child;
    }
  ++counters_.advance_misses;
  std::optional<glr::ParseGss> next = parser_child(*c_, e.stacks, terminal);
  const std::uint32_t child = next ? push_stacks(std::move(*next)) : kNoParserEntry;
  Entry& again = entries_[entry];  // push_stacks may have moved the entries
  again.children.emplace_back(terminal, child);
  again.last_terminal = terminal;
  again.last_child = child;
  return child;
}

std::uint32_t FullWalkParserCache::merge(std::uint32_t a, std::uint32_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  if (auto it = merged_.find(key); it != merged_.end()) return it->second;
  ++counters_.merges;
  glr::ParseGss both = glr::merge(entries_[a].stacks, entries_[b].stacks);
  const std::uint32_t m = push_stacks(std::move(both));
  merged_.emplace(key, m);
  return m;
}

bool FullWalkParserCache::boundary_allowed(std::uint32_t entry, std::uint32_t coordinate_key,
                                           const BitSet& futures) {
  ++counters_.boundary_calls;
  const std::uint64_t key = (std::uint64_t{entry} << 32) | coordinate_key;
  if (auto it = boundary_.find(key); it != boundary_.end()) {
    ++counters_.boundary_hits;
    return it->second;
  }
  // The same test the commit engine makes for a lexer state left inside a
  // token after the last byte: the ignore terminal, or a future terminal the
  // stacks can shift.
  bool allowed = ignore_ && futures.contains(*ignore_);
  if (!allowed && boundary_by_admission_) {
    const BitSet& a = admitted(entry);
    for (std::uint64_t t : futures.iter_ones())
      if (a.contains(t)) {
        allowed = true;
        break;
      }
  } else if (!allowed) {
    allowed = constraint::parser_may_advance_on_any(*c_, entries_[entry].stacks, futures);
  }
  boundary_.emplace(key, allowed);
  return allowed;
}

const BitSet& FullWalkParserCache::admitted(std::uint32_t entry) {
  Entry& e = entries_[entry];
  if (!e.admitted) {
    ++counters_.admission_misses;
    e.admitted = parser_admission_with_root_memo(*c_, e.stacks, e.memo.get());
  }
  return *e.admitted;
}

}  // namespace kestrum::dynamic_mask
