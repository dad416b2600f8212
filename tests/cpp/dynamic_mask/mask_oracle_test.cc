// The dynamic mask engine against the brute-force commit oracle
// (support/mask_oracle.h) on records assembled by the constraint test
// fixture, over the table of grammars of the commit oracle with small
// vocabularies: single bytes, multi-terminal tokens, tokens ending inside a
// terminal, an empty-byte token, byte strings shared by several ids, an end
// token and (in one variant) special tokens, one without bytes, and a
// late-grammar placeholder. Every walker is exercised:
// the flat walk over 16-bit and 32-bit tables (epsilon-free lexers), and
// the configuration walk over epsilon-free and epsilon lexers, each also
// under the per-call switches of walker selection and root seeding.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint_fixture.h"
#include "dense_walk/dense_output.h"
#include "dense_walk/dense_output_scope.h"
#include "dynamic_mask/direct_residual.h"
#include "dynamic_mask/parser_admission.h"
#include "dynamic_mask/precollapse_master.h"
#include "dynamic_mask/slice_leftovers.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/hot_scalar_edges.h"
#include "mask_fill/initial_prune_guard.h"
#include "dense_walk/lazy_union_walk.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "dense_walk/subset_walk.h"
#include "mask_fill/vocab_instances.h"
#include "dynamic_mask/projection_unions.h"
#include "dynamic_mask/walk_kernels.h"
#include "dynamic_mask/walk_tables.h"
#include "mask_fill/walker_select.h"
#include "mask_vocab/partitioned_trie.h"
#include "support/commit_oracle.h"
#include "support/flat_walk_tables.h"
#include "support/mask_grammar_cases.h"
#include "support/mask_oracle.h"
#include "support/partitioned_lexer.h"
#include "support/residual_coordinates.h"
#include "support/scoped_env.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using flat_walk_tables::widen;
using constraint::commit_oracle::GrammarCase;

enum class Walker { Flat16, Flat32, ConfigNoEpsilon, ConfigEpsilon };

const char* walker_name(Walker w) {
  switch (w) {
    case Walker::Flat16:
      return "flat16";
    case Walker::Flat32:
      return "flat32";
    case Walker::ConfigNoEpsilon:
      return "config (epsilon-free lexer)";
    default:
      return "config (epsilon lexer)";
  }
}

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

// Vocabulary: the case's tokens (id = position), then a second id for the
// first three non-empty byte strings, then the end token.
// With `special`, the first literal terminal becomes a special token bound
// to a new id spelling its bytes, and the second one a special token with
// no bytes (an empty-byte token the stacks decide). With `placeholder` the
// first special token is also a late-grammar placeholder.
Built build(const GrammarCase& gc, Walker walker, bool special, bool placeholder = false, bool residuals = false,
            bool quotiented = false, bool vocabulary_index = false) {
  grammar::GrammarDef def = constraint::commit_oracle::lower_case(gc);
  auto tokens = constraint::commit_oracle::numbered(gc.tokens);
  auto n = static_cast<std::uint32_t>(tokens.size());
  int dups = 0;
  for (std::uint32_t i = 0; i < gc.tokens.size() && dups < 3; ++i)
    if (!gc.tokens[i].empty()) {
      tokens.emplace_back(n++, gc.tokens[i]);
      ++dups;
    }
  const std::uint32_t end_token = n++;
  tokens.emplace_back(end_token, "\x01");
  std::optional<std::uint32_t> placeholder_terminal;
  if (special) {
    int bound = 0;
    for (grammar::Terminal& t : def.terminals)
      if (const auto* lit = t.get_if<grammar::Terminal::Literal>()) {
        const std::uint32_t terminal = lit->id;
        tokens.emplace_back(n, bound == 0 ? lit->bytes : std::string());
        t = grammar::Terminal::special_token(terminal, n);
        if (bound == 0) placeholder_terminal = terminal;
        ++n;
        if (++bound == 2) break;
      }
  }
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(tokens));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  if (walker == Walker::ConfigEpsilon) test_support::install_partitioned_tokenizer(c, def);
  if (residuals) residual_coordinates::install_identity_residuals(c);
  // The vocabulary's prepared index (its prefix tree) instead of the one
  // built from the constraint's token table.
  if (vocabulary_index) c.dynamic_mask_vocab = runtime_dynamic_vocab_for_vocab(vocab);
  const std::uint32_t ends[] = {end_token};
  EXPECT_TRUE(c.with_end_tokens(ends).ok());
  if (placeholder && placeholder_terminal) c.late_grammar_slots.push_back({"sub", *placeholder_terminal});
  rebuild_dynamic_runtime_caches(c);
  c.dynamic_mask_vocab.grammar_quotiented = quotiented;
  if (vocabulary_index) EXPECT_EQ(c.dynamic_mask_vocab.trie, runtime_dynamic_vocab_for_vocab(vocab).trie);
  auto& flat = c.dynamic_mask_vocab.mask_tokenizer_fast_transitions;
  switch (walker) {
    case Walker::Flat16:
      EXPECT_TRUE(flat && std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat));
      break;
    case Walker::Flat32:
      flat = widen(std::get<mask_vocab::FullWalkFlat16Tables>(*flat));
      break;
    case Walker::ConfigNoEpsilon:
      flat.reset();
      break;
    case Walker::ConfigEpsilon:
      EXPECT_TRUE(c.tokenizer->has_epsilon_transitions());
      EXPECT_FALSE(flat.has_value());
      break;
  }
  return Built{std::make_shared<const Constraint>(std::move(c)), n};
}

std::vector<GrammarCase> all_cases() {
  std::vector<GrammarCase> out = constraint::commit_oracle::grammar_cases();
  for (const GrammarCase& gc : constraint::mask_oracle::engine_edge_cases()) out.push_back(gc);
  return out;
}

void run_all(Walker walker, bool special, std::uint32_t seed) {
  for (const GrammarCase& gc : all_cases()) {
    const Built b = build(gc, walker, special);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                             std::string(gc.name) + " / " + walker_name(walker), 30, 14, seed++);
  }
}

TEST(DynamicMaskOracle, FlatWalkOver16BitTablesMatchesCommits) { run_all(Walker::Flat16, false, 1); }

TEST(DynamicMaskOracle, FlatWalkOver32BitTablesMatchesCommits) { run_all(Walker::Flat32, false, 101); }

// Over the constraint's own flat lexer the commit side keeps the walks'
// flagged 16-bit table instead of building its own: one table, and every
// lookup still steps exactly as the lexer does. A lexer with epsilon moves
// has no walk table, and the commit side builds its own as before.
TEST(DynamicMaskOracle, CommitSideSharesTheWalksFlatTable) {
  for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const Built flat = build(gc, Walker::Flat16, false);
    const Constraint& c = *flat.constraint;
    const tokenizer::Tokenizer& tok = *c.tokenizer;
    const auto* mine = c.tokenizer_fast_transitions.get_if<constraint::FastTokenizerTransitions::Flat16>();
    ASSERT_NE(mine, nullptr);
    const auto& walks = std::get<mask_vocab::FullWalkFlat16Tables>(*c.dynamic_mask_vocab.mask_tokenizer_fast_transitions);
    EXPECT_EQ(mine->transitions.get(), walks.transitions.get());
    EXPECT_EQ(mine->finalizer_code.get(), walks.finalizer_code.get());
    for (std::uint32_t s = 0; s < tok.num_states() + 2; ++s)
      for (int b = 0; b < 256; ++b)
        ASSERT_EQ(c.tokenizer_fast_transitions.transition(tok, s, static_cast<std::uint8_t>(b)),
                  tok.get_transition(s, static_cast<std::uint8_t>(b)))
            << "state " << s << " byte " << b;

    const Built eps = build(gc, Walker::ConfigEpsilon, false);
    const auto* own = eps.constraint->tokenizer_fast_transitions.get_if<constraint::FastTokenizerTransitions::Flat16>();
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->finalizer_code->empty());  // targets only, built by the commit side
  }
}

TEST(DynamicMaskOracle, ConfigurationWalkOverAnEpsilonFreeLexerMatchesCommits) {
  run_all(Walker::ConfigNoEpsilon, false, 201);
}

TEST(DynamicMaskOracle, ConfigurationWalkOverAnEpsilonLexerMatchesCommits) {
  run_all(Walker::ConfigEpsilon, false, 301);
}

TEST(DynamicMaskOracle, SpecialTokensMatchCommitsOnEveryWalker) {
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon}) run_all(w, true, 401);
}

TEST(DynamicMaskOracle, PerCallSelectionSwitchesKeepMasksExact) {
  const char* switches[] = {"KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "KESTRUM_DISABLE_PARSER_LEXER_PROJECTION",
                            "KESTRUM_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER"};
  std::uint32_t seed = 501;
  for (const char* name : switches) {
    test_support::ScopedEnv env(name, "1");
    for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon}) {
      const Built b = build(constraint::commit_oracle::grammar_cases()[0], w, false);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, std::string(name) + " / " + walker_name(w),
                                               8, 10, seed++);
    }
  }
}

// A placeholder special token never enters the mask, and nothing else
// changes: along the same commits, the mask of the constraint with the
// placeholder equals the one without it, the placeholder's bit cleared
// (on fresh fills and on per-state cache hits alike).
TEST(DynamicMaskOracle, PlaceholderSpecialTokensNeverEnterTheMask) {
  std::uint32_t seed = 601;
  int cleared = 0;  // fills where the plain mask allowed the placeholder
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon})
    for (const GrammarCase& gc : constraint::commit_oracle::grammar_cases()) {
      SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w));
      const Built plain = build(gc, w, true);
      const Built held = build(gc, w, true, true);
      if (held.constraint->late_grammar_slots.empty()) continue;  // no literal terminal
      const std::uint32_t terminal = held.constraint->late_grammar_slots[0].terminal_id;
      std::uint32_t token = 0;
      for (const auto& st : held.constraint->special_token_terminals)
        if (st.terminal_id == terminal) token = st.token_id;
      std::mt19937 rng(seed++);
      for (int q = 0; q < 10; ++q) {
        constraint::ConstraintState a = plain.constraint->start();
        constraint::ConstraintState b = held.constraint->start();
        for (int step = 0; step < 10 && !a.terminated; ++step) {
          std::vector<std::uint32_t> want = *a.mask();
          cleared += constraint::mask_oracle::bit(want, token) ? 1 : 0;
          want[token / 32] &= ~(1u << (token % 32));
          for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(*b.mask(), want) << "step " << step;
          std::vector<std::uint32_t> allowed;
          for (std::uint32_t t = 0; t < plain.id_limit; ++t)
            if (t != token && constraint::mask_oracle::bit(want, t)) allowed.push_back(t);
          if (allowed.empty()) break;
          const std::uint32_t t = allowed[rng() % allowed.size()];
          ASSERT_TRUE(a.commit_token(t).ok());
          ASSERT_TRUE(b.commit_token(t).ok());
        }
      }
    }
  EXPECT_GT(cleared, 0);
}

// No cache may answer for a freed constraint, state or vocabulary: build,
// fill and free constraints in a loop, alternating grammars and
// vocabularies whose ids spell other bytes (the ids permuted), so that new
// objects tend to reuse freed addresses; every mask must still match the
// commits of its own constraint.
TEST(DynamicMaskOracle, RebuiltConstraintsNeverSeeEarlierMasks) {
  const auto& cases = constraint::commit_oracle::grammar_cases();
  std::uint32_t seed = 901;
  for (int round = 0; round < 12; ++round) {
    GrammarCase gc = cases[round % 3];
    if (round % 2 == 1) std::reverse(gc.tokens.begin(), gc.tokens.end());
    const Walker w = round % 4 < 2 ? Walker::Flat16 : Walker::ConfigEpsilon;
    const Built b = build(gc, w, false);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                             std::string(gc.name) + " round " + std::to_string(round), 3, 8,
                                             seed++);
  }
}

// Per-thread fill scratch (scan cache, parser cache, table rows, walk
// slots) is reused from fill to fill and must never carry anything over.
// One thread fills the states of several constraints in turn (every walker,
// constraints freed and rebuilt each round so addresses get reused); every
// mask must equal the mask a brand-new thread computes for the same state,
// whose scratch has never been used.
TEST(DynamicMaskOracle, ReusedFillScratchEqualsAFreshThread) {
  const ResultCacheBypass uncached;
  const auto cases = all_cases();
  std::uint32_t seed = 1101;
  int compared = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<Built> built;
    std::vector<std::string> names;
    for (Walker w : {Walker::Flat16, Walker::ConfigNoEpsilon, Walker::ConfigEpsilon, Walker::Flat32}) {
      const GrammarCase& gc = cases[(round * 4 + built.size()) % cases.size()];
      built.push_back(build(gc, w, round % 2 == 1));
      names.push_back(std::string(gc.name) + " / " + walker_name(w));
    }
    std::mt19937 rng(seed++);
    std::vector<constraint::ConstraintState> states;
    for (const Built& b : built) states.push_back(b.constraint->start());
    for (int step = 0; step < 10; ++step) {
      for (std::size_t k = 0; k < states.size(); ++k) {
        constraint::ConstraintState& s = states[k];
        if (s.terminated) continue;
        SCOPED_TRACE(names[k] + " round " + std::to_string(round) + " step " + std::to_string(step));
        s.clear_cached_mask();
        const std::vector<std::uint32_t> here = *s.mask();
        std::vector<std::uint32_t> fresh;
        constraint::ConstraintState copy = s.clone();
        std::thread([&] {
          const ResultCacheBypass also_uncached;
          fresh = *copy.mask();
        }).join();
        ASSERT_EQ(here, fresh);
        ++compared;
        const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(here, built[k].id_limit, rng);
        if (!pick) continue;
        (void)s.commit_token(*pick);
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// The generic walk's hot-scalar lane against the walk it replaces, bit for
// bit, on the configuration walks (epsilon-free and epsilon lexers), with
// and without special tokens and a placeholder: the lane forced open on
// every single bare root, then closed, at every step of random walks (the
// result and per-state caches bypassed so both run), and the forced lane
// against the commits (without the placeholder). The fill's post-steps (special, placeholder,
// empty-byte and end tokens) must apply to the lane's words too.
TEST(DynamicMaskOracle, HotScalarLaneEqualsTheWalk) {
  const ResultCacheBypass uncached;
  std::uint32_t seed = 1201;
  int compared = 0;
  const HotScalarLaneCounts before = hot_scalar_lane_counts();
  for (Walker w : {Walker::ConfigNoEpsilon, Walker::ConfigEpsilon})
    for (int variant = 0; variant < 3; ++variant)
      for (const GrammarCase& gc : all_cases()) {
        SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w) + " variant " + std::to_string(variant));
        const Built b = build(gc, w, variant > 0, variant == 2);
        std::mt19937 rng(seed++);
        for (int q = 0; q < 6; ++q) {
          constraint::ConstraintState s = b.constraint->start();
          for (int step = 0; step < 12 && !s.terminated; ++step) {
            std::vector<std::uint32_t> lane, walk;
            {
              ScopedHotScalarGate open(HotScalarGate::Forced);
              s.clear_cached_mask();
              lane = *s.mask();
            }
            {
              ScopedHotScalarGate closed(HotScalarGate::Off);
              s.clear_cached_mask();
              walk = *s.mask();
            }
            ASSERT_EQ(lane, walk) << "step " << step;
            ++compared;
            const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(walk, b.id_limit, rng);
            if (!pick) break;
            (void)s.commit_token(*pick);
          }
        }
        // (The commits know nothing of placeholders: that variant is
        // checked against the walk above only.)
        if (variant == 2) continue;
        ScopedHotScalarGate open(HotScalarGate::Forced);
        constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, "forced hot-scalar lane", 3, 8, seed++);
      }
  EXPECT_GT(compared, 500);
  // The lane must really have run, also on branches it carries as general
  // lists (unless its switch is off: then never).
  const HotScalarLaneCounts after = hot_scalar_lane_counts();
  if (hot_scalar_cache_enabled()) {
    EXPECT_GT(after.walks, before.walks + 100);
    EXPECT_GT(after.list_steps, before.list_steps);
  } else {
    EXPECT_EQ(after.walks, before.walks);
  }
}

// The hot-scalar lane's cache never answers for another lexer: constraints
// are built, filled and freed in a loop (twin lexers that differ in one
// byte and the oracle's grammars alternating, token ids permuted, both
// configuration walkers), so new lexers tend to land at
// freed addresses with the commit generations starting again at 0. Every
// mask of the forced lane must equal the walk's and a brand-new thread's
// (whose store is empty). Run once more with the persistent store on
// (KESTRUM_EXPERIMENT_HOT_SCALAR_PERSIST, its own ctest run), where the
// store must also have been used.
TEST(DynamicMaskOracle, HotScalarStoreNeverAnswersForARebuiltLexer) {
  const ResultCacheBypass uncached;
  // Twin lexers over one vocabulary: same states, other bytes ("ab" versus
  // "ac"), so a cache kept for one gives the other wrong rows.
  std::vector<GrammarCase> cases = {
      {"twin_ab", false, "start: X+\nX: \"ab\"\n", {"a", "b", "c", "ab", "ac", "aba", "abab", "acac"}},
      {"twin_ac", false, "start: X+\nX: \"ac\"\n", {"a", "b", "c", "ab", "ac", "aba", "abab", "acac"}},
  };
  for (int k = 0; k < 3; ++k) cases.push_back(constraint::commit_oracle::grammar_cases()[k]);
  const std::uint64_t hits_before = hot_scalar_persist_hits();
  std::uint32_t seed = 1301;
  int compared = 0;
  for (int round = 0; round < 20; ++round) {
    GrammarCase gc = cases[round % cases.size()];
    if (round % 2 == 1) std::reverse(gc.tokens.begin(), gc.tokens.end());
    // (A one-terminal lexer has no epsilon moves: the twins walk the
    // epsilon-free configuration table.)
    const Walker w = round % 10 < 5 || round % cases.size() < 2 ? Walker::ConfigNoEpsilon : Walker::ConfigEpsilon;
    const Built b = build(gc, w, round % 3 == 0);
    SCOPED_TRACE(std::string(gc.name) + " round " + std::to_string(round));
    std::mt19937 rng(seed++);
    for (int q = 0; q < 2; ++q) {
      constraint::ConstraintState s = b.constraint->start();
      for (int step = 0; step < 8 && !s.terminated; ++step) {
        std::vector<std::uint32_t> lane, walk, fresh;
        {
          ScopedHotScalarGate open(HotScalarGate::Forced);
          for (int twice = 0; twice < 2; ++twice) {  // the second fill starts warm when the store is on
            s.clear_cached_mask();
            lane = *s.mask();
          }
        }
        {
          ScopedHotScalarGate closed(HotScalarGate::Off);
          s.clear_cached_mask();
          walk = *s.mask();
        }
        constraint::ConstraintState copy = s.clone();
        std::thread([&] {
          const ResultCacheBypass also_uncached;
          ScopedHotScalarGate closed(HotScalarGate::Off);
          fresh = *copy.mask();
        }).join();
        ASSERT_EQ(lane, walk) << "step " << step;
        ASSERT_EQ(lane, fresh) << "step " << step;
        ++compared;
        const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(walk, b.id_limit, rng);
        if (!pick) break;
        (void)s.commit_token(*pick);
      }
    }
  }
  EXPECT_GT(compared, 100);
  if (hot_scalar_persist_enabled()) EXPECT_GT(hot_scalar_persist_hits(), hits_before + 50);
}

// The dense walk against the generic walk over the same flat tables, bit
// for bit, at every step of random walks (the per-state cache emptied
// before each fill and the result cache bypassed, so that both walks run).
// `Scope` is constructed around every dense fill (a walker choice or a
// switch override). Returns the number of masks compared.
template <class Scope>
int compare_dense_with_generic(std::uint32_t seed, const std::function<std::unique_ptr<Scope>()>& scope,
                               const std::vector<GrammarCase>& cases = all_cases(), bool special = true,
                               bool vocabulary_index = false) {
  const ResultCacheBypass uncached;
  int compared = 0;
  for (Walker w : {Walker::Flat16, Walker::Flat32})
    for (const GrammarCase& gc : cases) {
      SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w));
      const Built b = build(gc, w, special, false, false, false, vocabulary_index);
      std::mt19937 rng(seed++);
      for (int q = 0; q < 8; ++q) {
        constraint::ConstraintState s = b.constraint->start();
        for (int step = 0; step < 12 && !s.terminated; ++step) {
          s.clear_cached_mask();
          std::vector<std::uint32_t> dense;
          {
            const std::unique_ptr<Scope> in_scope = scope();
            dense = *s.mask();
          }
          s.clear_cached_mask();
          std::vector<std::uint32_t> generic;
          {
            dynamic_mask::ScopedFlatWalker choice(dynamic_mask::FlatWalker::Generic);
            generic = *s.mask();
          }
          EXPECT_EQ(dense, generic) << "step " << step;
          if (dense != generic) return compared;
          ++compared;
          const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(dense, b.id_limit, rng);
          if (!pick) break;
          (void)s.commit_token(*pick);
        }
      }
    }
  return compared;
}

TEST(DynamicMaskOracle, DenseWalkEqualsTheGenericWalk) {
  EXPECT_GT(compare_dense_with_generic<int>(1001, [] { return std::unique_ptr<int>(); }), 0);
}

// Each switch of the dense walk, on and off, with the walker forced to the
// dense walk with and without its hot lane: the masks stay the generic
// walk's. Beside the grammar table, a case whose lexer sits inside
// literals with one live byte and whose vocabulary has no empty token (so
// that the trie's root edges each start with their own byte): the walks
// that a single-byte root range narrows. The vocabulary's prepared index
// is walked: its trie lists each root edge under its first byte.
TEST(DynamicMaskOracle, DenseWalkSwitchesKeepMasksExact) {
  std::vector<GrammarCase> cases = all_cases();
  cases.push_back({"one_live_byte", false, R"G(
start: ("abc" | "cd" WORD)+
WORD: /x+/
)G",
                   {"a", "ab", "abc", "abcd", "b", "bc", "c", "cd", "cdx", "d", "x", "xx", "xa", "ca"}});
  struct Setting {
    const char* name;
    FlatWalker walker;
    DenseRowInterning interning;
    SingleByteRootWalk root_range;
    DenseOutputModes output;
  };
  using F = FlatWalker;
  using I = DenseRowInterning;
  using R = SingleByteRootWalk;
  using O = DenseOutputModes;
  const Setting settings[] = {
      {"all on", F::Dense, I::On, R::Forced, O::On},
      {"all off", F::Dense, I::Off, R::Off, O::Off},
      {"interning only", F::Dense, I::On, R::Off, O::Off},
      {"root range only", F::Dense, I::Off, R::Forced, O::Off},
      {"output modes only", F::Dense, I::Off, R::Off, O::On},
      {"all on, no hot lane", F::DenseWithoutHotLane, I::On, R::Forced, O::On},
      {"all off, no hot lane", F::DenseWithoutHotLane, I::Off, R::Off, O::Off},
  };
  struct Scope {
    ScopedFlatWalker walker;
    ScopedDenseRowInterning interning;
    ScopedSingleByteRootWalk root_range;
    ScopedDenseOutputModes output;
  };
  std::uint32_t seed = 3001;
  for (const Setting& st : settings) {
    SCOPED_TRACE(st.name);
    const std::uint64_t ranges_before = full_walk_dense::dense_form_counts().root_range_walks;
    EXPECT_GT(compare_dense_with_generic<Scope>(seed,
                                                [&] {
                                                  return std::unique_ptr<Scope>(
                                                      new Scope{ScopedFlatWalker(st.walker),
                                                                ScopedDenseRowInterning(st.interning),
                                                                ScopedSingleByteRootWalk(st.root_range),
                                                                ScopedDenseOutputModes(st.output)});
                                                },
                                                cases, /*special=*/false, /*vocabulary_index=*/true),
              0);
    const std::uint64_t ranges = full_walk_dense::dense_form_counts().root_range_walks - ranges_before;
    // Narrowed walks need positive output, which is the only output
    // without the output modes.
    if (st.root_range == SingleByteRootWalk::Off) {
      EXPECT_EQ(ranges, 0u);
    } else if (st.output == DenseOutputModes::Off) {
      EXPECT_GT(ranges, 0u);
    }
    seed += 100;
  }
}

// The deferred output sink over a real vocabulary index: it commits to
// positive output only once the rejected tokens pass half of the trie's
// tokens (exactly half does not), after which rejected tokens leave no
// trace; at the end a tie rebuilds positive and more allowed than
// rejected tokens rebuild negative from every token.
TEST(DenseOutputSink, DeferredCommitsPastHalfAndRebuildsTheCheaperWay) {
  using full_walk_dense::DenseOutputMode;
  using full_walk_dense::DenseOutputSink;
  const Built b = build(all_cases()[0], Walker::Flat16, false);
  const mask_vocab::DynamicMaskVocab& vocab = b.constraint->dynamic_mask_vocab;
  std::vector<std::uint32_t> tokens(vocab.subtree_original_tokens(0).begin(), vocab.subtree_original_tokens(0).end());
  std::sort(tokens.begin(), tokens.end());
  ASSERT_GE(tokens.size(), 8u);
  const std::vector<std::uint32_t>& all = *vocab.all_original_token_words;
  const auto marker = [](std::uint32_t t) { return (std::uint64_t{t / 32} << 32) | (std::uint32_t{1} << (t % 32)); };
  const auto only = [&](std::initializer_list<std::uint32_t> ts) {
    std::vector<std::uint32_t> w(all.size(), 0u);
    for (std::uint32_t t : ts) w[t / 32] |= std::uint32_t{1} << (t % 32);
    return w;
  };
  std::vector<std::uint32_t> out(all.size(), 0xFFFFFFFFu);
  {
    const std::size_t half = tokens.size() / 2;
    DenseOutputSink sink(vocab, out, DenseOutputMode::Deferred);
    for (std::size_t k = 0; k < half; ++k) sink.token(marker(tokens[k]), false);
    EXPECT_FALSE(sink.committed());
    EXPECT_EQ(sink.mode(), DenseOutputMode::Deferred);
    sink.token(marker(tokens[half]), true);
    sink.token(marker(tokens[half + 1]), false);
    EXPECT_TRUE(sink.committed());
    EXPECT_EQ(sink.mode(), DenseOutputMode::DirectPositive);
    sink.token(marker(tokens[half + 2]), false);
    sink.token(marker(tokens[half + 3]), true);
    sink.finish();
    EXPECT_EQ(out, only({tokens[half], tokens[half + 3]}));
  }
  {
    DenseOutputSink sink(vocab, out, DenseOutputMode::Deferred);
    sink.token(marker(tokens[0]), true);
    sink.token(marker(tokens[1]), false);
    sink.finish();
    EXPECT_EQ(sink.mode(), DenseOutputMode::DirectPositive);
    EXPECT_EQ(out, only({tokens[0]}));
  }
  {
    DenseOutputSink sink(vocab, out, DenseOutputMode::Deferred);
    sink.token(marker(tokens[0]), true);
    sink.token(marker(tokens[1]), true);
    sink.token(marker(tokens[2]), false);
    sink.finish();
    EXPECT_EQ(sink.mode(), DenseOutputMode::DirectNegative);
    std::vector<std::uint32_t> want = all;
    want[tokens[2] / 32] &= ~(std::uint32_t{1} << (tokens[2] % 32));
    EXPECT_EQ(out, want);
  }
}

// Lexers with epsilon moves (each grammar's lexer built in partitions, the
// start state dispatching to them) walk over the cached subset table of the
// dispatch roots. At every step of random walks the mask equals the
// configuration walk's (the route switched off) bit for bit, with the hot
// lane on, off and untested, and with the generic flat choice (which keeps
// the configuration walk); the masks themselves are checked against the
// commits by the oracle runs above (the route is on by default).
TEST(ScalarDispatch, SubsetWalkEqualsTheConfigurationWalk) {
  const ResultCacheBypass uncached;
  std::uint32_t seed = 1501;
  const std::uint64_t plans_before = scalar_dispatch_plans();
  const full_walk_dense::DenseFormCounts forms_before = full_walk_dense::dense_form_counts();
  int compared = 0;
  for (const GrammarCase& gc : all_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc, Walker::ConfigEpsilon, true);
    std::mt19937 rng(seed++);
    for (int q = 0; q < 8; ++q) {
      constraint::ConstraintState s = b.constraint->start();
      for (int step = 0; step < 12 && !s.terminated; ++step) {
        std::vector<std::uint32_t> reference;
        {
          test_support::ScopedEnv off("KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1");
          s.clear_cached_mask();
          reference = *s.mask();
        }
        for (FlatWalker w : {FlatWalker::Selected, FlatWalker::DenseWithoutHotLane, FlatWalker::DenseLaneUntested,
                             FlatWalker::DenseLaneByRootRanges, FlatWalker::Generic}) {
          ScopedFlatWalker choice(w);
          s.clear_cached_mask();
          ASSERT_EQ(*s.mask(), reference) << "step " << step << " walker " << static_cast<int>(w);
          ++compared;
        }
        const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(reference, b.id_limit, rng);
        if (!pick) break;
        (void)s.commit_token(*pick);
      }
    }
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(scalar_dispatch_plans(), plans_before + static_cast<std::uint64_t>(compared) / 2)
      << "most fills must have taken the subset walk";
  const full_walk_dense::DenseFormCounts& forms = full_walk_dense::dense_form_counts();
  EXPECT_GT(forms.hot_lane_completed, forms_before.hot_lane_completed) << "the hot lane ran over subset tables";
  EXPECT_GT(forms.many + forms.pair + forms.guarded, forms_before.many + forms_before.pair + forms_before.guarded);
}

// Every string over `alphabet` of 1 to `len` bytes.
std::vector<std::string> all_strings(const std::string& alphabet, int len) {
  std::vector<std::string> out, level{""};
  for (int l = 1; l <= len; ++l) {
    std::vector<std::string> next;
    for (const std::string& w : level)
      for (char c : alphabet) next.push_back(w + c);
    level = next;
    out.insert(out.end(), level.begin(), level.end());
  }
  return out;
}

// Roots with pending exclusions walk one by one; each root's walk over the
// subset table is given the tokens already settled (allowed by an earlier
// root, or blocked by its own exclusions) and skips subtrees inside them.
// Over a vocabulary big enough for the skipping to start (every string of
// up to 7 bytes over the grammar's letters) the masks equal the brute
// force of the commits and the configuration walk's, and subtrees were
// skipped.
TEST(ScalarDispatch, SettledTokensOfGuardedRootsKeepMasksExact) {
  const ResultCacheBypass uncached;
  const GrammarCase gc{"names_wide", false, R"G(
start: NAME+
NAME: /[a-z]+/
%ignore " "
)G",
                       all_strings(" xy", 7)};
  const Built b = build(gc, Walker::ConfigEpsilon, false);
  // Over the cached subset table, and over the lazy union table where the
  // lexer has no 16-bit flat table.
  for (DispatchFlatTable flat : {DispatchFlatTable::Selected, DispatchFlatTable::Absent}) {
    const ScopedDispatchFlatTable road(flat);
    SCOPED_TRACE(flat == DispatchFlatTable::Selected ? "subset table" : "lazy union table");
    const std::uint64_t skips_before = full_walk_dense::dense_output_scope_skips();
    std::mt19937 rng(1701);
    for (int q = 0; q < 6; ++q) {
      constraint::ConstraintState s = b.constraint->start();
      for (int step = 0; step < 6 && !s.terminated; ++step) {
        const std::string where = "walk " + std::to_string(q) + " step " + std::to_string(step);
        std::vector<std::uint32_t> reference;
        {
          test_support::ScopedEnv off("KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1");
          s.clear_cached_mask();
          reference = *s.mask();
        }
        s.clear_cached_mask();
        ASSERT_TRUE(constraint::mask_oracle::check_state(s, b.id_limit, where));
        ASSERT_EQ(*s.mask(), reference) << where;
        const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(reference, b.id_limit, rng);
        if (!pick) break;
        (void)s.commit_token(*pick);
      }
    }
    EXPECT_GT(full_walk_dense::dense_output_scope_skips(), skips_before) << "no subtree was skipped";
  }
}

// A lexer without a 16-bit flat table (as this thread plans it) walks its
// roots over the shared lazy union table through the scalar dispatch: at
// every step the mask equals the configuration walk's bit for bit, and
// the masks themselves match the commits.
TEST(ScalarDispatch, WithoutAFlatTableTheLazyUnionServes) {
  const ResultCacheBypass uncached;
  const ScopedDispatchFlatTable absent(DispatchFlatTable::Absent);
  const std::uint64_t before = lazy_union_walk_counts().dispatch;
  std::uint32_t seed = 1801;
  for (const GrammarCase& gc : all_cases()) {
    SCOPED_TRACE(gc.name);
    const Built b = build(gc, Walker::ConfigEpsilon, true);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, std::string(gc.name) + " / lazy union", 3, 8,
                                             seed);
    std::mt19937 rng(seed++);
    for (int q = 0; q < 4; ++q) {
      constraint::ConstraintState s = b.constraint->start();
      for (int step = 0; step < 10 && !s.terminated; ++step) {
        std::vector<std::uint32_t> reference;
        {
          test_support::ScopedEnv off("KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1");
          s.clear_cached_mask();
          reference = *s.mask();
        }
        s.clear_cached_mask();
        ASSERT_EQ(*s.mask(), reference) << "step " << step;
        const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(reference, b.id_limit, rng);
        if (!pick) break;
        (void)s.commit_token(*pick);
      }
    }
  }
  EXPECT_GT(lazy_union_walk_counts().dispatch, before) << "the lazy union road never ran";
}

// Constraints built, filled and freed in a loop: every table the
// vocabulary caches belongs to its own constraint, so every mask must
// match the commits of its own constraint whatever was freed before.
TEST(ScalarDispatch, RebuiltConstraintsKeepTheirOwnTables) {
  const auto& cases = constraint::commit_oracle::grammar_cases();
  std::uint32_t seed = 1601;
  for (int round = 0; round < 12; ++round) {
    GrammarCase gc = cases[round % cases.size()];
    if (round % 2 == 1) std::reverse(gc.tokens.begin(), gc.tokens.end());
    const Built b = build(gc, Walker::ConfigEpsilon, false);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                             std::string(gc.name) + " round " + std::to_string(round), 3, 8, seed++);
  }
}

// The precollapse gates over a lexer whose start reads every
// white-space byte: eligible only with the three proof slices, no pending exclusion
// and a vocabulary that is not grammar-quotiented; the decision declines
// on each missing condition.
TEST(PrecollapseMaster, GatesFollowTheSlicesAndTheRoots) {
  const GrammarCase gc{"words_and_space", false, R"G(
start: (X | W)+
X: "x"
W: /[ \t\r\n]+/
)G",
                       {"x", " ", "\t", "x "}};
  const Built b = build(gc, Walker::ConfigEpsilon, false);
  const Constraint& c = *b.constraint;
  mask_vocab::DynamicMaskVocab plain = dynamic_mask_vocab_for_runtime(c);
  mask_vocab::DynamicMaskVocab sliced = plain;
  prepare_llg_slice_leftovers(c, sliced);
  ASSERT_TRUE(sliced.llg_slice_leftovers && !sliced.llg_slice_leftovers->empty());
  DynamicNfaScanCache cache(c, *c.tokenizer, true);
  DynamicBranch root;
  root.origin_state = c.tokenizer_start_state();
  root.stacks = c.start().parser_states[0].second;
  root.lexer_root = cache.config_for_raw_start(root.origin_state.value());
  const DynamicBranches roots{root};
  auto eligible = [&](const mask_vocab::DynamicMaskVocab& v, const DynamicBranches& r) {
    return std::get<bool>(precollapse_master_eligible(v, r, cache, {}));
  };
  // The start state reads every byte white space starts with.
  EXPECT_TRUE(eligible(sliced, roots));
  // With eagerly prepared slices the plain record holds them too.
  const bool plain_has_slices = plain.llg_slice_leftovers && !plain.llg_slice_leftovers->empty();
  if (!plain_has_slices) EXPECT_FALSE(eligible(plain, roots)) << "no proof slices";
  DynamicBranches guarded = roots;
  guarded[0].exclusions =
      std::make_shared<const std::vector<ExclusionTriple>>(std::vector<ExclusionTriple>{{0, 0, 0}});
  EXPECT_FALSE(eligible(sliced, guarded));
  mask_vocab::DynamicMaskVocab quotiented = sliced;
  quotiented.grammar_quotiented = true;
  EXPECT_FALSE(eligible(quotiented, roots));
  const constraint::ConstraintState state = c.start();
  DynamicBranches unknown = roots;
  unknown[0].origin_state.reset();
  EXPECT_TRUE(precollapse_master_supported(state, sliced, roots));
  for (const DynamicBranches* r : std::initializer_list<const DynamicBranches*>{&guarded, &unknown})
    EXPECT_FALSE(precollapse_master_supported(state, sliced, *r));
  EXPECT_FALSE(precollapse_master_supported(state, sliced, {}));
  if (!plain_has_slices) EXPECT_FALSE(precollapse_master_supported(state, plain, roots)) << "no proof slices";
}

// With residual coordinates installed every mask stays exact. With the
// direct lane switched on (a process-wide switch: its own ctest run, with
// walk profiling on to count the lane's work) single roots inside their
// one admitted terminal walk as lanes on the generic flat walk and the
// configuration walk; the lane must have stepped bytes, matched its
// terminal and decided token ends somewhere in the table.
TEST(DirectLane, ResidualCoordinatesKeepMasksExact) {
  const bool lane_run = physical_first_match_direct_enabled() && config_transitions_profile_enabled();
  dynamic_mask::ScopedFlatWalker generic(dynamic_mask::FlatWalker::Generic);
  // After "a" the one root stands inside A, which may match again at every
  // "b": "bb;" must not split into "ab" "b" (longest match).
  std::vector<GrammarCase> cases = all_cases();
  cases.push_back({"lane_longest_match", false, R"G(
start: A A ";"
A: /[ab]*b/
)G",
                   {"a", "b", "bb;", "b;", ";", "ab", "bb", "ba"}});
  std::uint32_t seed = 1201;
  testing::internal::CaptureStderr();
  for (Walker w : {Walker::Flat16, Walker::Flat32, Walker::ConfigNoEpsilon})
    for (const GrammarCase& gc : cases) {
      const Built b = build(gc, w, false, false, true);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                               std::string(gc.name) + " / residual / " + walker_name(w), 12, 12,
                                               seed++);
    }
  const std::string err = testing::internal::GetCapturedStderr();
  if (!lane_run) return;
  std::uint64_t totals[3] = {0, 0, 0};
  const char* keys[3] = {" first_match_direct_bytes=", " first_match_direct_finalizers=",
                         " first_match_direct_endpoints="};
  for (int k = 0; k < 3; ++k)
    for (std::size_t at = err.find(keys[k]); at != std::string::npos; at = err.find(keys[k], at + 1))
      totals[k] += std::stoull(err.substr(at + std::string(keys[k]).size()));
  RecordProperty("lane_bytes", std::to_string(totals[0]));
  EXPECT_GT(totals[0], 0u);
  EXPECT_GT(totals[1], 0u);
  EXPECT_GT(totals[2], 0u);
}

// Seeding's direct residual terminal: a root inside a lexeme gets the one
// matched terminal that can still grow and leads its stacks back to a
// start-state root; none when two do, when no start-state root has those
// stacks, or past 16 roots.
TEST(DirectLane, DirectResidualTerminalOfARoot) {
  const GrammarCase gc{"two_runs", false, R"G(
start: (A | B) ";"
A: /a+/
B: /a+c?/
)G",
                       {"a", ";"}};
  const Built b = build(gc, Walker::Flat16, false, false, true);
  const Constraint& c = *b.constraint;
  const glr::ParseGss g0 = c.start().parser_states[0].second;
  const std::uint32_t in_a = *c.tokenizer->step(c.tokenizer_start_state(), 'a');
  const std::span<const std::uint32_t> matched = c.tokenizer->matched_terminals_slice(in_a);
  ASSERT_EQ(matched.size(), 2u);
  auto root = [](std::uint32_t origin, glr::ParseGss g) {
    DynamicBranch r;
    r.origin_state = origin;
    r.stacks = std::move(g);
    return r;
  };
  const glr::ParseGss after_first = *parser_child(c, g0, matched[0]);
  const glr::ParseGss after_second = *parser_child(c, g0, matched[1]);

  DynamicBranches one{root(in_a, g0), root(0, after_first)};
  assign_direct_residual_terminals(c, one);
  EXPECT_EQ(one[0].direct_residual_terminal, matched[0]);
  EXPECT_EQ(one[1].direct_residual_terminal, std::nullopt) << "a start-state root has none";

  DynamicBranches both{root(in_a, g0), root(0, after_first), root(0, after_second)};
  assign_direct_residual_terminals(c, both);
  EXPECT_EQ(both[0].direct_residual_terminal, std::nullopt);

  DynamicBranches unrelated{root(in_a, g0), root(0, g0)};
  assign_direct_residual_terminals(c, unrelated);
  EXPECT_EQ(unrelated[0].direct_residual_terminal, std::nullopt);

  DynamicBranches excluded{root(in_a, g0), root(0, after_first)};
  excluded[0].exclusions =
      std::make_shared<const std::vector<ExclusionTriple>>(std::vector<ExclusionTriple>{{0, 0, matched[0]}});
  assign_direct_residual_terminals(c, excluded);
  EXPECT_EQ(excluded[0].direct_residual_terminal, std::nullopt);

  DynamicBranches many{root(in_a, g0), root(0, after_first)};
  while (many.size() < 17) many.push_back(root(0, g0));
  assign_direct_residual_terminals(c, many);
  EXPECT_EQ(many[0].direct_residual_terminal, std::nullopt);
}

// The blocked tokens of an exclusion (lexer state, terminal), by the walk
// over the lexer's rows (flat 16-bit rows, or the lexer's own transitions)
// against the configuration scan, for every state and terminal of every
// grammar's lexer; with epsilon moves the row walk declines at epsilon
// states and the guard's mask comes from the fallback, still equal to the
// scan.
TEST(PendingGuardBlockedMask, RowWalkEqualsTheConfigurationScan) {
  std::uint64_t walked = 0, declined = 0, blocking = 0;
  for (Walker w : {Walker::Flat16, Walker::ConfigNoEpsilon, Walker::ConfigEpsilon})
    for (const GrammarCase& gc : all_cases()) {
      SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w));
      const Built b = build(gc, w, false);
      const Constraint& c = *b.constraint;
      const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(c);
      const tokenizer::Tokenizer& tok = *c.tokenizer;
      const std::vector<std::uint16_t>* rows = nullptr;
      if (v.mask_tokenizer_fast_transitions)
        if (const auto* t16 = std::get_if<mask_vocab::FullWalkFlat16Tables>(&*v.mask_tokenizer_fast_transitions))
          rows = t16->transitions.get();
      EXPECT_EQ(rows != nullptr, w == Walker::Flat16);
      const std::size_t words = b.id_limit / 32 + 1;
      for (std::uint32_t m = 0; m < tok.num_states(); ++m)
        for (std::uint32_t t = 0; t < tok.num_terminals; ++t) {
          std::vector<std::uint32_t> want(words, 0u), row(words, 0u);
          ASSERT_FALSE(scanned_blocked_tokens(c, m, t, want));
          if (flat_row_blocked_tokens(v, tok, rows, m, t, row)) {
            ++walked;
            ASSERT_EQ(row, want) << "state " << m << " terminal " << t;
          } else {
            ++declined;
            EXPECT_TRUE(tok.state_has_epsilon_transitions(m)) << "state " << m;
          }
          blocking += std::any_of(want.begin(), want.end(), [](std::uint32_t x) { return x != 0; }) ? 1 : 0;
          // The guard of one exclusion, memo bypassed by a fresh key per
          // (state, terminal): the same set whichever route served it.
          InitialPruneGuard guard = std::make_shared<const std::vector<ExclusionTriple>>(
              std::vector<ExclusionTriple>{{v.mask_walk_state(m), m, t}});
          const auto mask = blocked_output_mask(guard, c, words);
          ASSERT_TRUE(std::holds_alternative<mask_vocab::SharedU32s>(mask));
          ASSERT_EQ(*std::get<mask_vocab::SharedU32s>(mask), want) << "state " << m << " terminal " << t;
        }
    }
  EXPECT_GT(walked, 0u);
  EXPECT_GT(declined, 0u);
  EXPECT_GT(blocking, 0u);
}

// Masks over the vocabulary's prepared index (trie from its prefix tree)
// match the commits, on the generic and the dense walk.
TEST(DynamicMaskOracle, PreparedVocabularyIndexMatchesCommits) {
  std::uint32_t seed = 1401;
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon})
    for (const GrammarCase& gc : all_cases()) {
      const Built b = build(gc, w, false, false, false, false, true);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                               std::string(gc.name) + " / prepared index / " + walker_name(w), 10,
                                               12, seed++);
    }
}

// The adaptive output mode (a grammar-quotiented vocabulary, no ignore
// terminal, no pending exclusions) against the commits, on the generic
// walk over flat and configuration tables, special tokens included. In the
// profiled run the walks must also have taken both sides: the allowed
// tokens written into zeros, and all tokens minus the blocked and dead
// ones.
TEST(AdaptiveOutput, MatchesCommitsOnBothSides) {
  dynamic_mask::ScopedFlatWalker generic(dynamic_mask::FlatWalker::Generic);
  std::uint32_t seed = 1301;
  testing::internal::CaptureStderr();
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon})
    for (const GrammarCase& gc : all_cases()) {
      const Built b = build(gc, w, true, false, false, true);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                               std::string(gc.name) + " / adaptive / " + walker_name(w), 12, 12,
                                               seed++);
    }
  const std::string err = testing::internal::GetCapturedStderr();
  if (!config_transitions_profile_enabled()) return;
  int positive_side = 0, negative_side = 0;
  const std::string tag = "[kestrum/profile][generic_adaptive_output] ";
  for (std::size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
    const std::size_t p = err.find("positive_work=", at) + 14;
    const std::size_t n = err.find("negative_work=", at) + 14;
    (std::stoull(err.substr(p)) <= std::stoull(err.substr(n)) ? positive_side : negative_side) += 1;
  }
  EXPECT_GT(positive_side, 0);
  EXPECT_GT(negative_side, 0);
}

// Walk profiling is read once per process: these run only in the profiled
// ctest run (KESTRUM_PROFILE_DYNAMIC_CONFIG_TRANSITIONS set).
bool walk_profiling_run() { return config_transitions_profile_enabled(); }

// Runs with KESTRUM_PROFILE_DYNAMIC_MASK set only. A profiled dense walk
// prints, per root, its lexer state's matched and future terminals and
// the terminals its parser entry admits, as the lexer and the exact
// admission give them.
TEST(DenseWalkProfiling, PrintsRootObservations) {
  if (!dynamic_mask_profile_enabled(0)) GTEST_SKIP() << "needs the profiled run";
  const ResultCacheBypass uncached;
  const Built b = build(all_cases()[0], Walker::Flat16, false);
  const Constraint& c = *b.constraint;
  constraint::ConstraintState s = c.start();
  ASSERT_EQ(s.generation, 0u);
  ScopedFlatWalker dense(FlatWalker::Dense);
  testing::internal::CaptureStderr();
  (void)s.mask();
  const std::string err = testing::internal::GetCapturedStderr();
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  ASSERT_EQ(s.parser_states.size(), 1u);
  const std::uint32_t l = s.parser_states[0].first;
  const auto list = [](const BitSet& set) {
    std::string out = "[";
    for (std::uint64_t t : set.iter_ones()) out += (out.size() > 1 ? ", " : "") + std::to_string(t);
    return out + "]";
  };
  const std::string lexer_line = "[kestrum/profile][root_lexer_observation] generation=0 root=0 lexer=" +
                                 std::to_string(l) + " matched=" + list(tok.matched_terminal_bitset(l)) +
                                 " futures=" + list(tok.possible_future_terminals(l)) + "\n";
  EXPECT_NE(err.find(lexer_line), std::string::npos) << err;
  const BitSet admitted = exact_parser_admission_for_stacks(c, s.parser_states[0].second);
  const std::string admitted_line = "[kestrum/profile][root_admitted_terminals] generation=0 root=0 count=" +
                                    std::to_string(admitted.count_ones()) + " ids=" + list(admitted) + "\n";
  EXPECT_NE(err.find(admitted_line), std::string::npos) << err;
  EXPECT_LT(err.find(lexer_line), err.find(admitted_line));
}

// With walk profiling on masks stay exact, the configuration walk prints
// its work report in order and the generic walk its work line.
TEST(WalkProfiling, KeepsMasksExactAndReportsTheWork) {
  if (!walk_profiling_run()) GTEST_SKIP() << "needs the profiled run";
  const auto& gc = constraint::commit_oracle::grammar_cases()[0];
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon}) {
    const Built b = build(gc, w, false);
    dynamic_mask::ScopedFlatWalker generic(dynamic_mask::FlatWalker::Generic);
    testing::internal::CaptureStderr();
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, std::string("profiled / ") + walker_name(w), 3,
                                             6, 1101);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestrum/profile][generic_walk_work] byte_ops="), std::string::npos);
    const std::size_t first = err.find("[kestrum/profile][config_transition_work] cell_calls=");
    if (w == Walker::ConfigEpsilon) {
      ASSERT_NE(first, std::string::npos);
      std::size_t at = first;
      for (const char* tag : {"[config_raw_work] physical_raw_misses=", "[config_member_transition_work] physical_calls=",
                              "[config_query_work] future_contains_calls=",
                              "[config_virtual_projection_work] exact_sources=0 dense_sources=0"}) {
        const std::size_t next = err.find(tag, at);
        ASSERT_NE(next, std::string::npos) << tag;
        at = next;
      }
    } else {
      EXPECT_EQ(first, std::string::npos) << "flat tables have no configuration report";
    }
  }
}

// The report of one table: scan-cache counters as differences over the
// table's life, times with three decimals, and the recorded error returned
// by finish.
TEST(WalkProfiling, ConfigurationTableReportCountsItsOwnWalk) {
  if (!walk_profiling_run()) GTEST_SKIP() << "needs the profiled run";
  const Built b = build(constraint::commit_oracle::grammar_cases()[0], Walker::ConfigEpsilon, false);
  const Constraint& c = *b.constraint;
  DynamicNfaScanCache cache(c, *c.tokenizer, true);
  const std::uint32_t root = cache.config_for_raw_start(c.tokenizer_start_state());
  for (unsigned char ch : std::string("{\"ab")) (void)cache.step_config(root, ch);  // before the table
  FullWalkConfigTransitions table(cache, c.tokenizer_start_state());
  const WalkCell first = table.cell(root, '[');
  const WalkCell again = table.cell(root, '[');
  EXPECT_EQ(first.target, again.target);
  (void)table.future_contains(root, 0);
  const std::vector<std::string> lines = table.work_report_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[0].find(" cell_calls=2 raw_cell_hits=1 raw_cell_misses=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" step_calls=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" physical_transition_ms="), std::string::npos);
  const std::size_t ms = lines[1].find("physical_transition_ms=") + 23;
  EXPECT_EQ(lines[1][ms + 1], '.') << lines[1];
  bool by_terminal = false, states = false;
  for (const std::string& l : lines) {
    by_terminal |= l == "[kestrum/profile][future_contains_by_terminal] [(0, 1)]";
    states |= l.rfind("[kestrum/profile][future_contains_states] distinct=1 top=[(1, ", 0) == 0;
  }
  EXPECT_TRUE(by_terminal);
  EXPECT_TRUE(states);
  table.record_error("first");
  table.record_error("second");
  testing::internal::CaptureStderr();
  EXPECT_EQ(std::move(table).finish(), std::optional<std::string>("first"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[config_query_work]"), std::string::npos);
}


// ---------------------------------------------------------------------------
// Walks over the lazy union table. The flat road takes 16-bit tables when
// several lexer states share one parser entry; the dispatch road takes
// lexers with epsilon moves (their roots' state sets). Forced on and off,
// every fill must match the commits, and the two must agree bit for bit.

// A keyword set over identifiers with a separator the ignore terminal
// also matches, beside the mask oracle's table.
std::vector<GrammarCase> lazy_union_cases() {
  std::vector<GrammarCase> cases = all_cases();
  cases.push_back({"keyword_set_ignore", false, R"G(
start: stmt+
stmt: ("if" | "in" | "int" | "for") NAME ";"
NAME: /[a-z]+/
%ignore /[ ]+/
)G",
                   {"if", "in", "int", "i", "f", "n", "t", "for", "fo", "r", "x", "ab", " ", "  ", ";", "if ",
                    "int x", "x;", " ;", "nt", "intx", ""}});
  return cases;
}

TEST(LazyUnionWalk, OnAndOffMatchCommits) {
  const LazyUnionWalkCounts before = lazy_union_walk_counts();
  std::uint32_t seed = 1701;
  for (LazyUnionWalk choice : {LazyUnionWalk::On, LazyUnionWalk::Off}) {
    const ScopedLazyUnionWalk lazy(choice);
    for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon})
      for (const GrammarCase& gc : lazy_union_cases()) {
        const Built b = build(gc, w, true);
        constraint::mask_oracle::run_mask_oracle(
            *b.constraint, b.id_limit,
            std::string(gc.name) + " / " + walker_name(w) + (choice == LazyUnionWalk::On ? " / lazy" : " / plain"),
            12, 12, seed++);
      }
  }
  const LazyUnionWalkCounts& after = lazy_union_walk_counts();
  RecordProperty("flat16_walks", std::to_string(after.flat16 - before.flat16));
  RecordProperty("dispatch_walks", std::to_string(after.dispatch - before.dispatch));
  EXPECT_GT(after.dispatch, before.dispatch) << "the dispatch road walked";
  EXPECT_EQ(after.discarded, before.discarded) << "no walk within the table's limits is discarded";
}

TEST(LazyUnionWalk, EqualsTheWalkWithoutIt) {
  const ResultCacheBypass uncached;
  std::uint32_t seed = 1801;
  int compared = 0;
  for (Walker w : {Walker::Flat16, Walker::ConfigEpsilon})
    for (const GrammarCase& gc : lazy_union_cases()) {
      SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w));
      const Built b = build(gc, w, true);
      std::mt19937 rng(seed++);
      for (int q = 0; q < 8; ++q) {
        constraint::ConstraintState s = b.constraint->start();
        for (int step = 0; step < 12 && !s.terminated; ++step) {
          std::vector<std::uint32_t> with, without;
          {
            const ScopedLazyUnionWalk on(LazyUnionWalk::On);
            s.clear_cached_mask();
            with = *s.mask();
          }
          {
            const ScopedLazyUnionWalk off(LazyUnionWalk::Off);
            s.clear_cached_mask();
            without = *s.mask();
          }
          ASSERT_EQ(with, without) << "step " << step;
          ++compared;
          const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(with, b.id_limit, rng);
          if (!pick) break;
          (void)s.commit_token(*pick);
        }
      }
    }
  EXPECT_GT(compared, 0);
}

// States gathered along random walks; their masks without the lazy union
// table are the reference.
struct GatheredStates {
  std::vector<constraint::ConstraintState> states;
  std::vector<std::vector<std::uint32_t>> masks;
};
GatheredStates gather_states(const Built& b, std::uint32_t seed, int sequences) {
  const ScopedLazyUnionWalk off(LazyUnionWalk::Off);
  GatheredStates g;
  std::mt19937 rng(seed);
  for (int q = 0; q < sequences; ++q) {
    constraint::ConstraintState s = b.constraint->start();
    for (int step = 0; step < 10 && !s.terminated; ++step) {
      const std::vector<std::uint32_t> m = *s.mask();
      g.states.push_back(s.clone());
      g.masks.push_back(m);
      const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(m, b.id_limit, rng);
      if (!pick) break;
      (void)s.commit_token(*pick);
    }
  }
  return g;
}

// Several threads fill masks over one constraint, so one vocabulary and
// one lazy union cache: whoever finds the cache held walks without it,
// and every mask is exact.
TEST(LazyUnionWalk, ThreadsSharingOneVocabularyGetExactMasks) {
  const ResultCacheBypass uncached;
  for (Walker w : {Walker::ConfigEpsilon, Walker::Flat16}) {
    const Built b = build(lazy_union_cases().back(), w, false);
    const GatheredStates g = gather_states(b, 1901, 12);
    ASSERT_FALSE(g.states.empty());
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        const ScopedLazyUnionWalk on(LazyUnionWalk::On);
        const ResultCacheBypass bypass;
        for (int round = 0; round < 6; ++round)
          for (std::size_t i = 0; i < g.states.size(); ++i) {
            const constraint::ConstraintState s = g.states[(i + static_cast<std::size_t>(k) * 7) % g.states.size()].clone();
            s.clear_cached_mask();
            if (*s.mask() != g.masks[(i + static_cast<std::size_t>(k) * 7) % g.states.size()]) ++wrong[k];
          }
      });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(wrong[k], 0) << walker_name(w) << " thread " << k;
  }
}

// A cache whose ids no longer hold (its metadata emptied behind the walk's
// back) makes the walk stale: it is discarded, the cache cleared, and the
// mask comes from the walk without it.
TEST(LazyUnionWalk, StaleCacheIsDiscardedAndCleared) {
  const ResultCacheBypass uncached;
  const ScopedLazyUnionWalk on(LazyUnionWalk::On);
  const Built b = build(lazy_union_cases().back(), Walker::ConfigEpsilon, false);
  const GatheredStates g = gather_states(b, 2001, 4);
  const mask_vocab::DynamicMaskVocab& vocab = dynamic_mask_vocab_for_runtime(*b.constraint);
  const LazyUnionWalkCounts before = lazy_union_walk_counts();
  for (std::size_t i = 0; i < g.states.size(); ++i) {
    g.states[i].clear_cached_mask();
    ASSERT_EQ(*g.states[i].mask(), g.masks[i]);
  }
  ASSERT_GT(lazy_union_walk_counts().dispatch, before.dispatch);
  {
    lazy_union::LazyUnionCacheGuard guard = vocab.lock_lazy_union_cache();
    ASSERT_FALSE(guard.cache().subsets.empty());
    guard.cache().metadata.clear();
  }
  testing::internal::CaptureStderr();
  {
    test_support::ScopedEnv report("KESTRUM_PROFILE_INVALID_LAZY_UNION_STATE", "1");
    g.states[0].clear_cached_mask();
    EXPECT_EQ(*g.states[0].mask(), g.masks[0]);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrum/profile][invalid_lazy_union_state] state="), std::string::npos);
  EXPECT_GT(lazy_union_walk_counts().discarded, before.discarded);
  {
    lazy_union::LazyUnionCacheGuard guard = vocab.lock_lazy_union_cache();
    EXPECT_TRUE(guard.cache().subsets.empty() && guard.cache().metadata.empty()) << "the stale walk cleared it";
  }
  const std::uint64_t walked = lazy_union_walk_counts().dispatch;
  for (std::size_t i = 0; i < g.states.size(); ++i) {
    g.states[i].clear_cached_mask();
    EXPECT_EQ(*g.states[i].mask(), g.masks[i]);
  }
  EXPECT_GT(lazy_union_walk_counts().dispatch, walked) << "later walks use the cache again";
}

// Constraints over one vocabulary index (one lazy union cache) with other
// lexers, rebuilt and freed in a loop so that new lexers may take the
// addresses of freed ones: no walk may read unions made for another lexer.
TEST(LazyUnionWalk, RebuiltLexersNeverReadAnotherLexersUnions) {
  const ScopedLazyUnionWalk on(LazyUnionWalk::On);
  const auto& cases = constraint::commit_oracle::grammar_cases();
  std::uint32_t seed = 2101;
  for (int round = 0; round < 10; ++round) {
    const GrammarCase& gc = cases[round % 4];
    const Built b = build(gc, Walker::ConfigEpsilon, false, false, false, false, /*vocabulary_index=*/true);
    constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                             std::string(gc.name) + " round " + std::to_string(round), 3, 8,
                                             seed++);
  }
}

// ---------------------------------------------------------------------------
// Restarts narrowed by the parser: on a lexer with epsilon moves, after a
// terminal ends inside a token the configuration walk restarts the lexer in
// the states that can still produce a terminal the new stacks may shift.

// "x" then one of `keywords` keyword terminals, repeated; with `ignore` a
// blank is the ignore terminal (which counts toward the narrowing bound).
GrammarCase keyword_case(int keywords, bool ignore) {
  static std::vector<std::unique_ptr<std::string>> texts;
  std::string g = "start: (\"x\" (";
  for (int k = 0; k < keywords; ++k) g += (k ? " | \"k" : "\"k") + std::to_string(k) + "\"";
  g += "))+\n";
  if (ignore) g += "%ignore \" \"\n";
  texts.push_back(std::make_unique<std::string>(std::move(g)));
  return {"keywords", false, texts.back()->c_str(),
          {"x", "k0", "k1", "k", "0", "1", "xk", "xk0", "k0x", "xk1x", "k1xk0", "x ", " k0", "x k1 ", "k15", "xk16",
           "k16x", " ", ""}};
}

TEST(WalkRestarts, InitialLexerNarrowsAtMostSixteenTerminals) {
  if (!narrowed_restarts_enabled()) GTEST_SKIP() << "needs KESTRUM_EXPERIMENT_NARROWED_RESTARTS (its own ctest run)";
  struct Row {
    int keywords;
    bool ignore;
    bool narrowed;
  };
  for (const Row& row : {Row{16, false, true}, Row{17, false, false}, Row{15, true, true}, Row{16, true, false}}) {
    SCOPED_TRACE(std::to_string(row.keywords) + (row.ignore ? " keywords and a blank" : " keywords"));
    const Built b = build(keyword_case(row.keywords, row.ignore), Walker::ConfigEpsilon, false);
    const Constraint& c = *b.constraint;
    DynamicNfaScanCache cache(c, *c.tokenizer, true);
    FullWalkConfigTransitions table(cache, c.tokenizer_start_state());
    ASSERT_TRUE(table.projects_restarts());
    const std::uint32_t restart = table.root_state(c.tokenizer_start_state());
    FullWalkParserCache parsers(c);
    const std::uint32_t root = parsers.push_stacks(c.start().parser_states[0].second);
    // The one terminal the start admits ("x").
    std::uint32_t child = kNoParserEntry;
    for (std::uint32_t t = 0; t < c.table.table->num_terminals && child == kNoParserEntry; ++t)
      if (!c.ignore_terminal || t != *c.ignore_terminal) child = parsers.advance(root, t);
    ASSERT_NE(child, kNoParserEntry);
    const std::uint32_t r = parsers.initial_lexer(child, table, restart);
    EXPECT_EQ(parsers.initial_lexer(child, table, restart), r);
    EXPECT_EQ(parsers.counters().initial_lexers, 1u) << "memoised per entry";
    EXPECT_TRUE(table.is_start(r));
    if (!row.narrowed) {
      EXPECT_EQ(r, restart);
      continue;
    }
    ASSERT_NE(r, restart);
    // Only the keywords (and the blank) can still be lexed; the root's own
    // restart can still lex "x".
    const BitSet& admitted = parsers.admitted(child);
    for (std::uint64_t t : table.futures(r).iter_ones())
      EXPECT_TRUE(admitted.contains(t) || (c.ignore_terminal && t == *c.ignore_terminal)) << "terminal " << t;
    EXPECT_FALSE(table.futures(restart).is_subset(table.futures(r)));
  }
}

// Narrowed restarts (and boundary questions settled by shifting the few
// futures) and union configurations keep every configuration walk exact,
// with the hot-scalar lane and without it; the grammars with few keywords
// narrow, the others not. (Both are experiments: the ctest run with them
// on is the one that checks them.)
TEST(WalkRestarts, NarrowedRestartsMatchCommits) {
  test_support::ScopedEnv no_dispatch("KESTRUM_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1");
  std::vector<GrammarCase> cases = lazy_union_cases();
  for (const auto& [keywords, ignore] : {std::pair{3, false}, std::pair{16, true}, std::pair{17, false}})
    cases.push_back(keyword_case(keywords, ignore));
  std::uint32_t seed = 2301;
  for (HotScalarGate gate : {HotScalarGate::Off, HotScalarGate::Forced}) {
    ScopedHotScalarGate scoped(gate);
    for (const GrammarCase& gc : cases) {
      const Built b = build(gc, Walker::ConfigEpsilon, false);
      constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit,
                                               std::string(gc.name) + " / narrowed restarts", 12, 12, seed++);
    }
  }
}

// ---------------------------------------------------------------------------
// Unions of walk-table states: asked of the table once per pair and per
// triple in any order, absent answers kept; on the configuration table the
// union of guard-less branches over one parser entry.

// A table that answers every union with the sum of its states, except
// those holding state 13, and counts what it is asked.
struct CountingMerge {
  std::vector<std::vector<std::uint32_t>> asked;
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> s) {
    asked.emplace_back(s.begin(), s.end());
    std::uint32_t sum = 0;
    for (std::uint32_t x : s) {
      if (x == 13) return std::nullopt;
      sum += x;
    }
    return sum;
  }
};

TEST(ProjectionUnions, MemoKeysAreSortedAndKeepAbsentAnswers) {
  CountingMerge table;
  FullWalkUnionMemos memos;
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(full_walk_projection_union_two(table, memos, 9, 4), 13u);
  EXPECT_EQ(full_walk_projection_union_two(table, memos, 4, 9), 13u);
  EXPECT_EQ(full_walk_projection_union_two(table, memos, 13, 2), std::nullopt);
  EXPECT_EQ(full_walk_projection_union_two(table, memos, 2, 13), std::nullopt);
  EXPECT_EQ(full_walk_projection_union_two(table, memos, 6, 6), 12u);
  for (const auto& [x, y, z] : {std::array<std::uint32_t, 3>{7, 2, 5}, {5, 7, 2}, {2, 5, 7}, {7, 5, 2}})
    EXPECT_EQ(full_walk_projection_union_three(table, memos, x, y, z), 14u);
  EXPECT_EQ(full_walk_projection_union_three(table, memos, 13, 1, 1), std::nullopt);
  EXPECT_EQ(full_walk_projection_union_three(table, memos, 1, 13, 1), std::nullopt);
  EXPECT_EQ(table.asked, (std::vector<V>{{4, 9}, {2, 13}, {6, 6}, {2, 5, 7}, {1, 1, 13}}));
}

TEST(ProjectionUnions, ConfigurationBranchesOverOneParserEntryMerge) {
  const Built b = build(keyword_case(3, true), Walker::ConfigEpsilon, false);
  const Constraint& c = *b.constraint;
  DynamicNfaScanCache cache(c, *c.tokenizer, true);
  FullWalkConfigTransitions table(cache, c.tokenizer_start_state());
  const std::uint32_t root = table.root_state(c.tokenizer_start_state());
  // Two different configurations a byte apart from the start.
  std::vector<std::uint32_t> reached;
  for (unsigned ch : {'x', 'k', ' '}) {
    const WalkCell cell = table.cell(root, static_cast<std::uint8_t>(ch));
    if (!cell.dead()) reached.push_back(cell.target);
  }
  ASSERT_GE(reached.size(), 2u);
  const std::uint32_t x = reached[0], y = reached[1];
  absl::InlinedVector<std::uint32_t, 8> a, bs, want;
  ASSERT_FALSE(cache.physical_states_for_config(x, a));
  ASSERT_FALSE(cache.physical_states_for_config(y, bs));
  std::vector<std::uint32_t> both(a.begin(), a.end());
  both.insert(both.end(), bs.begin(), bs.end());
  const std::uint32_t u = cache.intern_config(both);

  BranchList set{FullWalkBranch{x, 0, {}}, FullWalkBranch{y, 0, {}}};
  full_walk_merge_branches_same_parser(set, table);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], (FullWalkBranch{u, 0, {}}));
  // A guard or a second parser entry keeps the set.
  for (const BranchList& kept : {BranchList{FullWalkBranch{x, 0, {}}, FullWalkBranch{y, 1, {}}},
                                 BranchList{FullWalkBranch{x, 0, {}}, FullWalkBranch{y, 0, {PruneMemory{y, 0}}}}}) {
    BranchList again = kept;
    full_walk_merge_branches_same_parser(again, table);
    EXPECT_EQ(again, kept);
  }
  // A narrowed restart (a fresh-reset copy) never merges.
  const std::uint32_t fresh = cache.fresh_reset_config(x);
  EXPECT_EQ(table.merge_states(std::vector<std::uint32_t>{fresh, y}), std::nullopt);
  // Nor do the states of an epsilon-free lexer.
  const Built flat = build(keyword_case(3, true), Walker::ConfigNoEpsilon, false);
  DynamicNfaScanCache dfa(*flat.constraint, *flat.constraint->tokenizer, true);
  EXPECT_EQ(dfa.merge_configs(std::vector<std::uint32_t>{0, 1}), std::nullopt);
}

}  // namespace
}  // namespace kestrum::dynamic_mask

namespace kestrum::dynamic_mask {
namespace {

// The generic walk's modes against the walk without them, bit for bit:
// the prefix probe (every plain step with and without dead skip, and as
// the switches select it; flat tables only, the configuration walk leaves
// it to the hot-scalar lane) and the single-byte root walk (forced
// whatever its share of the trie, and as selected), on every walk table,
// with and without special tokens, at every step of random walks (caches
// bypassed);
// the walk with every mode forced on also against the commits. Each mode
// must really have cut work somewhere in the table.
TEST(GenericWalkModes, ProbesAndRootRangesEqualTheWalkWithoutThem) {
  const ResultCacheBypass uncached;
  const ScopedFlatWalker generic(FlatWalker::Generic);
  const ScopedHotScalarGate closed(HotScalarGate::Off);
  const ScopedLazyUnionWalk no_lazy(LazyUnionWalk::Off);
  struct Mode {
    PrefixProbes probes;
    SingleByteRootWalk roots;
  };
  const Mode modes[] = {{PrefixProbes::Unbudgeted, SingleByteRootWalk::Off},
                        {PrefixProbes::NoDeadSkip, SingleByteRootWalk::Off},
                        {PrefixProbes::Off, SingleByteRootWalk::Forced},
                        {PrefixProbes::Selected, SingleByteRootWalk::Selected},
                        {PrefixProbes::NoDeadSkip, SingleByteRootWalk::Forced}};
  const auto mask_in = [](constraint::ConstraintState& s, Mode m) {
    const ScopedPrefixProbes probes(m.probes);
    const ScopedSingleByteRootWalk roots(m.roots);
    s.clear_cached_mask();
    return *s.mask();
  };
  const GenericWalkModeCounts before = generic_walk_mode_counts();
  std::uint32_t seed = 2301;
  int compared = 0;
  for (Walker w : {Walker::Flat16, Walker::Flat32, Walker::ConfigNoEpsilon, Walker::ConfigEpsilon})
    for (bool special : {false, true})
      for (GrammarCase gc : all_cases()) {
        SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w) + (special ? " / special" : ""));
        // The empty token keeps a walk from root ranges: half the runs
        // go without it.
        if (!special) std::erase(gc.tokens, std::string());
        const Built b = build(gc, w, special);
        std::mt19937 rng(seed++);
        for (int q = 0; q < 4; ++q) {
          constraint::ConstraintState s = b.constraint->start();
          for (int step = 0; step < 10 && !s.terminated; ++step) {
            const std::vector<std::uint32_t> plain = mask_in(s, {PrefixProbes::Off, SingleByteRootWalk::Off});
            for (const Mode& m : modes) {
              ASSERT_EQ(mask_in(s, m), plain) << "step " << step << " probes " << int(m.probes) << " roots "
                                              << int(m.roots);
              ++compared;
            }
            const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(plain, b.id_limit, rng);
            if (!pick) break;
            (void)s.commit_token(*pick);
          }
        }
        const ScopedPrefixProbes probes(PrefixProbes::Unbudgeted);
        const ScopedSingleByteRootWalk roots(SingleByteRootWalk::Forced);
        constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, "generic walk modes forced", 3, 8, seed++);
      }
  EXPECT_GT(compared, 2000);
  const GenericWalkModeCounts after = generic_walk_mode_counts();
  EXPECT_GT(after.range_walks, before.range_walks);
  EXPECT_GT(after.probe_skips, before.probe_skips);
  EXPECT_GT(after.probe_dead_edges, before.probe_dead_edges);
}

// The generic walk with its branch-set transition cache against the walk
// without it, bit for bit, on every walk table, with and without special
// tokens (with them in the adaptive output mode), at every step of random
// walks (caches bypassed), under the modes as selected and with the probe
// (no dead skip) and the root ranges forced; the cached walk also against
// the commits, with the hot-scalar gate as selected. The cache must really
// have served steps.
TEST(ManyTransitionCache, GenericWalkEqualsTheWalkWithoutIt) {
  const ResultCacheBypass uncached;
  const ScopedFlatWalker generic(FlatWalker::Generic);
  const ScopedLazyUnionWalk no_lazy(LazyUnionWalk::Off);
  const auto mask_in = [](constraint::ConstraintState& s, ManyTransitionCache cache, bool forced) {
    const ScopedHotScalarGate closed(HotScalarGate::Off);
    const ScopedManyTransitionCache transitions(cache);
    const ScopedPrefixProbes probes(forced ? PrefixProbes::NoDeadSkip : PrefixProbes::Selected);
    const ScopedSingleByteRootWalk roots(forced ? SingleByteRootWalk::Forced : SingleByteRootWalk::Selected);
    s.clear_cached_mask();
    return *s.mask();
  };
  const std::uint64_t held_before = generic_walk_mode_counts().held_steps;
  std::uint32_t seed = 2311;
  int compared = 0;
  for (Walker w : {Walker::Flat16, Walker::Flat32, Walker::ConfigNoEpsilon, Walker::ConfigEpsilon})
    for (bool special : {false, true})
      for (const GrammarCase& gc : all_cases()) {
        SCOPED_TRACE(std::string(gc.name) + " / " + walker_name(w) + (special ? " / special, adaptive" : ""));
        const Built b = build(gc, w, special, false, false, special);
        std::mt19937 rng(seed++);
        for (int q = 0; q < 4; ++q) {
          constraint::ConstraintState s = b.constraint->start();
          for (int step = 0; step < 10 && !s.terminated; ++step) {
            const std::vector<std::uint32_t> plain = mask_in(s, ManyTransitionCache::Off, false);
            for (bool forced : {false, true}) {
              ASSERT_EQ(mask_in(s, ManyTransitionCache::On, forced), plain) << "step " << step << " forced " << forced;
              if (forced) ASSERT_EQ(mask_in(s, ManyTransitionCache::Off, forced), plain) << "step " << step;
              ++compared;
            }
            const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(plain, b.id_limit, rng);
            if (!pick) break;
            (void)s.commit_token(*pick);
          }
        }
        const ScopedManyTransitionCache transitions(ManyTransitionCache::On);
        constraint::mask_oracle::run_mask_oracle(*b.constraint, b.id_limit, "generic walk, transition cache", 3, 8,
                                                 seed++);
      }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(generic_walk_mode_counts().held_steps, held_before);
}

// The root ranges of the single-byte root walk over a small trie: the
// subtrees of the live first bytes in byte order; none past 8 live bytes
// or past half of the ops unless forced (exactly half still walks by
// ranges); live bytes without a root edge add nothing.
TEST(GenericWalkModes, SingleByteRootRanges) {
  const auto trie_of = [](const std::vector<std::string>& tokens) {
    const Vocab vocab =
        Vocab::create(constraint::constraint_testing::vocab_pairs(constraint::commit_oracle::numbered(tokens)));
    return runtime_dynamic_vocab_for_vocab(vocab).trie;
  };
  // "a", "ab", "abc" make a root subtree of three ops, "zyyyyyyyyy" one
  // of ten; the other eleven root edges take one op each: 24 ops.
  std::vector<std::string> tokens = {"a", "ab", "abc", "zyyyyyyyyy"};
  for (char ch = 'd'; ch <= 'n'; ++ch) tokens.emplace_back(1, ch);
  const auto trie = trie_of(tokens);
  ASSERT_EQ(trie->full_walk_ops.size(), 24u);
  ASSERT_TRUE(trie->full_walk_root_byte_op_starts);
  const auto& starts = trie->full_walk_root_byte_op_starts->entries;
  struct Case {
    const char* name;
    std::string live;
    bool forced;
    std::string expected;  // first bytes of the ranges, in order
  };
  const Case cases[] = {
      {"one edge", "a", false, "a"},
      {"byte order, not the live set's", "fad", false, "adf"},
      {"a byte without a root edge adds nothing", "ax", false, "a"},
      {"no live root edge", "xy", false, ""},
      {"eight bytes", "adefghij", false, "adefghij"},
      {"nine bytes", "adefghijk", false, ""},
      {"nine bytes forced", "adefghijk", true, "adefghijk"},
      {"exactly half of the ops", "zde", false, "dez"},
      {"one op past half", "zdef", false, ""},
      {"past half forced", "zdef", true, "defz"},
  };
  const auto live_in = [](const std::string& set) {
    return [set](std::uint8_t b) { return set.find(static_cast<char>(b)) != std::string::npos; };
  };
  std::vector<RootOpRange> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    single_byte_root_ranges(*trie, live_in(c.live), c.forced, got);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const std::uint32_t op = starts[static_cast<std::uint8_t>(c.expected[k])];
      EXPECT_EQ(got[k].start, op);
      EXPECT_EQ(got[k].end, trie->subtree_ops_end(trie->full_walk_op_edges[op]));
    }
  }
  // The "a" subtree covers its three ops.
  single_byte_root_ranges(*trie, live_in("a"), false, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].end - got[0].start, 3u);

  // A trie partitioned at the root: the class nodes' edges, class by
  // class; the distinct first bytes count against the limit of 8.
  const std::vector<std::pair<std::uint16_t, std::string>> refs_text = {
      {0, "a"}, {0, "ab"}, {0, "b"}, {1, "a1"}, {1, "c"}, {1, "d"}};
  std::vector<mask_vocab::PartitionedTokenRef> refs;
  for (std::uint32_t i = 0; i < refs_text.size(); ++i)
    refs.push_back({refs_text[i].first, i, constraint::commit_oracle::as_bytes(refs_text[i].second)});
  const mask_vocab::DynamicMaskTrie parts = mask_vocab::from_partitioned_token_refs(refs);
  ASSERT_FALSE(parts.full_walk_root_byte_op_starts);
  const auto first_bytes = [&] {
    std::string b;
    for (const RootOpRange& r : got) b += static_cast<char>(mask_vocab::op_byte(parts.full_walk_ops[r.start].meta));
    return b;
  };
  single_byte_root_ranges(parts, live_in("ac"), true, got);
  EXPECT_EQ(first_bytes(), "aac");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].end - got[0].start, 2u) << "\"a\" and \"ab\"";
  for (const RootOpRange& r : got) EXPECT_EQ(mask_vocab::op_parent_depth(parts.full_walk_ops[r.start].meta), 1u);
  single_byte_root_ranges(parts, live_in("x"), true, got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace kestrum::dynamic_mask
