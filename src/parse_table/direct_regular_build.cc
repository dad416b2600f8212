// Direct-regular rows (epsilon-DAG merging or closure walks), their
// assembly into a table, the wide-frontier descriptors, and the compact
// build over persistent target sets.
#include "parse_table/direct_regular_build.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;
namespace {

using Clock = std::chrono::steady_clock;
using grammar::DirectRegularAutomaton;
using Entries = std::vector<std::pair<std::uint32_t, Action>>;

constexpr std::uint32_t kWideFrontier = 64;

// Why a row could not be built; kNone when it was.
enum class Fault : std::uint8_t { kNone, kTerminal, kState };

const char* fault_reason(Fault f) { return f == Fault::kTerminal ? "terminal_out_of_range" : "state_out_of_range"; }

void set_decline(DirectRegularDecline* d, const char* reason) {
  if (d) d->reason = reason;
}

// One table state's row, its advance set and its widest cell (terminal,
// number of targets; the lowest terminal among equal widths).
struct RowTriple {
  Entries entries;
  BitSet advance;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> widest;
};

std::uint32_t target_count(const Action& a) {
  if (const auto* sh = a.get_if<Action::Shift>()) return sh->replace ? 1 : 0;
  if (const auto* rs = a.get_if<Action::ReplaceShifts>()) return static_cast<std::uint32_t>(rs->targets->size());
  return 0;
}

void push_direct_regular_row_entry(RowTriple& row, std::uint32_t terminals, std::uint32_t key, Action action) {
  if (key == kEofTerminal) {
    row.advance.set(terminals);
  } else {
    row.advance.set(key);
    const std::uint32_t n = target_count(action);
    if (n > 0 && (!row.widest || n > row.widest->second)) row.widest = {key, n};
  }
  row.entries.emplace_back(key, std::move(action));
}

// Equal target lists share one allocation.
class TargetInterner {
 public:
  std::optional<Action> action_from_sorted(const std::vector<std::uint32_t>& targets) {
    if (targets.empty()) return std::nullopt;
    if (targets.size() == 1) return Action::shift(targets[0], true);
    auto [it, fresh] = lists_.try_emplace(targets);
    if (fresh) it->second = std::make_shared<const std::vector<std::uint32_t>>(targets);
    return Action::replace_shifts(it->second);
  }

 private:
  absl::flat_hash_map<std::vector<std::uint32_t>, SharedTargets> lists_;
};

// Targets of a replace-top Shift or a ReplaceShifts; nullopt otherwise.
std::optional<std::vector<std::uint32_t>> replace_targets(const Action& a) {
  if (const auto* sh = a.get_if<Action::Shift>(); sh && sh->replace) return std::vector<std::uint32_t>{sh->target};
  if (const auto* rs = a.get_if<Action::ReplaceShifts>()) return *rs->targets;
  return std::nullopt;
}

std::optional<RowTriple> merge_direct_regular_rows(const RowTriple& left, const RowTriple& right,
                                                   std::uint32_t terminals, TargetInterner& interner) {
  RowTriple out{{}, BitSet(terminals + 1), std::nullopt};
  std::size_t i = 0, j = 0;
  const Entries& a = left.entries;
  const Entries& b = right.entries;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      push_direct_regular_row_entry(out, terminals, a[i].first, a[i].second);
      ++i;
    } else if (i == a.size() || b[j].first < a[i].first) {
      push_direct_regular_row_entry(out, terminals, b[j].first, b[j].second);
      ++j;
    } else {
      if (a[i].second == b[j].second) {
        push_direct_regular_row_entry(out, terminals, a[i].first, a[i].second);
      } else {
        auto x = replace_targets(a[i].second);
        auto y = replace_targets(b[j].second);
        if (!x || !y) return std::nullopt;
        std::vector<std::uint32_t> all;
        std::set_union(x->begin(), x->end(), y->begin(), y->end(), std::back_inserter(all));
        push_direct_regular_row_entry(out, terminals, a[i].first, *interner.action_from_sorted(all));
      }
      ++i;
      ++j;
    }
  }
  return out;
}

// Closure walks with generation stamps, so a walk costs only the states it
// reaches.
class ClosureWorkspace {
 public:
  explicit ClosureWorkspace(std::size_t states) : stamp_(states, 0) {}

  // The row of the closure of `seeds`, or the fault that stops it.
  std::pair<Fault, RowTriple> row(const DirectRegularAutomaton& a, std::span<const std::uint32_t> seeds,
                                  std::uint32_t terminals) {
    RowTriple out{{}, BitSet(terminals + 1), std::nullopt};
    if (generation_ == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    stack_.assign(seeds.begin(), seeds.end());
    pairs_.clear();
    bool accepting = false;
    const std::size_t n = a.states.size();
    while (!stack_.empty()) {
      const std::uint32_t q = stack_.back();
      stack_.pop_back();
      if (q >= n) return {Fault::kState, {}};
      if (stamp_[q] == generation_) continue;
      stamp_[q] = generation_;
      const auto& st = a.states[q];
      accepting = accepting || st.is_accepting;
      stack_.insert(stack_.end(), st.epsilons.begin(), st.epsilons.end());
      for (const auto& [t, targets] : st.transitions) {
        if (t >= terminals) return {Fault::kTerminal, {}};
        for (std::uint32_t x : targets) {
          if (x >= n) return {Fault::kState, {}};
          pairs_.emplace_back(t, x + 1);
        }
      }
    }
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    for (std::size_t i = 0; i < pairs_.size();) {
      std::size_t j = i;
      scratch_.clear();
      while (j < pairs_.size() && pairs_[j].first == pairs_[i].first) scratch_.push_back(pairs_[j++].second);
      push_direct_regular_row_entry(out, terminals, pairs_[i].first, *interner_.action_from_sorted(scratch_));
      i = j;
    }
    if (accepting) push_direct_regular_row_entry(out, terminals, kEofTerminal, Action::accept());
    return {Fault::kNone, std::move(out)};
  }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stack_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  std::vector<std::uint32_t> scratch_;
  TargetInterner interner_;
};

// Epsilon successors before their predecessors (Kahn's order reversed), or
// nullopt when the epsilon graph has a cycle or an invalid edge.
std::optional<std::vector<std::uint32_t>> epsilon_topological_order(const DirectRegularAutomaton& a) {
  const std::size_t n = a.states.size();
  std::vector<std::uint32_t> indegree(n, 0);
  for (const auto& st : a.states)
    for (std::uint32_t e : st.epsilons) {
      if (e >= n) return std::nullopt;
      ++indegree[e];
    }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s)
    if (indegree[s] == 0) queue.push_back(s);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (std::uint32_t e : a.states[s].epsilons)
      if (--indegree[e] == 0) queue.push_back(e);
  }
  if (order.size() != n) return std::nullopt;
  std::reverse(order.begin(), order.end());
  return order;
}

// Rows built by merging the rows of epsilon successors: start row first.
// nullopt gives way to the closure rows.
std::optional<std::vector<RowTriple>> direct_regular_dag_rows(const DirectRegularAutomaton& a, std::uint32_t terminals) {
  const auto order = epsilon_topological_order(a);
  if (!order) return std::nullopt;
  const std::size_t n = a.states.size();
  std::vector<std::optional<RowTriple>> rows(n);
  TargetInterner interner;
  std::vector<std::uint32_t> scratch;
  for (std::uint32_t s : *order) {
    const auto& st = a.states[s];
    RowTriple row{{}, BitSet(terminals + 1), std::nullopt};
    for (const auto& [t, targets] : st.transitions) {
      if (t >= terminals) return std::nullopt;
      scratch.clear();
      for (std::uint32_t x : targets) {
        if (x >= n) return std::nullopt;
        scratch.push_back(x + 1);
      }
      std::sort(scratch.begin(), scratch.end());
      scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
      if (auto action = interner.action_from_sorted(scratch))
        push_direct_regular_row_entry(row, terminals, t, std::move(*action));
    }
    if (st.is_accepting) push_direct_regular_row_entry(row, terminals, kEofTerminal, Action::accept());
    for (std::uint32_t e : st.epsilons) {
      const RowTriple& other = *rows[e];  // done: successors come first
      if (row.entries.empty()) {
        row = other;
        continue;
      }
      auto merged = merge_direct_regular_rows(row, other, terminals, interner);
      if (!merged) return std::nullopt;
      row = std::move(*merged);
    }
    rows[s] = std::move(row);
  }
  std::vector<RowTriple> out;
  out.reserve(n + 1);
  std::optional<RowTriple> start;
  for (std::uint32_t s : a.start_states) {
    if (s >= n) return std::nullopt;
    if (!start) {
      start = *rows[s];
      continue;
    }
    auto merged = merge_direct_regular_rows(*start, *rows[s], terminals, interner);
    if (!merged) return std::nullopt;
    start = std::move(*merged);
  }
  out.push_back(std::move(*start));
  for (auto& r : rows) out.push_back(std::move(*r));
  return out;
}

// Closure rows of every state in parallel (one workspace per piece of the
// split), start row first; on a fault, the first fault in state order.
std::pair<Fault, std::vector<RowTriple>> direct_regular_closure_rows(const DirectRegularAutomaton& a,
                                                                     std::uint32_t terminals) {
  const std::size_t n = a.states.size();
  std::vector<RowTriple> rows(n + 1);
  std::vector<Fault> faults(n + 1, Fault::kNone);
  {
    ClosureWorkspace ws(n);
    auto [f, r] = ws.row(a, a.start_states, terminals);
    faults[0] = f;
    rows[0] = std::move(r);
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    ClosureWorkspace ws(n);
    for (std::size_t s = range.begin(); s != range.end(); ++s) {
      const std::uint32_t seed = static_cast<std::uint32_t>(s);
      auto [f, r] = ws.row(a, std::span<const std::uint32_t>(&seed, 1), terminals);
      faults[s + 1] = f;
      rows[s + 1] = std::move(r);
    }
  });
  for (Fault f : faults)
    if (f != Fault::kNone) return {f, {}};
  return {Fault::kNone, std::move(rows)};
}

bool usable(const AnalyzedGrammar& g) {
  return g.direct_regular_automaton && !g.direct_regular_automaton->states.empty() &&
         !g.direct_regular_automaton->start_states.empty();
}

}  // namespace

std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(std::uint32_t source_state,
                                                                                           std::uint32_t terminal,
                                                                                           const ActionRow& row) {
  const Action* a = row.get(terminal);
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint32_t> targets;
  if (const auto* sh = a->get_if<Action::Shift>()) {
    targets = {sh->target};
  } else if (const auto* rs = a->get_if<Action::ReplaceShifts>()) {
    targets = *rs->targets;
  } else if (const auto* ss = a->get_if<Action::StackShifts>()) {
    for (const StackShift& s : ss->shifts) {
      if (s.pop != 1 || s.pushes.size() != 1) return std::nullopt;
      targets.push_back(s.pushes[0]);
    }
  } else {
    return std::nullopt;
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return DirectRegularWideFrontierDescriptor{source_state, terminal, std::move(targets)};
}

std::optional<GLRTable> try_build_direct_regular_table(const AnalyzedGrammar& g, DirectRegularDecline* decline) {
  if (!usable(g)) {
    set_decline(decline, "no_automaton");
    return std::nullopt;
  }
  const DirectRegularAutomaton& a = *g.direct_regular_automaton;
  const std::uint32_t terminals = g.num_terminals;
  const bool profile = env_present("KESTRUM_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  if (a.states.size() >= std::numeric_limits<std::uint32_t>::max()) {
    set_decline(decline, "too_many_states");
    return std::nullopt;
  }
  std::optional<std::vector<RowTriple>> rows;
  if (!env_present("KESTRUM_DISABLE_DIRECT_REGULAR_DAG_ROWS")) rows = direct_regular_dag_rows(a, terminals);
  if (!rows) {
    auto [fault, closure] = direct_regular_closure_rows(a, terminals);
    if (fault != Fault::kNone) {
      set_decline(decline, fault_reason(fault));
      return std::nullopt;
    }
    rows = std::move(closure);
  }
  const double rows_ms = profile ? ms_since(t0) : 0.0;
  const auto t1 = Clock::now();

  GLRTable t;
  t.num_states = static_cast<std::uint32_t>(rows->size());
  t.num_terminals = terminals;
  std::uint32_t widest = 0;
  for (const RowTriple& r : *rows)
    if (r.widest) widest = std::max(widest, r.widest->second);
  t.action.reserve(rows->size());
  t.goto_.resize(rows->size());
  t.advance.reserve(rows->size());
  for (RowTriple& r : *rows) {
    t.action.push_back(ActionRow::from_sorted_entries(std::move(r.entries)));
    t.advance.push_back(std::move(r.advance));
  }
  if (widest >= kWideFrontier) {
    for (std::uint32_t s = 0; s < t.num_states; ++s) {
      const auto& w = (*rows)[s].widest;
      if (!w || w->second != widest) continue;
      if (auto d = direct_regular_wide_frontier_descriptor(s, w->first, t.action[s]))
        t.direct_regular_wide_frontiers.push_back(std::move(*d));
    }
  }
  if (profile) {
    std::uint64_t entries = 0, targets = 0, stack_shifts = 0, accepts = 0;
    for (const ActionRow& row : t.action) {
      row.for_each([&](std::uint32_t, const Action& act) {
        ++entries;
        if (act.get_if<Action::Shift>()) ++targets;
        if (const auto* rs = act.get_if<Action::ReplaceShifts>()) targets += rs->targets->size();
        if (const auto* ss = act.get_if<Action::StackShifts>()) {
          ++stack_shifts;
          targets += ss->shifts.size();
        }
        if (act.kind() == Action::Kind::Accept) ++accepts;
      });
    }
    DiagLine(Channel::Profile, "direct_regular_table_shape")
        .kv("rows", t.num_states)
        .kv("action_entries", entries)
        .kv("shift_targets", targets)
        .kv("stack_shift_actions", stack_shifts)
        .kv("accept_actions", accepts)
        .kv("max_frontier", widest)
        .emit();
    DiagLine(Channel::Profile, "direct_regular_table_detail")
        .kv("automaton_states", a.states.size())
        .kv("table_states", t.num_states)
        .ms("rows_ms", rows_ms)
        .ms("descriptor_ms", ms_since(t1))
        .ms("total_ms", ms_since(t0))
        .emit();
  }
  return t;
}

// ---- Persistent target sets ------------------------------------------------------

DirectRegularPersistentTargetSets::DirectRegularPersistentTargetSets(std::uint64_t domain) {
  const std::uint64_t words = (domain + 63) / 64;
  while (words > 1 && (std::uint64_t{1} << levels_) < words) ++levels_;
  branches_.resize(levels_ + 1);
  unions_.resize(levels_ + 1);
  empty_.push_back(intern_leaf(0));
  for (std::uint32_t h = 1; h <= levels_; ++h) empty_.push_back(intern_branch(h, empty_[h - 1], empty_[h - 1]));
}

std::uint32_t DirectRegularPersistentTargetSets::empty(std::uint32_t level) const {
  return checked_at(empty_, level, "persistent target level");
}

const DirectRegularPersistentTargetSets::Node& DirectRegularPersistentTargetSets::node(std::uint32_t id) const {
  return checked_at(nodes_, id, "persistent target node");
}

std::uint32_t DirectRegularPersistentTargetSets::count(std::uint32_t id) const { return node(id).count; }

std::uint32_t DirectRegularPersistentTargetSets::intern_leaf(std::uint64_t word) {
  auto [it, fresh] = leaves_.try_emplace(word, static_cast<std::uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Node{true, static_cast<std::uint32_t>(std::popcount(word)), word, 0, 0});
  return it->second;
}

std::uint32_t DirectRegularPersistentTargetSets::intern_branch(std::uint32_t level, std::uint32_t left,
                                                              std::uint32_t right) {
  auto& index = checked_at(branches_, level, "persistent target level");
  const std::uint32_t c = node(left).count + node(right).count;
  auto [it, fresh] = index.try_emplace((std::uint64_t{left} << 32) | right, static_cast<std::uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Node{false, c, 0, left, right});
  return it->second;
}

std::uint32_t DirectRegularPersistentTargetSets::set_union(std::uint32_t level, std::uint32_t a, std::uint32_t b) {
  if (a == b) return a;
  if (a == empty(level)) return b;
  if (b == empty(level)) return a;
  const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
  auto& memo = checked_at(unions_, level, "persistent target level");
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const Node x = node(a), y = node(b);
  std::uint32_t out;
  if (level > 0) {
    if (x.leaf || y.leaf)
      fail_internal_invariant("internal error: entered unreachable code: persistent target node level mismatch");
    const std::uint32_t left = set_union(level - 1, x.left, y.left);
    const std::uint32_t right = set_union(level - 1, x.right, y.right);
    out = intern_branch(level, left, right);
  } else {
    if (!x.leaf || !y.leaf)
      fail_internal_invariant(
          "internal error: entered unreachable code: level-zero persistent target node must be a leaf");
    out = intern_leaf(x.word | y.word);
  }
  unions_[level].emplace(key, out);
  return out;
}

std::uint32_t DirectRegularPersistentTargetSets::singleton(std::uint32_t element) {
  if (auto it = singletons_.find(element); it != singletons_.end()) return it->second;
  std::uint32_t id = intern_leaf(std::uint64_t{1} << (element % 64));
  const std::uint64_t word = element / 64;
  for (std::uint32_t j = 0; j < levels_; ++j)
    id = (word >> j) & 1 ? intern_branch(j + 1, empty_[j], id) : intern_branch(j + 1, id, empty_[j]);
  singletons_.emplace(element, id);
  return id;
}

void DirectRegularPersistentTargetSets::visit(std::uint32_t id, std::uint32_t level, std::uint64_t base,
                                              std::vector<std::uint32_t>& out) const {
  const Node& n = node(id);
  if (n.leaf) {
    for (std::uint64_t w = n.word; w != 0; w &= w - 1)
      out.push_back(static_cast<std::uint32_t>(base * 64 + std::countr_zero(w)));
    return;
  }
  if (level == 0) fail_internal_invariant("persistent target node: branch at level zero");
  visit(n.left, level - 1, base, out);
  visit(n.right, level - 1, base + (std::uint64_t{1} << (level - 1)), out);
}

std::vector<std::uint32_t> DirectRegularPersistentTargetSets::materialize(std::uint32_t id) const {
  std::vector<std::uint32_t> out;
  out.reserve(node(id).count);
  visit(id, levels_, 0, out);
  return out;
}

std::size_t DirectRegularPersistentTargetSets::memo_entries() const {
  std::size_t n = 0;
  for (const auto& m : unions_) n += m.size();
  return n;
}

// ---- Compact table ------------------------------------------------------------------

std::optional<GLRTable> try_build_compact_direct_regular_table(const AnalyzedGrammar& g,
                                                               DirectRegularDecline* decline) {
  if (!usable(g)) {
    set_decline(decline, "no_automaton");
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  const DirectRegularAutomaton& a = *g.direct_regular_automaton;
  const std::size_t n = a.states.size();
  const std::uint32_t terminals = g.num_terminals;
  if (n + 1 > std::numeric_limits<std::uint32_t>::max()) {
    set_decline(decline, "too_many_states");
    return std::nullopt;
  }
  // 1. Graph.
  std::vector<std::uint32_t> outdegree(n);
  std::vector<std::vector<std::uint32_t>> preds(n);
  std::deque<std::uint32_t> ready;
  std::vector<std::uint64_t> fanout(terminals, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto& st = a.states[s];
    outdegree[s] = static_cast<std::uint32_t>(st.epsilons.size());
    if (outdegree[s] == 0) ready.push_back(s);
    for (std::uint32_t e : st.epsilons) {
      if (e >= n) {
        set_decline(decline, "state_out_of_range");
        return std::nullopt;
      }
      preds[e].push_back(s);
    }
    for (const auto& [t, targets] : st.transitions) {
      if (t >= terminals) {
        set_decline(decline, "terminal_out_of_range");
        return std::nullopt;
      }
      for (std::uint32_t x : targets)
        if (x >= n) {
          set_decline(decline, "state_out_of_range");
          return std::nullopt;
        }
      const std::uint64_t add = targets.size();
      fanout[t] = fanout[t] > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                             : fanout[t] + add;
    }
  }
  // 2. Supports, epsilon successors first.
  std::vector<BitSet> support(n, BitSet(terminals + 1));
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::uint32_t s = ready.front();
    ready.pop_front();
    const auto& st = a.states[s];
    BitSet& sup = support[s];
    for (const auto& [t, targets] : st.transitions) sup.set(t);
    if (st.is_accepting) sup.set(terminals);
    for (std::uint32_t e : st.epsilons) sup.union_with(support[e]);
    order.push_back(s);
    for (std::uint32_t p : preds[s])
      if (--outdegree[p] == 0) ready.push_back(p);
  }
  if (order.size() != n) {
    set_decline(decline, "epsilon_cycle");
    return std::nullopt;
  }
  // 3. Start support.
  BitSet start(terminals + 1);
  for (std::uint32_t s : a.start_states) {
    if (s >= n) {
      set_decline(decline, "state_out_of_range");
      return std::nullopt;
    }
    start.union_with(support[s]);
  }
  // 4-5. Wide frontiers over the candidate terminals.
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < terminals; ++t)
    if (fanout[t] >= kWideFrontier) candidates.push_back(t);
  DirectRegularPersistentTargetSets sets(n + 1);
  const std::uint32_t root = sets.levels();
  std::uint32_t widest = 0;
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> wide;
  auto record = [&](std::uint32_t node, std::uint32_t source, std::uint32_t terminal) {
    const std::uint32_t k = sets.count(node);
    if (k > widest) {
      widest = k;
      wide.clear();
    }
    if (k >= kWideFrontier && k == widest) wide.try_emplace(node, source, terminal);
  };
  std::vector<std::uint32_t> node_of(n);
  for (std::uint32_t c : candidates) {
    std::fill(node_of.begin(), node_of.end(), sets.empty(root));
    for (std::uint32_t s : order) {
      const auto& st = a.states[s];
      std::uint32_t acc = sets.empty(root);
      if (auto it = st.transitions.find(c); it != st.transitions.end())
        for (std::uint32_t x : it->second) acc = sets.set_union(root, acc, sets.singleton(x + 1));
      for (std::uint32_t e : st.epsilons) acc = sets.set_union(root, acc, node_of[e]);
      node_of[s] = acc;
      record(acc, s + 1, c);
    }
    std::uint32_t acc = sets.empty(root);
    for (std::uint32_t s : a.start_states) acc = sets.set_union(root, acc, node_of[s]);
    record(acc, 0, c);
  }
  // 6. Descriptors, by source state then terminal.
  GLRTable t;
  for (const auto& [node, where] : wide)
    t.direct_regular_wide_frontiers.push_back({where.first, where.second, sets.materialize(node)});
  std::sort(t.direct_regular_wide_frontiers.begin(), t.direct_regular_wide_frontiers.end(),
            [](const auto& x, const auto& y) {
              return std::pair(x.source_state, x.terminal) < std::pair(y.source_state, y.terminal);
            });
  // 8. No action rows: the moves come from the automaton itself.
  t.num_states = static_cast<std::uint32_t>(n + 1);
  t.num_terminals = terminals;
  t.goto_.resize(n + 1);
  t.advance.reserve(n + 1);
  t.advance.push_back(std::move(start));
  for (BitSet& s : support) t.advance.push_back(std::move(s));
  if (env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY")) {
    std::uint64_t words = 0;
    for (const BitSet& b : t.advance) words += b.words().size();
    DiagLine(Channel::Profile, "direct_regular_compact_table")
        .kv("states", t.num_states)
        .kv("support_words", words)
        .kv("wide_candidate_terminals", candidates.size())
        .kv("maximum_frontier", widest)
        .kv("wide_frontiers", t.direct_regular_wide_frontiers.size())
        .kv("persistent_nodes", sets.node_count())
        .kv("union_memo", sets.memo_entries())
        .ms("total_ms", ms_since(t0))
        .emit();
  }
  return t;
}

}  // namespace kestrum::parse_table
