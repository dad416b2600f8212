// The dense walk against two independent references, bit for bit:
//   - the generic walk (walk_kernels.h) over the same flat tables, at every
//     step of random walks;
//   - the brute-force commit oracle (support/mask_oracle.h) on the first
//     steps of each walk.
// Grammars: ones that keep several branches alive (words that split
// anywhere, keywords sharing prefixes with identifiers, numbers and strings,
// bounded repeats, "-" against "--", an ignore terminal that must obey the
// longest match) plus the commit oracle's table. Vocabularies: every string
// of up to three bytes over the grammar's alphabet plus random longer
// strings, so that trie paths run through every form the walk keeps
// (counted by dense_form_counts, which the tests require to be reached);
// and the Llama 3 vocabulary along a JSON document when it is present.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../bench/shared_vocab.h"
#include "constraint/constraint_fixture.h"
#include "dense_walk/dense_walk_driver.h"
#include "dense_walk/dense_walk_kernels.h"
#include "dynamic_mask/engine_switches.h"
#include "mask_fill/result_cache_key.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_fill/vocab_instances.h"
#include "support/commit_oracle.h"
#include "support/flat_walk_tables.h"
#include "support/mask_oracle.h"
#include "support/scoped_env.h"

namespace kestrum::dynamic_mask {
namespace {

using constraint::Constraint;
using constraint::ConstraintState;
using flat_walk_tables::widen;

struct DenseCase {
  const char* name;
  const char* grammar;
  const char* alphabet;
};

const std::vector<DenseCase>& dense_cases() {
  static const std::vector<DenseCase> cases = {
      // Every split of a run of letters is a lexing: guarded pairs.
      {"words", R"G(
start: WORD+
WORD: /[ab]+/
)G",
       "ab;"},
      {"words_separated", R"G(
start: WORD (";" WORD)*
WORD: /[ab]+/
)G",
       "ab;"},
      // Keywords that are prefixes of each other and of identifiers.
      {"keywords_prefixes", R"G(
start: stmt+
stmt: "in" ID ";" | "int" ID ";" | "inline" ";" | ID "=" ID ";"
ID: /[a-z]+/
)G",
       "intle=;"},
      {"numbers_strings", R"G(
start: "[" [item ("," item)*] "]"
item: NUMBER | STRING
NUMBER: /-?[0-9]+(\.[0-9]+)?/
STRING: /"[a-c]*"/
)G",
       "[],-1.0\"ab"},
      {"bounded_repeat", R"G(
start: (A | B)+
A: /a{2,4}/
B: /ba{0,2}/
)G",
       "ab"},
      // Unary and binary minus beside the decrement: many lexings of a
      // run of dashes over different parser entries.
      {"dashes", R"G(
start: expr
expr: expr "-" term | term
term: "-" term | "--" term | X
X: "x"
)G",
       "x-"},
      // The ignore terminal keeps its longest match: "a" then "bc" inside
      // "abc" is no lexing.
      {"ignore_longest", R"G(
start: X+
X: "bc"
%ignore /ab?/
)G",
       "abc"},
      // Runs of an ignored "-" leave three bare branches over one parser
      // entry at three lexer states ("--", "-" and the start) that all
      // move on plainly by "a": the compact form's fast path.
      {"ignore_dashes", R"G(
start: X+
X: /--ab|-ac|ad/
%ignore "-"
)G",
       "-abcd"},
      // No terminal can grow once it has ended: no guards, so the hot
      // lane carries whole walks.
      {"literals_strings", R"G(
start: item+
item: "ab" | "c" | STRING
STRING: /"[abc]*"/
)G",
       "abc\""},
      {"ignore_spaces", R"G(
start: WORD+
WORD: /[ab]+/
%ignore / +/
)G",
       "ab "},
  };
  return cases;
}

// Every string of 1 to 3 bytes over the alphabet, then `extra` random ones
// of 4 to 12 bytes; ids in that order, then the end token.
std::vector<std::string> synthetic_tokens(const std::string& alphabet, int extra, std::uint32_t seed) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  std::vector<std::string> frontier = {""};
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> grown;
    for (const std::string& p : frontier)
      for (char ch : alphabet) grown.push_back(p + ch);
    for (const std::string& s : grown)
      if (seen.insert(s).second) out.push_back(s);
    frontier = std::move(grown);
  }
  std::mt19937 rng(seed);
  for (int k = 0; k < extra; ++k) {
    std::string s;
    const int len = 4 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

enum class Cells { Bits16, Bits32 };

struct Built {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t id_limit = 0;
};

// `vocabulary_index`: the vocabulary's shared index (its trie one prefix
// tree, not partitioned at the root by character type).
Built build(const grammar::GrammarDef& def, const std::vector<std::string>& texts, Cells cells,
            bool vocabulary_index = false) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t i = 0; i < texts.size(); ++i) tokens.emplace_back(i, texts[i]);
  const auto end_token = static_cast<std::uint32_t>(tokens.size());
  tokens.emplace_back(end_token, "\x01");
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(tokens));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  const std::uint32_t ends[] = {end_token};
  EXPECT_TRUE(c.with_end_tokens(ends).ok());
  if (vocabulary_index) c.dynamic_mask_vocab = runtime_dynamic_vocab_for_vocab(vocab);
  rebuild_dynamic_runtime_caches(c);
  auto& flat = c.dynamic_mask_vocab.mask_tokenizer_fast_transitions;
  EXPECT_TRUE(flat && std::holds_alternative<mask_vocab::FullWalkFlat16Tables>(*flat));
  if (cells == Cells::Bits32 && flat) flat = widen(std::get<mask_vocab::FullWalkFlat16Tables>(*flat));
  return Built{std::make_shared<const Constraint>(std::move(c)), end_token + 1};
}

std::vector<std::uint32_t> fresh_mask(ConstraintState& s, FlatWalker walker) {
  s.clear_cached_mask();
  std::vector<std::uint32_t> words;
  {
    ScopedFlatWalker choice(walker);
    words = *s.mask();
  }
  s.clear_cached_mask();
  return words;
}

// Random walks from the start state: at every step the masks of the dense
// walk with its hot lane (`lane`: forced, or as the switches say) and
// without it must equal the generic one, and on the first `oracle_steps`
// steps the brute-force commit mask. Returns the number of steps compared.
int compare_walks(const Built& b, const std::string& label, int sequences, int steps, int oracle_steps,
                  std::uint32_t seed, FlatWalker lane = FlatWalker::Dense) {
  SCOPED_TRACE(label);
  std::mt19937 rng(seed);
  int compared = 0;
  for (int q = 0; q < sequences; ++q) {
    ConstraintState s = b.constraint->start();
    std::string trace = "start";
    for (int step = 0; step < steps && !s.terminated; ++step) {
      const std::vector<std::uint32_t> dense = fresh_mask(s, lane);
      const std::vector<std::uint32_t> plain = fresh_mask(s, FlatWalker::DenseWithoutHotLane);
      const std::vector<std::uint32_t> generic = fresh_mask(s, FlatWalker::Generic);
      if (dense != generic || plain != generic) {
        ADD_FAILURE() << "after " << trace << ": dense " << (dense != generic ? "with" : "without")
                      << " the hot lane against generic: "
                      << constraint::mask_oracle::describe_difference(dense != generic ? dense : plain, generic,
                                                                      b.id_limit);
        return compared;
      }
      if (step < oracle_steps && !constraint::mask_oracle::check_state(s, b.id_limit, label + " after " + trace))
        return compared;
      ++compared;
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t t = 0; t < b.id_limit; ++t)
        if (constraint::mask_oracle::bit(dense, t)) allowed.push_back(t);
      const std::uint32_t id = !allowed.empty() && rng() % 8 != 0 ? allowed[rng() % allowed.size()]
                                                                 : static_cast<std::uint32_t>(rng() % b.id_limit);
      trace += " " + std::to_string(id);
      (void)s.commit_token(id);
    }
  }
  return compared;
}

TEST(DenseWalk, EqualsTheGenericWalkAndTheCommitsOverSyntheticVocabularies) {
  const full_walk_dense::DenseFormCounts before = full_walk_dense::dense_form_counts();
  std::uint32_t seed = 7001;
  int compared = 0;
  for (Cells cells : {Cells::Bits16, Cells::Bits32})
    for (const DenseCase& dc : dense_cases()) {
      const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(dc.grammar);
      const Built b = build(def, synthetic_tokens(dc.alphabet, 150, seed), cells);
      compared += compare_walks(b, std::string(dc.name) + (cells == Cells::Bits16 ? " / 16" : " / 32"), 6, 10, 3,
                                seed++);
    }
  EXPECT_GT(compared, 500);
  // The lane's other forms: liveness tested only at token ends, and one
  // bounded lane per root edge.
  for (FlatWalker lane : {FlatWalker::DenseLaneUntested, FlatWalker::DenseLaneByRootRanges}) {
    const std::uint64_t finished = full_walk_dense::dense_form_counts().hot_lane_completed;
    for (const DenseCase& dc : dense_cases()) {
      const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(dc.grammar);
      const Built b = build(def, synthetic_tokens(dc.alphabet, 150, seed), Cells::Bits16);
      compared += compare_walks(b, std::string(dc.name) + " / lane form " + std::to_string(static_cast<int>(lane)),
                                3, 8, 0, seed++, lane);
    }
    EXPECT_GT(full_walk_dense::dense_form_counts().hot_lane_completed, finished);
  }
  // Every form of the walk was stepped, and so were its shortcuts.
  const full_walk_dense::DenseFormCounts& after = full_walk_dense::dense_form_counts();
  EXPECT_GT(after.scalar, before.scalar);
  EXPECT_GT(after.pair, before.pair);
  EXPECT_GT(after.guarded, before.guarded);
  EXPECT_GT(after.guarded_shortcut, before.guarded_shortcut);
  EXPECT_GT(after.many, before.many);
  EXPECT_GT(after.compact_fast, before.compact_fast);
  EXPECT_GT(after.held_transition_hits, before.held_transition_hits);
  // The hot lane finished walks on its own and handed others on.
  EXPECT_GT(after.hot_lane_completed, before.hot_lane_completed);
  EXPECT_GT(after.hot_lane_resumed, before.hot_lane_resumed);
  // Live witnesses and identity bytes decided whole subtrees without
  // walking them.
  EXPECT_GT(after.witness_subtrees, before.witness_subtrees);
  EXPECT_GT(after.identity_subtrees, before.identity_subtrees);
}

// The fill's post-steps run on the hot lane's words as on every walker's:
// a literal terminal bound to a special token spelling its bytes, another
// bound to a special token without bytes, that first special also a
// late-grammar placeholder, and the end token. Over a grammar whose
// terminals never grow once ended, the lane finishes whole walks, and every
// mask must equal the generic walk's and the commits'.
TEST(DenseHotLane, AppliesTheSpecialPlaceholderEmptyAndEndTokenSteps) {
  grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(R"G(
start: item+ "z"
item: "ab" | "c" | STRING
STRING: /"[abc]*"/
)G");
  std::vector<std::string> texts = synthetic_tokens("abcz\"", 120, 7401);
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t i = 0; i < texts.size(); ++i) tokens.emplace_back(i, texts[i]);
  auto n = static_cast<std::uint32_t>(tokens.size());
  const std::uint32_t end_token = n++;
  tokens.emplace_back(end_token, "\x01");
  std::optional<std::uint32_t> placeholder;
  int bound = 0;
  for (grammar::Terminal& t : def.terminals)
    if (const auto* lit = t.get_if<grammar::Terminal::Literal>()) {
      const std::uint32_t terminal = lit->id;
      tokens.emplace_back(n, bound == 0 ? lit->bytes : std::string());
      t = grammar::Terminal::special_token(terminal, n);
      if (bound == 0) placeholder = terminal;
      ++n;
      if (++bound == 2) break;
    }
  ASSERT_EQ(bound, 2);
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs(tokens));
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  const std::uint32_t ends[] = {end_token};
  ASSERT_TRUE(c.with_end_tokens(ends).ok());
  c.late_grammar_slots.push_back({"sub", *placeholder});
  rebuild_dynamic_runtime_caches(c);
  ASSERT_TRUE(c.dynamic_mask_vocab.mask_tokenizer_fast_transitions.has_value());
  const Built b{std::make_shared<const Constraint>(std::move(c)), n};
  const full_walk_dense::DenseFormCounts before = full_walk_dense::dense_form_counts();
  EXPECT_GT(compare_walks(b, "specials", 8, 10, 10, 7402), 40);
  EXPECT_GT(full_walk_dense::dense_form_counts().hot_lane_completed, before.hot_lane_completed);
}

// Constraints freed and rebuilt in a loop on one thread (a rebuilt table
// often lands where the freed one was): the hot lane's per-thread storage
// and the walk memos must never answer for an earlier constraint. Grammars
// alternate so that equal addresses would hold different tables; every
// mask is compared with the generic walk's.
TEST(DenseHotLane, RebuiltConstraintsNeverSeeAnEarlierWalk) {
  const std::vector<DenseCase>& cases = dense_cases();
  std::mt19937 rng(7501);
  for (int round = 0; round < 24; ++round) {
    const DenseCase& dc = cases[round % 2 == 0 ? 0 : cases.size() - 2];
    SCOPED_TRACE(std::string(dc.name) + " round " + std::to_string(round));
    const Built b = build(constraint::constraint_testing::lark_grammar(dc.grammar),
                          synthetic_tokens(dc.alphabet, 40, 7600 + round % 3), Cells::Bits16);
    ConstraintState s = b.constraint->start();
    for (int step = 0; step < 4 && !s.terminated; ++step) {
      const std::vector<std::uint32_t> lane = fresh_mask(s, FlatWalker::Dense);
      ASSERT_EQ(lane, fresh_mask(s, FlatWalker::Generic)) << "step " << step;
      const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(lane, b.id_limit, rng);
      if (!pick) break;
      (void)s.commit_token(*pick);
    }
  }
}

// The commit oracle's grammar table, its own small vocabularies widened by
// the synthetic strings over each grammar's token bytes.
TEST(DenseWalk, EqualsTheGenericWalkOverTheCommitOracleGrammars) {
  std::uint32_t seed = 7101;
  int compared = 0;
  for (const auto& gc : constraint::commit_oracle::grammar_cases()) {
    std::string alphabet;
    for (const std::string& t : gc.tokens)
      for (char ch : t)
        if (alphabet.find(ch) == std::string::npos) alphabet += ch;
    if (alphabet.size() > 12) alphabet.resize(12);
    std::vector<std::string> texts = gc.tokens;
    for (const std::string& s : synthetic_tokens(alphabet, 60, seed))
      if (std::find(texts.begin(), texts.end(), s) == texts.end()) texts.push_back(s);
    const Built b = build(constraint::commit_oracle::lower_case(gc), texts, Cells::Bits16);
    compared += compare_walks(b, gc.name, 5, 10, 2, seed++);
  }
  EXPECT_GT(compared, 100);
}

// The kernel lines are printed for the one generation the switch names,
// read at every walk (strict decimal: an optional '+', no blanks).
TEST(DenseWalkSwitches, KernelProfileNamesOneGeneration) {
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(dense_cases()[0].grammar);
  const Built b = build(def, synthetic_tokens(dense_cases()[0].alphabet, 40, 11), Cells::Bits16);
  ConstraintState s = b.constraint->start();
  ASSERT_TRUE(s.commit_token(0).ok());
  const std::string g = std::to_string(s.generation);
  const struct {
    std::string value;
    bool printed;
  } cases[] = {{g, true}, {"+" + g, true}, {" " + g, false}, {g + " ", false}, {std::to_string(s.generation + 1), false},
               {"", false}, {"x", false}};
  ResultCacheBypass bypass;
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    test_support::ScopedEnv env("KESTRUM_PROFILE_DYNAMIC_KERNEL_GENERATION", c.value.c_str());
    ::testing::internal::CaptureStderr();
    (void)fresh_mask(s, FlatWalker::DenseWithoutHotLane);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string acceleration = "[kestrum/profile][full_walk_acceleration] generation=" + g + " enabled=";
    const std::string witness = "[kestrum/profile][live_branch_witness] generation=" + g + " subtrees=";
    EXPECT_EQ(err.find(acceleration) != std::string::npos, c.printed) << err;
    EXPECT_EQ(err.find(witness) != std::string::npos, c.printed) << err;
  }
}

// The dense walk's process-wide switches are read once per process, so
// each setting runs in a fresh child process (the threadsafe death-test
// style re-executes this test alone): there the dense walk, its walker
// left to the switches, must still equal the generic walk and the commits,
// and the switch must show in the form counts.
using Took = bool (*)(const full_walk_dense::DenseFormCounts& before, const full_walk_dense::DenseFormCounts& after);

// `names`: one variable, or several separated by commas.
void run_with_switch_in_child(const char* names, Took took) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (std::string rest = names; !rest.empty();) {
          const std::size_t comma = rest.find(',');
          ::setenv(rest.substr(0, comma).c_str(), "1", 1);
          rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
        const full_walk_dense::DenseFormCounts before = full_walk_dense::dense_form_counts();
        std::uint32_t seed = 7301;
        int compared = 0;
        for (const DenseCase& dc : dense_cases()) {
          const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(dc.grammar);
          // Both trie shapes: root ranges exist only without the root
          // partition.
          const Built b = build(def, synthetic_tokens(dc.alphabet, 100, seed), Cells::Bits16, seed % 2 == 0);
          compared += compare_walks(b, dc.name, 4, 8, 2, seed++, FlatWalker::Selected);
        }
        const bool ok = took(before, full_walk_dense::dense_form_counts());
        std::exit(::testing::Test::HasFailure() || compared < 200 || !ok ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DenseWalkSwitches, EachSwitchKeepsMasksExactAndTakesEffect) {
  using C = full_walk_dense::DenseFormCounts;
  const struct {
    const char* name;
    Took took;
  } cases[] = {
      {"KESTRUM_DISABLE_GUARDED_BOUND_CONTINUATION", [](const C& b, const C& a) { return a.guarded == b.guarded; }},
      {"KESTRUM_DISABLE_FULL_WALK_ACCELERATION",
       [](const C& b, const C& a) {
         return a.held_transition_hits == b.held_transition_hits && a.identity_subtrees == b.identity_subtrees;
       }},
      // Boundary questions through the admitted sets only: same masks.
      {"KESTRUM_DISABLE_ROW_LIVENESS", [](const C&, const C&) { return true; }},
      // The selected walk runs without the lane, or is the generic walk.
      {"KESTRUM_DISABLE_DENSE_HOT_LANE",
       [](const C& b, const C& a) {
         return a.hot_lane_completed + a.hot_lane_resumed == b.hot_lane_completed + b.hot_lane_resumed;
       }},
      {"KESTRUM_DISABLE_DENSE_FULL_WALK",
       [](const C& b, const C& a) {
         return a.hot_lane_completed + a.hot_lane_resumed == b.hot_lane_completed + b.hot_lane_resumed;
       }},
      // The negative lane finishes walks; one it hands back goes on to the
      // positive lane from empty words.
      {"KESTRUM_EXPERIMENT_DENSE_HOT_NEGATIVE",
       [](const C& b, const C& a) { return a.hot_lane_completed > b.hot_lane_completed; }},
      // Roots inside a literal ("ab" after "a") have one live byte: the
      // bounded lane walks that byte's root subtree alone, checked first.
      {"KESTRUM_EXPERIMENT_DENSE_HOT_ROOT_RANGE,KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE",
       [](const C& b, const C& a) { return a.hot_lane_bounded > b.hot_lane_bounded; }},
      {"KESTRUM_DISABLE_COMPACT_BOUNDARY_ROWS", [](const C&, const C&) { return true; }},
      {"KESTRUM_DISABLE_LIVE_BRANCH_WITNESS",
       [](const C& b, const C& a) { return a.witness_subtrees == b.witness_subtrees; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_with_switch_in_child(c.name, c.took);
  }
}

// The boundary memo against a plain map of every stored code: a lookup
// gives the code last stored for exactly that (entry, state), or 0 when a
// slot row has since given the slot to another state; never another
// state's code. Narrow walks and promoted rows forget nothing.
TEST(DenseBoundaryMemo, NeverAnswersWithAnotherStatesCode) {
  struct Case {
    std::size_t width;
    std::uint32_t entries;
    bool forgets;  // slot rows may forget
  };
  const Case cases[] = {{100, 6, false}, {152, 3, false}, {5000, 8, true}, {40000, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    full_walk_dense::DenseBoundaryMemo memo(c.width);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint8_t> stored;
    std::mt19937 rng(static_cast<std::uint32_t>(c.width));
    for (int k = 0; k < 20000; ++k) {
      const std::uint32_t e = rng() % c.entries;
      // Few states per low-four-bit slot, so that slots collide often.
      const auto s = static_cast<std::uint32_t>((rng() % 4) * 16 * (1 + rng() % 5) + rng() % 16) %
                     static_cast<std::uint32_t>(c.width);
      const std::uint8_t got = memo.lookup(e, s);
      auto it = stored.find({e, s});
      if (it == stored.end()) {
        ASSERT_EQ(got, 0) << "entry " << e << " state " << s;
        const std::uint8_t code = 1 + rng() % 2;
        memo.store(e, s, code);
        stored[{e, s}] = code;
      } else if (got == 0) {
        ASSERT_TRUE(c.forgets) << "entry " << e << " state " << s << " forgotten";
        memo.store(e, s, it->second);
      } else {
        ASSERT_EQ(got, it->second) << "entry " << e << " state " << s;
      }
    }
  }
}

// A wide walk promotes colliding rows only within its byte budget: with
// 40,000 states one row fits in 64 KiB and a second does not.
TEST(DenseBoundaryMemo, PromotesCollidingRowsWithinTheBudget) {
  full_walk_dense::DenseBoundaryMemo memo(40000);
  // States 0 and 16 share slot 0: every store after the first collides.
  auto thrash = [&](std::uint32_t e) {
    for (int k = 0; k < 70; ++k) memo.store(e, k % 2 == 0 ? 0 : 16, k % 2 == 0 ? 2 : 1);
  };
  thrash(0);
  EXPECT_EQ(memo.lookup(0, 0), 2);  // promoted: both codes kept
  EXPECT_EQ(memo.lookup(0, 16), 1);
  thrash(1);
  const bool both = memo.lookup(1, 0) != 0 && memo.lookup(1, 16) != 0;
  EXPECT_FALSE(both);  // still a slot row: one of the two was evicted
  EXPECT_EQ(memo.lookup(1, 32), 0);  // and a state is never read for another
}

// A 10,000-byte token beside its prefixes: the walk keeps its per-depth
// state on the heap and steps the long run without recursion.
TEST(DenseWalk, LongTokensWalkWithoutRecursion) {
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(R"G(
start: WORD (";" WORD)*
WORD: /x+/
)G");
  std::vector<std::string> texts = {"x", "xx", ";", std::string(10000, 'x'), std::string(9999, 'x') + ";",
                                    std::string(5000, 'x') + ";" + std::string(4000, 'x')};
  const Built b = build(def, texts, Cells::Bits16);
  EXPECT_GT(compare_walks(b, "long", 2, 6, 6, 7201), 0);
}

// The Llama 3 vocabulary (skipped when ../shared/vocab does not hold it):
// along a JSON document, every dense mask equals the generic one.
TEST(DenseWalk, EqualsTheGenericWalkOverTheLlama3Vocabulary) {
  std::vector<Vocab::Pair> pairs = bench_support::load_shared_tokenizer_json("llama3");
  if (pairs.empty()) GTEST_SKIP() << "llama3 tokenizer.json not found under ../shared/vocab";
  const Vocab vocab = Vocab::create(std::move(pairs));
  const grammar::GrammarDef def = constraint::constraint_testing::lark_grammar(bench_support::kJsonLarkGrammar);
  Constraint c = constraint::constraint_testing::build_record(def, vocab);
  rebuild_dynamic_runtime_caches(c);
  ASSERT_TRUE(c.dynamic_mask_vocab.mask_tokenizer_fast_transitions.has_value());
  const auto constraint = std::make_shared<const Constraint>(std::move(c));
  const std::string doc =
      R"({"name": "dense walk", "values": [1, -2.5, 3e10, true, null], "nested": {"a": "b\"c", "list": []},)"
      R"( "text": "the quick brown fox jumps over the lazy dog", "n": 0})";
  const std::vector<std::uint32_t> ids = bench_support::greedy_tokens(vocab, doc);
  ASSERT_FALSE(ids.empty());
  ConstraintState s = constraint->start();
  for (std::size_t k = 0; k <= ids.size(); ++k) {
    const std::vector<std::uint32_t> generic = fresh_mask(s, FlatWalker::Generic);
    for (FlatWalker walker : {FlatWalker::Dense, FlatWalker::DenseWithoutHotLane}) {
      const std::vector<std::uint32_t> dense = fresh_mask(s, walker);
      ASSERT_EQ(dense, generic) << "before token " << k << (walker == FlatWalker::Dense ? " with" : " without")
                                << " the hot lane: "
                                << constraint::mask_oracle::describe_difference(dense, generic, 128256);
    }
    const std::vector<std::uint32_t>& dense = generic;
    if (k == ids.size()) break;
    ASSERT_TRUE(constraint::mask_oracle::bit(dense, ids[k])) << "token " << k;
    ASSERT_TRUE(s.commit_token(ids[k]).ok());
  }
}

// The fields of every full_walk_volume line in `err`, in order (a fill
// may walk more than once, e.g. root by root under pending guards).
using VolumeFields = std::map<std::string, std::uint64_t>;
std::vector<VolumeFields> volume_lines(const std::string& err) {
  const std::string tag = "[kestrum/profile][full_walk_volume] ";
  std::vector<VolumeFields> out;
  for (std::size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
    std::istringstream line(err.substr(at + tag.size(), err.find('\n', at) - at - tag.size()));
    VolumeFields& fields = out.emplace_back();
    for (std::string kv; line >> kv;) {
      const std::size_t eq = kv.find('=');
      fields[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
    }
  }
  return out;
}

// What the counters must satisfy whatever the walk: every byte op is one
// byte step of one form; a directly settled end is a terminal end of one
// branch; every two-branch set has one guard shape and one guard size.
void expect_consistent_volume(const VolumeFields& v) {
  auto f = [&](const char* k) { return v.at(k); };
  EXPECT_EQ(f("scalar_lane_bytes") + f("two_same_lane_bytes") + f("two_distinct_lane_bytes") + f("multi_lane_bytes"),
            f("byte_ops"));
  EXPECT_LE(f("byte_ops"), f("ops"));
  EXPECT_LE(f("ops"), f("total_ops"));
  EXPECT_LE(f("pre_effect_byte_ops"), f("byte_ops"));
  EXPECT_LE(f("pre_effect_token_endpoints"), f("token_endpoints"));
  EXPECT_LE(f("first_effect_frontiers"), f("finalizing_bytes"));
  EXPECT_LE(f("direct_finalizers"), f("finalizing_bytes"));
  EXPECT_LE(f("inadmissible_finalizers"), f("direct_finalizers"));
  EXPECT_LE(f("multi_three_same_bytes") + f("multi_branches_2") + f("multi_branches_3") + f("multi_branches_4plus"),
            f("multi_lane_bytes"));
  EXPECT_EQ(f("multi_two_both_passed") + f("multi_two_one_pending") + f("multi_two_both_pending"),
            f("multi_branches_2"));
  EXPECT_EQ(f("multi_two_pending_mem1") + f("multi_two_pending_mem2") + f("multi_two_pending_mem3plus"),
            f("multi_two_one_pending"));
}

// The one-root copy of the dense walk settles single-terminal ends without
// branch lists; the several-roots copy sends every end through the scalar
// finalizer. Forced onto the same states (both cell widths, every dense
// case), both must give the generic walk's mask; in the profiled run
// (KESTRUM_PROFILE_DYNAMIC_MASK set) their volume lines must also agree on
// every counter but the two the direct ends count, which the several-roots
// copy leaves at 0.
TEST(DenseWalkProfiling, OneRootCopyWalksLikeTheSeveralRootsCopy) {
  const bool profiled = dynamic_mask_profile_enabled(0);
  ResultCacheBypass bypass;
  std::uint32_t seed = 7701;
  int compared = 0, lines = 0;
  std::uint64_t direct = 0;
  for (Cells cells : {Cells::Bits16, Cells::Bits32})
    for (const DenseCase& dc : dense_cases()) {
      const std::string label = std::string(dc.name) + (cells == Cells::Bits16 ? " / 16" : " / 32");
      SCOPED_TRACE(label);
      const Built b = build(constraint::constraint_testing::lark_grammar(dc.grammar),
                            synthetic_tokens(dc.alphabet, 100, seed), cells, seed % 2 == 0);
      std::mt19937 rng(seed++);
      for (int q = 0; q < 3; ++q) {
        ConstraintState s = b.constraint->start();
        for (int step = 0; step < 8 && !s.terminated; ++step) {
          std::vector<std::uint32_t> masks[2];
          std::vector<VolumeFields> volumes[2];
          for (int k = 0; k < 2; ++k) {
            full_walk_dense::ScopedDenseRootCopy copy(k == 0 ? full_walk_dense::DenseRootCopy::Selected
                                                             : full_walk_dense::DenseRootCopy::SeveralRoots);
            if (profiled) ::testing::internal::CaptureStderr();
            masks[k] = fresh_mask(s, FlatWalker::Dense);
            if (profiled) volumes[k] = volume_lines(::testing::internal::GetCapturedStderr());
          }
          const std::vector<std::uint32_t> generic = fresh_mask(s, FlatWalker::Generic);
          ASSERT_EQ(masks[0], generic) << "one-root copy, step " << step;
          ASSERT_EQ(masks[1], generic) << "several-roots copy, step " << step;
          ++compared;
          ASSERT_EQ(volumes[0].size(), volumes[1].size());
          for (std::size_t w = 0; w < volumes[0].size(); ++w) {
            VolumeFields& one = volumes[0][w];
            VolumeFields& several = volumes[1][w];
            ++lines;
            expect_consistent_volume(one);
            expect_consistent_volume(several);
            EXPECT_EQ(several["direct_finalizers"], 0u);
            direct += one["direct_finalizers"];
            for (const char* k : {"direct_finalizers", "inadmissible_finalizers"}) {
              one.erase(k);
              several.erase(k);
            }
            EXPECT_EQ(one, several) << "step " << step << ", walk " << w;
          }
          const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(generic, b.id_limit, rng);
          if (!pick) break;
          (void)s.commit_token(*pick);
        }
      }
    }
  EXPECT_GT(compared, 300);
  if (profiled) {
    EXPECT_GT(lines, 300);
    EXPECT_GT(direct, 0u);
  }
}

// The bounded lane's lines, in a child process (the switches are read once
// per process): inside the literal "ab" after "a" the root has one live
// byte, so the walk is narrowed to that byte's root subtree, which starts
// with a byte op of a root edge (certified). At the named generation every
// walk prints its selection (eligible, not selected by size in a small
// vocabulary, bounded), its lane and its checked range; at another
// generation only the process's first report is printed.
TEST(DenseWalkSwitches, BoundedRootRangeLanePrintsItsSelectionAndRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KESTRUM_EXPERIMENT_DENSE_HOT_ROOT_RANGE", "", 1);
        ::setenv("KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE", "0", 1);
        ::setenv("KESTRUM_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION", "+1", 1);
        ::setenv("KESTRUM_PROFILE_DENSE_HOT_SELECTION_GENERATION", "1", 1);
        const DenseCase& dc = dense_cases()[8];
        EXPECT_STREQ(dc.name, "literals_strings");
        const Built b = build(constraint::constraint_testing::lark_grammar(dc.grammar),
                              synthetic_tokens(dc.alphabet, 60, 7801), Cells::Bits16, /*vocabulary_index=*/true);
        ResultCacheBypass bypass;
        const auto count = [](const std::string& err, const std::string& what) {
          int n = 0;
          for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
          return n;
        };
        const auto fill_twice = [&](ConstraintState& s) {
          ::testing::internal::CaptureStderr();
          for (int k = 0; k < 2; ++k) EXPECT_EQ(fresh_mask(s, FlatWalker::Dense), fresh_mask(s, FlatWalker::Generic));
          return ::testing::internal::GetCapturedStderr();
        };
        const full_walk_dense::DenseFormCounts before = full_walk_dense::dense_form_counts();
        ConstraintState s = b.constraint->start();
        EXPECT_TRUE(s.commit_token(0).ok());  // "a"
        EXPECT_EQ(s.generation, 1u);
        std::string err = fill_twice(s);
        EXPECT_EQ(count(err, "[kestrum/root_range_assert] generation=1 root_lexer="), 2) << err;
        EXPECT_EQ(count(err, " t=kestrum::dynamic_mask::full_walk_dense::FullWalkFlat16 range=("), 2) << err;
        EXPECT_EQ(count(err, " certified=98 walk_ops="), 2) << err;  // 'b'
        EXPECT_EQ(count(err, "[kestrum/profile][dense_hot_selection] generation=1 root_lexer=Some("), 2) << err;
        EXPECT_EQ(count(err, " threshold=4096 would_hot=true selected_hot=false e_active=true\n"), 2) << err;
        EXPECT_EQ(count(err, "[kestrum/profile][dense_hot_selection_choice] generation=1 e_active=true selection=bounded_"),
                  2)
            << err;
        EXPECT_GT(full_walk_dense::dense_form_counts().hot_lane_bounded, before.hot_lane_bounded);
        ConstraintState t = b.constraint->start();
        EXPECT_TRUE(t.commit_token(2).ok());  // "c"
        EXPECT_TRUE(t.commit_token(0).ok());  // "a"
        err = fill_twice(t);
        EXPECT_EQ(count(err, "[kestrum/root_range_assert] generation=2 "), 1) << err;
        EXPECT_EQ(count(err, "dense_hot_selection"), 0) << err;
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The root-range self-check against ranges broken one way each: a sound
// range passes; a live byte other than the certified one, bounds in the
// wrong order, an end inside the subtree and a first token beyond the
// trie's tokens each stop the walk with their own message.
TEST(DenseRootRange, SelfCheckNamesEachBrokenInvariant) {
  const DenseCase& dc = dense_cases()[8];
  const Built b = build(constraint::constraint_testing::lark_grammar(dc.grammar),
                        synthetic_tokens(dc.alphabet, 60, 7901), Cells::Bits16, /*vocabulary_index=*/true);
  const Constraint& c = *b.constraint;
  const auto& t16 = std::get<mask_vocab::FullWalkFlat16Tables>(*c.dynamic_mask_vocab.mask_tokenizer_fast_transitions);
  const FullWalkFlat16 table(*t16.transitions, *t16.finalizer_code, *t16.single_finalizer_continues, *c.tokenizer,
                             c.tokenizer_start_state());
  const mask_vocab::DynamicMaskTrie& trie = *c.dynamic_mask_vocab.trie;
  // A lexer state with one live byte ("ab" after "a") and its range.
  std::optional<std::pair<std::uint32_t, full_walk_dense::DenseOpRange>> found;
  for (std::uint32_t l = 0; l < c.tokenizer->num_states() && !found; ++l) {
    BranchList seeds;
    seeds.push_back(FullWalkBranch{l, 0, {}});
    if (const auto r = full_walk_dense::dense_single_byte_root_range(table, trie, seeds))
      if (full_walk_dense::dense_root_range_certified_byte(trie, *r)) found.emplace(l, *r);
  }
  ASSERT_TRUE(found);
  const auto [lexer, range] = *found;
  const std::uint8_t byte = *full_walk_dense::dense_root_range_certified_byte(trie, range);
  const std::uint8_t other = byte == 'a' ? 'b' : 'a';
  ASSERT_LT(range.first + 1, range.end) << "the subtree holds more than its first op";
  const auto with = [&](auto change) {
    full_walk_dense::DenseOpRange r = range;
    change(r);
    return r;
  };
  const struct {
    const char* name;
    full_walk_dense::DenseOpRange range;
    std::uint8_t certified;
    std::string error;  // empty: passes
  } cases[] = {
      {"sound", range, byte, ""},
      {"other byte", range, other,
       "root-range E: non-certified byte " + std::to_string(byte) + " not dead at root lexer " + std::to_string(lexer)},
      {"reversed", with([](auto& r) { std::swap(r.first, r.end); }), byte,
       "root-range E: bad bounds (" + std::to_string(range.end) + "," + std::to_string(range.first) + ")"},
      {"past the ops", with([&](auto& r) { r.end = static_cast<std::uint32_t>(trie.full_walk_ops.size() + 1); }), byte,
       "root-range E: bad bounds (" + std::to_string(range.first) + "," +
           std::to_string(trie.full_walk_ops.size() + 1) + ")"},
      {"end inside", with([](auto& r) { r.end = r.first + 1; }), byte, "root-range E: bad end boundary"},
      {"marker", with([&](auto& r) { r.first_marker = static_cast<std::uint32_t>(trie.subtree_tokens.size() + 1); }),
       byte, "root-range E: marker start out of range"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string error;
    ::testing::internal::CaptureStderr();
    try {
      full_walk_dense::check_dense_root_range(table, trie, lexer, k.range, k.certified, 0);
    } catch (const InternalInvariantViolation& e) {
      error = e.message;
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, k.error);
  }
}

// With output modes on, a walk still deferred at its end prints its
// recorded verdicts under the kernel profile before rebuilding the mask:
// never past the commit point (half the trie's tokens rejected), and
// never more allowed tokens than the finished mask holds. Two terminals
// that split any run of their bytes keep most tokens allowed, so walks
// stay deferred (a few ";" tokens are rejected).
TEST(DenseWalkSwitches, DeferredOutputLineComesBeforeTheRebuild) {
  ResultCacheBypass bypass;
  const ScopedDenseOutputModes modes(DenseOutputModes::On);
  const std::string tag = "[kestrum/profile][dynamic_output_deferred] generation=";
  int lines = 0;
  std::uint32_t seed = 7951;
  for (Cells cells : {Cells::Bits16, Cells::Bits32}) {
    const Built b = build(constraint::constraint_testing::lark_grammar(R"G(
start: item+ ";"
item: WORD | NUM
WORD: /[ab]+/
NUM: /[12]+/
)G"),
                          synthetic_tokens("ab12;", 80, seed), cells);
    const std::size_t trie_tokens = b.constraint->dynamic_mask_vocab.trie->subtree_tokens.size();
    std::mt19937 rng(seed++);
    ConstraintState s = b.constraint->start();
    for (int step = 0; step < 6 && !s.terminated; ++step) {
      const std::string g = std::to_string(s.generation);
      test_support::ScopedEnv env("KESTRUM_PROFILE_DYNAMIC_KERNEL_GENERATION", g.c_str());
      ::testing::internal::CaptureStderr();
      const std::vector<std::uint32_t> dense = fresh_mask(s, FlatWalker::DenseWithoutHotLane);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(dense, fresh_mask(s, FlatWalker::Generic)) << "step " << step;
      std::uint64_t allowed_bits = 0;
      for (std::uint32_t w : dense) allowed_bits += static_cast<std::uint64_t>(std::popcount(w));
      for (std::size_t at = err.find(tag + g + " "); at != std::string::npos; at = err.find(tag + g + " ", at + 1)) {
        ++lines;
        const auto field = [&](const std::string& key) {
          return std::stoull(err.substr(err.find(" " + key + "=", at) + key.size() + 2));
        };
        EXPECT_LE(2 * field("negative_mutations"), trie_tokens) << err;
        EXPECT_LE(field("positive_mutations"), allowed_bits) << err;
        EXPECT_LE(field("allowed_markers"), field("positive_mutations")) << err;
        EXPECT_LE(field("dead_subtrees"), field("negative_mutations")) << err;
      }
      const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(dense, b.id_limit, rng);
      if (!pick) break;
      (void)s.commit_token(*pick);
    }
  }
  EXPECT_GT(lines, 5);
}

}  // namespace
}  // namespace kestrum::dynamic_mask
