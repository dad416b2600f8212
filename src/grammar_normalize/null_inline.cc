// Null-production inlining. Entry: inline_null_productions(); the two
// stages and their helpers are public for tests and the normalizers.
#include "grammar_normalize/null_inline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "base/env.h"
#include "grammar_normalize/rule_dedup.h"

namespace kestrum::grammar_normalize {
namespace {

bool profiling_on() {
  return env_present("KESTRUM_PROFILE_COMPILE") ||
         env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

using Clock = std::chrono::steady_clock;

void profile_line(bool on, const char* stage, Clock::time_point since, std::size_t before,
                  std::size_t after, const std::string& details) {
  if (!on) return;
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - since).count();
  std::fprintf(stderr,
               "[kestrum-profile] inline_null_productions stage=%s ms=%.3f rules_before=%zu "
               "rules_after=%zu%s\n",
               stage, ms, before, after, details.c_str());
}

std::string kv(const char* key, std::uint64_t v) {
  return std::string(" ") + key + "=" + std::to_string(v);
}

// Counts and guards the nonterminal id space of `rules` with `count`
// per-nonterminal entries.
void guard_id_space(std::span<const Rule> rules, std::uint64_t count, const char* what) {
  std::uint64_t mentions = 0;
  const std::uint64_t bound = nonterminal_id_bound(rules, &mentions);
  check_nonterminal_id_space(std::max(bound, count), mentions + 1, what);
}

// What both inlining stages start with: the id-space guard, then the
// nullable set, profiled as `line`.
std::set<std::uint32_t> guarded_nullable(std::span<const Rule> rules, std::uint32_t num_nonterminals, bool prof,
                                         const char* line) {
  guard_id_space(rules, num_nonterminals, "null-production inlining");
  const auto step = Clock::now();
  std::set<std::uint32_t> nullable = compute_nullable(rules, num_nonterminals);
  profile_line(prof, line, step, rules.size(), rules.size(), kv("nullable_count", nullable.size()));
  return nullable;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(
    std::span<const Symbol> rhs, const std::set<std::uint32_t>& nullable) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (rhs.empty() || nullable.empty()) return runs;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t j = 0; j < rhs.size(); ++j) {
    const bool is_nullable = rhs[j].is_nonterminal() && nullable.contains(rhs[j].id);
    if (is_nullable) {
      if (!open) {
        open = true;
        start = j;
      }
    } else if (open) {
      if (j - start >= 2) runs.emplace_back(start, j - 1);
      open = false;
    }
  }
  if (open && rhs.size() - start >= 2) runs.emplace_back(start, rhs.size() - 1);
  return runs;
}

std::set<std::uint32_t> compute_nonempty_productive(std::span<const Rule> rules,
                                                    std::uint32_t num_nonterminals) {
  // Least fixed point of: A is in P (derives some terminal string) when a
  // rule of A has every nonterminal in P; A is in E (derives a non-empty
  // one) when such a usable rule also holds a terminal or a member of E.
  // Computed with per-rule counters and a worklist, so a long chain costs
  // linear time rather than one full sweep per link.
  const std::uint32_t n = num_nonterminals;
  std::vector<std::uint64_t> missing(rules.size(), 0);  // occurrences not yet in P
  std::vector<std::vector<std::uint32_t>> users(n);
  std::vector<bool> in_p(n, false), in_e(n, false);
  std::deque<std::pair<std::uint32_t, bool>> events;  // (nonterminal, joined E)

  auto make_usable = [&](std::size_t ri) {
    const Rule& r = rules[ri];
    if (!in_p[r.lhs]) {
      in_p[r.lhs] = true;
      events.emplace_back(r.lhs, false);
    }
    if (in_e[r.lhs]) return;
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal() || in_e[s.id]) {
        in_e[r.lhs] = true;
        events.emplace_back(r.lhs, true);
        return;
      }
    }
  };

  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.lhs >= n) continue;
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal()) continue;
      ++missing[i];
      // Ids out of range never join P, so their rules never become usable.
      if (s.id < n) users[s.id].push_back(static_cast<std::uint32_t>(i));
    }
    if (missing[i] == 0) make_usable(i);
  }
  while (!events.empty()) {
    const auto [nt, joined_e] = events.front();
    events.pop_front();
    for (std::uint32_t ri : users[nt]) {
      if (!joined_e) {
        // One decrement per occurrence: users holds the rule once for each.
        if (--missing[ri] == 0) make_usable(ri);
      } else if (missing[ri] == 0 && !in_e[rules[ri].lhs]) {
        in_e[rules[ri].lhs] = true;
        events.emplace_back(rules[ri].lhs, true);
      }
    }
  }
  std::set<std::uint32_t> result;
  for (std::uint32_t a = 0; a < n; ++a)
    if (in_e[a]) result.insert(result.end(), a);
  return result;
}

std::uint32_t NonNullableTreeBuilder::allocate() {
  if (next_fresh_ > UINT32_MAX)
    fail_compilation_resource_limit("null-production inlining ran out of nonterminal ids");
  return static_cast<std::uint32_t>(next_fresh_++);
}

std::uint32_t NonNullableTreeBuilder::leaf(std::span<const Symbol> items) {
  const std::uint32_t l = allocate();
  const std::size_t k = items.size();
  for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << k); ++mask) {
    std::vector<Symbol> rhs;
    for (std::size_t i = 0; i < k; ++i)
      if ((mask >> i) & 1) rhs.push_back(items[i]);
    out_.push_back(Rule{l, std::move(rhs)});
  }
  return l;
}

std::uint32_t NonNullableTreeBuilder::build_from_items(std::vector<Symbol> items,
                                                       std::size_t chunk) {
  // Items are already in non-empty form (their non-empty form is
  // themselves), so the head/tail split needs no twins and runs as a loop:
  // the head trees first, then the innermost tail, then the combining
  // nonterminals from the inside out, exactly the order a recursive split
  // allocates them in.
  std::vector<std::uint32_t> heads;
  std::size_t from = 0;
  while (items.size() - from > chunk) {
    heads.push_back(leaf(std::span<const Symbol>(&items[from], 1)));
    ++from;
  }
  std::uint32_t tail = leaf(std::span<const Symbol>(items).subspan(from));
  for (std::size_t i = heads.size(); i-- > 0;) {
    const Symbol pair[2] = {Symbol::nonterminal(heads[i]), Symbol::nonterminal(tail)};
    tail = leaf(pair);
  }
  return tail;
}

std::optional<std::uint32_t> NonNullableTreeBuilder::build(std::span<const Symbol> symbols,
                                                           std::size_t chunk) {
  // A leaf enumerates 2^k - 1 subsets; every caller passes 2.
  chunk = std::min<std::size_t>(std::max<std::size_t>(chunk, 2), 16);
  if (symbols.empty()) return std::nullopt;

  // Non-empty forms may need twins, whose productions need trees of their
  // own, and so on down chains of nullable nonterminals. That nesting runs
  // on an explicit stack of two frame kinds so that deep chains cannot
  // exhaust the call stack; the order of fresh ids and emitted rules is the
  // one a recursive descent gives.
  struct SeqFrame {  // non-empty forms of a sequence, then its tree
    std::span<const Symbol> symbols;
    std::size_t pos = 0;
    std::vector<Symbol> items;
  };
  struct TwinFrame {  // twin `t` of nullable `a`, built from a's productions
    std::uint32_t a;
    std::uint32_t t;
    const std::vector<const std::vector<Symbol>*>* prods;
    std::size_t next = 0;
    bool appended = false;
  };
  struct Frame {
    bool is_twin;
    SeqFrame seq;
    TwinFrame twin;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{false, SeqFrame{symbols, 0, {}}, {}});
  std::optional<std::uint32_t> result;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.is_twin) {
      SeqFrame& q = f.seq;
      if (q.pos < q.symbols.size()) {
        const Symbol s = q.symbols[q.pos++];
        if (s.is_terminal() || !nullable_.contains(s.id)) {
          q.items.push_back(s);
          continue;
        }
        if (!nonempty_.contains(s.id)) continue;  // derives only the empty string
        if (auto it = twins_.find(s.id); it != twins_.end()) {
          q.items.push_back(Symbol::nonterminal(it->second));
          continue;
        }
        auto prods = productions_.find(s.id);
        if (prods == productions_.end()) continue;
        // Recorded before the productions are read so that a recursive
        // reference to s resolves to the twin being built.
        const std::uint32_t t = allocate();
        twins_[s.id] = t;
        stack.push_back(Frame{true, {}, TwinFrame{s.id, t, &prods->second, 0, false}});
        continue;
      }
      std::optional<std::uint32_t> tree;
      // Nested trees (twins' productions) always use chunk 2.
      if (!q.items.empty())
        tree = build_from_items(std::move(q.items), stack.size() == 1 ? chunk : 2);
      stack.pop_back();
      if (stack.empty()) {
        result = tree;
        break;
      }
      // The parent is the twin whose all-nullable production this was.
      TwinFrame& parent = stack.back().twin;
      if (tree) {
        out_.push_back(Rule{parent.t, {Symbol::nonterminal(*tree)}});
        parent.appended = true;
      }
      continue;
    }

    TwinFrame& w = f.twin;
    if (w.next < w.prods->size()) {
      const std::vector<Symbol>& rhs = *(*w.prods)[w.next++];
      if (rhs.empty()) continue;
      const bool all_nullable = std::all_of(rhs.begin(), rhs.end(), [&](const Symbol& x) {
        return x.is_nonterminal() && nullable_.contains(x.id);
      });
      if (all_nullable) {
        stack.push_back(Frame{false, SeqFrame{rhs, 0, {}}, {}});
      } else {
        // Nullable symbols inside stay; the power-set stage expands them.
        out_.push_back(Rule{w.t, rhs});
        w.appended = true;
      }
      continue;
    }
    const TwinFrame done = w;
    stack.pop_back();
    if (!done.appended) twins_.erase(done.a);  // the id stays consumed
    // The parent is always the sequence that asked for this twin.
    if (done.appended) stack.back().seq.items.push_back(Symbol::nonterminal(done.t));
  }
  return result;
}

std::vector<Rule> compress_nullable_runs_with_optional_tree(std::span<const Rule> rules,
                                                            std::uint32_t num_nonterminals) {
  const bool prof = profiling_on();
  const auto stage_start = Clock::now();
  const std::size_t n = rules.size();
  const std::set<std::uint32_t> nullable = guarded_nullable(rules, num_nonterminals, prof, "compress_compute_nullable");
  if (nullable.empty()) {
    profile_line(prof, "compress_nullable_runs_with_optional_tree", stage_start, n, n,
                 " nullable_count=0 run_count=0 max_run_len=0" + kv("output_rules", n) +
                     " shortcut=nullable_empty");
    return {rules.begin(), rules.end()};
  }

  auto step = Clock::now();
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> runs(n);
  std::uint64_t run_count = 0, max_run_len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    runs[i] = find_nullable_runs(rules[i].rhs, nullable);
    run_count += runs[i].size();
    for (auto [s, e] : runs[i]) max_run_len = std::max<std::uint64_t>(max_run_len, e - s + 1);
  }
  const std::string run_fields = kv("nullable_count", nullable.size()) +
                                 kv("run_count", run_count) + kv("max_run_len", max_run_len);
  profile_line(prof, "compress_run_scan", step, n, n, run_fields);
  if (run_count == 0) {
    profile_line(prof, "compress_nullable_runs_with_optional_tree", stage_start, n, n,
                 kv("nullable_count", nullable.size()) +
                     " run_count=0 max_run_len=0" + kv("output_rules", n) +
                     " shortcut=no_runs");
    return {rules.begin(), rules.end()};
  }

  step = Clock::now();
  const std::set<std::uint32_t> nonempty = compute_nonempty_productive(rules, num_nonterminals);
  profile_line(prof, "compress_compute_nonempty_productive", step, n, n,
               run_fields + kv("nonempty_productive_count", nonempty.size()));

  step = Clock::now();
  NonNullableTreeBuilder::Productions productions;
  for (const Rule& r : rules) productions[r.lhs].push_back(&r.rhs);
  profile_line(prof, "compress_build_by_lhs", step, n, n,
               run_fields + kv("lhs_count", productions.size()));

  step = Clock::now();
  std::vector<Rule> out;
  const std::uint64_t first_fresh = nonterminal_id_bound(rules);
  if (first_fresh > UINT32_MAX)
    fail_compilation_resource_limit("null-production inlining ran out of nonterminal ids");
  NonNullableTreeBuilder builder(nullable, nonempty, productions,
                                 static_cast<std::uint32_t>(first_fresh), out);
  for (std::size_t i = 0; i < n; ++i) {
    const Rule& r = rules[i];
    if (runs[i].empty()) {
      out.push_back(r);
      continue;
    }
    std::vector<Symbol> copy = r.rhs;
    // Last run first, so earlier runs keep their positions.
    for (std::size_t k = runs[i].size(); k-- > 0;) {
      const auto [s, e] = runs[i][k];
      if (e >= copy.size() || s > e)
        fail_internal_invariant("nullable run (" + std::to_string(s) + ", " +
                                std::to_string(e) + ") outside a right-hand side of length " +
                                std::to_string(copy.size()));
      const std::vector<Symbol> run_symbols(copy.begin() + s, copy.begin() + e + 1);
      copy.erase(copy.begin() + s, copy.begin() + e + 1);
      if (auto tree = builder.build(run_symbols, 2)) {
        const std::uint32_t o = builder.allocate();
        out.push_back(Rule{o, {Symbol::nonterminal(*tree)}});
        out.push_back(Rule{o, {}});
        copy.insert(copy.begin() + s, Symbol::nonterminal(o));
      }
    }
    out.push_back(Rule{r.lhs, std::move(copy)});
  }
  profile_line(prof, "compress_tree_build_and_emit", step, n, out.size(),
               run_fields + kv("output_rules", out.size()) +
                   kv("fresh_nt_upper_bound", builder.next_fresh()));

  step = Clock::now();
  const std::size_t before_dedup = out.size();
  dedup_rules(out);
  profile_line(prof, "compress_final_dedup_rules", step, before_dedup, out.size(),
               run_fields + kv("output_rules", out.size()));
  profile_line(prof, "compress_nullable_runs_with_optional_tree", stage_start, n, out.size(),
               run_fields + kv("output_rules", out.size()));
  return out;
}

Result<std::vector<Rule>> inline_null_productions_exhaustive(std::span<const Rule> rules,
                                                             std::uint32_t num_nonterminals) {
  const bool prof = profiling_on();
  const auto stage_start = Clock::now();
  const std::size_t m = rules.size();
  const std::set<std::uint32_t> nullable = guarded_nullable(rules, num_nonterminals, prof, "exhaustive_compute_nullable");
  if (nullable.empty()) {
    profile_line(prof, "inline_null_productions_exhaustive", stage_start, m, m,
                 " nullable_count=0 scanned_rules=0 total_nullable_positions=0 "
                 "max_nullable_positions=0" +
                     kv("output_rules", m) + " shortcut=nullable_empty");
    return std::vector<Rule>(rules.begin(), rules.end());
  }

  auto step = Clock::now();
  std::vector<std::vector<std::size_t>> positions(m);
  std::uint64_t total = 0, max_k = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const Rule& r = rules[i];
    for (std::size_t j = 0; j < r.rhs.size(); ++j)
      if (r.rhs[j].is_nonterminal() && nullable.contains(r.rhs[j].id)) positions[i].push_back(j);
    const std::size_t k = positions[i].size();
    if (k > kMaxNullablePositions)
      return Error::compilation("production for NT " + std::to_string(r.lhs) + " has " +
                                std::to_string(k) + " nullable positions; refusing power-set");
    total += k;
    max_k = std::max<std::uint64_t>(max_k, k);
  }
  const std::string scan_fields = kv("nullable_count", nullable.size()) +
                                  kv("scanned_rules", m) +
                                  kv("total_nullable_positions", total) +
                                  kv("max_nullable_positions", max_k);
  profile_line(prof, "exhaustive_nullable_position_scan", step, m, m, scan_fields);

  step = Clock::now();
  std::vector<Rule> out;
  // Membership only; output order is emission order.
  absl::flat_hash_set<Rule> seen;
  for (std::size_t i = 0; i < m; ++i) {
    const Rule& r = rules[i];
    const std::vector<std::size_t>& pos = positions[i];
    const std::size_t k = pos.size();
    std::vector<bool> is_pos(r.rhs.size(), false);
    for (std::size_t p : pos) is_pos[p] = true;
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << k); ++mask) {
      Rule v{r.lhs, {}};
      std::size_t bit = 0;
      for (std::size_t j = 0; j < r.rhs.size(); ++j) {
        if (!is_pos[j]) {
          v.rhs.push_back(r.rhs[j]);
        } else {
          if ((mask >> bit) & 1) v.rhs.push_back(r.rhs[j]);
          ++bit;
        }
      }
      if (v.rhs.empty()) continue;
      if (seen.insert(v).second) out.push_back(std::move(v));
    }
  }
  const std::string emit_fields = scan_fields + kv("output_rules", out.size());
  profile_line(prof, "exhaustive_powerset_emit_and_dedup", step, m, out.size(), emit_fields);
  profile_line(prof, "inline_null_productions_exhaustive", stage_start, m, out.size(),
               emit_fields);
  return out;
}

Result<std::vector<Rule>> inline_null_productions(std::span<const Rule> rules,
                                                  std::uint32_t num_nonterminals) {
  const bool prof = profiling_on();
  const auto start = Clock::now();
  std::vector<Rule> pre = compress_nullable_runs_with_optional_tree(rules, num_nonterminals);
  const std::uint64_t bound = nonterminal_id_bound(pre);
  if (bound > UINT32_MAX)
    fail_compilation_resource_limit("null-production inlining ran out of nonterminal ids");
  const std::uint32_t count = bound == 0 ? 1 : static_cast<std::uint32_t>(bound);
  Result<std::vector<Rule>> out = inline_null_productions_exhaustive(pre, count);
  if (!out.ok()) return out;
  profile_line(prof, "inline_null_productions", start, rules.size(), out.value().size(),
               kv("preprocessed_rules", pre.size()) + kv("output_rules", out.value().size()));
  return out;
}

}  // namespace kestrum::grammar_normalize
