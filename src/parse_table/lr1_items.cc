// The canonical LR(1) item-set driver.
#include "parse_table/lr1_items.h"

#include <chrono>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"

namespace kestrum::parse_table {

using grammar_normalize::AnalyzedGrammar;

Lr1Automaton build_lr1_item_sets(const AnalyzedGrammar& g, Lr1BuildStats* stats_out) {
  using Clock = std::chrono::steady_clock;
  const bool kernel_reuse = !env_present("KESTRUM_DISABLE_LR1_PRECLOSURE_REUSE");
  const bool emission_cache = !env_true_only("KESTRUM_DISABLE_LR1_EMISSION_CACHE");
  const bool profile =
      env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");

  if (g.rules.empty())
    fail_internal_invariant("LR(1) item sets: grammar has no rules (index 0 out of bounds)");
  const std::vector<RuleSuffixFirst> suffix = rule_suffix_first_sets(g);

  std::vector<SharedLR1ItemMap> states;
  std::vector<TransitionMap> transitions;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> fingerprint_index;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> kernel_index;
  Lr1BuildStats stats;
  stats.cached_emissions = emission_cache;

  {
    BitSet eof(std::uint64_t{g.num_terminals} + 1);
    eof.set(g.num_terminals);
    LR1ItemMap kernel;
    kernel.emplace_back(
        LR1ItemCore{0, 0, static_cast<std::uint32_t>(g.rules[0].rhs.size()), false}, eof);
    LR1ItemMap closed = lr1_closure(kernel, g, suffix, emission_cache);
    fingerprint_index[lr1_item_set_fingerprint(closed)].push_back(0);
    states.push_back(std::make_shared<const LR1ItemMap>(std::move(closed)));
    transitions.emplace_back();
  }

  double expand_ms = 0, intern_ms = 0;
  std::vector<std::uint32_t> frontier{0};
  std::vector<std::vector<LR1Successor>> results;
  while (!frontier.empty()) {
    const auto t0 = profile ? Clock::now() : Clock::time_point{};
    results.assign(frontier.size(), {});
    {
      const Lr1ExpansionContext ctx{g, states, suffix, kernel_index, kernel_reuse, emission_cache};
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, frontier.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                            results[i] = expand_lr1_state(ctx, frontier[i]);
                        });
    }
    const auto t1 = profile ? Clock::now() : Clock::time_point{};
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const std::uint32_t source = frontier[i];
      for (LR1Successor& succ : results[i]) {
        ++stats.successors;
        std::uint32_t target = 0;
        if (succ.existing) {
          target = *succ.existing;
          ++stats.preclosure_reuses;
          ++stats.existing_successors;
        } else {
          if (!succ.closed)
            fail_internal_invariant("non-preclosed LR1 successor must retain closed items");
          auto& bucket = fingerprint_index[succ.closed_fingerprint];
          bool found = false;
          for (std::uint32_t cand : bucket) {
            if (*states[cand] == *succ.closed) {
              target = cand;
              found = true;
              break;
            }
          }
          if (found) {
            ++stats.existing_successors;
          } else {
            if (states.size() >= kMaxLrStates)
              fail_compilation_resource_limit("LR(1) item sets: more than " +
                                              std::to_string(kMaxLrStates) + " states");
            target = static_cast<std::uint32_t>(states.size());
            bucket.push_back(target);
            states.push_back(std::move(succ.closed));
            transitions.emplace_back();
            next.push_back(target);
            ++stats.new_successors;
          }
        }
        if (kernel_reuse) {
          auto& entry = kernel_index[succ.kernel_fingerprint];
          if (std::find(entry.begin(), entry.end(), target) == entry.end())
            entry.push_back(target);
        }
        transitions[source].emplace_back(
            succ.symbol, TransitionTarget{target, succ.depth_rebased, succ.forwarded});
      }
    }
    results.clear();
    frontier = std::move(next);
    if (profile) {
      const auto t2 = Clock::now();
      expand_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
      intern_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
  }

  Lr1Automaton out;
  out.transitions = std::move(transitions);
  out.item_sets = release_lr1_states(std::move(states));
  if (profile) {
    DiagLine(Channel::Profile, "lr1_item_sets")
        .kv("states", out.item_sets.size())
        .kv("successors", stats.successors)
        .kv("preclosure_reuses", stats.preclosure_reuses)
        .kv("existing_successors", stats.existing_successors)
        .kv("new_successors", stats.new_successors)
        .ms("expand_ms", expand_ms)
        .ms("intern_ms", intern_ms)
        .kv("cached_emissions", emission_cache)
        .emit();
  }
  if (stats_out) *stats_out = stats;
  return out;
}

}  // namespace kestrum::parse_table
