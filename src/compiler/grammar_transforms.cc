// Grammar transform drivers.
#include "compiler/grammar_transforms.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "compiler/reduction_length_bound.h"
#include "compiler/rule_pruning.h"
#include "compiler/single_use_inline.h"
#include "compiler/terminal_compaction.h"
#include "grammar_normalize/normal_form.h"
#include "grammar_normalize/normalization.h"
#include "grammar_normalize/null_inline.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;

constexpr size_t kDefaultMaxRuntimeReductionLen = 5;

bool compile_profile_enabled() {
  return env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY");
}

// The normal form chosen by the caller: the table-build form (no empty
// rules, no right recursion, no hidden left recursion) unless the dynamic
// GLR form (only no empty rules) is asked for.
// KESTRUM_DYNAMIC_TABLE_BUILD_NORMAL_FORM=1 gives the dynamic GLR path the
// table-build form too.
Result<void> normalize(GrammarDef& grammar, bool dynamic_glr) {
  if (!dynamic_glr || env_true_only("KESTRUM_DYNAMIC_TABLE_BUILD_NORMAL_FORM"))
    return grammar_normalize::normalize_grammar(grammar.rules, grammar.start);
  return grammar_normalize::normalize_dynamic_glr_grammar(grammar.rules, grammar.start);
}

// Steps shared by the two dynamic drivers after the nullable expansion.
Result<bool> dynamic_parser_stages(GrammarDef& grammar, bool dynamic_glr, bool profile) {
  const size_t rules_before = grammar.rules.size();
  std::optional<Stopwatch> clock;
  if (profile) clock.emplace();
  KESTRUM_TRY_VOID(normalize(grammar, dynamic_glr));
  if (profile)
    DiagLine::stage_profile("grammar_transform")
        .kv("stage", dynamic_glr ? "normalize_dynamic_glr_grammar" : "normalize_grammar")
        .ms("ms", clock->elapsed_ms())
        .kv("rules_before", rules_before)
        .kv("rules_after", grammar.rules.size())
        .emit();

  const std::set<uint32_t> protected_nts = protected_nonterminals(grammar);
  inline_single_use_nonterminals(grammar, protected_nts, grammar.start);
  const size_t max_len = max_runtime_reduction_len();
  bound_runtime_reduction_length(grammar, max_len);
  inline_post_bound_single_use_nonterminals(grammar, protected_nts, max_len, grammar.start);
  return compact_unused_terminals(grammar);
}

}  // namespace

std::set<uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar) {
  std::set<uint32_t> out;
  for (const grammar::Terminal& t : grammar.terminals)
    if (t.is_nullable()) out.insert(t.id());
  return out;
}

std::set<uint32_t> protected_nonterminals(const GrammarDef& grammar) {
  std::set<uint32_t> out;
  for (const auto& [id, name] : grammar.nonterminal_names) out.insert(id);
  out.insert(grammar.start);
  return out;
}

size_t max_runtime_reduction_len() {
  const std::optional<std::string> raw = env_raw("KESTRUM_MAX_RUNTIME_REDUCTION_LEN");
  if (!raw) return kDefaultMaxRuntimeReductionLen;
  std::string_view digits = *raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultMaxRuntimeReductionLen;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultMaxRuntimeReductionLen;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return kDefaultMaxRuntimeReductionLen;
  return value;
}

Result<GrammarDef> prepare_dynamic_glr_transforms_impl(GrammarDef grammar, bool dynamic_glr) {
  const bool profile = compile_profile_enabled();
  const std::set<uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);
  KESTRUM_TRY_VOID(dynamic_parser_stages(grammar, dynamic_glr, profile));
  return grammar;
}

Result<std::pair<GrammarDef, bool>> prepare_dynamic_parser_after_terminal_domain_impl(
    GrammarDef grammar, bool dynamic_glr) {
  KESTRUM_TRY(const bool compacted, dynamic_parser_stages(grammar, dynamic_glr, false));
  return std::make_pair(std::move(grammar), compacted);
}

Result<GrammarDef> prepare_grammar_for_vocab_partition(GrammarDef grammar) {
  const std::set<uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);
  KESTRUM_TRY(grammar.rules,
              grammar_normalize::inline_null_productions(grammar.rules, grammar.num_nonterminals()));
  grammar.rules = prune_unreachable_rules(grammar.rules, grammar.start);
  compact_unused_terminals(grammar);
  return grammar;
}

}  // namespace kestrum::compiler
