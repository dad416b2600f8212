// The walk's parser cache. Entry: walk_parser_cache.h.
#include "dynamic_mask/walk_parser_cache.h"

#include "constraint/commit_admission.h"
#include "constraint/commit_advance.h"
#include "dynamic_mask/engine_switches.h"
#include "glr/gss_top.h"
#include "glr/leveled_gss.h"

namespace kestrum::dynamic_mask {

FullWalkParserCache::FullWalkParserCache(const constraint::Constraint& c) { reset(c); }

void FullWalkParserCache::reset(const constraint::Constraint& c) {
  c_ = &c;
  ignore_ = c.ignore_terminal;
  boundary_by_admission_ = !c.template_parser && c.table.table && c.table.table->control_terminals.empty();
  counters_ = Counters{};
  interning_ = false;
  canonical_.reset();
  entries_.clear();
  boundary_.clear();
  merged_.clear();
  // The rows answer for a plain LR table only: no template parser, no
  // control terminals, no row-less direct-regular or segmented runtime,
  // and derived rows for every state.
  rows_ = nullptr;
  if (boundary_by_admission_ && row_liveness_enabled() && !c.uses_sparse_direct_regular_runtime() &&
      !c.uses_compact_segmented_parser_runtime() && !recursive_provider_applies(c)) {
    const parse_table::GLRTable& t = *c.table.table;
    if (t.advance.size() == t.num_states && t.unconditional_advance.size() == t.num_states) rows_ = &t;
  }
}

void FullWalkParserCache::release() {
  interning_ = false;
  canonical_.reset();
  entries_.clear();
  boundary_.clear();
  merged_.clear();
  c_ = nullptr;
  rows_ = nullptr;
}

std::optional<bool> FullWalkParserCache::narrow_boundary_allowed(std::uint32_t entry, const BitSet& futures,
                                                                bool few_by_advance) {
  if (ignore_ && futures.contains(*ignore_)) return true;
  if (!boundary_by_admission_ || entries_[entry].admitted) return std::nullopt;
  // The candidates: the futures the entry's one top state has an action
  // on (no other future can be shifted), or with `few_by_advance` every
  // future when there are no rows to ask.
  const std::size_t limit = few_by_advance ? kNarrowTerminals : kAdvanceCandidates;
  scratch_candidates_.clear();
  const std::optional<std::uint32_t> q =
      rows_ != nullptr ? glr::single_top_value(entries_[entry].stacks) : std::nullopt;
  const bool by_row = q && *q < rows_->num_states;
  if (by_row) {
    const std::span<const std::uint64_t> a = rows_->advance[*q].words();
    const std::span<const std::uint64_t> f = futures.words();
    const std::size_t n = std::min(a.size(), f.size());
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint64_t w = a[i] & f[i]; w != 0; w &= w - 1) {
        const auto t = static_cast<std::uint32_t>(i * 64 + static_cast<std::uint32_t>(__builtin_ctzll(w)));
        if (t >= rows_->num_terminals) continue;
        if (scratch_candidates_.size() == limit) return std::nullopt;
        scratch_candidates_.push_back(t);
      }
  } else if (few_by_advance) {
    for (std::uint64_t t : futures.iter_ones()) {
      if (scratch_candidates_.size() == limit) return std::nullopt;
      scratch_candidates_.push_back(static_cast<std::uint32_t>(t));
    }
  } else {
    return std::nullopt;
  }
  ++(by_row && scratch_candidates_.size() <= kAdvanceCandidates ? counters_.boundary_by_advance
                                                                 : counters_.boundary_by_few_futures);
  // One memoised shift each (children the walk mostly needs anyway)
  // instead of simulating every terminal of the parser.
  for (std::uint32_t t : scratch_candidates_)
    if (advance(entry, t) != kNoParserEntry) return true;
  return false;
}

std::optional<bool> FullWalkParserCache::row_future_allowed(std::uint32_t entry, const BitSet& futures) const {
  const Entry& e = entries_[entry];
  if (rows_ == nullptr || e.admitted) return std::nullopt;
  const std::optional<std::uint32_t> q = glr::single_top_value(e.stacks);
  if (!q || *q >= rows_->num_states) return std::nullopt;
  if (!rows_->unconditional_advance[*q].is_disjoint(futures)) return true;
  if (!rows_->advance[*q].is_disjoint(futures)) return std::nullopt;
  return false;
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
  if (rows_ != nullptr) {
    // A lone top state without an action on the terminal: every stack
    // rejects it. The end of input sits at bit num_terminals.
    const std::optional<std::uint32_t> q = glr::single_top_value(e.stacks);
    const std::uint64_t bit = terminal == parse_table::kEofTerminal ? rows_->num_terminals : terminal;
    if (q && *q < rows_->num_states && (terminal == parse_table::kEofTerminal || terminal < rows_->num_terminals) &&
        !rows_->advance[*q].contains(bit)) {
      ++counters_.no_action;
      e.children.emplace_back(terminal, kNoParserEntry);
      e.last_terminal = terminal;
      e.last_child = kNoParserEntry;
      return kNoParserEntry;
    }
  }
  ++counters_.advance_misses;
  std::optional<glr::ParseGss> next = parser_child(*c_, e.stacks, terminal);
  const std::uint32_t child = next ? intern_stacks(std::move(*next)) : kNoParserEntry;
  Entry& again = entries_[entry];  // push_stacks may have moved the entries
  again.children.emplace_back(terminal, child);
  again.last_terminal = terminal;
  again.last_child = child;
  return child;
}

std::uint32_t FullWalkParserCache::intern_stacks(glr::ParseGss stacks) {
  if (!interning_ || entries_.size() < kInternMinEntries) return push_stacks(std::move(stacks));
  if (!canonical_) {
    canonical_ = std::make_unique<Canonical>();
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
      const std::uint32_t k = canonical_->interner.key(entries_[e].stacks);
      if (canonical_->interner.exceeded()) break;
      canonical_->rows.try_emplace(k, e);
    }
  }
  glr::GssSemanticKeyInterner<glr::TerminalsDisallowed>& interner = canonical_->interner;
  if (interner.exceeded()) return push_stacks(std::move(stacks));
  const std::uint32_t k = interner.key(stacks);
  if (interner.exceeded()) return push_stacks(std::move(stacks));
  const auto it = canonical_->rows.find(k);
  if (it != canonical_->rows.end()) {
    if (entries_[it->second].stacks == stacks) {
      ++counters_.canonical_hits;
      return it->second;
    }
    return push_stacks(std::move(stacks));
  }
  const std::uint32_t e = push_stacks(std::move(stacks));
  canonical_->rows.emplace(k, e);
  return e;
}

std::uint32_t FullWalkParserCache::merge(std::uint32_t a, std::uint32_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  if (auto it = merged_.find(key); it != merged_.end()) return it->second;
  ++counters_.merges;
  glr::ParseGss both = glr::merge(entries_[a].stacks, entries_[b].stacks);
  const std::uint32_t m = push_stacks(std::move(both));
  entries_[m].part_a = a;
  entries_[m].part_b = b;
  merged_.emplace(key, m);
  return m;
}

bool FullWalkParserCache::boundary_allowed(std::uint32_t entry, std::uint32_t coordinate_key,
                                           const BitSet& futures, bool few_by_advance) {
  return boundary_allowed_at(entry, coordinate_key, futures, 0, few_by_advance);
}

const BitSet& FullWalkParserCache::restart_terminals(std::uint32_t entry) {
  ++counters_.initial_lexers;
  std::optional<RowCandidates> row = parser_row_projection_candidates(*c_, entries_[entry].stacks);
  if (row) {
    scratch_terminals_ = std::move(row->terminals);
  } else {
    scratch_terminals_ = admitted(entry);
  }
  if (ignore_ && *ignore_ < scratch_terminals_.len()) scratch_terminals_.set(*ignore_);
  return scratch_terminals_;
}

bool FullWalkParserCache::boundary_allowed_at(std::uint32_t entry, std::uint32_t coordinate_key,
                                              const BitSet& futures, std::uint32_t nesting, bool few_by_advance) {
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
  std::optional<bool> by_row, narrow;
  if (!allowed) by_row = row_future_allowed(entry, futures);
  if (by_row) {
    ++counters_.row_answers;
    allowed = *by_row;
  } else if (!allowed && boundary_by_admission_ && !entries_[entry].admitted &&
             entries_[entry].part_a != kNoParserEntry && nesting < kMaxPartNesting) {
    // A union of two entries' stacks lets a token end where one of its
    // parts does; the parts mostly have one top state each, which the row
    // test or a few shifts settle.
    ++counters_.boundary_by_parts;
    const std::uint32_t a = entries_[entry].part_a, b = entries_[entry].part_b;
    allowed = boundary_allowed_at(a, coordinate_key, futures, nesting + 1, few_by_advance) ||
              boundary_allowed_at(b, coordinate_key, futures, nesting + 1, few_by_advance);
  } else if (!allowed && (narrow = narrow_boundary_allowed(entry, futures, few_by_advance))) {
    allowed = *narrow;
  } else if (!allowed && boundary_by_admission_) {
    const BitSet& a = admitted(entry);
    const Entry& e = entries_[entry];
    if (e.sole) {
      allowed = futures.contains(e.sole_terminal);
    } else {
      allowed = !a.is_disjoint(futures);
    }
  } else if (!allowed) {
    allowed = constraint::parser_may_advance_on_any(*c_, entries_[entry].stacks, futures);
  }
  boundary_.emplace(key, allowed);
  return allowed;
}

const BitSet& FullWalkParserCache::admitted(std::uint32_t entry) {
  Entry& e = entries_[entry];
  if (e.admitted) return *e.admitted;
  // A merged entry whose parts' sets are known takes their union; the
  // parts are not computed for it (most of them are never asked).
  if (e.part_a != kNoParserEntry && entries_[e.part_a].admitted && entries_[e.part_b].admitted) {
    BitSet u = *entries_[e.part_a].admitted;
    u.union_with(*entries_[e.part_b].admitted);
    ++counters_.admission_unions;
    return store_admitted(e, std::move(u));
  }
  ++counters_.admission_misses;
  return store_admitted(e, parser_admission_with_root_memo(*c_, e.stacks, e.memo.get()));
}

const BitSet& FullWalkParserCache::store_admitted(Entry& e, BitSet set) {
  e.sole = set.count_ones() == 1;
  if (e.sole) e.sole_terminal = static_cast<std::uint32_t>(*set.iter_ones().begin());
  e.admitted = std::move(set);
  return *e.admitted;
}

}  // namespace kestrum::dynamic_mask
