// Entries: target remapping, row fingerprints and equality, then
// merge_identical_rows (partition refinement by default, the iterative
// rescan on request) and prune_unreachable_states.
#include "table_optimize/row_merge.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::ActionRowIter;
using parse_table::DirectRegularWideFrontierDescriptor;
using parse_table::ForwardedShifts;
using parse_table::GLRTable;
using parse_table::GotoEntry;
using parse_table::GotoRow;
using parse_table::GuardedStackShift;
using parse_table::Reduction;
using parse_table::StackShift;
using parse_table::StackShiftGuard;
using parse_table::canonicalize_stack_shifts;
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t mapped(std::span<const std::uint32_t> map, std::uint32_t s) {
  return checked_at(map, s, "state map");
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Commutative accumulation of entry hashes: order and storage form of a
// row never change its fingerprint.
struct EntryMix {
  std::uint64_t count = 0, sum = 0, mix = 0;
  void add(std::uint64_t e) {
    ++count;
    sum += e;
    mix ^= std::rotl(e, static_cast<int>(e >> 58));
  }
  void write(FastHasher& h) const {
    h.write_word(count);
    h.write_word(sum);
    h.write_word(mix ^ (count * kGolden));
  }
};

void write_advance(FastHasher& h, const BitSet* advance) {
  if (advance == nullptr) return;
  const auto words = advance->words();
  h.write_word(words.size());
  for (std::uint64_t w : words) h.write_word(w);
  h.write_word(advance->len());
}

bool advance_equal(const BitSet* a, const BitSet* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  if (a == nullptr) return true;
  return a->len() == b->len() && std::ranges::equal(a->words(), b->words());
}

// Stack-shift list in its canonical order under the map, duplicates gone.
std::vector<StackShift> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts,
                                                         std::span<const std::uint32_t> map) {
  std::vector<StackShift> out = shifts;
  for (StackShift& s : out)
    for (std::uint32_t& p : s.pushes) p = mapped(map, p);
  canonicalize_stack_shifts(out, /*dedup=*/true);
  return out;
}

bool actions_match_under(const Action& x, const Action& y, std::span<const std::uint32_t> map) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Action::Kind::Shift: {
      const auto& a = *x.get_if<Action::Shift>();
      const auto& b = *y.get_if<Action::Shift>();
      return a.replace == b.replace && mapped(map, a.target) == mapped(map, b.target);
    }
    case Action::Kind::StackShifts:
      return normalized_remapped_stack_shifts(x.get_if<Action::StackShifts>()->shifts, map) ==
             normalized_remapped_stack_shifts(y.get_if<Action::StackShifts>()->shifts, map);
    case Action::Kind::GuardedStackShifts:
    case Action::Kind::ReplaceShifts:
      return remap_action_targets(x, map) == remap_action_targets(y, map);
    case Action::Kind::Reduce:
      return *x.get_if<Action::Reduce>() == *y.get_if<Action::Reduce>();
    case Action::Kind::Split: {
      const auto& a = *x.get_if<Action::Split>();
      const auto& b = *y.get_if<Action::Split>();
      if (a.shift.has_value() != b.shift.has_value() || a.reduces != b.reduces || a.accept != b.accept) return false;
      return !a.shift ||
             (a.shift->replace == b.shift->replace && mapped(map, a.shift->target) == mapped(map, b.shift->target));
    }
    case Action::Kind::Accept:
    case Action::Kind::Skip:
      return true;
  }
  return false;
}

std::uint64_t remapped_signature(const Action& x, std::span<const std::uint32_t> map) {
  FastHasher h;
  switch (x.kind()) {
    case Action::Kind::Shift: {
      const auto& a = *x.get_if<Action::Shift>();
      h.write_word(0);
      h.write_word(mapped(map, a.target));
      h.write_word(a.replace);
      break;
    }
    case Action::Kind::Reduce: {
      const auto& r = *x.get_if<Action::Reduce>();
      h.write_word(1);
      h.write_word(r.nonterminal);
      h.write_word(r.pop);
      break;
    }
    case Action::Kind::Split: {
      const auto& sp = *x.get_if<Action::Split>();
      h.write_word(2);
      if (sp.shift) {
        h.write_word(1);
        h.write_word(mapped(map, sp.shift->target));
        h.write_word(sp.shift->replace);
      } else {
        h.write_word(0);
      }
      h.write_word(sp.reduces.size());
      for (const Reduction& r : sp.reduces) {
        h.write_word(r.nonterminal);
        h.write_word(r.pop);
      }
      h.write_word(sp.accept);
      break;
    }
    case Action::Kind::Accept:
      h.write_word(3);
      break;
    case Action::Kind::StackShifts: {
      const std::vector<StackShift> view = normalized_remapped_stack_shifts(x.get_if<Action::StackShifts>()->shifts, map);
      h.write_word(4);
      h.write_word(view.size());
      for (const StackShift& s : view) {
        h.write_word(s.pop);
        h.write_word(s.pushes.size());
        for (std::uint32_t p : s.pushes) h.write_word(p);
      }
      break;
    }
    case Action::Kind::Skip:
      h.write_word(7);
      break;
    case Action::Kind::GuardedStackShifts:
    case Action::Kind::ReplaceShifts:
      remap_action_targets(x, map).hash_into(h);
      break;
  }
  return h.finish();
}

template <class ActionHash, class GotoHash>
std::uint64_t fingerprint_with(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance,
                               ActionHash&& action_hash, GotoHash&& goto_hash) {
  EntryMix actions, gotos;
  action.for_each([&](std::uint32_t t, const Action& a) { actions.add(action_hash(t, a)); });
  goto_row.for_each([&](std::uint32_t n, const GotoEntry& e) { gotos.add(goto_hash(n, e)); });
  FastHasher h;
  actions.write(h);
  gotos.write(h);
  write_advance(h, advance);
  return h.finish();
}

template <class ActionEq, class GotoEq>
bool equal_with(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a, const ActionRow& action_b,
                const GotoRow& goto_b, const BitSet* advance_b, ActionEq&& action_eq, GotoEq&& goto_eq) {
  if (!advance_equal(advance_a, advance_b)) return false;
  if (action_a.len() != action_b.len() || goto_a.size() != goto_b.size()) return false;
  bool same = true;
  ActionRowIter it(action_a);
  while (auto p = it.next()) {
    const Action* other = action_b.get(p->first);
    if (other == nullptr || !action_eq(*p->second, *other)) return false;
  }
  goto_a.for_each([&](std::uint32_t n, const GotoEntry& e) {
    if (!same) return;
    const GotoEntry* other = goto_b.get(n);
    if (other == nullptr || !goto_eq(e, *other)) same = false;
  });
  return same;
}

// ---- The merge -------------------------------------------------------------------

struct MergeDetail {
  bool on = std::getenv("KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL") != nullptr &&
            std::string_view(std::getenv("KESTRUM_PROFILE_GLR_ROW_MERGE_DETAIL")) == "1";
};

// Forwarded-shift terminals of each state, sorted: the step reads a
// Split's shift part in a forwarded cell as a push, so two states whose
// rows are equal but whose forwarded cells differ do not behave alike and
// must not merge.
struct ForwardedTerminals {
  std::vector<std::vector<std::uint32_t>> of;
  explicit ForwardedTerminals(const GLRTable& t) : of(t.num_states) {
    for (const auto& [s, term] : t.forwarded_shifts) checked_at(of, s, "forwarded_shifts state").push_back(term);
    for (auto& v : of) std::sort(v.begin(), v.end());
  }
  bool same(std::uint32_t a, std::uint32_t b) const { return of[a] == of[b]; }
};

const BitSet* advance_of(const GLRTable& t, bool in_use, std::uint32_t s) {
  return in_use ? &t.advance[s] : nullptr;
}

// Rewrites the table to the classes of `partition` (class ids ascending by
// lowest member), keeping each class's lowest member's rows.
void apply_partition(GLRTable& t, std::span<const std::uint32_t> partition, std::uint32_t classes, bool advance_in_use) {
  const std::uint32_t n = t.num_states;
  std::vector<ActionRow> action = std::move(t.action);
  std::vector<GotoRow> gotos = std::move(t.goto_);
  std::vector<BitSet> advance;
  if (advance_in_use) advance = std::move(t.advance);
  t.action.clear();
  t.goto_.clear();
  t.action.reserve(classes);
  t.goto_.reserve(classes);
  if (advance_in_use) {
    t.advance.clear();
    t.advance.reserve(classes);
  }
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (partition[s] != next) continue;  // not the lowest member of its class
    ++next;
    remap_action_row_targets_in_place(action[s], partition);
    remap_goto_row_targets_in_place(gotos[s], partition);
    t.action.push_back(std::move(action[s]));
    t.goto_.push_back(std::move(gotos[s]));
    if (advance_in_use) t.advance.push_back(std::move(advance[s]));
  }
  check_invariant(next == classes, "row merge: every class keeps one row");
  ForwardedShifts forwarded;
  for (const auto& [s, term] : t.forwarded_shifts) forwarded.insert({mapped(partition, s), term});
  t.forwarded_shifts = std::move(forwarded);
  t.num_states = classes;
}

bool merge_by_partition_refinement(GLRTable& t, const MergeDetail& detail) {
  const std::uint32_t n = t.num_states;
  const bool advance_in_use = t.advance.size() == n;
  bool plain_first = true;
  for (const ActionRow& row : t.action) {
    row.for_each([&](std::uint32_t, const Action& a) {
      if (a.kind() == Action::Kind::StackShifts || a.kind() == Action::Kind::GuardedStackShifts) plain_first = false;
    });
  }
  const ForwardedTerminals forwarded(t);
  std::vector<std::uint32_t> partition(n);
  for (std::uint32_t s = 0; s < n; ++s) partition[s] = s;
  std::vector<std::uint32_t> reps = partition;
  std::vector<std::uint64_t> prints;
  for (std::uint32_t round = 1;; ++round) {
    const auto t0 = Clock::now();
    const std::size_t m = reps.size();
    prints.assign(m, 0);
    const bool plain = round == 1 && plain_first;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::uint32_t s = reps[i];
        prints[i] = plain ? row_fingerprint(t.action[s], t.goto_[s], advance_of(t, advance_in_use, s))
                          : remapped_row_fingerprint(t.action[s], t.goto_[s], advance_of(t, advance_in_use, s),
                                                     partition);
      }
    });
    std::unordered_map<std::uint64_t, std::uint32_t> first;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> collisions;
    std::vector<std::uint32_t> class_of(m);
    std::vector<std::uint32_t> new_reps;
    std::uint64_t collided = 0, checks = 0;
    auto same = [&](std::uint32_t a, std::uint32_t b) {
      ++checks;
      return forwarded.same(a, b) && rows_equal_after_remap(t.action[a], t.goto_[a], advance_of(t, advance_in_use, a), t.action[b],
                                    t.goto_[b], advance_of(t, advance_in_use, b), partition);
    };
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t s = reps[i];
      auto [it, fresh] = first.emplace(prints[i], static_cast<std::uint32_t>(new_reps.size()));
      if (fresh) {
        class_of[i] = it->second;
        new_reps.push_back(s);
        continue;
      }
      ++collided;
      if (same(s, new_reps[it->second])) {
        class_of[i] = it->second;
        continue;
      }
      std::vector<std::uint32_t>& more = collisions[prints[i]];
      auto hit = std::find_if(more.begin(), more.end(), [&](std::uint32_t c) { return same(s, new_reps[c]); });
      if (hit != more.end()) {
        class_of[i] = *hit;
        continue;
      }
      const std::uint32_t c = static_cast<std::uint32_t>(new_reps.size());
      more.push_back(c);
      class_of[i] = c;
      new_reps.push_back(s);
    }
    if (detail.on) {
      DiagLine(Channel::Profile, "row_merge_partition")
          .kv("iteration", round)
          .kv("states_before", m)
          .kv("states_after", new_reps.size())
          .kv("fingerprint_collisions", collided)
          .kv("equality_checks", checks)
          .ms("refine_ms", ms_since(t0))
          .emit();
    }
    if (new_reps.size() == m) break;
    // reps[i] is the representative of class i, so partition[j] (a class
    // id) indexes class_of directly.
    for (std::uint32_t j = 0; j < n; ++j) partition[j] = class_of[partition[j]];
    reps = std::move(new_reps);
  }
  if (reps.size() == n) return false;
  const auto t0 = Clock::now();
  apply_partition(t, partition, static_cast<std::uint32_t>(reps.size()), advance_in_use);
  if (detail.on) {
    DiagLine(Channel::Profile, "row_merge_partition_apply")
        .kv("states_before", n)
        .kv("states_after", t.num_states)
        .ms("apply_ms", ms_since(t0))
        .emit();
  }
  return true;
}

bool merge_iteratively(GLRTable& t, const MergeDetail& detail) {
  bool merged_any = false;
  for (std::uint32_t round = 1;; ++round) {
    const auto t0 = Clock::now();
    const std::uint32_t n = t.num_states;
    const bool advance_in_use = t.advance.size() == n;
    std::vector<std::uint32_t> rep(n);
    std::unordered_map<std::uint64_t, std::uint32_t> first;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> collisions;
    std::uint64_t collided = 0, checks = 0, matched = 0;
    const ForwardedTerminals forwarded(t);
    auto same = [&](std::uint32_t a, std::uint32_t b) {
      ++checks;
      return forwarded.same(a, b) && rows_equal(t.action[a], t.goto_[a], advance_of(t, advance_in_use, a), t.action[b], t.goto_[b],
                        advance_of(t, advance_in_use, b));
    };
    for (std::uint32_t s = 0; s < n; ++s) {
      rep[s] = s;
      const std::uint64_t f = row_fingerprint(t.action[s], t.goto_[s], advance_of(t, advance_in_use, s));
      auto [it, fresh] = first.emplace(f, s);
      if (fresh) continue;
      ++collided;
      if (same(s, it->second)) {
        rep[s] = it->second;
        ++matched;
        continue;
      }
      std::vector<std::uint32_t>& more = collisions[f];
      auto hit = std::find_if(more.begin(), more.end(), [&](std::uint32_t c) { return same(s, c); });
      if (hit != more.end()) {
        rep[s] = *hit;
        ++matched;
      } else {
        more.push_back(s);
      }
    }
    auto line = [&](bool changed, std::uint32_t after, double scan_ms, double remap_ms) {
      if (!detail.on) return;
      DiagLine(Channel::Profile, "row_merge")
          .kv("iteration", round)
          .kv("states_before", n)
          .kv("states_after", after)
          .kv("changed", changed)
          .kv("fingerprints", first.size())
          .kv("fingerprint_collisions", collided)
          .kv("equality_checks", checks)
          .kv("matched_rows", matched)
          .ms("scan_ms", scan_ms)
          .ms("remap_ms", remap_ms)
          .emit();
    };
    if (matched == 0) {
      line(false, n, ms_since(t0), 0);
      return merged_any;
    }
    const double scan_ms = ms_since(t0);
    const auto t1 = Clock::now();
    std::vector<std::uint32_t> number(n);
    std::uint32_t kept = 0;
    for (std::uint32_t s = 0; s < n; ++s)
      if (rep[s] == s) number[s] = kept++;
    std::vector<std::uint32_t> old_to_new(n);
    for (std::uint32_t s = 0; s < n; ++s) old_to_new[s] = number[rep[s]];
    apply_partition(t, old_to_new, kept, advance_in_use);
    merged_any = true;
    line(true, kept, scan_ms, ms_since(t1));
  }
}

// Every state id held in `a`, in the order collect_action_targets gives.
template <class F>
void for_each_action_target(const Action& a, F&& visit) {
  switch (a.kind()) {
    case Action::Kind::Shift:
      visit(a.get_if<Action::Shift>()->target);
      break;
    case Action::Kind::Split:
      if (const auto& sh = a.get_if<Action::Split>()->shift) visit(sh->target);
      break;
    case Action::Kind::StackShifts:
      for (const StackShift& s : a.get_if<Action::StackShifts>()->shifts)
        for (std::uint32_t p : s.pushes) visit(p);
      break;
    case Action::Kind::GuardedStackShifts:
      for (const GuardedStackShift& s : a.get_if<Action::GuardedStackShifts>()->shifts) {
        for (const StackShiftGuard& g : s.guards)
          for (std::uint32_t q : g.states) visit(q);
        for (std::uint32_t p : s.pushes) visit(p);
      }
      break;
    case Action::Kind::ReplaceShifts:
      for (std::uint32_t q : *a.get_if<Action::ReplaceShifts>()->targets) visit(q);
      break;
    default:
      break;
  }
}

}  // namespace

Action remap_action_targets(const Action& action, std::span<const std::uint32_t> map) {
  Action out = action;
  remap_action_targets_in_place(out, map);
  return out;
}

void remap_action_targets_in_place(Action& action, std::span<const std::uint32_t> map) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Action::Shift>) {
          v.target = mapped(map, v.target);
        } else if constexpr (std::is_same_v<T, Action::StackShifts>) {
          for (StackShift& s : v.shifts)
            for (std::uint32_t& p : s.pushes) p = mapped(map, p);
          canonicalize_stack_shifts(v.shifts, /*dedup=*/true);
        } else if constexpr (std::is_same_v<T, Action::GuardedStackShifts>) {
          for (GuardedStackShift& s : v.shifts) {
            for (StackShiftGuard& g : s.guards) {
              for (std::uint32_t& q : g.states) q = mapped(map, q);
              sort_unique(g.states);
            }
            for (std::uint32_t& p : s.pushes) p = mapped(map, p);
          }
        } else if constexpr (std::is_same_v<T, Action::Split>) {
          if (v.shift) v.shift->target = mapped(map, v.shift->target);
        } else if constexpr (std::is_same_v<T, Action::ReplaceShifts>) {
          std::vector<std::uint32_t> targets;
          targets.reserve(v.targets->size());
          for (std::uint32_t q : *v.targets) targets.push_back(mapped(map, q));
          sort_unique(targets);
          v.targets = std::make_shared<const std::vector<std::uint32_t>>(std::move(targets));
        }
      },
      action.variant());
}

void remap_action_row_targets_in_place(ActionRow& row, std::span<const std::uint32_t> map) {
  row.for_each_value_mut([&](Action& a) { remap_action_targets_in_place(a, map); });
}

void remap_goto_row_targets_in_place(GotoRow& row, std::span<const std::uint32_t> map) {
  row.for_each_mut([&](std::uint32_t, GotoEntry& e) { e.target = mapped(map, e.target); });
}

bool rows_equal(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b) {
  return equal_with(
      action_a, goto_a, advance_a, action_b, goto_b, advance_b, [](const Action& x, const Action& y) { return x == y; },
      [](const GotoEntry& x, const GotoEntry& y) { return x == y; });
}

std::uint64_t row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance) {
  return fingerprint_with(
      action, goto_row, advance,
      [](std::uint32_t t, const Action& a) {
        FastHasher h;
        h.write_word(t);
        a.hash_into(h);
        return h.finish();
      },
      [](std::uint32_t n, const GotoEntry& e) {
        FastHasher h;
        h.write_word(n);
        h.write_word(e.target);
        h.write_word(e.replace);
        return h.finish();
      });
}

bool rows_equal_after_remap(const ActionRow& action_a, const GotoRow& goto_a, const BitSet* advance_a,
                            const ActionRow& action_b, const GotoRow& goto_b, const BitSet* advance_b,
                            std::span<const std::uint32_t> map) {
  return equal_with(
      action_a, goto_a, advance_a, action_b, goto_b, advance_b,
      [&](const Action& x, const Action& y) { return actions_match_under(x, y, map); },
      [&](const GotoEntry& x, const GotoEntry& y) {
        return x.replace == y.replace && mapped(map, x.target) == mapped(map, y.target);
      });
}

std::uint64_t remapped_row_fingerprint(const ActionRow& action, const GotoRow& goto_row, const BitSet* advance,
                                       std::span<const std::uint32_t> map) {
  return fingerprint_with(
      action, goto_row, advance,
      [&](std::uint32_t t, const Action& a) {
        FastHasher h;
        h.write_word(t);
        h.write_word(remapped_signature(a, map));
        return h.finish();
      },
      [&](std::uint32_t n, const GotoEntry& e) {
        FastHasher h;
        h.write_word(n);
        h.write_word(mapped(map, e.target));
        h.write_word(e.replace);
        return h.finish();
      });
}

bool merge_identical_rows(GLRTable& table) {
  const MergeDetail detail;
  if (env_flag_enabled("KESTRUM_FORCE_ITERATIVE_ROW_MERGE")) return merge_iteratively(table, detail);
  return merge_by_partition_refinement(table, detail);
}

bool prune_unreachable_states(GLRTable& t) {
  const std::uint32_t n = t.num_states;
  if (n == 0) return false;
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::uint32_t> work{0};
  reached[0] = 1;
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    checked_at(t.action, s, "prune: action rows").for_each([&](std::uint32_t, const Action& a) {
      push_action_targets(a, reached, work);
    });
    checked_at(t.goto_, s, "prune: goto rows").for_each([&](std::uint32_t, const GotoEntry& e) {
      if (e.target < n && !reached[e.target]) {
        reached[e.target] = 1;
        work.push_back(e.target);
      }
    });
  }
  if (std::all_of(reached.begin(), reached.end(), [](std::uint8_t r) { return r != 0; })) return false;
  constexpr std::uint32_t kRemoved = UINT32_MAX;
  std::vector<std::uint32_t> old_to_new(n, kRemoved);
  std::uint32_t k = 0;
  for (std::uint32_t s = 0; s < n; ++s)
    if (reached[s]) old_to_new[s] = k++;
  std::vector<ActionRow> action;
  std::vector<GotoRow> gotos;
  std::vector<BitSet> advance;
  const bool advance_in_use = t.advance.size() == n;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!reached[s]) continue;
    std::vector<std::pair<std::uint32_t, Action>> pairs;
    t.action[s].for_each([&](std::uint32_t term, const Action& a) { pairs.emplace_back(term, a); });
    // Every state a reachable row names below n was reached, so no removed
    // marker enters a surviving row; an id at or beyond n fails the map.
    for (auto& entry : pairs) remap_action_targets_in_place(entry.second, old_to_new);
    action.push_back(ActionRow::from_pairs(std::move(pairs)));
    GotoRow g = std::move(t.goto_[s]);
    remap_goto_row_targets_in_place(g, old_to_new);
    gotos.push_back(std::move(g));
    if (advance_in_use) advance.push_back(std::move(t.advance[s]));
  }
  t.action = std::move(action);
  t.goto_ = std::move(gotos);
  if (advance_in_use) t.advance = std::move(advance);
  ForwardedShifts forwarded;
  for (const auto& [s, term] : t.forwarded_shifts) {
    const std::uint32_t v = mapped(old_to_new, s);
    if (v != kRemoved) forwarded.insert({v, term});
  }
  t.forwarded_shifts = std::move(forwarded);
  std::vector<DirectRegularWideFrontierDescriptor> frontiers;
  for (DirectRegularWideFrontierDescriptor d : t.direct_regular_wide_frontiers) {
    const std::uint32_t src = mapped(old_to_new, d.source_state);
    bool keep = src != kRemoved;
    for (std::uint32_t& q : d.target_states) {
      q = mapped(old_to_new, q);
      keep = keep && q != kRemoved;
    }
    if (!keep) continue;
    d.source_state = src;
    frontiers.push_back(std::move(d));
  }
  t.direct_regular_wide_frontiers = std::move(frontiers);
  t.num_states = k;
  return true;
}

void collect_action_targets(const Action& action, std::vector<std::uint32_t>& out) {
  for_each_action_target(action, [&](std::uint32_t s) { out.push_back(s); });
}

void push_action_targets(const Action& action, std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& out) {
  for_each_action_target(action, [&](std::uint32_t s) {
    if (s < seen.size() && !seen[s]) {
      seen[s] = 1;
      out.push_back(s);
    }
  });
}

bool merge_identical_rows_from_dirty(GLRTable& t, std::span<const std::uint32_t> dirty) {
  const std::uint32_t n = t.num_states;
  if (dirty.empty() || n < 2) return false;
  if (std::any_of(dirty.begin(), dirty.end(), [&](std::uint32_t s) { return s >= n; })) return false;
  const MergeDetail detail;
  const auto start = Clock::now();
  const bool advance_in_use = t.advance.size() == n;
  check_invariant(t.action.size() >= n && t.goto_.size() >= n, "incremental row merge: a row pair per state");

  // Predecessors: the states whose rows name each state.
  std::vector<absl::InlinedVector<std::uint32_t, 2>> preds(n);
  {
    std::vector<std::uint32_t> scratch;
    for (std::uint32_t s = 0; s < n; ++s) {
      scratch.clear();
      t.action[s].for_each([&](std::uint32_t, const Action& a) { collect_action_targets(a, scratch); });
      t.goto_[s].for_each([&](std::uint32_t, const GotoEntry& e) { scratch.push_back(e.target); });
      sort_unique(scratch);
      for (std::uint32_t q : scratch) checked_at(preds, q, "incremental row merge: target").push_back(s);
    }
  }
  const double reverse_ms = ms_since(start);
  std::vector<std::uint32_t> map(n);
  std::vector<absl::InlinedVector<std::uint32_t, 1>> members(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    map[s] = s;
    members[s].push_back(s);
  }
  std::set<std::uint32_t> active(dirty.begin(), dirty.end());
  std::vector<std::uint64_t> prints(n);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t s = r.begin(); s != r.end(); ++s)
      prints[s] = remapped_row_fingerprint(t.action[s], t.goto_[s], advance_of(t, advance_in_use, s), map);
  });
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> buckets;
  for (std::uint32_t s = 0; s < n; ++s) buckets[prints[s]].push_back(s);
  auto unbucket = [&](std::uint32_t r, const char* what) {
    auto it = buckets.find(prints[r]);
    if (it == buckets.end()) fail_internal_invariant(what);
    auto pos = std::find(it->second.begin(), it->second.end(), r);
    if (pos == it->second.end()) fail_internal_invariant(what);
    it->second.erase(pos);
    if (it->second.empty()) buckets.erase(it);
  };
  if (detail.on) {
    const double total = ms_since(start);
    DiagLine(Channel::Profile, "row_merge_incremental_setup")
        .kv("states", n)
        .kv("dirty", dirty.size())
        .ms("reverse_ms", reverse_ms)
        .ms("init_ms", total - reverse_ms)
        .ms("total_ms", total)
        .emit();
  }
  // Forwarded cells are read as pushes: states that differ in them never
  // merge, as in the full merge.
  const ForwardedTerminals forwarded(t);
  std::uint32_t classes = n;
  bool merged_any = false;
  for (std::uint32_t iteration = 1; !active.empty(); ++iteration) {
    const auto t0 = Clock::now();
    const std::size_t active_count = active.size();
    const std::uint32_t representatives = classes;
    std::set<std::uint32_t> working;
    for (std::uint32_t s : active) working.insert(map[s]);
    active.clear();
    if (iteration > 1) {
      for (std::uint32_t r : working) {
        unbucket(r, "representative has a fingerprint bucket");
        prints[r] = remapped_row_fingerprint(t.action[r], t.goto_[r], advance_of(t, advance_in_use, r), map);
        buckets[prints[r]].push_back(r);
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;
    std::uint64_t comparisons = 0, merges = 0;
    for (std::uint32_t r : working) {
      auto it = buckets.find(prints[r]);
      if (it == buckets.end()) continue;
      for (std::uint32_t b : it->second) {
        const std::uint32_t q = map[b];
        if (q == r) continue;
        ++comparisons;
        if (forwarded.same(r, q) &&
            rows_equal_after_remap(t.action[r], t.goto_[r], advance_of(t, advance_in_use, r), t.action[q], t.goto_[q],
                                   advance_of(t, advance_in_use, q), map))
          candidates.emplace_back(r, q);
      }
    }
    std::set<std::uint32_t> successors;
    for (const auto& [a, b] : candidates) {
      const std::uint32_t ra = map[a], rb = map[b];
      if (ra == rb) continue;
      const std::uint32_t winner = std::min(ra, rb), loser = std::max(ra, rb);
      unbucket(loser, "losing representative has a fingerprint bucket");
      auto moved = std::move(members[loser]);
      members[loser].clear();
      for (std::uint32_t m : moved) {
        map[m] = winner;
        for (std::uint32_t p : preds[m]) successors.insert(map[p]);
        members[winner].push_back(m);
      }
      --classes;
      ++merges;
      merged_any = true;
    }
    if (detail.on) {
      DiagLine(Channel::Profile, "row_merge_incremental")
          .kv("iteration", iteration)
          .kv("representatives", representatives)
          .kv("active", active_count)
          .kv("comparisons", comparisons)
          .kv("merged_groups", merges)
          .ms("elapsed_ms", ms_since(t0))
          .emit();
    }
    if (merges == 0) break;
    active = std::move(successors);
  }
  if (!merged_any) return false;
  const auto t0 = Clock::now();
  // Classes renumbered densely in the order of their smallest member.
  std::vector<std::uint32_t> index(n);
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s)
    if (map[s] == s) index[s] = next++;
  for (std::uint32_t s = 0; s < n; ++s) index[s] = index[map[s]];
  apply_partition(t, index, next, advance_in_use);
  if (detail.on) {
    DiagLine(Channel::Profile, "row_merge_incremental_apply")
        .kv("states_before", n)
        .kv("states_after", t.num_states)
        .ms("apply_ms", ms_since(t0))
        .emit();
  }
  return true;
}

}  // namespace kestrum::table_optimize
