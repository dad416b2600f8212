// The reference loop over plain rule lists.
#include "grammar_normalize/normalization_reference.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "grammar_normalize/boundary_graph.h"
#include "grammar_normalize/hidden_left_recursion.h"
#include "grammar_normalize/normal_form.h"
#include "grammar_normalize/normalization.h"
#include "grammar_normalize/null_inline.h"
#include "grammar_normalize/rule_dedup.h"

namespace kestrum::grammar_normalize::reference {
namespace {

using Clock = std::chrono::steady_clock;

// 1 + the largest nonterminal number of the list (lhs and rhs), 1 when empty.
std::uint32_t fresh_from(const std::vector<Rule>& rules) {
  std::uint32_t m = 0;
  for (const Rule& r : rules) {
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) m = std::max(m, s.id);
  }
  check_invariant(rules.empty() || m != 0xFFFFFFFFu, "nonterminal number space exhausted");
  return rules.empty() ? 1 : m + 1;
}

std::set<std::uint32_t> nullable_of(const std::vector<Rule>& rules) {
  const std::uint64_t count = nonterminal_id_bound(rules);
  check_nonterminal_id_space(count, rules.size() + 1, "grammar normalization");
  return compute_nullable(rules, static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1)));
}

void remove_reflexive_units(std::vector<Rule>& rules) {
  std::erase_if(rules, [](const Rule& r) { return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs); });
}

// The transform's result replaces the list; the counter follows it.
Result<void> inline_with_resync(std::vector<Rule>& rules, std::uint32_t& fresh) {
  KESTRUM_TRY(std::vector<Rule> next, inline_null_productions(rules, fresh));
  rules = std::move(next);
  fresh = fresh_from(rules);
  return {};
}

struct Profile {
  bool on = false;
  void line(const char* stage, std::optional<std::size_t> iteration, Clock::time_point from, std::size_t before,
            std::size_t after, const std::vector<std::pair<const char*, std::string>>& extra = {}) const {
    if (!on) return;
    DiagLine l = DiagLine::stage_profile("normalize_grammar");
    l.kv("stage", stage);
    if (iteration) l.kv("iteration", *iteration);
    l.ms("ms", ms_since(from)).kv("rules_before", before).kv("rules_after", after);
    for (const auto& [k, v] : extra) l.kv(k, v);
    l.emit();
  }
};

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

bool compute_nullable_and_eliminate_hidden_left_recursion(std::vector<Rule>& rules,
                                                          std::size_t& nullable_count) {
  nullable_count = nullable_of(rules).size();
  return eliminate_hidden_left_recursion(rules);
}

Result<void> normalize_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  const Profile profile{env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY")};
  std::uint32_t fresh = fresh_from(rules);
  const std::size_t input_rules = rules.size();
  bool skip_post_inline = false;
  for (std::size_t iteration = 0;; ++iteration) {
    // Every iteration either settles or changes the rules; one that keeps
    // changing them this long would mean the stages broke that guarantee.
    check_invariant(iteration < kMaxNormalizationIterations,
                    "reference grammar normalization did not reach a fixed point within " +
                        std::to_string(kMaxNormalizationIterations) + " iterations");
    const std::size_t shown = iteration + 1;
    const std::size_t n = rules.size();
    const auto iteration_start = Clock::now();

    auto t = Clock::now();
    const std::vector<Rule> snapshot = rules;
    profile.line("clone_snapshot", shown, t, n, snapshot.size());

    t = Clock::now();
    KESTRUM_TRY_VOID(inline_with_resync(rules, fresh));
    remove_reflexive_units(rules);
    profile.line("inline_null_productions", shown, t, n, rules.size(),
                 {{"phase", "fixed_point"}, {"changed", yes_no(rules != snapshot)}});

    t = Clock::now();
    std::size_t before = rules.size();
    const bool complete = eliminate_right_recursion(rules, [&] { return fresh++; });
    check_normalization_growth(rules.size(), input_rules);
    fresh = fresh_from(rules);
    profile.line("eliminate_right_recursion", shown, t, before, rules.size());

    t = Clock::now();
    before = rules.size();
    std::size_t nullable_count = 0;
    const bool hidden_changed = compute_nullable_and_eliminate_hidden_left_recursion(rules, nullable_count);
    check_normalization_growth(rules.size(), input_rules);
    fresh = fresh_from(rules);
    profile.line("compute_nullable_and_eliminate_hidden_left_recursion", shown, t, before, rules.size(),
                 {{"nullable_count", std::to_string(nullable_count)}});

    t = Clock::now();
    before = rules.size();
    dedup_rules(rules);
    profile.line("dedup_rules", shown, t, before, rules.size(), {{"phase", "fixed_point"}});

    t = Clock::now();
    const bool converged = rules == snapshot;
    profile.line("equality_convergence_check", shown, t, rules.size(), snapshot.size(),
                 {{"converged", yes_no(converged)}});
    profile.line("fixed_point_iteration_total", shown, iteration_start, n, rules.size(),
                 {{"converged", yes_no(converged)}});

    if (nullable_of(rules).empty() && complete && !hidden_changed) {
      skip_post_inline = true;
      break;
    }
    if (converged) break;
  }

  auto t = Clock::now();
  std::size_t before = rules.size();
  bool post_changed = false;
  if (skip_post_inline) {
    profile.line("inline_null_productions", std::nullopt, t, before, rules.size(),
                 {{"phase", "post_loop"}, {"skipped", "nullable_eliminated"}});
  } else {
    const std::vector<Rule> copy = rules;
    KESTRUM_TRY_VOID(inline_with_resync(rules, fresh));
    remove_reflexive_units(rules);
    post_changed = rules != copy;
    profile.line("inline_null_productions", std::nullopt, t, before, rules.size(),
                 {{"phase", "post_loop"}, {"changed", yes_no(post_changed)}});
  }

  t = Clock::now();
  before = rules.size();
  rules = remove_unreachable_rules(rules, start);
  profile.line("remove_unreachable_rules", std::nullopt, t, before, rules.size());

  t = Clock::now();
  before = rules.size();
  if (post_changed) {
    dedup_rules(rules);
    profile.line("dedup_rules", std::nullopt, t, before, rules.size(), {{"phase", "final"}});
  } else {
    profile.line("dedup_rules", std::nullopt, t, before, rules.size(),
                 {{"phase", "final"}, {"skipped", "post_inline_unchanged"}});
  }
  return {};
}

}  // namespace kestrum::grammar_normalize::reference
