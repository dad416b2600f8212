// Same-core refinement and the rebuild of the merged table.
#include "table_optimize/same_core_merge.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "parse_table/lr1_build.h"
#include "table_optimize/row_merge.h"

namespace kestrum::table_optimize {

using parse_table::Action;
using parse_table::ActionRow;
using parse_table::DirectRegularWideFrontierDescriptor;
using parse_table::GLRTable;
using parse_table::GotoRow;
using parse_table::Item;
using parse_table::LR1ItemMap;
using parse_table::TransitionMap;
using parse_table::build_lr1_table;
using parse_table::lr1_core_key;

using grammar_normalize::AnalyzedGrammar;
namespace {

using Clock = std::chrono::steady_clock;

bool detail_on() {
  const char* v = std::getenv("KESTRUM_PROFILE_GLR_CORE_MERGE_DETAIL");
  return v != nullptr && std::string_view(v) == "1";
}

// Class id -> members (class id first), for classes of two or more states.
absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> nontrivial_partition_members(
    const std::vector<std::uint32_t>& partition) {
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> out;
  for (std::uint32_t s = 0; s < partition.size(); ++s) {
    if (partition[s] == s) continue;
    auto& list = out[partition[s]];
    if (list.empty()) list.push_back(partition[s]);
    list.push_back(s);
  }
  return out;
}

// Forwarded-shift terminals per state: a forwarded cell is read as a push,
// so it is part of what a state does.
std::vector<std::vector<std::uint32_t>> forwarded_terminals(const GLRTable& t) {
  std::vector<std::vector<std::uint32_t>> of(t.num_states);
  for (const auto& [s, term] : t.forwarded_shifts) checked_at(of, s, "forwarded_shifts state").push_back(term);
  for (auto& v : of) std::sort(v.begin(), v.end());
  return of;
}

struct Refinement {
  std::vector<std::uint32_t> partition;
  std::uint32_t rounds = 0;
};

Refinement refine_same_core_partition(const GLRTable& t, const std::vector<std::uint32_t>& cores,
                                      bool advance_in_use, bool detail, double core_classes_ms) {
  const std::uint32_t n = t.num_states;
  const auto forwarded = forwarded_terminals(t);
  auto advance = [&](std::uint32_t s) -> const BitSet* { return advance_in_use ? &t.advance[s] : nullptr; };
  Refinement r{cores, 0};
  std::vector<std::uint32_t>& partition = r.partition;
  for (;;) {
    const auto members = nontrivial_partition_members(partition);
    if (members.empty()) break;
    ++r.rounds;
    const auto t0 = Clock::now();
    std::vector<std::uint32_t> active;
    for (const auto& [id, list] : members) active.insert(active.end(), list.begin(), list.end());
    std::sort(active.begin(), active.end());
    std::vector<std::uint64_t> prints(active.size());
    auto fingerprint = [&](std::size_t i) {
      const std::uint32_t s = active[i];
      FastHasher h;
      h.write_word(cores[s]);
      h.write_word(remapped_row_fingerprint(t.action[s], t.goto_[s], advance(s), partition));
      prints[i] = h.finish();
    };
    if (active.size() >= 256) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, active.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) fingerprint(i);
                        });
    } else {
      for (std::size_t i = 0; i < active.size(); ++i) fingerprint(i);
    }
    std::vector<std::uint32_t> next = partition;
    // Fingerprint -> (state, new class id), in insertion order.
    absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> buckets;
    std::uint64_t action_entries = 0, goto_entries = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
      const std::uint32_t s = active[i];
      if (detail) {
        t.action[s].for_each([&](std::uint32_t, const Action&) { ++action_entries; });
        goto_entries += t.goto_[s].size();
      }
      auto& bucket = buckets[prints[i]];
      // Members of one old class only: classes are split, never joined.
      auto hit = std::find_if(bucket.begin(), bucket.end(), [&](const auto& e) {
        const std::uint32_t q = e.first;
        return partition[q] == partition[s] && cores[q] == cores[s] && forwarded[q] == forwarded[s] &&
               rows_equal_after_remap(t.action[s], t.goto_[s], advance(s), t.action[q], t.goto_[q], advance(q),
                                      partition);
      });
      if (hit != bucket.end()) {
        next[s] = hit->second;
      } else {
        bucket.emplace_back(s, s);
        next[s] = s;
      }
    }
    const bool changed = next != partition;
    if (detail) {
      std::uint64_t classes = n;
      for (const auto& [id, list] : nontrivial_partition_members(next)) classes -= list.size() - 1;
      DiagLine(Channel::Profile, "same_core_refine")
          .kv("iteration", r.rounds)
          .kv("states", n)
          .kv("active_states", active.size())
          .ms("core_classes_ms", core_classes_ms)
          .kv("unique_partitions", classes)
          .kv("action_entries", action_entries)
          .kv("goto_entries", goto_entries)
          .kv("changed", changed)
          .ms("elapsed_ms", ms_since(t0))
          .emit();
    }
    if (!changed) break;
    partition = std::move(next);
  }
  return r;
}

}  // namespace

std::vector<std::uint32_t> core_classes(const std::vector<std::vector<Item>>& core_keys) {
  std::vector<std::uint32_t> out(core_keys.size());
  absl::flat_hash_map<std::vector<Item>, std::uint32_t> first;
  for (std::uint32_t s = 0; s < core_keys.size(); ++s) out[s] = first.emplace(core_keys[s], s).first->second;
  return out;
}

GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& core_keys) {
  const std::uint32_t n = table.num_states;
  check_invariant(core_keys.size() == n && table.action.size() == n && table.goto_.size() == n,
                  "same-core merge: one core key and one row pair per state");
  const bool detail = detail_on();
  const bool advance_in_use = table.advance.size() == n;
  const auto t0 = Clock::now();
  const std::vector<std::uint32_t> cores = core_classes(core_keys);
  const double core_classes_ms = detail ? ms_since(t0) : 0.0;
  const Refinement r = refine_same_core_partition(table, cores, advance_in_use, detail, core_classes_ms);

  // Classes numbered by their lowest member.
  std::vector<std::uint32_t> old_to_new(n);
  std::vector<std::uint32_t> reps;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> id_of_class;
  for (std::uint32_t s = 0; s < n; ++s) {
    auto [it, fresh] = id_of_class.emplace(r.partition[s], static_cast<std::uint32_t>(reps.size()));
    if (fresh) reps.push_back(s);
    old_to_new[s] = it->second;
  }
  if (reps.size() == n) return table;

  GLRTable out;
  out.num_states = static_cast<std::uint32_t>(reps.size());
  out.action.reserve(reps.size());
  out.goto_.reserve(reps.size());
  for (std::uint32_t rep : reps) {
    ActionRow row = std::move(table.action[rep]);
    remap_action_row_targets_in_place(row, old_to_new);
    GotoRow gotos = std::move(table.goto_[rep]);
    remap_goto_row_targets_in_place(gotos, old_to_new);
    out.action.push_back(std::move(row));
    out.goto_.push_back(std::move(gotos));
    if (advance_in_use) out.advance.push_back(std::move(table.advance[rep]));
  }
  for (const auto& [s, term] : table.forwarded_shifts)
    out.forwarded_shifts.insert({checked_at(old_to_new, s, "forwarded_shifts state"), term});
  for (DirectRegularWideFrontierDescriptor d : table.direct_regular_wide_frontiers) {
    d.source_state = checked_at(old_to_new, d.source_state, "wide frontier source");
    for (std::uint32_t& q : d.target_states) q = checked_at(old_to_new, q, "wide frontier target");
    std::sort(d.target_states.begin(), d.target_states.end());
    d.target_states.erase(std::unique(d.target_states.begin(), d.target_states.end()), d.target_states.end());
    out.direct_regular_wide_frontiers.push_back(std::move(d));
  }
  out.num_terminals = table.num_terminals;
  out.num_rules = table.num_rules;
  out.rules = std::move(table.rules);
  out.nonterminal_display_names = std::move(table.nonterminal_display_names);
  out.construction = table.construction;
  out.admission_policy = table.admission_policy;
  out.control_terminals = std::move(table.control_terminals);
  out.skip_terminals = std::move(table.skip_terminals);
  return out;
}

namespace {

bool profile_compile() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

std::optional<std::uint32_t> same_core_pre_merge_limit() {
  constexpr std::uint32_t kDefault = 4096;
  std::optional<std::string> raw = env_raw("KESTRUM_SAME_CORE_MAX_PRE_MERGE_STATES");
  if (!raw) return kDefault;
  std::optional<std::uint64_t> v = parse_env_u64(*raw);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return kDefault;
  if (*v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& g,
                                      const std::vector<LR1ItemMap>& item_sets,
                                      const std::vector<TransitionMap>& transitions) {
  const bool profile = profile_compile();
  auto now = [&]() { return profile ? Clock::now() : Clock::time_point{}; };
  const auto t0 = now();
  GLRTable table = build_lr1_table(g, item_sets, transitions);
  const auto t1 = now();
  const std::optional<std::uint32_t> limit = same_core_pre_merge_limit();
  if (limit && table.num_states > *limit) {
    if (profile) {
      DiagLine(Channel::Profile, "glr_legacy_build")
          .ms("canonical_table_ms", ms_between(t0, t1))
          .ms("core_keys_ms", 0.0)
          .ms("same_core_merge_ms", 0.0)
          .kv("pre_merge_states", item_sets.size())
          .kv("post_core_states", table.num_states)
          .kv("same_core_skip_reason", "pre_merge_states")
          .emit();
    }
    return table;
  }
  // Core keys in state order, computed in parallel.
  std::vector<std::vector<Item>> keys(item_sets.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, item_sets.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t s = range.begin(); s != range.end(); ++s) keys[s] = lr1_core_key(item_sets[s]);
                    });
  const auto t2 = now();
  table = merge_same_core_lr1_states(std::move(table), keys);
  const auto t3 = now();
  if (profile) {
    DiagLine(Channel::Profile, "glr_legacy_build")
        .ms("canonical_table_ms", ms_between(t0, t1))
        .ms("core_keys_ms", ms_between(t1, t2))
        .ms("same_core_merge_ms", ms_between(t2, t3))
        .kv("pre_merge_states", item_sets.size())
        .kv("post_core_states", table.num_states)
        .kv("same_core_skip_reason", "none")
        .emit();
  }
  return table;
}

}  // namespace kestrum::table_optimize
