// Partitioned tokenizer compilation; see partitioned_build.h.
#include "lexer_compiler/partitioned_build.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer_compiler/adaptive_limits.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/nested_group_op.h"
#include "lexer_compiler/single_group_future.h"

namespace kestrum::lexer_compiler {
namespace {

constexpr const char* kTimingVar = "KESTRUM_PROFILE_TOKENIZER_TIMING";
constexpr const char* kTopVar = "KESTRUM_PROFILE_DYNAMIC_TOKENIZER_TOP";

// The summary switch: the timing switch, else the top switch (set means on).
bool summary_profile_enabled() {
  return env_present(kTimingVar) || env_present(kTopVar);
}

lexer::DFA compile_plain(std::span<const lexer::Expr> exprs,
                         std::optional<std::span<const std::string>> labels) {
  return compile_with_plan_internal_options(
             build_exclusion_compile_plan_with_labels(exprs, labels), false, false)
      .dfa;
}

void check_counts(size_t n, std::span<const uint32_t> partition_ids,
                  std::optional<ResidualIsolationClasses> residual_classes,
                  std::optional<std::span<const std::string>> labels) {
  check_invariant(partition_ids.size() == n, "one lexer partition id is required per terminal");
  if (residual_classes)
    check_invariant(residual_classes->size() == n,
                    "one residual isolation class entry is required per terminal");
  if (labels)
    check_invariant(labels->size() == n, "one profile label is required per terminal");
}

// Every partition holds only unprotected terminals, or only protected
// terminals of one class.
void validate_residual_classes(const PartitionTerminalMap& partitions,
                               ResidualIsolationClasses classes) {
  for (const auto& [id, terminals] : partitions) {
    std::optional<uint32_t> first_class;
    bool any_protected = false, any_unprotected = false;
    for (size_t t : terminals) {
      const std::optional<uint32_t>& c = classes[t];
      if (!c) {
        any_unprotected = true;
        continue;
      }
      any_protected = true;
      if (!first_class) {
        first_class = *c;
      } else if (*first_class != *c) {
        fail_internal_invariant(
            "assertion `left == right` failed: one lexer partition cannot contain distinct "
            "protected residual classes\n  left: " +
            std::to_string(*first_class) + "\n right: " + std::to_string(*c));
      }
    }
    check_invariant(!(any_protected && any_unprotected),
                    "one lexer partition cannot mix protected and unprotected residual "
                    "coordinates");
  }
}

size_t distinct_partition_count(std::span<const uint32_t> ids) {
  return std::set<uint32_t>(ids.begin(), ids.end()).size();
}

}  // namespace

std::vector<LexerComponent> compile_terminal_partition_components(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> profile_labels,
    std::span<const uint32_t> partition_ids,
    std::optional<ResidualIsolationClasses> residual_classes) {
  const bool per_partition_profile = env_present(kTimingVar);
  const bool summary_profile = summary_profile_enabled();

  // TODO: replace repeated sub-expressions by embedded DFAs here once the
  // repeated sub-expression rewrite exists; the input list is used as is,
  // and the profile line reports no rewrite time.
  const std::span<const lexer::Expr> in_use = exprs;
  const double rewrite_ms = 0.0;

  const Stopwatch setup_clock;
  check_invariant(partition_ids.size() == in_use.size(),
                  "one lexer partition id is required per terminal");
  PartitionTerminalMap partitions;
  for (size_t t = 0; t < partition_ids.size(); ++t) partitions[partition_ids[t]].push_back(t);
  if (residual_classes) {
    check_invariant(residual_classes->size() == in_use.size(),
                    "one residual isolation class entry is required per terminal");
    validate_residual_classes(partitions, *residual_classes);
  }
  // The partitions plan in parallel, so a shared cache must be complete
  // before the first of them starts.
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared =
      shared_duplicate_nested_group_op_cache(in_use, partitions);
  double prewarm_ms = 0.0;
  if (shared) {
    const Stopwatch prewarm_clock;
    prewarm_shared_duplicate_nested_group_ops(shared);
    prewarm_ms = prewarm_clock.elapsed_ms();
  }
  const double setup_ms = setup_clock.elapsed_ms() - prewarm_ms;

  const Stopwatch compile_clock;
  std::vector<PartitionJob> jobs;
  jobs.reserve(partitions.size());
  for (auto& [id, terminals] : partitions) jobs.push_back(PartitionJob{id, std::move(terminals)});
  PartitionCompileContext context;
  context.exprs = in_use;
  context.profile_labels = profile_labels;
  context.shared_cache = shared;
  context.profile = per_partition_profile;
  context.residual_isolation_classes = residual_classes;
  std::vector<LexerComponent> components = compile_partition_components(jobs, context);

  if (summary_profile) {
    DiagLine::raw("[kestrum/profile][tokenizer_partition_components_top]")
        .kv("terminals", in_use.size())
        .kv("components", components.size())
        .ms("rewrite_ms", rewrite_ms)
        .ms("setup_ms", setup_ms)
        .ms("prewarm_ms", prewarm_ms)
        .ms("compile_wall_ms", compile_clock.elapsed_ms())
        .ms("total_ms", rewrite_ms + setup_clock.elapsed_ms())
        .emit();
  }
  return components;
}

Regex compile_terminal_partitions(std::span<const lexer::Expr> exprs,
                                  std::optional<std::span<const std::string>> profile_labels,
                                  std::span<const uint32_t> partition_ids,
                                  std::optional<ResidualIsolationClasses> residual_classes,
                                  bool adaptive) {
  const bool summary_profile = summary_profile_enabled();
  const Stopwatch total_clock;
  const size_t n = exprs.size();
  check_counts(n, partition_ids, residual_classes, profile_labels);
  if (n == 0) return Regex(compile_plain(exprs, std::nullopt));
  const size_t partition_count = distinct_partition_count(partition_ids);
  // One partition is an ordinary terminal list: no root, no components.
  if (partition_count == 1) return Regex(compile_plain(exprs, profile_labels));

  const Stopwatch partition_clock;
  std::vector<LexerComponent> components =
      compile_terminal_partition_components(exprs, profile_labels, partition_ids,
                                            residual_classes);
  const double partition_compile_ms = partition_clock.elapsed_ms();

  const Stopwatch adaptive_clock;
  if (adaptive)
    components = adaptively_determinize_components(std::move(components),
                                                   adaptive_lexer_state_limit());
  const double adaptive_ms = adaptive_clock.elapsed_ms();

  if (components.size() == 1) return Regex(remap_component_groups(std::move(components[0]), n));

  double combine_ms = 0.0, futures_ms = 0.0;
  lexer::DFA dfa = combine_lexer_components_under_epsilon_root(std::move(components), n,
                                                               &combine_ms, &futures_ms);
  if (summary_profile) {
    DiagLine::raw("[kestrum/profile][tokenizer] partitioned_build")
        .kv("terminals", n)
        .kv("partitions", partition_count)
        .ms("partition_compile_ms", partition_compile_ms)
        .ms("adaptive_ms", adaptive_ms)
        .ms("combine_ms", combine_ms)
        .ms("futures_ms", futures_ms)
        .ms("total_ms", total_clock.elapsed_ms())
        .emit();
  }
  return Regex(std::move(dfa));
}

lexer::DFA remap_component_groups(LexerComponent component, size_t n) {
  const lexer::DFA& src = component.dfa;
  lexer::DFA out(src.num_states());
  out.ensure_group_capacity(n);
  const std::vector<size_t>& ids = component.terminals;
  if (!ids.empty()) {
    for (size_t k = 0; k < ids.size(); ++k) {
      const size_t global = ids[k];
      if (global >= out.num_groups()) continue;
      out.set_group_u8set(static_cast<uint32_t>(global),
                          checked_at(src.group_id_to_u8set(), k, "lexer component group table"));
    }
  }
  // Local bits past the id list and global ids of n or more are dropped.
  const auto remap = [&](const BitSet& local) {
    BitSet global(n);
    for (uint64_t k : local.iter_ones()) {
      if (k >= ids.size()) break;
      if (ids[k] < n) global.set(ids[k]);
    }
    return global;
  };
  for (uint32_t s = 0; s < src.num_states(); ++s) {
    const lexer::DFAState& st = src.states()[s];
    out.set_transitions_from_sorted_entries(s, st.transitions);
    for (uint32_t e : st.epsilon_targets) out.add_epsilon_transition(s, e);
    out.overwrite_state_metadata(s, remap(st.finalizers), remap(st.possible_future_group_ids));
  }
  return out;
}

lexer::DFA combine_lexer_components_under_epsilon_root(std::vector<LexerComponent> components,
                                                       size_t n, double* combine_ms,
                                                       double* futures_ms) {
  const Stopwatch combine_clock;
  lexer::DFA out(1);
  out.ensure_group_capacity(n);
  BitSet root_futures(n);
  for (LexerComponent& c : components) {
    check_invariant(c.dfa.num_states() > 0, "lexer component has no states");
    for (uint64_t g : c.dfa.states()[0].possible_future_group_ids.iter_ones()) {
      const size_t global = checked_at(c.terminals, g, "lexer component terminal ids");
      if (global < n) root_futures.set(global);
    }
    const uint32_t start = out.append_rebased_component(std::move(c.dfa), c.terminals);
    out.add_epsilon_transition(0, start);
  }
  if (combine_ms) *combine_ms = combine_clock.elapsed_ms();
  const Stopwatch futures_clock;
  out.set_possible_future_group_ids(0, std::move(root_futures));
  if (futures_ms) *futures_ms = futures_clock.elapsed_ms();
  return out;
}

// ---- Entry family.

Regex build_regex_partitioned(std::span<const lexer::Expr> exprs,
                              std::span<const uint32_t> partition_ids) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, std::nullopt, adaptive);
}

Regex build_regex_partitioned_with_adaptive(std::span<const lexer::Expr> exprs,
                                            std::span<const uint32_t> partition_ids,
                                            bool adaptive) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, std::nullopt, adaptive);
}

Regex build_regex_partitioned_with_profile_labels(std::span<const lexer::Expr> exprs,
                                                  std::span<const std::string> profile_labels,
                                                  std::span<const uint32_t> partition_ids) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, profile_labels, partition_ids, std::nullopt,
                                     adaptive);
}

Regex build_regex_partitioned_with_residual_isolation(std::span<const lexer::Expr> exprs,
                                                      std::span<const uint32_t> partition_ids,
                                                      ResidualIsolationClasses residual_classes) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, residual_classes,
                                     adaptive);
}

Regex build_regex_partitioned_with_profile_labels_and_adaptive(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, bool adaptive) {
  return compile_terminal_partitions(exprs, profile_labels, partition_ids, std::nullopt,
                                     adaptive);
}

Regex build_regex_partitioned_with_adaptive_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const uint32_t> partition_ids,
    ResidualIsolationClasses residual_classes, bool adaptive) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, residual_classes,
                                     adaptive);
}

Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, ResidualIsolationClasses residual_classes) {
  const bool adaptive = adaptive_lexer_enabled();
  return compile_terminal_partitions(exprs, profile_labels, partition_ids, residual_classes,
                                     adaptive);
}

Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    std::span<const lexer::Expr> exprs, std::span<const std::string> profile_labels,
    std::span<const uint32_t> partition_ids, ResidualIsolationClasses residual_classes,
    bool adaptive) {
  return compile_terminal_partitions(exprs, profile_labels, partition_ids, residual_classes,
                                     adaptive);
}

Regex build_regex_local_small_product(std::span<const lexer::Expr> exprs) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
  plan.sequential_when_small = true;
  return Regex(compile_with_plan_internal_options(std::move(plan), false, false).dfa);
}

// ---- Residual state maps.

bool tokenizer_state_live_for_group(std::span<const lexer::DFAState> states, size_t g,
                                    uint32_t state) {
  const lexer::DFAState& s = checked_at(states, state, "tokenizer states");
  // BitSet::get is false past the domain.
  return s.finalizers.get(g) || s.possible_future_group_ids.get(g);
}

bool residual_state_live(const lexer::DFA& residual, uint32_t state) {
  return tokenizer_state_live_for_group(residual.states(), 0, state);
}

bool residual_state_map_agrees(const lexer::DFA& tokenizer, size_t g,
                               std::span<const uint32_t> state_map, const lexer::DFA& residual) {
  const auto& states = tokenizer.states();
  if (state_map.size() != states.size()) return false;
  for (uint32_t s = 0; s < states.size(); ++s) {
    const bool live = tokenizer_state_live_for_group(states, g, s);
    const uint32_t r = state_map[s];
    if (r == lexer::kDeadState) {
      if (live) return false;
    } else if (r >= residual.num_states() || live != residual_state_live(residual, r)) {
      return false;
    }
  }
  return true;
}

void sort_pairs_by_first(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::shared_ptr<const tokenizer::TerminalExclusionCertificate> build_terminal_exclusion_certificate(
    const TerminalExclusionFacts& facts, std::span<const ExclusionCoordinates> mapped_states) {
  constexpr uint32_t kGone = tokenizer::TerminalExclusionResidualState::kGone;
  if (facts.exclusion_partners != 1 || facts.intersection_partners != 0 ||
      !facts.trace_records_exclusion)
    return nullptr;
  if (!facts.left_component || !facts.right_component ||
      *facts.left_component == *facts.right_component)
    return nullptr;
  if (!facts.left_residual || !facts.right_residual) return nullptr;
  const lexer::DFA& left = *facts.left_residual;
  const lexer::DFA& right = *facts.right_residual;
  const std::optional<std::vector<std::optional<uint32_t>>> remaining =
      single_group_dfa_max_remaining(right);
  if (!remaining) return nullptr;
  std::vector<tokenizer::TerminalExclusionResidualState> triples;
  triples.reserve(mapped_states.size());
  for (const auto& [l, r] : mapped_states) {
    if (l == lexer::kDeadState || l >= left.num_states() || !residual_state_live(left, l))
      return nullptr;
    tokenizer::TerminalExclusionResidualState t{l, kGone, kGone};
    if (r != lexer::kDeadState && r < right.num_states() && residual_state_live(right, r)) {
      const std::optional<uint32_t>& bound = checked_at(*remaining, r, "remaining-length table");
      if (!bound) return nullptr;
      t.right_state = r;
      t.right_max_remaining = *bound;
    }
    triples.push_back(t);
  }
  std::optional<tokenizer::TerminalExclusionCertificate> cert =
      tokenizer::TerminalExclusionCertificate::create(facts.left_residual, std::move(triples));
  if (!cert) return nullptr;
  return std::make_shared<const tokenizer::TerminalExclusionCertificate>(std::move(*cert));
}

bool attach_terminal_exclusion_certificates(
    tokenizer::TerminalResidualCoordinates& record,
    std::vector<std::shared_ptr<const tokenizer::TerminalExclusionCertificate>> certificates) {
  std::optional<tokenizer::TerminalResidualCoordinates> out =
      tokenizer::TerminalResidualCoordinates::with_exclusion_certificates(record,
                                                                          std::move(certificates));
  if (!out) return false;
  record = std::move(*out);
  return true;
}

// ---- Bounded-code residual run time.

// TODO: answer from the bounded-code liveness oracle once it exists; until
// then no terminal is served by the bounded-code residual run time.
bool expression_may_support_bounded_code_residual_runtime(const lexer::Expr&) { return false; }
bool expression_supports_bounded_code_residual_runtime(const lexer::Expr&) { return false; }

std::vector<LexerComponent> lexer_components_from_pairs(std::vector<LexerComponentPair> pairs) {
  std::vector<LexerComponent> out;
  out.reserve(pairs.size());
  for (LexerComponentPair& p : pairs) {
    // Every full side is ready already; release the synthesized side now.
    lexer::DFA full = std::move(p.full);
    p.synthesized = lexer::DFA();
    p.state_map = {};
    out.push_back(LexerComponent{std::move(p.terminals), std::move(full), p.protected_residual});
  }
  return out;
}

}  // namespace kestrum::lexer_compiler
