// Dynamic compile driver and core.
#include "compiler/dynamic_compile.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "compiler/compile_pool.h"
#include "compiler/dynamic_constraint_assembly.h"
#include "compiler/dynamic_tokenizer_lane.h"
#include "compiler/grammar_transforms.h"
#include "compiler/macro_join.h"
#include "compiler/terminal_factoring.h"
#include "mask_fill/runtime_prepare.h"
#include "grammar_normalize/analysis.h"
#include "table_optimize/table_policy.h"
#include "lexer_compiler/large_bounded_repeat.h"

namespace kestrum::compiler {
namespace {

using constraint::Constraint;
using constraint::DynamicParserBackend;
using grammar::GrammarDef;
using lexer::Expr;
using u128 = unsigned __int128;

constexpr u128 kU128Max = ~u128{0};
constexpr size_t kTinyMaxTerminals = 16;
constexpr size_t kTinyMaxRules = 64;
constexpr size_t kTinyMaxDirectStates = 64;
constexpr u128 kSingleThreadMaxTotalStates = 4096;
constexpr u128 kSingleThreadMaxStates = 2048;

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// The estimated lexer states of synthesizing one terminal's automaton.
u128 estimated_synthesis_state_volume(const Expr&) {
  // TODO: estimate synthesis state volumes with the partition build's estimator.
  // Until then every terminal counts as too large, so no grammar takes the
  // one-worker schedule (its lanes overlap on the compile pool instead, which
  // changes the speed only).
  return kU128Max;
}

bool any_large_bounded_repeat(const std::vector<Expr>& exprs) {
  return std::any_of(exprs.begin(), exprs.end(), lexer_compiler::expression_contains_large_bounded_repeat);
}

struct CoreInputs {
  GrammarDef grammar;
  const Vocab& vocab;
  parse_table::GlrTableConstruction table_construction;
  bool finalize_runtime;
  DynamicParserBackend backend;
  bool source_start_nullable;
  std::optional<std::vector<Expr>> factored_expressions;
  bool factor_in_lane;
  bool tiny_single_thread;
  u128 estimated_total_states;
  u128 estimated_max_states;
  bool profile;
  Stopwatch total_clock;
  double prepare_ms;
};

struct TokenizerLaneOut {
  Result<DynamicTokenizerLaneResult> result;
  double factor_ms;
};

struct TableLaneOut {
  parse_table::GLRTable table;
  double table_ms;
  double analysis_ms;
};

struct VocabLaneOut {
  constraint::DynamicMaskVocab vocab;
  double ms;
};

Result<DynamicConstraint> dynamic_compile_core(CoreInputs in) {
  GrammarDef& grammar = in.grammar;
  // TODO: the dynamic mask quotient probe (KESTRUM_PROFILE_DYNAMIC_MASK_QUOTIENT).

  std::optional<grammar::DirectRegularAutomaton> direct_regular;
  std::optional<size_t> direct_states;
  if (in.backend == DynamicParserBackend::TemplateDfa && grammar.direct_regular_automaton) {
    direct_regular = std::move(grammar.direct_regular_automaton);
    grammar.direct_regular_automaton.reset();
    direct_states = direct_regular->states.size();
  }
  const auto terminal_count = static_cast<uint32_t>(grammar.terminals.size());
  std::vector<std::string> names;
  names.reserve(terminal_count);
  for (uint32_t t = 0; t < terminal_count; ++t) names.push_back(grammar.terminal_display_name(t));
  const bool parallel = !in.tiny_single_thread;

  if (in.profile)
    DiagLine(Channel::Profile, "dynamic_core_schedule")
        .kv("tiny_single_thread", in.tiny_single_thread)
        .kv("parallel", parallel)
        .kv("terminals", terminal_count)
        .kv("rules", grammar.rules.size())
        .kv("direct_states", direct_states ? "Some(" + std::to_string(*direct_states) + ")"
                                           : std::string("None"))
        .kv("estimated_total_states", u128_decimal(in.estimated_total_states))
        .kv("estimated_max_states", u128_decimal(in.estimated_max_states))
        .emit();

  auto tokenizer_lane = [&]() -> TokenizerLaneOut {
    Stopwatch clock;
    std::vector<Expr> exprs = in.factored_expressions ? std::move(*in.factored_expressions)
                                                      : prepare_factored_terminal_expressions(grammar);
    const double factor_ms = in.profile ? clock.elapsed_ms() : 0.0;
    const bool has_large_repeat = any_large_bounded_repeat(exprs);
    return TokenizerLaneOut{build_dynamic_tokenizer_lane(grammar, exprs, has_large_repeat, in.vocab,
                                                         in.finalize_runtime, in.profile),
                            factor_ms};
  };
  auto table_lane = [&]() -> TableLaneOut {
    Stopwatch analysis_clock;
    std::optional<grammar_normalize::AnalyzedGrammar> analyzed;
    if (!direct_regular) {
      analyzed = grammar_normalize::AnalyzedGrammar::from_grammar_def(grammar);
      Result<void> check = analyzed->check_dynamic_table_build_normal_form();
      if (!check.ok())
        fail_internal_invariant("[kestrum] grammar precondition violations:\n" + check.error().message());
    }
    const double analysis_ms = in.profile ? analysis_clock.elapsed_ms() : 0.0;
    Stopwatch table_clock;
    parse_table::GLRTable table;
    if (direct_regular) {
      // Dimensions only: the automaton itself travels to the assembly.
      table.num_states = static_cast<uint32_t>(*direct_states + 1);
      table.num_terminals = terminal_count;
      table.num_rules = 0;
    } else if (in.backend == DynamicParserBackend::OrdinaryDynamic) {
      table = table_optimize::build_executable_with_default_construction(*analyzed, in.table_construction);
    } else {
      table = table_optimize::build_with_default_construction(*analyzed, in.table_construction);
    }
    const double table_ms = table_clock.elapsed_ms();
    analyzed.reset();
    return TableLaneOut{std::move(table), table_ms, analysis_ms};
  };
  auto vocab_lane = [&]() -> VocabLaneOut {
    Stopwatch clock;
    // TODO: with finalize_runtime, a per-constraint dynamic mask vocabulary sharing the prepared index.
    // Until the dynamic mask engine exists the index stays empty.
    constraint::DynamicMaskVocab v;
    return VocabLaneOut{std::move(v), clock.elapsed_ms()};
  };

  auto [tok, table_and_vocab] =
      macro_join_if(parallel, "dynamic_tokenizer_and_table_vocab", tokenizer_lane, [&] {
        return macro_join_if(parallel, "dynamic_table_and_vocab", table_lane, vocab_lane);
      });
  auto& [table_out, vocab_out] = table_and_vocab;
  if (!tok.result.ok()) return std::move(tok.result).error();
  DynamicTokenizerLaneResult lane = std::move(tok.result).value();

  std::optional<Stopwatch> finalize_clock;
  if (in.profile) {
    if (in.factor_in_lane)
      DiagLine(Channel::Profile, "dynamic_factor_overlap")
          .ms("factor_ms", tok.factor_ms)
          .ms("analysis_ms", table_out.analysis_ms)
          .kv("table_overlap", true)
          .emit();
    finalize_clock.emplace();
  }

  std::vector<constraint::SpecialTokenTerminal> specials =
      constraint::collect_special_token_terminals(grammar.terminals);
  DynamicConstraint dc = from_parts_with_dynamic_vocab_backend_unfinalized(
      in.backend, std::move(table_out.table), std::move(names), std::move(lane.runtime_tokenizer),
      std::move(direct_regular), grammar.ignore_terminal, std::move(specials), in.vocab,
      std::move(vocab_out.vocab));
  // TODO: install the structural route's mask tokenizer quotient on the dynamic mask vocabulary.

  if (in.finalize_runtime) rebuild_dynamic_runtime_caches(dc.constraint);
  KESTRUM_TRY_VOID(set_composition_start_nullable(dc.constraint, in.source_start_nullable));
  dc.set_composition_grammar(std::move(grammar));
  // TODO: cache the external-vocabulary save artifact (dynamic constraint file format).

  if (in.profile) {
    double wall = 0;
    for (double v : {tok.factor_ms + lane.elapsed_ms, table_out.analysis_ms + table_out.table_ms,
                     vocab_out.ms})
      if (!std::isnan(v)) wall = std::max(wall, v);
    DiagLine(Channel::Profile, "dynamic_compile")
        .kv("finalize_runtime", in.finalize_runtime)
        .ms("prepare_ms", in.prepare_ms)
        .ms("analysis_ms", table_out.analysis_ms)
        .ms("tokenizer_ms", lane.elapsed_ms)
        .ms("table_ms", table_out.table_ms)
        .ms("dynamic_vocab_ms", vocab_out.ms)
        .ms("finalize_ms", finalize_clock->elapsed_ms())
        .ms("parallel_core_wall_ms", wall)
        .ms("total_ms", in.total_clock.elapsed_ms())
        .emit();
  }
  return dc;
}

}  // namespace

bool tiny_dynamic_grammar(const GrammarDef& grammar) {
  return grammar.terminals.size() <= kTinyMaxTerminals && grammar.rules.size() <= kTinyMaxRules &&
         (!grammar.direct_regular_automaton ||
          grammar.direct_regular_automaton->states.size() <= kTinyMaxDirectStates);
}

void rebuild_dynamic_runtime_caches(Constraint& c) { dynamic_mask::rebuild_dynamic_runtime_caches(c); }

Result<void> set_composition_start_nullable(Constraint& c, bool nullable) {
  if (c.template_parser)
    // TODO: a nullable start on the native template parser.
    return Error::compilation("the native template parser is not available yet");
  if (!c.table.table)
    return Error::compilation("composition start nullability needs a parse table");
  c.table.table->set_embedded_start_nullable(nullable);
  return {};
}

Result<DynamicConstraint> compile_dynamic_owned_impl(GrammarDef grammar, const Vocab& vocab,
                                                     parse_table::GlrTableConstruction table_construction,
                                                     bool finalize_runtime,
                                                     DynamicParserBackend parser_backend) {
  // TODO: open the "dynamic.core" build-trace session and take the early-overlap path when it applies.
  // TODO: prepare the native template parser; until then its backend is
  // refused before any work (its assembly has nothing to install).
  if (parser_backend != DynamicParserBackend::OrdinaryDynamic)
    return Error::compilation("the native template parser is not available yet");
  const bool source_start_nullable = grammar.start_is_nullable();

  const bool profile = env_flag_enabled("KESTRUM_PROFILE_COMPILE_SUMMARY");
  Stopwatch total_clock;
  Stopwatch prepare_clock;
  const bool force_cfg_runtime = env_present("KESTRUM_DYNAMIC_FORCE_CFG_RUNTIME");
  const bool input_direct_regular = grammar.direct_regular_automaton.has_value();
  if (profile)
    DiagLine(Channel::Profile, "dynamic_path")
        .kv("input_direct_regular", input_direct_regular)
        .kv("force_cfg_runtime", force_cfg_runtime)
        .emit();
  if (!input_direct_regular || force_cfg_runtime) {
    grammar.direct_regular_automaton.reset();
    KESTRUM_TRY(grammar, prepare_dynamic_glr_transforms_impl(
                             std::move(grammar), parser_backend == DynamicParserBackend::OrdinaryDynamic));
  }
  const double prepare_ms = profile ? prepare_clock.elapsed_ms() : 0.0;

  const bool tiny = tiny_dynamic_grammar(grammar);
  const bool quotient_probe = env_present("KESTRUM_PROFILE_DYNAMIC_MASK_QUOTIENT");
  std::optional<std::vector<Expr>> factored;
  bool large_bounded_repeat = false;
  bool factor_in_lane = false;
  if (tiny || quotient_probe) {
    factored = prepare_factored_terminal_expressions(grammar);
    large_bounded_repeat = any_large_bounded_repeat(*factored);
  } else {
    factor_in_lane = true;
  }
  u128 total_states = kU128Max;
  u128 max_states = kU128Max;
  if (tiny && !large_bounded_repeat) {
    total_states = 0;
    max_states = 0;
    for (const Expr& e : *factored) {
      const u128 v = estimated_synthesis_state_volume(e);
      total_states = total_states > kU128Max - v ? kU128Max : total_states + v;
      max_states = std::max(max_states, v);
    }
  }
  const bool tiny_single_thread = tiny && !large_bounded_repeat &&
                                  total_states <= kSingleThreadMaxTotalStates &&
                                  max_states <= kSingleThreadMaxStates;

  CoreInputs in{std::move(grammar),   vocab,          table_construction, finalize_runtime,
                parser_backend,       source_start_nullable, std::move(factored), factor_in_lane,
                tiny_single_thread,   total_states,   max_states,         profile,
                total_clock,          prepare_ms};
  tbb::task_arena* pool = nullptr;
  if (tiny_single_thread) pool = single_thread_compile_pool();
  if (pool == nullptr) pool = compile_thread_pool();
  return run_in_pool(pool, [&in] { return dynamic_compile_core(std::move(in)); });
}

}  // namespace kestrum::compiler
