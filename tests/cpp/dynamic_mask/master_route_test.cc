// The master route of the generic walk against the brute-force commit
// oracle (support/mask_oracle.h) and against the same walk with the route
// switched off, bit for bit, at every step of random walks over grammars
// whose roots sit inside string-like terminals (unbounded, bounded to a few
// characters, with and without whitespace inside), next to grammars where
// no master can be proven. Walks run over flat tables and over the
// configuration table of an epsilon-free and of an epsilon lexer (whose
// coordinates are numbered per fill and must not key the proof memo).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../bench/shared_vocab.h"
#include "constraint/constraint_fixture.h"
#include "dynamic_mask/engine_switches.h"
#include "dense_walk/dense_master_scope.h"
#include "dynamic_mask/master_route.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "dynamic_mask/slice_leftovers.h"
#include "dense_walk/lazy_union_walk.h"
#include "dense_walk/subset_walk.h"
#include "support/mask_oracle.h"
#include "support/partitioned_lexer.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using test_support::ScopedEnv;

enum class Table { Flat, ConfigNoEpsilon, ConfigEpsilon };

struct Case {
  const char* name;
  const char* lark;
};

// Safe-string tokens of 1 to 6 characters (ASCII and multi-byte), spaces
// and line breaks, tokens with quotes and backslashes, mixed tokens.
const std::vector<std::string>& tokens() {
  static const std::vector<std::string> t = {
      "\"", "a", "b", "ab", "abc", "hello", "world!", "x y", " ", "  ", "\n", " \n", "\t", "\"a", "a\"", "\\",
      "\\n", "\",", ",", "[", "]", ", \"", "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "a\xC3\xA9", "12", "7",
      "abcd", "abcde", "\"]", "{", "}", ":", "true", "\" ", "z\n", "q\\"};
  return t;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"string_list", R"G(
start: "[" (STRING ("," STRING)*)? "]"
STRING: /"[^"\\]*"/
%ignore /[ \t\n]+/
)G"},
      {"bounded_string", R"G(
start: STRING ("," STRING)*
STRING: /"[^"\\\n]{0,3}"/
)G"},
      {"string_without_whitespace", R"G(
start: STRING+
STRING: /"[^"\\ \n\t]*"/
)G"},
      {"two_string_kinds", R"G(
start: (KEY ":" VALUE ",")*
KEY: /"k[^"\\]*"/
VALUE: /"[^"\\]*"/ | /[0-9]+/
)G"},
      {"adjacent_text_runs", R"G(
start: "\"" TEXT+ "\""
TEXT: /[^"\\]+/
)G"},
      {"no_master", R"G(
start: NUMBER ("," NUMBER)*
NUMBER: /[0-9]+/
)G"},
  };
  return c;
}

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

// With `eager_slices` the slices are installed here; otherwise the first
// walk that looks for a master builds them.
// `extra` tokens follow the shared ones.
Built build(const Case& cs, Table table, bool eager_slices = true, const std::vector<std::string>& extra = {}) {
  std::vector<std::pair<std::uint32_t, std::string>> numbered;
  for (std::uint32_t i = 0; i < tokens().size(); ++i) numbered.emplace_back(i, tokens()[i]);
  for (const std::string& t : extra) numbered.emplace_back(static_cast<std::uint32_t>(numbered.size()), t);
  const auto end_token = static_cast<std::uint32_t>(numbered.size());
  numbered.emplace_back(end_token, "\x01");
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(cs.lark);
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(numbered));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  if (table == Table::ConfigEpsilon) test_support::install_partitioned_tokenizer(c, def);
  const std::uint32_t ends[] = {end_token};
  EXPECT_TRUE(c.with_end_tokens(ends).ok());
  rebuild_dynamic_runtime_caches(c);
  if (eager_slices) {
    prepare_llg_slice_leftovers(c, c.dynamic_mask_vocab);  // a no-op where slices are prepared already
    EXPECT_FALSE(c.dynamic_mask_vocab.llg_master_residual_ops->empty()) << cs.name;
  } else if (!token_slices_enabled()) {
    EXPECT_TRUE(c.dynamic_mask_vocab.llg_master_residual_ops->empty()) << cs.name;
    EXPECT_NE(c.dynamic_mask_vocab.lazy_master_vocab, nullptr) << cs.name;
  }
  if (table != Table::Flat) c.dynamic_mask_vocab.mask_tokenizer_fast_transitions.reset();
  return Built{std::make_shared<const Constraint>(std::move(c)), end_token + 1};
}

std::vector<std::uint32_t> fresh_mask(constraint::ConstraintState& s) {
  s.clear_cached_mask();
  return *s.mask();
}

// Counts, over the walks, the fills whose master was proven and paid (the
// generic walk's profitability line, the dense walk's gate line).
int masters_in(const std::string& err) {
  int n = 0;
  for (std::size_t at = 0; (at = err.find("profitable=true", at)) != std::string::npos; ++at) ++n;
  return n;
}

// `walks` random walks of up to 12 steps (an allowed token five times in
// six) with the master route's profile on: every state passes the commit
// oracle and its fill equals the fill with the config and finite-exclusion
// masters off and the dense walk's profitability gate closed.
void walk_masters_on_and_off(const Built& b, std::mt19937& rng, int walks) {
  ScopedEnv profile("KESTRUM_PROFILE_MASTER_PROFITABILITY");
  ScopedEnv gates("KESTRUM_DIAG_CANDIDATE_GATES");
  for (int q = 0; q < walks; ++q) {
    constraint::ConstraintState s = b.constraint->start();
    std::string trace = "start";
    for (int step = 0; step < 12 && !s.terminated; ++step) {
      if (!constraint::mask_oracle::check_state(s, b.id_limit, trace)) break;
      const std::vector<std::uint32_t> on = fresh_mask(s);
      std::vector<std::uint32_t> off;
      {
        ScopedEnv no_config("KESTRUM_DISABLE_CONFIG_MASTER");
        ScopedEnv no_finite("KESTRUM_DISABLE_FINITE_EXCLUSION_MASTER");
        ScopedEnv no_dense("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0");
        off = fresh_mask(s);
      }
      ASSERT_EQ(on, off) << trace;
      const std::uint32_t id = constraint::mask_oracle::random_walk_token(on, b.id_limit, rng);
      trace += " " + std::to_string(id);
      (void)s.commit_token(id);
    }
  }
}

TEST(MasterRoute, EveryFillEqualsCommitsAndTheWalkWithoutTheRoute) {
  const ResultCacheBypass uncached;
  ScopedFlatWalker generic(FlatWalker::Generic);
  std::uint32_t seed = 23;
  for (Table table : {Table::Flat, Table::ConfigNoEpsilon, Table::ConfigEpsilon}) {
    int masters = 0;
    for (std::size_t k = 0; k < cases().size(); ++k) {
      const Case& cs = cases()[k];
      SCOPED_TRACE(std::string(cs.name) + " table " + std::to_string(static_cast<int>(table)));
      const Built b = build(cs, table, (k + static_cast<std::size_t>(table)) % 2 == 0);
      std::mt19937 rng(seed++);
      testing::internal::CaptureStderr();
      walk_masters_on_and_off(b, rng, 10);
      const int here = masters_in(testing::internal::GetCapturedStderr());
      if (std::string(cs.name) == "no_master") {
        EXPECT_EQ(here, 0);
      }
      masters += here;
    }
    std::printf("table %d: %d masters\n", static_cast<int>(table), masters);
    EXPECT_GT(masters, 5) << "table " << static_cast<int>(table);  // the route ran
  }
}

// A dense walk's table and lazy-union road.
struct DenseMode {
  const char* name;
  Table table;
  LazyUnionWalk lazy;
};

// The dense walks take the master too: over flat tables (one root, and
// several roots on the lazy union road), over the cached subset table of a
// dispatching epsilon lexer and over the lazy union table of its roots.
// Every fill equals the commit oracle and the same walk without masters.
TEST(MasterRoute, DenseWalksUnderAMasterEqualTheWalkWithoutIt) {
  const ResultCacheBypass uncached;
  const DenseMode modes[] = {{"flat_dense", Table::Flat, LazyUnionWalk::Off},
                        {"flat_lazy_union", Table::Flat, LazyUnionWalk::On},
                        {"subset_table", Table::ConfigEpsilon, LazyUnionWalk::Off},
                        {"lazy_union_dispatch", Table::ConfigEpsilon, LazyUnionWalk::On}};
  std::uint32_t seed = 71;
  for (const DenseMode& m : modes) {
    ScopedFlatWalker dense(FlatWalker::Selected);
    ScopedLazyUnionWalk lazy(m.lazy);
    int masters = 0;
    const std::uint64_t plans = scalar_dispatch_plans();
    const std::uint64_t lazy_flat = lazy_union_walk_counts().flat16, lazy_dispatch = lazy_union_walk_counts().dispatch;
    for (std::size_t k = 0; k < cases().size(); ++k) {
      const Case& cs = cases()[k];
      SCOPED_TRACE(std::string(cs.name) + " " + m.name);
      const Built b = build(cs, m.table, k % 2 == 0);
      std::mt19937 rng(seed++);
      testing::internal::CaptureStderr();
      walk_masters_on_and_off(b, rng, 8);
      const std::string err = testing::internal::GetCapturedStderr();
      const int here = masters_in(err);
      if (std::string(cs.name) == "no_master") {
        EXPECT_EQ(here, 0);
      }
      masters += here;
    }
    const LazyUnionWalkCounts& lu = lazy_union_walk_counts();
    std::printf("%s: %d masters, %llu subset plans, %llu+%llu lazy union walks\n", m.name, masters,
                static_cast<unsigned long long>(scalar_dispatch_plans() - plans),
                static_cast<unsigned long long>(lu.flat16 - lazy_flat), static_cast<unsigned long long>(lu.dispatch - lazy_dispatch));
    if (m.table == Table::ConfigEpsilon && m.lazy == LazyUnionWalk::Off) {
      EXPECT_GT(scalar_dispatch_plans(), plans);
    }
    EXPECT_GT(masters, 5) << m.name;  // the dense walks asked for masters
  }
}

// Safe-string tokens far past the master slice's counted length: one
// failed the preparation (70,000 characters), one was taken for whitespace
// by a whitespace-only master (40,000 characters set the key's whitespace
// bit), and they are walked under every master. Masks equal the commits
// and the walk without masters, over the flat and the configuration table.
TEST(MasterRoute, LongSafeTokensAreWalkedUnderAMaster) {
  const ResultCacheBypass uncached;
  ScopedFlatWalker generic(FlatWalker::Generic);
  std::string accents;
  for (int i = 0; i < 10000; ++i) accents += "\xC3\xA9";
  const std::vector<std::string> long_tokens = {std::string(70000, 'x'), accents, std::string(40000, 'y'),
                                                std::string(70000, ' ')};
  const std::vector<Case> long_cases = {
      cases()[0],  // the string terminal holds every safe string
      {"short_words_and_whitespace", R"G(
start: "\"" SHORT? (WS SHORT?)* "\""
SHORT: /[^"\\\x00-\x1F]{1,12}/
WS: /[ \t\n\r]+/
)G"},
  };
  std::uint32_t seed = 97;
  for (Table table : {Table::Flat, Table::ConfigNoEpsilon}) {
    for (const Case& cs : long_cases) {
      SCOPED_TRACE(std::string(cs.name) + " table " + std::to_string(static_cast<int>(table)));
      const Built b = build(cs, table, true, long_tokens);
      std::mt19937 rng(seed++);
      testing::internal::CaptureStderr();
      walk_masters_on_and_off(b, rng, 6);
      EXPECT_GT(masters_in(testing::internal::GetCapturedStderr()), 0);
    }
  }
}

// The permille rule: 0 accepts only a residual of 0, so no master pays
// and the masks stay exact.
TEST(MasterRoute, ProfitabilityRule) {
  EXPECT_TRUE(master_profitable(100, 100, 1000));   // equal work pays
  EXPECT_FALSE(master_profitable(101, 100, 1000));
  EXPECT_FALSE(master_profitable(std::nullopt, 100, 1000));
  EXPECT_TRUE(master_profitable(0, 0, 0));
  EXPECT_FALSE(master_profitable(1, 1u << 20, 0));
  EXPECT_TRUE(master_profitable(0xFFFFFFFFu, ~std::uint64_t{0}, 2));  // saturated products
  {
    ScopedEnv p("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "+500");
    EXPECT_EQ(master_max_residual_permille(), 500u);
  }
  {
    ScopedEnv p("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", " 500");
    EXPECT_EQ(master_max_residual_permille(), 1000u);
  }
  const ResultCacheBypass uncached;
  ScopedFlatWalker generic(FlatWalker::Generic);
  ScopedEnv p("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0");
  const Built b = build(cases()[0], Table::Flat);
  constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, "permille 0", 6, 10, 5);
}

// The master decision over the prepared tables: a string terminal contains
// the safe-string slice from inside the string; from outside it does not.
TEST(MasterRoute, ResidualCountsFollowTheMasterTrie) {
  const Built b = build(cases()[0], Table::Flat);
  const mask_vocab::DynamicMaskVocab& v = b.constraint->dynamic_mask_vocab;
  const mask_vocab::DynamicMaskSliceTrie* master = find_slice(v, mask_vocab::kMasterSliceId);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(*v.llg_master_residual_ops, mask_vocab::master_residual_ops(*master->trie));
  EXPECT_EQ(v.llg_master_node_token_markers->size(), master->trie->nodes.size());
  // The widest master skips every safe-string and whitespace group.
  const auto widest = master_residual_ops(v, 0xFFFF, true);
  ASSERT_TRUE(widest);
  EXPECT_LT(*widest, v.trie->full_walk_ops.size());
  EXPECT_EQ(master_residual_ops(v, 0, false), master->trie->full_walk_ops.size());
}

// The Llama 3 vocabulary (skipped when ../shared/vocab does not hold it):
// along a JSON document, over the generic walk, every mask with the route
// equals the mask without it, and the route runs inside strings.
TEST(MasterRoute, EqualsTheWalkWithoutItOverTheLlama3Vocabulary) {
  std::vector<Vocab::Pair> pairs = bench_support::load_shared_tokenizer_json("llama3");
  if (pairs.empty()) GTEST_SKIP() << "llama3 tokenizer.json not found under ../shared/vocab";
  const Vocab vocab = Vocab::create(std::move(pairs));
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(bench_support::kJsonLarkGrammar);
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  rebuild_dynamic_runtime_caches(c);
  const auto constraint = std::make_shared<const Constraint>(std::move(c));
  const std::string doc =
      R"({"name": "master route", "values": [1, -2.5, true, null], "nested": {"a": "b\"c \u00e9", "list": []},)"
      R"( "text": "the quick brown fox jumps over the lazy dog \u65e5\u672c", "n": 0})";
  const std::vector<std::uint32_t> ids = bench_support::greedy_tokens(vocab, doc);
  ASSERT_FALSE(ids.empty());
  const ResultCacheBypass uncached;
  // The generic walk, then the walk selection stands (the dense walk over
  // the cached subset table of the JSON lexer).
  for (FlatWalker walker : {FlatWalker::Generic, FlatWalker::Selected}) {
  SCOPED_TRACE(walker == FlatWalker::Generic ? "generic" : "selected");
  ScopedFlatWalker choice(walker);
  constraint::ConstraintState s = constraint->start();
  testing::internal::CaptureStderr();
  {
    ScopedEnv profile("KESTRUM_PROFILE_MASTER_PROFITABILITY");
    ScopedEnv gates("KESTRUM_DIAG_CANDIDATE_GATES");
    for (std::size_t k = 0; k <= ids.size(); ++k) {
      const std::vector<std::uint32_t> on = fresh_mask(s);
      std::vector<std::uint32_t> off;
      {
        ScopedEnv no_config("KESTRUM_DISABLE_CONFIG_MASTER");
        ScopedEnv no_finite("KESTRUM_DISABLE_FINITE_EXCLUSION_MASTER");
        ScopedEnv no_dense("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0");
        off = fresh_mask(s);
      }
      ASSERT_EQ(on, off) << "before token " << k << ": "
                         << constraint::mask_oracle::describe_difference(on, off, 128256);
      if (k == ids.size()) break;
      ASSERT_TRUE(constraint::mask_oracle::bit(on, ids[k])) << "token " << k;
      ASSERT_TRUE(s.commit_token(ids[k]).ok());
    }
  }
  EXPECT_GT(masters_in(testing::internal::GetCapturedStderr()), 10);
  }
}

// The dense walk's master scope: its candidate gate, the switches of its
// candidate tests and its profitability gate.

// The gate lines of one fill of a single-root dense walk.
struct GateLines {
  int gates = 0;  // [candidate_gate] lines
  int candidates = -1, limit = -1;
  bool first_bytes_gate = false;
  int masters = 0;  // [candidate_gate_master] lines
};

int field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size() + 2));
}

GateLines fill_with_gate_lines(constraint::ConstraintState& s, std::vector<std::uint32_t>& mask) {
  ScopedEnv gates("KESTRUM_DIAG_CANDIDATE_GATES");
  testing::internal::CaptureStderr();
  mask = fresh_mask(s);
  const std::string err = testing::internal::GetCapturedStderr();
  GateLines g;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (line.rfind("[candidate_gate] ", 0) == 0) {
      ++g.gates;
      g.candidates = field(line, "candidates");
      g.limit = field(line, "limit");
      g.first_bytes_gate = line.find("first_bytes_gate=true") != std::string::npos;
    } else if (line.rfind("[candidate_gate_master] ", 0) == 0) {
      ++g.masters;
    }
  }
  return g;
}

// `k` string terminals that differ only after their closing quote: inside
// a string every one of them is live and holds every safe-string token.
std::string string_kinds_grammar(int k) {
  std::string g = "start:";
  for (int i = 0; i < k; ++i) g += std::string(i ? " |" : "") + " S" + std::to_string(i);
  g += "\n";
  for (int i = 0; i < k; ++i) g += "S" + std::to_string(i) + ": /\"[^\"\\\\]*\"" + std::to_string(i) + "/\n";
  return g;
}

// Inside a string, the number of candidates against the limit (8 with
// prepared prover rows for the root's state, 2 without) decides whether
// the proof runs: a decision is weighed exactly when 1 <= candidates <=
// limit. Every mask equals the commit oracle.
TEST(DenseMasterScope, CandidateLimitDecidesWhetherTheProofRuns) {
  const ResultCacheBypass uncached;
  ScopedFlatWalker dense(FlatWalker::Selected);
  struct LimitCase {
    int kinds;
    bool provers;
    int limit;
  };
  const LimitCase table[] = {{1, false, 2}, {2, false, 2}, {3, false, 2}, {3, true, 8},
                             {8, true, 8},  {9, true, 8},  {9, false, 2}};
  for (const LimitCase& lc : table) {
    const std::string lark = string_kinds_grammar(lc.kinds);
    SCOPED_TRACE(std::to_string(lc.kinds) + " kinds, provers " + (lc.provers ? "on" : "off"));
    // The prover rows are prepared with the slices, on the first fill.
    std::optional<ScopedEnv> provers;
    if (lc.provers) provers.emplace("KESTRUM_EXPERIMENT_PREPARED_MASTER_PROVERS");
    ScopedEnv no_direct("KESTRUM_DISABLE_DIRECT_RESIDUAL_MASTER_PROVERS");
    const Built b = build(Case{"string_kinds", lark.c_str()}, Table::Flat, false);
    constraint::ConstraintState s = b.constraint->start();
    ASSERT_TRUE(s.commit_token(0).ok());  // the opening quote
    for (std::uint32_t inside : {1u, 4u}) {  // "a", then "abc"
      std::vector<std::uint32_t> mask;
      const GateLines g = fill_with_gate_lines(s, mask);
      EXPECT_TRUE(constraint::mask_oracle::check_state(s, b.id_limit, "inside"));
      ASSERT_EQ(g.gates, 1);
      EXPECT_EQ(g.candidates, lc.kinds);
      EXPECT_EQ(g.limit, lc.limit);
      EXPECT_TRUE(g.first_bytes_gate);
      EXPECT_EQ(g.masters, lc.kinds <= lc.limit ? 1 : 0);
      ASSERT_TRUE(constraint::mask_oracle::bit(mask, inside));
      ASSERT_TRUE(s.commit_token(inside).ok());
    }
  }
}

// A terminal live inside the string whose bytes cover the safe-string
// slice but which dies on most first bytes (a digit must come first) is a
// candidate only with the first-bytes test off; the mask is the same.
TEST(DenseMasterScope, FirstBytesTestDropsATerminalThatDiesOnAFirstByte) {
  const ResultCacheBypass uncached;
  ScopedFlatWalker dense(FlatWalker::Selected);
  const Built b = build(Case{"digit_first", R"G(
start: TEXT | CODE
TEXT: /"[^"\\]*"/
CODE: /"[0-9][^"\\]*"x/
)G"},
                        Table::Flat);
  constraint::ConstraintState s = b.constraint->start();
  ASSERT_TRUE(s.commit_token(0).ok());
  std::vector<std::uint32_t> on, off;
  const GateLines with = fill_with_gate_lines(s, on);
  GateLines without;
  {
    ScopedEnv no_first("KESTRUM_DISABLE_GENERIC_MASTER_FIRST_BYTES");
    without = fill_with_gate_lines(s, off);
  }
  EXPECT_EQ(with.candidates, 1);
  EXPECT_TRUE(with.first_bytes_gate);
  EXPECT_EQ(without.candidates, 2);
  EXPECT_FALSE(without.first_bytes_gate);
  EXPECT_EQ(on, off);
  EXPECT_TRUE(constraint::mask_oracle::check_state(s, b.id_limit, "inside"));
}

// The per-walk switches of the candidate tests change which proofs run,
// never a mask: over every dense table, along random walks, each fill
// equals the commit oracle with the first-bytes test and the radius-first
// order on and off, and with the master trie walked by the dense kernels
// and by the generic driver.
TEST(DenseMasterScope, CandidateSwitchesKeepEveryMask) {
  const ResultCacheBypass uncached;
  const DenseMode modes[] = {{"flat_dense", Table::Flat, LazyUnionWalk::Off},
                        {"subset_table", Table::ConfigEpsilon, LazyUnionWalk::Off},
                        {"lazy_union_dispatch", Table::ConfigEpsilon, LazyUnionWalk::On}};
  std::vector<Case> all = cases();
  const std::string three = string_kinds_grammar(3);
  all.push_back(Case{"three_string_kinds", three.c_str()});
  std::uint32_t seed = 5;
  for (const DenseMode& m : modes) {
    ScopedFlatWalker dense(FlatWalker::Selected);
    ScopedLazyUnionWalk lazy(m.lazy);
    for (const Case& cs : all) {
      SCOPED_TRACE(std::string(cs.name) + " " + m.name);
      const Built b = build(cs, m.table);
      std::mt19937 rng(seed++);
      for (int q = 0; q < 6; ++q) {
        constraint::ConstraintState s = b.constraint->start();
        std::string trace = "start";
        for (int step = 0; step < 10 && !s.terminated; ++step) {
          if (!constraint::mask_oracle::check_state(s, b.id_limit, trace)) return;
          const std::vector<std::uint32_t> on = fresh_mask(s);
          for (const char* sw : {"KESTRUM_DISABLE_GENERIC_MASTER_FIRST_BYTES", "KESTRUM_DISABLE_VIRTUAL_RADIUS_FIRST"}) {
            ScopedEnv off(sw);
            ASSERT_EQ(fresh_mask(s), on) << trace << " with " << sw;
          }
          for (full_walk_dense::DenseMasterWalk who :
               {full_walk_dense::DenseMasterWalk::Kernels, full_walk_dense::DenseMasterWalk::Handoff}) {
            full_walk_dense::ScopedDenseMasterWalk choice(who);
            ASSERT_EQ(fresh_mask(s), on) << trace << " master walker " << static_cast<int>(who);
          }
          const std::uint32_t id = constraint::mask_oracle::random_walk_token(on, b.id_limit, rng);
          trace += " " + std::to_string(id);
          (void)s.commit_token(id);
        }
      }
    }
  }
}

// The profitability gate over a made-up residual table T (M = 3, so
// idx(x) = 2 min(x, 3) + w): the residual is T[idx(r)], or with an upper
// radius u T[idx(r)] - T[idx(u)] + T[idx(M)]; the decision stays when
// residual x 1000 <= ordinary x permille, and goes with its upper radius
// otherwise.
TEST(DenseMasterScope, ProfitabilityGate) {
  mask_vocab::DynamicMaskVocab v;
  //                                   r=0 w  r=1 w  r=2 w  r=3 w
  v.llg_master_residual_ops = mask_vocab::share_u32s({100, 90, 60, 50, 40, 30, 10, 5});
  v.llg_master_max_safe_chars = 3;
  struct GateCase {
    const char* name;
    MasterProof decision;
    std::optional<std::uint16_t> upper;
    std::uint64_t ordinary;
    const char* permille;  // null: unset
    std::optional<std::uint64_t> work;
    bool kept;
  };
  const GateCase table[] = {
      {"radius 1", {1, false}, std::nullopt, 60, nullptr, 60, true},
      {"radius 1 over less work", {1, false}, std::nullopt, 59, nullptr, 60, false},
      {"whitespace", {1, true}, std::nullopt, 50, nullptr, 50, true},
      {"radius past M reads M", {0xFFFF, false}, std::nullopt, 10, nullptr, 10, true},
      {"upper", {0, false}, 2, 70, nullptr, 100 - 40 + 10, true},
      {"upper over less work", {0, false}, 2, 69, nullptr, 70, false},
      {"upper with more work than the radius", {2, false}, 0, 1000, nullptr, std::nullopt, false},
      {"permille 0, work left", {3, true}, std::nullopt, 1000, "0", 5, false},
      {"permille 2000", {1, false}, std::nullopt, 30, "2000", 60, true},
      {"unparsable permille", {1, false}, std::nullopt, 59, "-5", 60, false},
  };
  for (const GateCase& gc : table) {
    SCOPED_TRACE(gc.name);
    std::optional<ScopedEnv> permille;
    if (gc.permille) permille.emplace("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", gc.permille);
    EXPECT_EQ(full_walk_dense::master_envelope_work(v, gc.decision, gc.upper), gc.work);
    full_walk_dense::DenseMasterScope scope{gc.decision, gc.upper};
    full_walk_dense::settle_master_gate(&v, 0, gc.ordinary, scope, false);
    EXPECT_EQ(scope.decision.has_value(), gc.kept);
    if (gc.kept) {
      EXPECT_EQ(scope.upper, gc.upper);
    } else {
      EXPECT_FALSE(scope.upper);
    }
  }
  // Permille 0 keeps a decision whose residual is 0; an empty table keeps
  // nothing.
  mask_vocab::DynamicMaskVocab zero;
  zero.llg_master_residual_ops = mask_vocab::share_u32s({7, 0});
  ScopedEnv permille("KESTRUM_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0");
  full_walk_dense::DenseMasterScope kept{MasterProof{0, true}, std::nullopt};
  full_walk_dense::settle_master_gate(&zero, 0, 1, kept, false);
  EXPECT_TRUE(kept.decision);
  zero.llg_master_residual_ops = mask_vocab::share_u32s({});
  full_walk_dense::settle_master_gate(&zero, 0, 1, kept, false);
  EXPECT_FALSE(kept.decision);
}

// The limit is 8 only when the exact state has a prepared prover row (row
// ids hold two entries per state: 2s + 1 must lie inside them).
TEST(DenseMasterScope, CandidateLimitFollowsThePreparedRows) {
  mask_vocab::DynamicMaskVocab v;
  EXPECT_EQ(full_walk_dense::master_candidate_limit(v, 0), 2u);
  v.prepared_master.prover_row_ids = mask_vocab::share_u32s(std::vector<std::uint32_t>(10, 0));
  const std::pair<std::optional<std::uint32_t>, std::size_t> table[] = {
      {std::nullopt, 2}, {0, 8}, {4, 8}, {5, 2}, {0xFFFFFFFFu, 2}};
  for (const auto& [source, limit] : table)
    EXPECT_EQ(full_walk_dense::master_candidate_limit(v, source), limit) << (source ? std::to_string(*source) : std::string("none"));
}

}  // namespace
}  // namespace kestrum::dynamic_mask
