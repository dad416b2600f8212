// Deduplication of a staged edit against the list deduplication it must
// agree with, on the worked cases and on random live subsets of random rule
// lists (with handles out of order and appended rules).
#include "grammar_normalize/staged_dedup.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "grammar_normalize/rule_dedup.h"

namespace kestrum::grammar_normalize {
namespace {

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

std::vector<Rule> deduped(std::vector<Rule> rules) {
  Edit e(std::move(rules));
  dedup_edit(e);
  return std::move(e).publish();
}

TEST(StagedDedupTest, WorkedCases) {
  EXPECT_EQ(deduped({{0, {T(0), T(1)}}, {0, {T(0), T(1)}}}), (std::vector<Rule>{{0, {T(0), T(1)}}}));
  EXPECT_EQ(deduped({{0, {N(1), T(2)}}, {0, {T(0), T(2)}}, {1, {T(0)}}}),
            (std::vector<Rule>{{0, {N(1), T(2)}}, {1, {T(0)}}}));
  EXPECT_EQ(deduped({{0, {N(1), T(2)}}, {0, {T(0), T(2)}}, {1, {T(0)}}, {1, {T(3)}}}).size(), 4u);
  EXPECT_EQ(deduped({{1, {T(0)}}, {1, {T(0)}}, {0, {N(1)}}, {0, {T(0)}}}), (std::vector<Rule>{{1, {T(0)}}, {0, {N(1)}}}));
  EXPECT_EQ(deduped({{1, {T(0), N(1)}}, {0, {N(1)}}, {0, {T(0), N(1)}}}).size(), 3u);
  EXPECT_EQ(deduped({{0, {T(0)}}, {1, {T(0)}}}).size(), 2u);
}

TEST(StagedDedupTest, AgreesWithListDeduplication) {
  std::mt19937 rng(29);
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t nts = 2 + round % 4;
    std::vector<Rule> rules;
    for (int k = 0; k < 10; ++k) {
      std::vector<Symbol> rhs;
      for (std::uint32_t len = rng() % 3; len > 0; --len) rhs.push_back(rng() % 2 ? N(rng() % nts) : T(rng() % 2));
      rules.push_back(Rule{static_cast<std::uint32_t>(rng() % nts), rhs});
    }
    Edit e(rules);
    for (int k = 0; k < 3; ++k) e.push(rules[rng() % rules.size()]);
    // A random live subset in a random order.
    std::vector<std::size_t> handles;
    for (std::size_t h = 0; h < rules.size() + 3; ++h)
      if (rng() % 4 != 0) handles.push_back(h);
    std::shuffle(handles.begin(), handles.end(), rng);
    e.handles() = handles;
    std::vector<Rule> live;
    for (std::size_t h : handles) live.push_back(e.rule(h));
    dedup_rules(live);
    dedup_edit(e);
    EXPECT_EQ(std::move(e).publish(), live) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrum::grammar_normalize
