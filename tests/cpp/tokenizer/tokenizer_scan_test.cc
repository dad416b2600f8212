#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/lexer_dfa_test_support.h"
#include "support/scoped_env.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::as_bytes;
using testing::regex;

// Matches as terminal -> (width, end states).
std::map<uint32_t, std::pair<size_t, std::vector<uint32_t>>> by_terminal(
    const TokenizerExecResult& r) {
  std::map<uint32_t, std::pair<size_t, std::vector<uint32_t>>> out;
  for (const TokenizerMatch& m : r.matches) {
    auto& e = out[m.id];
    if (!e.second.empty()) {
      EXPECT_EQ(e.first, m.width) << "one width per terminal";
    }
    e.first = m.width;
    e.second.push_back(m.end_state);
  }
  return out;
}

// Every scan test runs twice: with the flat step table (the route of
// tokenizers up to 2^18 states) and with it switched off (the general route
// of larger ones), against the same references.
enum class Route { Flat, General };

class TokenizerScan : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam() == Route::General)
      off_.emplace("KESTRUM_DISABLE_TOKENIZER_FLAT_STEP", "1");
  }
  std::optional<test_support::ScopedEnv> off_;
};

INSTANTIATE_TEST_SUITE_P(Routes, TokenizerScan, ::testing::Values(Route::Flat, Route::General),
                         [](const ::testing::TestParamInfo<Route>& i) {
                           return i.param == Route::Flat ? "FlatTable" : "GeneralRoute";
                         });

// Checks one scan against the per-terminal reference and against plain
// stepping: widths, end states (exactly the accepting states of the set
// after `width` bytes, ascending), the final set and the end-only scan.
void check_scan(const Tokenizer& tok, const std::vector<lexer::DFA>& own,
                const std::string& input) {
  SCOPED_TRACE("input '" + input + "'");
  // The switch really takes the table away on the general route.
  if (std::getenv("KESTRUM_DISABLE_TOKENIZER_FLAT_STEP") != nullptr)
    EXPECT_EQ(tok.flat_step_table(), nullptr);
  const TokenizerExecResult r = tok.execute_from_state(as_bytes(input), 0);
  const testing::ReferenceScan ref = testing::reference_scan(own, input);
  const auto got = by_terminal(r);
  std::map<uint32_t, size_t> widths;
  for (const auto& [t, e] : got) widths[t] = e.first;
  EXPECT_EQ(widths, ref.longest);
  for (const auto& [t, e] : got) {
    const lexer::StateList at =
        tok.execute_from_state_end_only(as_bytes(std::string_view(input).substr(0, e.first)), 0);
    std::vector<uint32_t> expect;
    for (uint32_t s : at) {
      if (tok.state_finalizers(s).contains(t)) expect.push_back(s);
    }
    EXPECT_EQ(e.second, expect) << "terminal " << t;
  }
  EXPECT_EQ(!r.end_states.empty(), ref.alive);
  EXPECT_EQ(tok.execute_from_state_end_only(as_bytes(input), 0), r.end_states);
}

struct Grammar {
  std::vector<lexer::Expr> terms;
  std::vector<lexer::DFA> own;
  Tokenizer merged;
  Tokenizer dispatch;
};

Grammar make_grammar(const std::vector<std::string>& patterns) {
  Grammar g;
  for (const std::string& p : patterns) g.terms.push_back(regex(p));
  for (const lexer::Expr& e : g.terms) g.own.push_back(testing::single_dfa(e));
  g.merged = testing::tokenizer_of(testing::merged_dfa(g.terms), g.terms);
  g.dispatch = testing::tokenizer_of(testing::dispatch_dfa(g.terms), g.terms);
  return g;
}

TEST_P(TokenizerScan, TableOfInputsMatchesReference) {
  const Grammar g = make_grammar({
      "if", "in", "int", "[a-z][a-z0-9]*", "[0-9]+", "[0-9]+\\.[0-9]+", "\"[^\"]*\"",
      "[ \\t\\n]+", "a*b", "ab|abc|abcd", "=|==|===",
  });
  ASSERT_FALSE(g.merged.has_epsilon_transitions());
  ASSERT_TRUE(g.dispatch.has_epsilon_transitions());
  const std::vector<std::string> inputs = {
      "",       "i",     "if",     "ifx",   "int",       "integer", "in t",   "12",
      "12.5",   "12.",   "12.x",   "\"a b\"", "\"open",  "   x",    "aaab",   "aaa",
      "abcd",   "abce",  "abcdd",  "===",   "====",      "b",       "%",      "x%y",
      "0abc",   "1.2.3", "\"\"\"", "\t\n ", "abcabc",    "if(",
  };
  for (const std::string& in : inputs) {
    check_scan(g.merged, g.own, in);
    check_scan(g.dispatch, g.own, in);
  }
}

TEST_P(TokenizerScan, RandomInputsMatchReference) {
  const Grammar g = make_grammar({"ab*", "(ab)+", "b+a?", "a|aa|aaa", "[ab]{2,3}c?", "c"});
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string s(rng() % 9, ' ');
    for (char& c : s) c = "abc"[rng() % 3];
    check_scan(g.merged, g.own, s);
    check_scan(g.dispatch, g.own, s);
  }
}

// Brute-force scan over a DFA with epsilon edges: plain std::set closures,
// every state set after each prefix, the longest width per terminal.
struct BruteScan {
  std::map<uint32_t, std::pair<size_t, std::set<uint32_t>>> best;
  std::set<uint32_t> end;
};

std::set<uint32_t> closure(const lexer::DFA& d, std::set<uint32_t> s) {
  std::vector<uint32_t> work(s.begin(), s.end());
  while (!work.empty()) {
    const uint32_t u = work.back();
    work.pop_back();
    for (uint32_t t : d.states()[u].epsilon_targets) {
      if (s.insert(t).second) work.push_back(t);
    }
  }
  return s;
}

BruteScan brute_scan(const lexer::DFA& d, const std::string& in, uint32_t start) {
  BruteScan r;
  std::set<uint32_t> cur = closure(d, {start});
  for (size_t i = 0; i < in.size(); ++i) {
    std::set<uint32_t> next;
    for (uint32_t u : cur) {
      if (auto t = d.step(u, static_cast<uint8_t>(in[i]))) next.insert(*t);
    }
    cur = closure(d, next);
    if (cur.empty()) return r;
    for (uint32_t u : cur) {
      for (uint64_t t : d.states()[u].finalizers.iter_ones()) {
        auto& b = r.best[static_cast<uint32_t>(t)];
        if (b.first < i + 1) b = {i + 1, {}};
        b.second.insert(u);
      }
    }
  }
  r.end = cur;
  return r;
}

TEST_P(TokenizerScan, RandomEpsilonDfasMatchBruteForce) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    lexer::DFA d = lexer::testing::random_dfa(rng, 2 + rng() % 10, 3, "ab", 0.6, 0.4);
    const uint32_t n = static_cast<uint32_t>(d.num_states());
    for (uint32_t s = 0; s < n; ++s) {
      if (rng() % 3 == 0) d.add_epsilon_transition(s, rng() % n);
    }
    const Tokenizer tok = Tokenizer::from_parts(d, 3, nullptr);
    for (int k = 0; k < 30; ++k) {
      std::string s(rng() % 7, ' ');
      for (char& c : s) c = "ab"[rng() % 2];
      // Start 0 may take the dispatch roots; another start takes its closure.
      for (uint32_t start : {0u, static_cast<uint32_t>(rng() % n)}) {
        SCOPED_TRACE("round " + std::to_string(round) + " input '" + s + "' start " +
                     std::to_string(start));
        const BruteScan want = brute_scan(d, s, start);
        const TokenizerExecResult got = tok.execute_from_state(as_bytes(s), start);
        std::map<uint32_t, std::pair<size_t, std::set<uint32_t>>> have;
        for (const TokenizerMatch& m : got.matches) {
          have[m.id].first = m.width;
          EXPECT_TRUE(have[m.id].second.insert(m.end_state).second) << "duplicate end state";
        }
        EXPECT_EQ(have, want.best);
        if (s.empty()) {
          EXPECT_EQ(std::set<uint32_t>(got.end_states.begin(), got.end_states.end()),
                    closure(d, {start}));
        } else {
          EXPECT_EQ(std::set<uint32_t>(got.end_states.begin(), got.end_states.end()), want.end);
        }
        EXPECT_TRUE(std::is_sorted(got.end_states.begin(), got.end_states.end()));
        EXPECT_EQ(tok.execute_from_state_end_only(as_bytes(s), start), got.end_states);
      }
    }
  }
}

// A small hand-built lexer: state 0 splits by epsilon edges into roots 1
// and 2; "a" leads from both to states 3 and 4, which accept terminal 0;
// state 4 also accepts terminal 1; "ab" from 3 accepts terminal 0 again
// only via 5 -> "abc" dies.
Tokenizer hand_built() {
  lexer::DFA d(6);
  d.ensure_group_capacity(3);
  d.add_epsilon_transition(0, 1);
  d.add_epsilon_transition(0, 2);
  d.add_transition(1, 'a', 3);
  d.add_transition(2, 'a', 4);
  d.add_transition(3, 'b', 5);
  BitSet f3(3), f4(3), f5(3), fut(3);
  f3.set(0);
  f4.set(0);
  f4.set(1);
  f5.set(2);
  fut.set(2);
  d.overwrite_state_metadata(3, f3, fut);
  d.overwrite_state_metadata(4, f4, BitSet(3));
  d.overwrite_state_metadata(5, f5, BitSet(3));
  return Tokenizer::from_parts(std::move(d), 3, nullptr);
}

TEST_P(TokenizerScan, EdgeCases) {
  const Tokenizer tok = hand_built();
  {
    // Empty string: no matches, the closure of the start (dispatch roots
    // notwithstanding).
    const TokenizerExecResult r = tok.execute_from_state({}, 0);
    EXPECT_TRUE(r.matches.empty());
    EXPECT_EQ(r.end_states, (lexer::StateList{0, 1, 2}));
    EXPECT_EQ(tok.execute_from_state_end_only({}, 0), (lexer::StateList{0, 1, 2}));
  }
  {
    // One terminal in two end states at one width (ascending), and two
    // terminals in one state.
    const TokenizerExecResult r = tok.execute_from_state(as_bytes("a"), 0);
    const auto m = by_terminal(r);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at(0), (std::pair<size_t, std::vector<uint32_t>>{1, {3, 4}}));
    EXPECT_EQ(m.at(1), (std::pair<size_t, std::vector<uint32_t>>{1, {4}}));
    EXPECT_EQ(r.end_states, (lexer::StateList{3, 4}));
  }
  {
    // Longest width wins per terminal; a scan that dies keeps its matches.
    const TokenizerExecResult r = tok.execute_from_state(as_bytes("abc"), 0);
    const auto m = by_terminal(r);
    EXPECT_EQ(m.at(0).first, 1u);
    EXPECT_EQ(m.at(2), (std::pair<size_t, std::vector<uint32_t>>{2, {5}}));
    EXPECT_TRUE(r.end_states.empty());
    EXPECT_TRUE(tok.execute_from_state_end_only(as_bytes("abc"), 0).empty());
  }
  {
    // From a non-reset start: its own closure; an unknown start is dead.
    EXPECT_EQ(tok.execute_from_state(as_bytes("b"), 3).end_states, (lexer::StateList{5}));
    EXPECT_TRUE(tok.execute_from_state(as_bytes("a"), 99).end_states.empty());
    EXPECT_TRUE(tok.execute_from_state(as_bytes("a"), 99).matches.empty());
  }
}

TEST_P(TokenizerScan, EmptyStringTerminalIsNotReported) {
  const Grammar g = make_grammar({"a*", "b"});
  for (const Tokenizer* tok : {&g.merged, &g.dispatch}) {
    EXPECT_TRUE(tok->execute_from_state(as_bytes("b"), 0).matches.size() == 1);
    EXPECT_EQ(tok->execute_from_state(as_bytes("b"), 0).matches[0].id, 1u);
    EXPECT_TRUE(tok->execute_from_state({}, 0).matches.empty());
  }
}

TEST_P(TokenizerScan, ConcurrentScansAndFirstCacheFillsAgree) {
  const Grammar g = make_grammar({"[a-z]+", "[0-9]+", "if", " +"});
  const std::string text = "if abc 123 if9 x";
  const TokenizerExecResult want = g.dispatch.execute_from_state(as_bytes(text), 0);
  const Tokenizer fresh = g.dispatch;  // caches empty: the threads race to fill them
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      bool good = true;
      for (int k = 0; k < 200; ++k) {
        const TokenizerExecResult r = fresh.execute_from_state(as_bytes(text), 0);
        good = good && r.matches == want.matches && r.end_states == want.end_states;
        good = good && fresh.initial_byte_frontiers()->size() == 256;
        good = good && fresh.matched_terminals_slice(1).size() <= 4;
      }
      ok[i] = good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST_P(TokenizerScan, MatchDebugForm) {
  EXPECT_EQ((TokenizerMatch{3, 5, 7}).debug_string(),
            "TokenizerMatch { id: 3, width: 5, end_state: 7 }");
}

}  // namespace
}  // namespace kestrum::tokenizer
