// Prepared master proof tables: preparing them from the lexer's residual
// coordinates against putting back their saved form, over the Llama 3
// vocabulary (128,256 tokens) with a JSON grammar whose lexer is one flat
// automaton (identity residual coordinates installed, as the mask tests do).
//
//   prepare   prepare_master_provers_from_residual_coordinates on a copy of
//             the vocabulary index (slices already built)
//   restore   the saved bytes read and checked against the lexer's state
//             count, then installed (what loading does instead)
//
// Counters: bytes (saved length of the tables), states. Skips with a
// message without ../shared/vocab/llama3/tokenizer.json or when the lexer
// has epsilon moves.
//
// BM_SlicePreparation/long_token:N times the token slices' preparation
// (prepare_llg_slice_leftovers on a copy of the index without slices) over
// the same vocabulary, with N = 1 one more token of 10,000 characters
// (20,000 bytes); counters admitted_masks and admitted_mib give the size of
// the admitted-words table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/compile.h"
#include "api/grammar.h"
#include "dynamic_mask/master_route.h"
#include "dynamic_mask/slice_leftovers.h"
#include "identity_residuals.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/master_proof_artifact.h"
#include "mask_vocab/master_prover_prepare.h"
#include "mask_vocab/slice_trie.h"
#include "shared_vocab.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum {
namespace {

using constraint::Constraint;

const char* kGrammar = R"G(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[^"\\]*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
%ignore /[ \n]+/
)G";

struct Setup {
  std::unique_ptr<Constraint> c;
  const mask_vocab::DynamicMaskVocab* vocab = nullptr;  // with slices and tables
  std::string error;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    const Vocab* vocab = bench_support::llama3_vocab();
    if (vocab == nullptr) {
      out.error = "llama3 tokenizer.json not found under ../shared/vocab; skipped";
      return out;
    }
    setenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS", "0", 1);
    api::BuildOptions options;
    options.optimization = api::Optimization::FastBuild;
    options.end_tokens = {128001};
    Result<Constraint> r = api::compile_with(api::Grammar::from_lark(kGrammar), *vocab, options);
    unsetenv("KESTRUM_DYNAMIC_NONLITERAL_SINGLETONS");
    if (!r.ok()) {
      out.error = r.error().display();
      return out;
    }
    out.c = std::make_unique<Constraint>(std::move(r).value());
    if (!bench_support::install_identity_residuals(*out.c)) {
      out.error = "the lexer has epsilon moves; skipped";
      return out;
    }
    dynamic_mask::rebuild_dynamic_runtime_caches(*out.c);
    out.vocab = dynamic_mask::master_route_vocab(*out.c, out.c->dynamic_mask_vocab);
    if (out.vocab == nullptr || out.vocab->prepared_master.prover_row_ids->empty())
      out.error = "no master tables were prepared; skipped";
    return out;
  }();
  return s;
}

void BM_Prepare(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const mask_vocab::DynamicMaskSliceTrie* safe = mask_vocab::find_slice(*s.vocab, mask_vocab::kSafeStringSliceId);
  const mask_vocab::DynamicMaskSliceTrie* ws = mask_vocab::find_slice(*s.vocab, mask_vocab::kWhitespaceSliceId);
  const tokenizer::Tokenizer& tok = *s.c->tokenizer;
  for (auto _ : state) {
    mask_vocab::DynamicMaskVocab copy = *s.vocab;
    copy.prepared_master.clear();
    benchmark::DoNotOptimize(mask_vocab::prepare_master_provers_from_residual_coordinates(
        copy, tok, tok.num_states(), *safe->dfa, *ws->dfa, safe->slice_token_bytes, s.vocab->llg_master_max_safe_chars));
  }
  state.counters["states"] = tok.num_states();
}

void BM_Restore(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<std::uint8_t> bytes;
  ByteWriter w(bytes);
  mask_vocab::write_prepared_master_proof_artifact(mask_vocab::prepared_master_proof_artifact(*s.vocab), w);
  const std::uint32_t states = s.c->tokenizer->num_states();
  for (auto _ : state) {
    mask_vocab::DynamicMaskVocab copy = *s.vocab;
    ByteReader r(bytes);
    Result<mask_vocab::PreparedMasterProofArtifact> a = mask_vocab::read_prepared_master_proof_artifact(r);
    if (!a.ok() || mask_vocab::restore_prepared_master_proof_artifact(copy, std::move(a).value(), states)) {
      state.SkipWithError("the saved tables did not restore");
      return;
    }
    benchmark::DoNotOptimize(copy.prepared_master.prover_row_ids.get());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["states"] = states;
}

// The grammar's constraint over the vocabulary, plus one 10,000-character
// token when `long_token`; null (and `error`) when unavailable.
struct SliceSetup {
  std::unique_ptr<Constraint> c;
  std::string error;
};

SliceSetup slice_setup(bool long_token) {
  SliceSetup out;
  if (bench_support::llama3_vocab() == nullptr) {
    out.error = "llama3 tokenizer.json not found under ../shared/vocab; skipped";
    return out;
  }
  std::vector<Vocab::Pair> pairs = bench_support::load_shared_tokenizer_json("llama3");
  if (long_token) {
    std::string accents;
    for (int i = 0; i < 10000; ++i) accents += "\xC3\xA9";
    pairs.emplace_back(200000, std::vector<std::uint8_t>(accents.begin(), accents.end()));
  }
  const Vocab vocab = Vocab::create(std::move(pairs));
  api::BuildOptions options;
  options.optimization = api::Optimization::FastBuild;
  options.end_tokens = {128001};
  Result<Constraint> r = api::compile_with(api::Grammar::from_lark(kGrammar), vocab, options);
  if (!r.ok()) {
    out.error = r.error().display();
    return out;
  }
  out.c = std::make_unique<Constraint>(std::move(r).value());
  dynamic_mask::rebuild_dynamic_runtime_caches(*out.c);
  return out;
}

void BM_SlicePreparation(benchmark::State& state) {
  static const SliceSetup plain = slice_setup(false);
  static const SliceSetup with_long = slice_setup(true);
  const SliceSetup& s = state.range(0) ? with_long : plain;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::size_t masks = 0, bytes = 0;
  for (auto _ : state) {
    mask_vocab::DynamicMaskVocab copy = s.c->dynamic_mask_vocab;
    copy.llg_slice_leftovers.reset();
    dynamic_mask::prepare_llg_slice_leftovers(*s.c, copy);
    masks = copy.llg_master_admitted_words->size();
    bytes = 0;
    for (const auto& m : *copy.llg_master_admitted_words) bytes += m.size() * sizeof(std::uint32_t);
    benchmark::DoNotOptimize(copy.llg_slice_leftovers.get());
  }
  state.counters["admitted_masks"] = static_cast<double>(masks);
  state.counters["admitted_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

BENCHMARK(BM_SlicePreparation)->Name("BM_SlicePreparation")->ArgName("long_token")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->Name("BM_MasterProofTables/prepare")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Name("BM_MasterProofTables/restore")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
