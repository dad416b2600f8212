// How the answers of a terminal's residual members combine, and that a
// lexer without residual runtimes proves nothing.
#include "dynamic_mask/dense_residual_proofs.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "constraint/constraint_fixture.h"

namespace kestrum::dynamic_mask::full_walk_dense {
namespace {

TEST(VirtualResidualProofs, ContainmentIsProvenByOneMemberAndRefutedByAll) {
  struct Case {
    const char* name;
    std::vector<std::optional<bool>> answers;
    std::optional<bool> combined;
    std::size_t asked;
  };
  const Case cases[] = {
      {"no member", {}, std::nullopt, 0},
      {"refuted and undecided", {false, std::nullopt}, std::nullopt, 2},
      {"all refute", {false, false}, false, 2},
      {"undecided then proven", {std::nullopt, true}, true, 2},
      {"proven stops the questions", {true, false, std::nullopt}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i < c.answers.size(); ++i) members.push_back(10 + i);
    std::size_t asked = 0;
    EXPECT_EQ(combine_prefix_containment(members,
                                         [&](std::uint32_t m) {
                                           ++asked;
                                           return c.answers[m - 10];
                                         }),
              c.combined);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(VirtualResidualProofs, RadiusIsTheLargestProven) {
  struct Case {
    std::vector<std::optional<std::uint32_t>> answers;
    std::optional<std::uint32_t> combined;
  };
  const Case cases[] = {
      {{3, std::nullopt, 7}, 7},
      {{0}, 0},
      {{std::nullopt}, std::nullopt},
      {{}, std::nullopt},
      {{0xFFFFFFFFu, 1}, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i < c.answers.size(); ++i) members.push_back(i);
    EXPECT_EQ(combine_repeat_radius(members, [&](std::uint32_t m) { return c.answers[m]; }), c.combined);
  }
}

TEST(VirtualResidualProofs, ALexerWithoutResidualRuntimesProvesNothing) {
  const auto def = constraint::constraint_testing::lark_grammar("start: WORD\nWORD: /[a-z]+/\n");
  const Vocab vocab = Vocab::create(constraint::constraint_testing::vocab_pairs({{0, "ab"}, {1, "c"}}));
  const constraint::Constraint c = constraint::constraint_testing::build_record(def, vocab);
  auto slice = mask_vocab::VocabPartitionDfa::compile_byte_regex("letters", "[a-z]+");
  ASSERT_TRUE(slice.ok());
  for (std::uint32_t t = 0; t < c.tokenizer->num_terminals; ++t) {
    EXPECT_TRUE(virtual_residual_members(*c.tokenizer, 0, t).empty());
    EXPECT_EQ(virtual_residual_slice_prefix_contained(*c.tokenizer, 0, t, slice.value(), 1536), std::nullopt);
    EXPECT_EQ(virtual_residual_safe_repeat_radius(*c.tokenizer, 0, t, slice.value(), 4), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrum::dynamic_mask::full_walk_dense
