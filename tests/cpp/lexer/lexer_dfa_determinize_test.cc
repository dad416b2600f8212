#include "lexer/lexer_dfa_determinize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/invariant.h"
#include "lexer/lexer_dfa_minimize.h"
#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"

namespace kestrum::lexer {
namespace {

using testing::all_strings;
using testing::bytes;
using testing::dfa_accepts;
using testing::naive_minimal_size;
using testing::nfa_accepts;

// NFA of a list of keywords; keyword k accepts group groups[k].
NFA keyword_nfa(const std::vector<std::string>& words, const std::vector<uint32_t>& groups) {
  NFA nfa;
  nfa.add_state();
  for (size_t k = 0; k < words.size(); ++k) {
    uint32_t cur = nfa.add_state();
    nfa.states[0].epsilon_targets.push_back(cur);
    for (char c : words[k]) {
      const uint32_t next = nfa.add_state();
      nfa.states[cur].transitions.emplace_back(U8Set::from_byte(static_cast<uint8_t>(c)), next);
      cur = next;
    }
    nfa.states[cur].finalizers.insert(groups[k]);
  }
  return nfa;
}

size_t reachable_count(const DFA& dfa) {
  std::vector<bool> seen(dfa.num_states(), false);
  std::vector<uint32_t> stack{0};
  seen[0] = true;
  size_t count = 1;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& e : dfa.states()[s].transitions) {
      if (!seen[e.value]) {
        seen[e.value] = true;
        ++count;
        stack.push_back(e.value);
      }
    }
  }
  return count;
}

// Random NFAs: acceptance of every string up to length 6 matches a subset
// simulation of the NFA, the result is minimal (naive Moore refinement finds
// nothing to merge, every state is reachable) and has no epsilon edges.
TEST(LexerNfaDeterminize, RandomNfasMatchBruteForceAndAreMinimal) {
  const auto strings = all_strings("abc", 6);
  struct Config {
    uint32_t states, groups;
    double eps, accept;
    bool condense;
  };
  const Config configs[] = {
      {1, 0, 0.0, 0.0, false}, {3, 1, 0.0, 0.5, false}, {6, 1, 0.3, 0.3, true},
      {6, 3, 0.3, 0.4, false}, {10, 2, 0.5, 0.3, true}, {12, 4, 0.2, 0.3, false},
      {20, 1, 0.4, 0.2, true}, {25, 70, 0.3, 0.3, true},
  };
  int cases = 0;
  for (const Config& cfg : configs) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
      std::mt19937 rng(seed * 7919 + cfg.states);
      NFA nfa = testing::random_nfa(rng, cfg.states, cfg.groups, "abc", cfg.eps, cfg.accept);
      if (cfg.condense) nfa.condense_epsilon_sccs();
      const DFA dfa = nfa.to_minimized_dfa();
      SCOPED_TRACE("states=" + std::to_string(cfg.states) + " seed=" + std::to_string(seed));
      ASSERT_FALSE(dfa.has_epsilon_transitions());
      for (const std::string& s : strings) {
        ASSERT_EQ(dfa_accepts(dfa, s), nfa_accepts(nfa, s)) << "input '" << s << "'";
      }
      EXPECT_EQ(naive_minimal_size(dfa), dfa.num_states());
      EXPECT_EQ(reachable_count(dfa), dfa.num_states());
      // Minimizing the determinized DFA gives exactly as many states as
      // a naive minimization of it.
      auto [det, classes] = nfa.determinize_impl();
      EXPECT_EQ(naive_minimal_size(det), dfa.num_states());
      ++cases;
    }
  }
  EXPECT_EQ(cases, 320);
}

// Sizes of minimal DFAs of known languages.
TEST(LexerNfaDeterminize, KnownMinimalSizes) {
  // if | in | int, one group each: start, "i", and three accepting states.
  EXPECT_EQ(keyword_nfa({"if", "in", "int"}, {0, 1, 2}).to_minimized_dfa().num_states(), 5u);
  // One group: "if" and "int" end in equivalent accepting states.
  EXPECT_EQ(keyword_nfa({"if", "in", "int"}, {0, 0, 0}).to_minimized_dfa().num_states(), 4u);

  // (a|b)*abb: the classic four-state automaton.
  NFA abb;
  abb.states.resize(4);
  abb.states[0].transitions = {{bytes("ab"), 0}, {bytes("a"), 1}};
  abb.states[1].transitions = {{bytes("b"), 2}};
  abb.states[2].transitions = {{bytes("b"), 3}};
  abb.states[3].finalizers = {0};
  const DFA abb_dfa = abb.to_minimized_dfa();
  EXPECT_EQ(abb_dfa.num_states(), 4u);
  EXPECT_EQ(testing::dfa_accepts(abb_dfa, "babb"), testing::Groups{0});
  EXPECT_TRUE(testing::dfa_accepts(abb_dfa, "abab").empty());

  // Identifier [a-z][a-z0-9]*: two states.
  NFA ident;
  ident.states.resize(2);
  ident.states[0].transitions = {{U8Set::from_range('a', 'z'), 1}};
  ident.states[1].transitions = {{U8Set::from_range('a', 'z'), 1},
                                 {U8Set::from_range('0', '9'), 1}};
  ident.states[1].finalizers = {0};
  EXPECT_EQ(ident.to_minimized_dfa().num_states(), 2u);
}

// (a|b)*a(a|b){k}: k + 2 NFA states, 2^(k+1) subset states.
NFA kth_from_end_nfa(size_t k) {
  NFA nfa;
  nfa.states.resize(k + 2);
  nfa.states[0].transitions = {{bytes("ab"), 0}, {bytes("a"), 1}};
  for (size_t i = 1; i <= k; ++i)
    nfa.states[i].transitions = {{bytes("ab"), static_cast<uint32_t>(i + 1)}};
  nfa.states[k + 1].finalizers = {0};
  return nfa;
}

// The subset construction stops at its state and subset-word limits with a
// resource limit, and builds everything up to them.
TEST(LexerNfaDeterminize, SubsetLimitsStopTheConstruction) {
  const NFA nfa = kth_from_end_nfa(9);  // 1024 subset states
  struct Case {
    DeterminizeLimits limits;
    const char* error;  // null: builds
  };
  const Case cases[] = {
      {{1024, 1 << 20}, nullptr},
      {{1023, 1 << 20}, "lexer determinization exceeded its limit of 1023 states"},
      {{1, 1 << 20}, "lexer determinization exceeded its limit of 1 states"},
      // Every subset of this 11-state NFA is one word.
      {{1 << 20, 1024}, nullptr},
      {{1 << 20, 1000}, "lexer determinization exceeded its limit of 1000 subset words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limits.max_states << " states, "
                                    << c.limits.max_subset_words << " words");
    try {
      const auto [dfa, classes] = nfa.determinize_impl(c.limits);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(dfa.num_states(), 1024u);
    } catch (const CompilationResourceLimit& e) {
      ASSERT_NE(c.error, nullptr) << e.message;
      EXPECT_EQ(e.message, c.error);
    }
  }
  // The plain entry points take the state limit from the environment.
  const NFA twelve = kth_from_end_nfa(12);  // 8192 subset states
  EXPECT_EQ(twelve.determinize_impl().first.num_states(), 8192u);
  {
    test_support::ScopedEnv low("KESTRUM_LEXER_MAX_DFA_STATES", "8191");
    EXPECT_THROW((void)twelve.to_minimized_dfa(), CompilationResourceLimit);
  }
  for (const char* ignored : {"0", "many"}) {
    test_support::ScopedEnv env("KESTRUM_LEXER_MAX_DFA_STATES", ignored);
    EXPECT_EQ(DeterminizeLimits::from_env().max_states, DeterminizeLimits{}.max_states);
  }
}

TEST(LexerNfaDeterminize, DirectPathForDeterministicNfa) {
  // One state, nothing else: one DFA state, no groups.
  NFA single;
  single.add_state();
  auto [d1, c1] = single.determinize_impl();
  EXPECT_FALSE(c1.has_value());
  ASSERT_EQ(d1.num_states(), 1u);
  EXPECT_EQ(d1.num_groups(), 0u);
  EXPECT_EQ(d1.states()[0].finalizers.len(), 0u);
  EXPECT_EQ(d1.transition_count(), 0u);

  // Start 2 becomes 0; 0 and 1 keep their order as 1 and 2.
  NFA nfa;
  nfa.states.resize(3);
  nfa.start = 2;
  nfa.states[2].transitions = {{bytes("x"), 0}, {bytes("y"), 1}};
  nfa.states[0].finalizers = {0};
  nfa.states[1].finalizers = {1};
  auto [d, classes] = nfa.determinize_impl();
  EXPECT_FALSE(classes.has_value());
  ASSERT_EQ(d.num_states(), 3u);
  EXPECT_EQ(d.step(0, 'x'), 1u);
  EXPECT_EQ(d.step(0, 'y'), 2u);
  EXPECT_TRUE(d.states()[1].finalizers.contains(0));
  EXPECT_TRUE(d.states()[2].finalizers.contains(1));
  EXPECT_EQ(d.num_groups(), 2u);
}

TEST(LexerNfaDeterminize, OverlappingSetsUseClassAlphabet) {
  NFA nfa;
  nfa.states.resize(3);
  nfa.states[0].transitions = {{bytes("ab"), 1}, {bytes("bc"), 2}};
  nfa.states[1].finalizers = {0};
  nfa.states[2].finalizers = {1};
  auto [det, classes] = nfa.determinize_impl();
  ASSERT_TRUE(classes.has_value());
  ASSERT_EQ(classes->size(), 4u);
  EXPECT_EQ((*classes)[0], std::vector<uint8_t>{'b'});
  EXPECT_EQ((*classes)[1], std::vector<uint8_t>{'a'});
  EXPECT_EQ((*classes)[2], std::vector<uint8_t>{'c'});
  EXPECT_EQ((*classes)[3].size(), 253u);
  const DFA dfa = nfa.to_minimized_dfa();
  EXPECT_EQ(dfa_accepts(dfa, "a"), testing::Groups{0});
  EXPECT_EQ(dfa_accepts(dfa, "b"), (testing::Groups{0, 1}));
  EXPECT_EQ(dfa_accepts(dfa, "c"), testing::Groups{1});
  EXPECT_FALSE(dfa.step(0, 'd').has_value());  // no dead state
}

TEST(LexerNfaDeterminize, SingleGroupSetsHaveDomainOne) {
  NFA nfa;
  nfa.states.resize(3);
  nfa.states[0].epsilon_targets = {1};
  nfa.states[1].transitions = {{bytes("a"), 2}, {bytes("ab"), 1}};
  nfa.states[2].finalizers = {0};
  auto [det, classes] = nfa.determinize_impl();
  ASSERT_TRUE(classes.has_value());
  for (const DFAState& s : det.states()) {
    EXPECT_EQ(s.finalizers.len(), 1u);
    EXPECT_EQ(s.possible_future_group_ids.len(), 1u);
  }
}

TEST(LexerNfaDeterminize, IrrelevantStartGivesEmptyStartSubset) {
  // The start can neither move nor accept and has no epsilon edges.
  NFA nfa;
  nfa.states.resize(2);
  nfa.states[0].epsilon_targets = {1};
  nfa.states[0].transitions = {{bytes("a"), 1}};
  nfa.start = 1;
  auto [det, classes] = nfa.determinize_impl();
  ASSERT_TRUE(classes.has_value());
  ASSERT_EQ(det.num_states(), 1u);
  EXPECT_EQ(det.transition_count(), 0u);
  EXPECT_TRUE(det.states()[0].finalizers.is_zero());
}

TEST(LexerNfaDeterminize, ProfileLinesWithEmptySwitch) {
  NFA nfa;
  nfa.states.resize(3);
  nfa.states[0].transitions = {{bytes("ab"), 1}, {bytes("bc"), 2}};
  nfa.states[1].finalizers = {0};
  nfa.states[2].finalizers = {1};
  ::setenv("KESTRUM_PROFILE_TOKENIZER_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  (void)nfa.to_minimized_dfa();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRUM_PROFILE_TOKENIZER_TIMING");
  EXPECT_NE(err.find("[kestrum/profile][tokenizer] nfa_determinize_detail alphabet=class "
                     "nfa_states=3 nfa_transitions=2 epsilon_edges=0 groups=2 classes=4 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[kestrum/profile][tokenizer] class_alphabet_minimize pre_states="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" total_ms="), std::string::npos);
}

TEST(LexerNfaDeterminize, ReachableGroupsByGroupCount) {
  NFA nfa;
  nfa.states.resize(4);
  nfa.states[0].transitions = {{bytes("a"), 1}};
  nfa.states[1].epsilon_targets = {2, 0};
  nfa.states[2].finalizers = {1};
  nfa.states[3].finalizers = {0};
  const auto r = compute_reachable_groups(nfa.states, 2);
  EXPECT_TRUE(r[0].contains(1) && !r[0].contains(0));
  EXPECT_TRUE(r[1].contains(1));
  EXPECT_TRUE(r[2].contains(1));
  EXPECT_TRUE(r[3].contains(0) && !r[3].contains(1));
  const auto one = compute_reachable_groups(nfa.states, 1);
  EXPECT_EQ(one[0].len(), 1u);
  EXPECT_TRUE(one[0].contains(0));
  EXPECT_TRUE(one[3].contains(0));
  const auto none = compute_reachable_groups(nfa.states, 0);
  EXPECT_EQ(none[0].len(), 0u);
}

}  // namespace
}  // namespace kestrum::lexer
