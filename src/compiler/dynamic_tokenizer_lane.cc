// The dynamic tokenizer lane.
#include "compiler/dynamic_tokenizer_lane.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "compiler/tokenizer_build.h"
#include "lexer_compiler/expr_inspect.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/regex_build.h"
#include "lexer/regex_parse.h"
#include "tokenizer/tokenizer_determinize.h"

namespace kestrum::compiler {
namespace {

using grammar::GrammarDef;
using lexer::Expr;

constexpr size_t kMasterProverGateMinTerminals = 96;
constexpr uint64_t kDefaultMasterProverMinCandidates = 32;
constexpr uint64_t kDefaultMaxDeterminizeSourceStates = 1;
constexpr uint64_t kDefaultMaxDeterminizedStates = 8192;

// Vocabulary cache slot of the safe-string byte set.
struct VocabSafeSliceBytes {
  U8Set bytes;
};

// Whether the deferred dense run-time materialisation applies to a terminal.
bool expression_supports_deferred_dense_runtime(const Expr&) {
  // TODO: answer from the lexer compiler's deferred dense run-time plan.
  // Until then no terminal is deferred: the ordinary partitioned build serves all.
  return false;
}

std::vector<std::string> display_names(const GrammarDef& g) {
  std::vector<std::string> out;
  out.reserve(g.terminals.size());
  for (uint32_t t = 0; t < g.terminals.size(); ++t) out.push_back(g.terminal_display_name(t));
  return out;
}

}  // namespace

U8Set llg_safe_slice_token_bytes_for_vocab(const Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabSafeSliceBytes>()) return hit->bytes;
  const lexer::DFA dfa = lexer_compiler::compile_terminal_expr_dfa(
      lexer::parse_regex("[^\"\\\\\\x00-\\x1F\\x7F]+", /*utf8=*/true));
  const uint32_t start = 0;
  const lexer::StateList start_set = dfa.epsilon_closure({&start, 1});
  U8Set out;
  for (const VocabEntry& e : vocab.entries()) {
    lexer::StateList cur = start_set;
    for (uint8_t b : e.bytes) {
      if (cur.empty()) break;
      cur = dfa.step_all({cur.data(), cur.size()}, b);
    }
    bool accepted = false;
    for (uint32_t s : cur) accepted |= !dfa.states()[s].finalizers.is_zero();
    if (!accepted) continue;
    for (uint8_t b : e.bytes) out.insert(b);
  }
  vocab.vocab_derived_cache_set_internal<VocabSafeSliceBytes>(
      std::make_shared<const VocabSafeSliceBytes>(VocabSafeSliceBytes{out}));
  return out;
}

size_t dynamic_direct_residual_master_prover_candidate_count(std::span<const Expr> exprs,
                                                             const U8Set& safe_bytes) {
  size_t n = 0;
  for (const Expr& e : exprs) {
    const U8Set support = lexer_compiler::expr_u8set(e);
    if ((support & safe_bytes) == safe_bytes) ++n;
  }
  return n;
}

Result<DynamicTokenizerLaneResult> build_dynamic_tokenizer_lane(const GrammarDef& grammar,
                                                                std::span<const Expr> exprs,
                                                                bool large_bounded, const Vocab& vocab,
                                                                bool eager_vocab, bool compile_summary) {
  Stopwatch clock;
  const bool quotient_allowed = env_present("KESTRUM_DYNAMIC_MASK_TOKEN_QUOTIENT") && !large_bounded;
  // TODO: try the virtual tokenizer, then (quotient_allowed) the structural tokenizer pair.
  // Both answer "none" until they exist, which leaves the ordinary route.
  (void)quotient_allowed;
  (void)eager_vocab;

  const std::vector<std::string> labels = display_names(grammar);
  ResidualClasses classes = lexer_residual_isolation_classes(grammar);
  tokenizer::Tokenizer tok;
  if (env_present("KESTRUM_LEXER_SINGLETONS") || env_present("KESTRUM_LEXER_ADAPTIVE") ||
      env_present("KESTRUM_ADAPTIVE_LEXER_MAX_DEPTH")) {
    const bool singletons = env_flag("KESTRUM_LEXER_SINGLETONS", false);
    const std::vector<uint32_t> ids =
        lexer_partition_ids_with_residual_classes(grammar, singletons, classes);
    tok = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
        exprs, &labels, ids, &classes, std::nullopt, false, true);
  } else {
    const bool nonliteral = env_flag("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", true);
    uint64_t next_class = 0;
    for (const auto& c : classes)
      if (c) next_class = std::max<uint64_t>(next_class, uint64_t{*c} + 1);
    size_t deferred = 0;
    for (size_t i = 0; i < exprs.size(); ++i) {
      if (!expression_supports_deferred_dense_runtime(exprs[i])) continue;
      if (next_class > std::numeric_limits<uint32_t>::max())
        fail_internal_invariant("residual isolation class id overflow");
      classes[i] = static_cast<uint32_t>(next_class++);
      ++deferred;
    }
    if (deferred > 0) {
      // TODO: build the exact partitioned run-time tokenizer of deferred dense terminals.
      return Error::compilation("deferred dense run-time tokenizers are not available yet");
    }
    if (grammar.terminals.size() >= kMasterProverGateMinTerminals) {
      const bool force = env_flag_enabled("KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS");
      const bool automatic = env_flag_enabled_by_default("KESTRUM_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS");
      const uint64_t minimum = env_u64("KESTRUM_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES",
                                       kDefaultMasterProverMinCandidates);
      const U8Set safe = llg_safe_slice_token_bytes_for_vocab(vocab);
      const size_t candidates = dynamic_direct_residual_master_prover_candidate_count(exprs, safe);
      const bool selected = force || (automatic && !nonliteral && candidates >= minimum);
      if (compile_summary || env_present("KESTRUM_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS"))
        DiagLine(Channel::Profile, "direct_residual_master_gate")
            .kv("terminals", grammar.terminals.size())
            .kv("candidates", candidates)
            .kv("min_candidates", minimum)
            .kv("force", force)
            .kv("auto", automatic)
            .kv("selected", selected)
            .emit();
      classes = lexer_residual_isolation_classes(grammar);
      const std::vector<uint32_t> ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, nonliteral);
      tok = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
          exprs, &labels, ids, &classes, false, selected, true);
    } else {
      const std::vector<uint32_t> ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, nonliteral);
      tok = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
          exprs, &labels, ids, &classes, std::nullopt, false, true);
    }
  }
  tokenizer::isolate_start_state_and_drain_nullable_terminals(tok);

  // Full determinization of a small physical tokenizer with epsilon moves.
  if (tok.has_epsilon_transitions()) {
    const uint64_t n = tok.num_states();
    const uint64_t t = tok.transition_count();
    uint64_t source_limit = env_u64("KESTRUM_DYNAMIC_LEXER_MAX_SOURCE_STATES",
                                    kDefaultMaxDeterminizeSourceStates, EnvZero::UseDefault);
    // A 32-bit setting: wider values count as unparsable.
    if (source_limit > std::numeric_limits<uint32_t>::max())
      source_limit = kDefaultMaxDeterminizeSourceStates;
    const bool attempted = n <= source_limit;
    if (attempted) {
      const uint64_t budget =
          std::max<uint64_t>(1, t > std::numeric_limits<uint64_t>::max() / 6
                                    ? std::numeric_limits<uint64_t>::max()
                                    : 6 * t);
      const uint64_t state_limit = env_u64("KESTRUM_DYNAMIC_LEXER_MAX_STATES",
                                           kDefaultMaxDeterminizedStates, EnvZero::UseDefault);
      if (auto det = tokenizer::try_full_determinization(tok, state_limit, budget))
        tok = std::move(det->tokenizer);
    }
    if (compile_summary)
      DiagLine(Channel::Profile, "dynamic_lexer_determinization")
          .kv("source_states", n)
          .kv("source_transitions", t)
          .kv("source_state_limit", source_limit)
          .kv("attempted", attempted)
          .kv("final_states", tok.num_states())
          .kv("final_transitions", tok.transition_count())
          .emit();
  }

  DynamicTokenizerLaneResult out{std::move(tok), std::nullopt, 0};
  out.elapsed_ms = clock.elapsed_ms();
  return out;
}

}  // namespace kestrum::compiler
