// A vocabulary with tokens past 65,535 bytes across saving and loading:
// their trie labels are cut into chains, the loader's check of the saved
// index accepts the chains, and the loaded constraint's index and masks
// equal the saved one's.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "constraint/constraint_fixture.h"
#include "constraint/constraint_state.h"
#include "mask_fill/runtime_prepare.h"

namespace kestrum::artifact {
namespace {

TEST(LongTokenReload, CutLabelsSurviveSavingAndLoading) {
  constraint::Constraint c = constraint::constraint_testing::build_record(
      constraint::constraint_testing::lark_grammar(R"G(
start: WORD (";" WORD)*
WORD: /x+/
)G"),
      Vocab::create(constraint::constraint_testing::vocab_pairs(
          {{0, "x"}, {1, ";"}, {2, std::string(70000, 'x')}, {3, std::string(140000, 'x') + ";"}})));
  dynamic_mask::rebuild_dynamic_runtime_caches(c);
  ASSERT_TRUE(c.dynamic_mask_vocab.trie);
  const auto bytes = save(c);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const constraint::Constraint& d = loaded.value();
  EXPECT_EQ(*d.dynamic_mask_vocab.trie, *c.dynamic_mask_vocab.trie);

  // Both allow every token but ';' at a word's start, and every token
  // inside a word.
  for (const constraint::Constraint* k : std::vector<const constraint::Constraint*>{&c, &d}) {
    constraint::ConstraintState s = k->start();
    const auto start = s.mask();
    ASSERT_TRUE(start.ok()) << start.error().display();
    EXPECT_EQ((*start)[0] & 0xFu, 0b1101u);
    ASSERT_TRUE(s.commit_token(3).ok());
    const auto after = s.mask();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)[0] & 0xFu, 0b1101u);
    ASSERT_TRUE(s.commit_token(2).ok());
    const auto word = s.mask();
    ASSERT_TRUE(word.ok());
    EXPECT_EQ((*word)[0] & 0xFu, 0b1111u);
  }
}

}  // namespace
}  // namespace kestrum::artifact
