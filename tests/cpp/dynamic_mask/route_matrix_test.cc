// The route matrix: every walker, lane and proof of the mask fill against
// the brute-force commit oracle (support/mask_oracle.h), bit for bit, at
// every step of random walks. Each state's reference mask is computed once;
// then the state is filled again under every route of its table (the
// walker forced through the per-thread choices, each per-call proof switch
// turned off in turn), each fill fresh and uncached.
//
// Grammars: the commit oracle's table and the engine's edge cases, plus
// grammars that exercise the proofs (long string and number terminals,
// bounded repeats, keyword sets, many terminals sharing prefixes, JSON).
// Vocabularies: the case's tokens
// with every string of one and two bytes over the grammar's alphabet and
// random longer ones (always), and the Llama 3 and GPT-2 vocabularies when
// ../shared/vocab holds them (a few short walks; skipped otherwise).
// Tables: flat 16-bit and 32-bit (epsilon-free lexers), the configuration
// table of the epsilon-free lexer, an epsilon lexer, the flat and
// configuration tables again with residual coordinates, and the flat table
// over the vocabulary's prepared index.
//
// The process-wide switches (read once per process) are covered by running
// this binary's RouteMatrix tests under each of them (tests/cpp/CMakeLists.txt).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../bench/shared_vocab.h"
#include "constraint/constraint_fixture.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dense_walk/lazy_union_walk.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/hot_scalar_edges.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_fill/vocab_instances.h"
#include "support/commit_oracle.h"
#include "support/flat_walk_tables.h"
#include "support/mask_grammar_cases.h"
#include "support/mask_oracle.h"
#include "support/partitioned_lexer.h"
#include "support/residual_coordinates.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::ConstraintState;
using constraint::commit_oracle::GrammarCase;
using test_support::ScopedEnv;
namespace oracle = constraint::mask_oracle;

// Two carry residual coordinates (the direct lanes and the prepared master
// provers read them); the last walks the vocabulary's prepared index (its
// prefix tree) instead of the one built from the constraint's tokens.
enum class Table { Flat16, Flat32, Config, Epsilon, Flat16Residuals, ConfigResiduals, Flat16VocabIndex };

constexpr Table kTables[] = {Table::Flat16,          Table::Flat32,          Table::Config,          Table::Epsilon,
                             Table::Flat16Residuals, Table::ConfigResiduals, Table::Flat16VocabIndex};

bool is_flat(Table t) {
  return t == Table::Flat16 || t == Table::Flat32 || t == Table::Flat16Residuals || t == Table::Flat16VocabIndex;
}

const char* table_name(Table t) {
  switch (t) {
    case Table::Flat16:
      return "flat16";
    case Table::Flat32:
      return "flat32";
    case Table::Config:
      return "config";
    case Table::Epsilon:
      return "epsilon";
    case Table::Flat16Residuals:
      return "flat16 with residual coordinates";
    case Table::ConfigResiduals:
      return "config with residual coordinates";
    default:
      return "flat16 over the vocabulary's index";
  }
}

using Env = std::vector<std::pair<const char*, const char*>>;

// One way to fill: the per-thread walker choices and the per-call switches
// set (name, value) while it fills.
struct Route {
  const char* name;
  bool flat_only = false;  // a flat-table walker: only for flat tables
  FlatWalker flat = FlatWalker::Selected;
  HotScalarGate hot = HotScalarGate::Selected;
  LazyUnionWalk lazy = LazyUnionWalk::Selected;
  Env env = {};
};

// The selected walker with per-call switches set.
Route switched(const char* name, Env env) {
  return {name, false, FlatWalker::Selected, HotScalarGate::Selected, LazyUnionWalk::Selected, std::move(env)};
}

const std::vector<Route>& routes() {
  using F = FlatWalker;
  using H = HotScalarGate;
  using L = LazyUnionWalk;
  static const Env no_masters = {{"KESTRUM_DISABLE_CONFIG_MASTER", "1"},
                                 {"KESTRUM_DISABLE_FINITE_EXCLUSION_MASTER", "1"},
                                 {"KESTRUM_DISABLE_DEMAND_TERMINAL_PROOF", "1"}};
  static const std::vector<Route> r = {
      {"selected"},
      {"generic walk", true, F::Generic},
      {"generic walk, hot-scalar lane forced", true, F::Generic, H::Forced},
      {"generic walk without master proofs", true, F::Generic, H::Off, L::Selected, no_masters},
      {"dense walk", true, F::Dense},
      {"dense walk without the hot lane", true, F::DenseWithoutHotLane},
      {"dense hot lane untested", true, F::DenseLaneUntested},
      {"dense hot lane by root ranges", true, F::DenseLaneByRootRanges},
      {"dense walk, lazy unions on", true, F::Dense, H::Selected, L::On},
      {"dense walk, lazy unions off", true, F::Dense, H::Selected, L::Off},
      {"hot-scalar lane forced", false, F::Selected, H::Forced},
      {"hot-scalar lane off", false, F::Selected, H::Off},
      {"lazy unions on", false, F::Selected, H::Selected, L::On},
      {"lazy unions off", false, F::Selected, H::Selected, L::Off},
      switched("no master proofs", no_masters),
      // Every proven master taken, however much is left to walk.
      switched("master proofs always taken",
               {{"KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "4000000000"}}),
      switched("no demand proof cap", {{"KESTRUM_DISABLE_DEMAND_PROOF_CAP", "1"}}),
      switched("no precollapse master", {{"KESTRUM_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER", "1"}}),
      switched("no scalar dispatch", {{"KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1"}}),
      switched("no parser lexer projection", {{"KESTRUM_DISABLE_PARSER_LEXER_PROJECTION", "1"}}),
      switched("no observation cache or early filter", {{"KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1"},
                                                        {"KESTRUM_DISABLE_EARLY_OBSERVATION_FILTER", "1"}}),
      switched("no boundary vocabulary", {{"KESTRUM_DISABLE_BOUNDARY_VOCAB", "1"}}),
  };
  return r;
}

// Grammars whose terminals give the proofs and the lanes something to
// prove: long strings and numbers (master and slice proofs inside a
// terminal), bounded repeats (repeat radii), keyword sets beside
// identifiers and many terminals sharing prefixes (partitioned tries,
// observation classes), and JSON. Tokens: a few long ones that run deep
// into the terminals; the synthetic vocabulary adds the short ones.
const std::vector<GrammarCase>& proof_cases() {
  static const std::vector<GrammarCase> cases = {
      {"long_strings",
       false,
       R"G(
start: "[" [STRING ("," STRING)*] "]"
STRING: /"[a-c \\]*"/
%ignore " "
)G",
       {"\"abcabcabcabcabc", "abcabcabcabc\"", "\"a b c\",\"", "\\\\\\\\", "\"\\", "\"]", "\",", " \"", "\"\""}},
      {"long_numbers",
       false,
       R"G(
start: NUMBER ("," NUMBER)*
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
)G",
       {"1234567890", "0.000001", "-9e+10", "1.5E-3", "00", "12,34", "e+", ".5,", "-0"}},
      {"bounded_repeats",
       false,
       R"G(
start: (A | B | C)+
A: /a{2,4}/
B: /ba{0,2}/
C: /c{3,12}/
)G",
       {"aaaa", "aaaaa", "baa", "ccc", "cccccccccccc", "ccccccccccccc", "aab", "bccc"}},
      {"keyword_set",
       false,
       R"G(
start: stmt+
stmt: ("if" | "in" | "int" | "inline" | "for" | "foreach" | "format" | "return") ID ";" | ID "=" ID ";"
ID: /[a-z]+/
%ignore " "
)G",
       {"inline", "int ", "foreach", "format", "return", "ret", "for ", "formats", "if x;", "x=y;"}},
      {"shared_prefixes",
       false,
       R"G(
start: (P1 | P2 | P3 | P4 | P5 | P6 | P7 | P8 | P9 | P10 | ";")+
P1: "pre"
P2: "prefix"
P3: "prefixes"
P4: "prelude"
P5: "press"
P6: "pressure"
P7: "pr"
P8: /pro[a-e]+/
P9: /p[0-9]{1,3}/
P10: "preprefix"
)G",
       {"prefixes", "prelude;", "pressure", "prepre", "fixes", "ssure", "proabc", "p123", "p1234", "preprefix"}},
      {"json_full", false, bench_support::kJsonLarkGrammar,
       {"{\"", "\":", "\",\"", "true", "null", "false", "1.5e10", "\\\"", "[{", "}]", "\"\\u00e9\""}},
  };
  return cases;
}

// The byte alphabet of a case: every byte of its grammar's tokens.
std::string alphabet_of(const GrammarCase& gc) {
  std::set<char> seen;
  for (const std::string& t : gc.tokens) seen.insert(t.begin(), t.end());
  return std::string(seen.begin(), seen.end());
}

// The case's tokens (id = position), every string of one and two bytes
// over its alphabet, `extra` random ones of 3 to 10 bytes, then the end
// token, the last id.
std::vector<std::string> synthetic_tokens(const GrammarCase& gc, int extra, std::uint32_t seed) {
  const std::string alphabet = alphabet_of(gc);
  std::vector<std::string> out = gc.tokens;
  std::set<std::string> seen(out.begin(), out.end());
  for (char a : alphabet) {
    if (seen.insert(std::string(1, a)).second) out.emplace_back(1, a);
    for (char b : alphabet)
      if (seen.insert(std::string{a, b}).second) out.push_back(std::string{a, b});
  }
  std::mt19937 rng(seed);
  for (int k = 0; k < extra && !alphabet.empty(); ++k) {
    std::string s;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    if (seen.insert(s).second) out.push_back(s);
  }
  out.emplace_back("\x01");
  return out;
}

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

// The constraint of `def` over `vocab` on `table`; the end token is
// `end_token` when set. Null when this lexer cannot have the table.
Built build(const grammar::GrammarDef& def, const Vocab& vocab, std::optional<std::uint32_t> end_token, Table table) {
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  if (table == Table::Epsilon) test_support::install_partitioned_tokenizer(c, def);
  if (table == Table::Flat16Residuals || table == Table::ConfigResiduals) {
    if (c.tokenizer->has_epsilon_transitions()) return {};
    residual_coordinates::install_identity_residuals(c);
  }
  if (table == Table::Flat16VocabIndex) c.dynamic_mask_vocab = runtime_dynamic_vocab_for_vocab(vocab);
  if (end_token) {
    const std::uint32_t ends[] = {*end_token};
    EXPECT_TRUE(c.with_end_tokens(ends).ok());
  }
  rebuild_dynamic_runtime_caches(c);
  auto& flat = c.dynamic_mask_vocab.mask_tokenizer_fast_transitions;
  switch (table) {
    case Table::Flat16:
    case Table::Flat16Residuals:
    case Table::Flat16VocabIndex:
      if (!flat) return {};
      break;
    case Table::Flat32:
      if (!flat || !std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat)) return {};
      flat = flat_walk_tables::widen(std::get<mask_vocab::FullWalkFlat16Tables>(*flat));
      break;
    case Table::Config:
    case Table::ConfigResiduals:
      flat.reset();
      break;
    case Table::Epsilon:
      if (!c.tokenizer->has_epsilon_transitions() || flat) return {};
      break;
  }
  std::uint32_t limit = 0;
  for (const VocabEntry e : vocab.entries()) limit = std::max(limit, e.id + 1);
  return Built{std::make_shared<const Constraint>(std::move(c)), limit};
}

// With `reversed`, the ids spell the same strings in the opposite order
// (the end token stays last).
Built build_synthetic(const GrammarCase& gc, Table table, std::uint32_t seed, bool reversed = false) {
  std::vector<std::string> texts = synthetic_tokens(gc, 60, seed);
  if (reversed) std::reverse(texts.begin(), texts.end() - 1);
  const Vocab vocab =
      Vocab::create(constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(texts)));
  return build(constraint::commit_oracle::lower_case(gc), vocab, static_cast<std::uint32_t>(texts.size() - 1), table);
}

// A fresh, uncached fill of `s` along `route`.
std::vector<std::uint32_t> route_fill(const ConstraintState& s, const Route& route) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : route.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
  ScopedFlatWalker flat(route.flat);
  ScopedHotScalarGate hot(route.hot);
  ScopedLazyUnionWalk lazy(route.lazy);
  s.clear_cached_mask();
  Result<std::vector<std::uint32_t>> got = s.mask();
  s.clear_cached_mask();
  if (!got.ok()) {
    ADD_FAILURE() << route.name << ": fill failed: " << got.error().display();
    return {};
  }
  return std::move(got).value();
}

// Whether `got` is the exact mask of `s`: `want` (the brute force) off the
// end tokens, the end tokens set exactly when `s` accepts; nothing at all
// once terminated.
bool exact(const ConstraintState& s, const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want,
           std::uint32_t id_limit, std::string& why) {
  if (s.terminated) {
    for (std::uint32_t w : got)
      if (w != 0) {
        why = "a terminated state has a non-empty mask";
        return false;
      }
    return true;
  }
  if (got.size() != s.constraint().mask_len()) {
    why = "mask of " + std::to_string(got.size()) + " words";
    return false;
  }
  for (std::uint32_t t = 0; t < id_limit; ++t)
    if (!oracle::is_end_token(s.constraint(), t) && oracle::bit(got, t) != oracle::bit(want, t)) {
      why = oracle::describe_difference(got, want, id_limit);
      return false;
    }
  for (std::uint32_t e : *s.constraint().end_tokens)
    if (oracle::bit(got, e) != s.is_accepting()) {
      why = "end token " + std::to_string(e) + " does not follow is_accepting";
      return false;
    }
  return true;
}

// Random walks from the start state; at every step every route applicable
// to `table` fills exactly. The walk follows the reference, now and then
// committing a random token. Returns the number of route fills compared.
int run_matrix(const Built& b, Table table, const std::string& label, int sequences, int steps, std::uint32_t seed) {
  SCOPED_TRACE(label + " / " + table_name(table));
  const ResultCacheBypass uncached;
  const bool flat = is_flat(table);
  std::mt19937 rng(seed);
  int compared = 0;
  for (int q = 0; q < sequences; ++q) {
    ConstraintState s = b.constraint->start();
    std::string trace = "start";
    for (int step = 0;; ++step) {
      const std::vector<std::uint32_t> want = oracle::brute_force_mask(s, b.id_limit);
      for (const Route& route : routes()) {
        if (route.flat_only && !flat) continue;
        std::string why;
        if (!exact(s, route_fill(s, route), want, b.id_limit, why)) {
          ADD_FAILURE() << route.name << " after " << trace << ": " << why;
          return compared;
        }
        ++compared;
      }
      if (step == steps || s.terminated) break;
      const std::optional<std::uint32_t> pick = oracle::random_allowed(want, b.id_limit, rng);
      const std::uint32_t id = pick && rng() % 8 != 0 ? *pick : static_cast<std::uint32_t>(rng() % b.id_limit);
      trace += " " + std::to_string(id);
      (void)s.commit_token(id);
    }
  }
  return compared;
}

std::vector<GrammarCase> all_cases() {
  std::vector<GrammarCase> out = constraint::commit_oracle::grammar_cases();
  for (const GrammarCase& gc : oracle::engine_edge_cases()) out.push_back(gc);
  for (const GrammarCase& gc : proof_cases()) out.push_back(gc);
  return out;
}

// Every grammar on every table over its synthetic vocabulary. A table the
// lexer cannot have (no epsilon moves after the partitioned build) is
// skipped; each table must serve some grammar. The routes' own counters
// show that each forced road was taken.
TEST(RouteMatrix, EveryRouteEqualsTheCommitsOverSyntheticVocabularies) {
  const full_walk_dense::DenseFormCounts dense_before = full_walk_dense::dense_form_counts();
  const HotScalarLaneCounts hot_before = hot_scalar_lane_counts();
  const LazyUnionWalkCounts lazy_before = lazy_union_walk_counts();
  std::uint32_t seed = 12001;
  testing::internal::CaptureStderr();
  {
    ScopedEnv profile("KESTRUM_PROFILE_MASTER_PROFITABILITY");
    for (Table table : kTables) {
      int compared = 0;
      for (const GrammarCase& gc : all_cases()) {
        const Built b = build_synthetic(gc, table, seed);
        if (!b.constraint) continue;
        compared += run_matrix(b, table, gc.name, 3, 8, seed++);
        if (testing::Test::HasFatalFailure()) break;
      }
      EXPECT_GT(compared, 500) << table_name(table);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  int masters = 0;
  for (std::size_t at = 0; (at = err.find("profitable=true", at)) != std::string::npos; ++at) ++masters;
  const full_walk_dense::DenseFormCounts& dense = full_walk_dense::dense_form_counts();
  const LazyUnionWalkCounts& lazy = lazy_union_walk_counts();
  std::printf("masters %d, dense hot lane %llu, hot-scalar lane %llu, lazy unions %llu + %llu\n", masters,
              static_cast<unsigned long long>(dense.hot_lane_completed - dense_before.hot_lane_completed),
              static_cast<unsigned long long>(hot_scalar_lane_counts().walks - hot_before.walks),
              static_cast<unsigned long long>(lazy.flat16 - lazy_before.flat16),
              static_cast<unsigned long long>(lazy.dispatch - lazy_before.dispatch));
  // Each road runs unless a process-wide switch of the ctest variant shuts it.
  auto unset = [](const char* name) { return std::getenv(name) == nullptr; };
  if (unset("KESTRUM_DISABLE_LAZY_TOKEN_SLICES")) EXPECT_GT(masters, 0);
  if (unset("KESTRUM_DISABLE_DENSE_HOT_LANE")) EXPECT_GT(dense.hot_lane_completed, dense_before.hot_lane_completed);
  if (unset("KESTRUM_EXPERIMENT_HOT_SCALAR_CACHE")) EXPECT_GT(hot_scalar_lane_counts().walks, hot_before.walks);
  if (unset("KESTRUM_DISABLE_LAZY_UNION_WALK")) EXPECT_GT(lazy.flat16, lazy_before.flat16);
  EXPECT_GT(lazy.dispatch, lazy_before.dispatch);
}

// No cache (the result cache, the hot-scalar store, the subset and lazy
// union tables, the slice and proof memos, the per-state mask) may answer
// for a freed constraint or state, nor for another vocabulary. Constraints
// are built and freed in a loop, three alive at a time, every table in
// turn, each grammar twice in a row over vocabularies whose ids spell its
// strings in opposite orders (same lexer and parser states, other masks),
// so that new objects reuse freed addresses and equal states meet other
// vocabularies. Every mask, filled as a caller fills it (twice: the second
// from the per-state cache), must equal a fresh fill with the result cache,
// the hot-scalar lane and the lazy unions off, and the commits. The ctest
// variants run this with the result cache storing every fill, the
// hot-scalar store kept per thread, and the cache's other modes.
TEST(RouteMatrix, CachesNeverAnswerForAFreedConstraintOrState) {
  struct Live {
    Built b;
    ConstraintState s;
    std::string name;
  };
  const std::vector<GrammarCase> cases = all_cases();
  const Route fresh = {"fresh", false, FlatWalker::Generic, HotScalarGate::Off, LazyUnionWalk::Off};
  std::deque<Live> live;
  std::mt19937 rng(14001);
  int compared = 0;
  for (int round = 0; round < 4 * static_cast<int>(cases.size()); ++round) {
    const GrammarCase& gc = cases[(round / 2) % cases.size()];
    const bool reversed = round % 2 == 1;
    for (std::size_t k = 0; k < std::size(kTables); ++k) {
      const Table table = kTables[(round / 2 + k) % std::size(kTables)];
      Built b = build_synthetic(gc, table, 15001 + round / 2, reversed);
      if (!b.constraint) continue;
      ConstraintState s = b.constraint->start();
      live.push_back(Live{std::move(b), std::move(s),
                          std::string(gc.name) + " / " + table_name(table) + (reversed ? " / reversed" : "")});
      break;
    }
    while (live.size() > 3) live.pop_front();
    for (Live& l : live) {
      if (l.s.terminated) continue;
      SCOPED_TRACE(l.name + " round " + std::to_string(round));
      const Result<std::vector<std::uint32_t>> got = l.s.mask();
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_EQ(*l.s.mask(), *got) << "the per-state cache";
      const ConstraintState copy = l.s.clone();
      std::vector<std::uint32_t> reference;
      {
        const ResultCacheBypass uncached;
        reference = route_fill(copy, fresh);
      }
      ASSERT_EQ(*got, reference) << oracle::describe_difference(*got, reference, l.b.id_limit);
      std::string why;
      ASSERT_TRUE(exact(l.s, *got, oracle::brute_force_mask(l.s, l.b.id_limit), l.b.id_limit, why)) << why;
      ++compared;
      const std::optional<std::uint32_t> pick = oracle::random_allowed(*got, l.b.id_limit, rng);
      if (pick) (void)l.s.commit_token(*pick);
    }
  }
  EXPECT_GT(compared, 100);
}

// A real vocabulary along a few short random walks over JSON and two of
// the proof grammars, on the flat and the epsilon tables.
void run_real(const char* name, std::vector<Vocab::Pair> pairs) {
  if (pairs.empty()) GTEST_SKIP() << name << " not found under ../shared/vocab";
  const Vocab vocab = Vocab::create(std::move(pairs));
  std::uint32_t seed = 13001;
  int tables = 0;
  for (const GrammarCase& gc : proof_cases()) {
    const std::string n = gc.name;
    if (n != "json_full" && n != "keyword_set" && n != "long_numbers") continue;
    const grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
    for (Table table : {Table::Flat16, Table::Epsilon}) {
      const Built b = build(def, vocab, std::nullopt, table);
      if (!b.constraint) continue;
      ++tables;
      EXPECT_GT(run_matrix(b, table, std::string(name) + " / " + gc.name, 1, 4, seed++), 0);
    }
  }
  EXPECT_GE(tables, 4);
}

TEST(RouteMatrixReal, Llama3) { run_real("llama3", bench_support::load_shared_tokenizer_json("llama3")); }

TEST(RouteMatrixReal, Gpt2) { run_real("gpt2", bench_support::load_shared_encoder_json("gpt2")); }

}  // namespace
}  // namespace kestrum::dynamic_mask
