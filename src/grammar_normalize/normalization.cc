// The iteration loop, its stages and the final path.
#include "grammar_normalize/normalization.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "grammar_normalize/boundary_graph.h"
#include "grammar_normalize/hidden_left_recursion.h"
#include "grammar_normalize/normalization_reference.h"
#include "grammar_normalize/null_inline.h"
#include "grammar_normalize/rule_edit.h"
#include "grammar_normalize/staged_dedup.h"

namespace kestrum::grammar_normalize {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t next_fresh(const View& v) { return v.size() == 0 ? 1 : v.max_nt() + 1; }

void stage_line(bool on, const char* stage, std::size_t iteration, Clock::time_point from, std::size_t before,
                std::size_t after) {
  if (!on) return;
  DiagLine::stage_profile("normalize_grammar")
      .kv("stage", stage)
      .kv("iteration", iteration)
      .ms("ms", ms_since(from))
      .kv("rules_before", before)
      .kv("rules_after", after)
      .emit();
}

bool is_reflexive_unit(const Rule& r) { return r.rhs.size() == 1 && r.rhs[0] == Symbol::nonterminal(r.lhs); }

}  // namespace

bool env_enabled(const char* name) { return env_true_only(name); }

std::size_t normalization_rule_budget(std::size_t input_rules) {
  return std::max<std::size_t>(4096, input_rules > (SIZE_MAX / 32) ? SIZE_MAX : 32 * input_rules);
}

void check_normalization_growth(std::size_t rules, std::size_t input_rules) {
  if (rules > normalization_rule_budget(input_rules))
    fail_compilation_resource_limit("grammar normalization grew " + std::to_string(input_rules) + " rules to " +
                                    std::to_string(rules) + ", past its budget of " +
                                    std::to_string(normalization_rule_budget(input_rules)));
}

void remove_unreachable_owned(std::vector<Rule>& rules, std::uint32_t start) {
  const View view{rules, std::nullopt};
  std::uint64_t mentions = 1;
  for (const Rule& r : rules) {
    ++mentions;
    for (const Symbol& s : r.rhs) mentions += s.is_nonterminal();
  }
  const std::uint64_t m = static_cast<std::uint64_t>(std::max(view.max_nt(), start)) + 1;
  check_nonterminal_id_space(m, mentions, "grammar normalization");
  std::vector<std::vector<std::size_t>> of(m);
  for (std::size_t i = 0; i < rules.size(); ++i) of[rules[i].lhs].push_back(i);
  std::vector<bool> reached(m, false);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    if (reached[n]) continue;
    reached[n] = true;
    for (std::size_t i : of[n])
      for (const Symbol& s : rules[i].rhs)
        if (s.is_nonterminal() && !reached[s.id]) stack.push_back(s.id);
  }
  std::erase_if(rules, [&](const Rule& r) { return !reached[r.lhs]; });
}

Result<void> normalize_impl(std::vector<Rule>& rules, std::uint32_t start) {
  const bool profile = env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
  std::uint32_t fresh = next_fresh(View{rules, std::nullopt});
  const std::size_t input_rules = rules.size();
  std::size_t iteration = 0;
  for (;;) {
    // Every iteration either settles or changes the rules; one that keeps
    // changing them this long would mean the stages broke that guarantee.
    check_invariant(iteration < kMaxNormalizationIterations,
                    "grammar normalization did not reach a fixed point within " +
                        std::to_string(kMaxNormalizationIterations) + " iterations");
    const std::size_t n = rules.size();
    const auto iteration_start = Clock::now();
    Edit edit(std::move(rules));
    rules = {};

    auto t = Clock::now();
    bool any_empty = false;
    edit.view().for_each([&](const Rule& r) { any_empty = any_empty || r.rhs.empty(); });
    if (any_empty) {
      std::vector<Rule> all;
      for (std::size_t i = 0; i < edit.base_len(); ++i) all.push_back(edit.rule(i));
      KESTRUM_TRY(std::vector<Rule> inlined, inline_null_productions(all, fresh));
      std::vector<std::size_t> handles;
      for (Rule& r : inlined) handles.push_back(edit.push(std::move(r)));
      edit.handles() = std::move(handles);
    }
    fresh = next_fresh(edit.view());
    edit.retain_non_reflexive_units();
    ++iteration;
    stage_line(profile, "inline_null_productions", iteration, t, n, edit.handles().size());

    t = Clock::now();
    std::size_t before = edit.handles().size();
    bool done = eliminate_right_recursion_in(edit, [&] { return fresh++; });
    check_normalization_growth(edit.handles().size(), input_rules);
    fresh = next_fresh(edit.view());
    stage_line(profile, "eliminate_right_recursion", iteration, t, before, edit.handles().size());

    t = Clock::now();
    before = edit.handles().size();
    const bool hidden_changed = eliminate_hidden_left_recursion(edit);
    check_normalization_growth(edit.handles().size(), input_rules);
    fresh = next_fresh(edit.view());
    stage_line(profile, "compute_nullable_and_eliminate_hidden_left_recursion", iteration, t, before,
               edit.handles().size());

    t = Clock::now();
    before = edit.handles().size();
    dedup_edit(edit);
    stage_line(profile, "dedup_rules", iteration, t, before, edit.handles().size());

    t = Clock::now();
    bool converged = edit.handles().size() == edit.base_len();
    for (std::size_t i = 0; i < edit.handles().size() && converged; ++i) {
      const std::size_t h = edit.handles()[i];
      converged = h == i || edit.rule(i) == edit.rule(h);
    }
    stage_line(profile, "ordered_handle_convergence_check", iteration, t, edit.handles().size(), n);

    if (Nullable::compute(edit.view()).nullable_count != 0 || hidden_changed) done = false;

    t = Clock::now();
    rules = std::move(edit).publish();
    stage_line(profile, "publish_and_destroy_iteration", iteration, t, n, rules.size());
    stage_line(profile, "fixed_point_iteration_total", iteration, iteration_start, n, rules.size());

    if (done) {
      remove_unreachable_owned(rules, start);
      return {};
    }
    if (!converged) continue;
    // Converged but not done: one last empty-rule inlining and clean-up.
    KESTRUM_TRY(std::vector<Rule> result, inline_null_productions(rules, fresh));
    std::erase_if(result, is_reflexive_unit);
    const bool differs = result != rules;
    rules = std::move(result);
    remove_unreachable_owned(rules, start);
    if (differs) {
      Edit last(std::move(rules));
      dedup_edit(last);
      rules = std::move(last).publish();
    }
    return {};
  }
}

Result<void> normalize_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  const bool validate = env_enabled("KESTRUM_VALIDATE_COMPILER_TEMPLATES") ||
                        env_enabled("KESTRUM_VALIDATE_COMPILER_NORMALIZATION");
  std::optional<std::vector<Rule>> expected;
  if (validate) {
    expected = rules;
    KESTRUM_TRY_VOID(reference::normalize_grammar(*expected, start));
  }
  KESTRUM_TRY_VOID(normalize_impl(rules, start));
  if (expected && *expected != rules) {
    std::string text = "ordered normalization differs from the reference normalization\nordered:";
    for (const Rule& r : rules) text += "\n  " + r.debug_string();
    text += "\nreference:";
    for (const Rule& r : *expected) text += "\n  " + r.debug_string();
    fail_internal_invariant(text);
  }
  return {};
}

}  // namespace kestrum::grammar_normalize
