// Terminal-projected quotients and observation partitions against brute
// force: quotient stepping must follow the tokenizer's projected moves
// byte for byte, and two states share an observation class exactly when a
// pair walk over their projected configurations never sees them answer
// "matched" or "can still match" differently.
#include "tokenizer/projected_quotient.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tokenizer/observation_partition.h"
#include "tokenizer_test_support.h"

namespace kestrum::tokenizer {
namespace {

using testing::dispatch_dfa;
using testing::merged_dfa;
using testing::regex;
using testing::tokenizer_of;

struct Shape {
  const char* name;
  bool dispatch;
  std::vector<std::string> patterns;
};

// Merged tokenizers take the scalar path from state 0; the dispatch shape
// gives each terminal its own component; "twice" serves terminal 0 from
// two roots, so its partition takes the configuration path.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"words", false, {"[a-c]+", "ab", "[0-9]+(\\.[0-9]+)?"}},
      {"strings", false, {"\"[^\"]*\"", "\"a\"", "[ab]+"}},
      {"words_dispatch", true, {"[a-c]+", "ab", "c[0-9]*"}},
      {"repeats", false, {"(ab){2,4}", "a(ba)*b?", "b+"}},
  };
  return s;
}

Tokenizer build(const Shape& shape) {
  std::vector<lexer::Expr> terms;
  for (const auto& p : shape.patterns) terms.push_back(regex(p));
  return tokenizer_of(shape.dispatch ? dispatch_dfa(terms) : merged_dfa(terms), terms);
}

// Terminal 0 is served by two dispatch components ("a+b" and "ab*"),
// terminal 1 by one.
Tokenizer twice() {
  const std::vector<lexer::Expr> terms = {regex("a+b|ab*"), regex("c")};
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(2);
  const size_t g0[1] = {0}, g1[1] = {1};
  dfa.add_epsilon_transition(0, dfa.append_rebased_component(testing::single_dfa(regex("a+b")), g0));
  dfa.add_epsilon_transition(0, dfa.append_rebased_component(testing::single_dfa(regex("ab*")), g0));
  dfa.add_epsilon_transition(0, dfa.append_rebased_component(testing::single_dfa(regex("c")), g1));
  return tokenizer_of(std::move(dfa), terms);
}

uint8_t code(const Tokenizer& tok, std::span<const uint32_t> states, uint32_t t) {
  bool m = false, f = false;
  for (uint32_t s : states) {
    m |= tok.state_finalizers(s).contains(t);
    f |= tok.state_futures(s).contains(t);
  }
  return static_cast<uint8_t>((m ? 2 : 0) | (f ? 1 : 0));
}

// Reference: the pair walk over the projected configurations of u and v.
bool observably_equal(const Tokenizer& tok, uint32_t t, uint32_t u, uint32_t v) {
  using Config = std::vector<uint32_t>;
  const uint32_t one_u[1] = {u}, one_v[1] = {v};
  std::set<std::pair<Config, Config>> seen;
  std::vector<std::pair<Config, Config>> work = {
      {terminal_projected_epsilon_closure(tok, one_u, t), terminal_projected_epsilon_closure(tok, one_v, t)}};
  seen.insert(work[0]);
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    if (code(tok, a, t) != code(tok, b, t)) return false;
    for (unsigned byte = 0; byte < 256; ++byte) {
      uint64_t w = 0;
      auto na = *terminal_projected_step(tok, a, t, uint8_t(byte), w, UINT64_MAX);
      auto nb = *terminal_projected_step(tok, b, t, uint8_t(byte), w, UINT64_MAX);
      if (na.empty() && nb.empty()) continue;
      if (seen.insert({na, nb}).second) work.push_back({na, nb});
    }
  }
  return true;
}

void check_partition(const Tokenizer& tok, uint32_t t, const std::vector<uint32_t>& classes, bool coarsest) {
  ASSERT_EQ(classes.size(), tok.num_states());
  for (uint32_t u = 0; u < tok.num_states(); ++u) {
    const uint32_t one[1] = {u};
    // Configuration classes are those of the projected closure; scalar
    // classes those of the state itself (the root always gets one).
    if (coarsest) {
      EXPECT_EQ(classes[u] == 0, terminal_projected_epsilon_closure(tok, one, t).empty()) << "state " << u;
    } else if (state_live_for_terminal(tok, u, t)) {
      EXPECT_NE(classes[u], 0u) << "live state " << u;
    }
    for (uint32_t v = u + 1; v < tok.num_states(); ++v) {
      if (classes[u] == 0 || classes[v] == 0) continue;
      const bool eq = observably_equal(tok, t, u, v);
      if (classes[u] == classes[v]) EXPECT_TRUE(eq) << "states " << u << " and " << v << " share a class";
      if (coarsest && eq) EXPECT_EQ(classes[u], classes[v]) << "states " << u << " and " << v << " split";
    }
  }
}

TEST(TerminalProjectedQuotient, QuotientsFollowTheProjectedMovesOfEveryCoveredState) {
  std::mt19937 rng(11);
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Tokenizer tok = build(shape);
    const std::vector<uint32_t> all = {0, 1, 2, 2, 0, 99};
    const TerminalQuotientList list = build_terminal_projected_quotients_for_containment_candidates(tok, all);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& [t, q] = list[i];
      EXPECT_EQ(t, i);
      EXPECT_EQ(q.validate_exact_projection(tok, t), std::nullopt);
      // Random byte strings from every covered state: the quotient and the
      // tokenizer agree on every observation and on where they die.
      for (uint32_t s : q.full_states) {
        for (int round = 0; round < 30; ++round) {
          uint32_t cur = s, pq = *q.projected_state(s);
          for (int k = 0; k < 8; ++k) {
            const uint8_t b = static_cast<uint8_t>("abc019\".x"[rng() % 9]);
            const std::optional<uint32_t> next = terminal_projected_scalar_step(tok, cur, t, b);
            const uint32_t qn = q.step(pq, b);
            ASSERT_EQ(next.has_value(), qn != kNoQuotientTarget);
            if (!next) break;
            cur = *next;
            pq = qn;
            ASSERT_EQ(q.accepting(pq), tok.state_finalizers(cur).contains(t));
            ASSERT_EQ(q.has_future(pq), tok.state_futures(cur).contains(t));
          }
        }
      }
    }
  }
}

TEST(TerminalProjectedQuotient, BuildersHonourTheirLimits) {
  const Tokenizer tok = build(shapes()[0]);
  // The component of state 0 is the whole merged tokenizer.
  const size_t n = tok.num_states();
  EXPECT_TRUE(build_terminal_projected_quotient_for_containment_bounded(tok, 0, n, 1u << 20));
  EXPECT_FALSE(build_terminal_projected_quotient_for_containment_bounded(tok, 0, n - 1, 1u << 20));
  EXPECT_FALSE(build_terminal_projected_quotient_for_containment_bounded(tok, 0, 0, 1u << 20));
  EXPECT_FALSE(build_terminal_projected_quotient_for_containment_bounded(tok, 3, n, 1u << 20));
  const std::vector<uint32_t> cands = {2, 0};
  EXPECT_TRUE(build_terminal_projected_quotients_for_containment_candidates_bounded(tok, cands, n - 1, 1u << 20)
                  .empty());
  EXPECT_EQ(build_terminal_projected_quotients_for_containment_candidates_bounded(tok, cands, n, 1u << 20).size(), 2u);
  // Terminal 0 of "twice" has two roots: no component quotient; the
  // unbounded builder has no other source for it either.
  const Tokenizer tw = twice();
  const std::vector<uint32_t> both = {0, 1};
  const TerminalQuotientList l = build_terminal_projected_quotients_for_containment_candidates(tw, both);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].first, 1u);
}

// The single-terminal builder on a tokenizer that carries residual
// coordinates: exact quotients for every terminal.
TEST(TerminalProjectedQuotient, RootBuilderGivesExactQuotientsBesideCoordinates) {
  testing::ProductWithCoordinates f = testing::product_with_coordinates({"ab+", "a[bc]", "[a-c]+d"});
  for (uint32_t t = 0; t < 3; ++t) {
    const std::optional<TerminalProjectedQuotient> q = terminal_expr_projected_quotient_from_root(f.tok, t);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->validate_exact_projection(f.tok, t), std::nullopt);
  }
}

TEST(TerminalProjectedQuotient, ValidationNamesTheFirstBrokenRule) {
  const Tokenizer tok = build(shapes()[0]);
  const std::optional<TerminalProjectedQuotient> q =
      build_terminal_projected_quotient_for_containment_bounded(tok, 0, 1000, 100000);
  ASSERT_TRUE(q);
  struct Case {
    const char* want;
    void (*edit)(TerminalProjectedQuotient&);
  };
  const Case cases[] = {
      {"invalid sparse state map", [](TerminalProjectedQuotient& x) { x.projected_states.pop_back(); }},
      {"not strictly sorted", [](TerminalProjectedQuotient& x) { std::swap(x.full_states[0], x.full_states[1]); }},
      {"class target is out of bounds", [](TerminalProjectedQuotient& x) { x.class_targets[0] = 1000; }},
      {"transition mismatch", [](TerminalProjectedQuotient& x) {
         for (uint32_t& v : x.class_targets)
           if (v != kNoQuotientTarget) {
             v = kNoQuotientTarget;
             return;
           }
       }},
  };
  for (const Case& c : cases) {
    TerminalProjectedQuotient x = *q;
    c.edit(x);
    const std::optional<std::string> err = x.validate_exact_projection(tok, 0);
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err->find(c.want), std::string::npos) << *err;
  }
  EXPECT_NE(q->validate_exact_projection(tok, 7)->find("references terminal 7"), std::string::npos);
}

TEST(TerminalProjectedStep, ChargesEverySourceStateAndStopsPastTheLimit) {
  const Tokenizer tok = build(shapes()[0]);
  uint64_t work = 0;
  const uint32_t none[1] = {0};
  EXPECT_EQ(terminal_projected_step(tok, std::span<const uint32_t>(), 0, 'a', work, 0), std::vector<uint32_t>());
  EXPECT_EQ(work, 0u);
  EXPECT_FALSE(terminal_projected_step(tok, none, 0, 'a', work, 0));
  EXPECT_EQ(work, 1u);
  work = 0;
  const uint32_t twice_0[2] = {0, 0};
  const auto r = terminal_projected_step(tok, twice_0, 0, 'a', work, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(work, 2u);
  EXPECT_EQ(terminal_projected_step(tok, none, 0, 'z', work, 10), std::vector<uint32_t>());
  work = UINT64_MAX;
  EXPECT_FALSE(terminal_projected_step(tok, none, 0, 'a', work, 10));
  EXPECT_EQ(work, UINT64_MAX);
}

TEST(ObservationPartition, ExactPartitionsAgreeWithThePairWalk) {
  std::vector<std::pair<std::string, Tokenizer>> toks;
  for (const Shape& s : shapes()) toks.emplace_back(s.name, build(s));
  toks.emplace_back("twice", twice());
  int config_paths = 0;
  for (const auto& [name, tok] : toks) {
    SCOPED_TRACE(name);
    for (uint32_t t = 0; t < tok.num_terminals; ++t) {
      const auto p = exact_terminal_observation_partition(tok, t, 100000, 20000000);
      ASSERT_TRUE(p);
      // The configuration path is the coarsest partition; the scalar path
      // leaves live states outside the root's component apart.
      const bool config = p->rounds > 0;
      config_paths += config ? 1 : 0;
      check_partition(tok, t, p->classes, config);
      if (!config) {
        std::set<uint32_t> distinct(p->classes.begin(), p->classes.end());
        distinct.erase(0);
        EXPECT_LT(distinct.size(), tok.num_states()) << "terminal " << t << ": nothing merged";
      }
    }
  }
  EXPECT_GT(config_paths, 0);
}

TEST(ObservationPartition, LimitsAndRefusals) {
  const Tokenizer tok = build(shapes()[0]);
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, 0, 100));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, 100, 0));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 3, 100, 100));
  // The scalar path lists the root and the live states it reaches: a
  // budget of exactly that many states succeeds, one less fails.
  const auto full = exact_terminal_observation_partition(tok, 0, 100000, 1u << 20);
  ASSERT_TRUE(full);
  EXPECT_TRUE(exact_terminal_observation_partition(tok, 0, full->configs, 1u << 20));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, full->configs - 1, 1u << 20));
  EXPECT_FALSE(exact_terminal_observation_partition(tok, 0, full->configs, 3));
  const Tokenizer tw = twice();
  EXPECT_FALSE(exact_terminal_observation_partition(tw, 0, 1, 1u << 20));
}

TEST(ObservationPartition, ResidualPartitionIsSoundAndReportsMerges) {
  testing::ProductWithCoordinates f = testing::product_with_coordinates({"ab+", "a[bc]", "[a-c]+d"});
  bool merged = false;
  for (uint32_t t = 0; t < 3; ++t) {
    const auto p = terminal_residual_coordinate_observation_partition(f.tok, t);
    ASSERT_TRUE(p);
    check_partition(f.tok, t, p->classes, false);
    merged |= p->merges;
  }
  EXPECT_TRUE(merged);
  const Tokenizer plain = build(shapes()[0]);
  EXPECT_FALSE(terminal_residual_coordinate_observation_partition(plain, 0));
}

}  // namespace
}  // namespace kestrum::tokenizer
