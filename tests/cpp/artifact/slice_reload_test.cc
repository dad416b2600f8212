// Token slices across saving and loading: the saved form keeps no slice
// tries (the loader's preparation rebuilds them from the token bytes), so a
// loaded constraint carries the same slices and admitted-token masks as the
// one that was saved.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "constraint/constraint_fixture.h"
#include "dynamic_mask/engine_switches.h"
#include "mask_fill/runtime_prepare.h"
#include "mask_vocab/slice_trie.h"

namespace kestrum::artifact {
namespace {

// Slices are prepared only on request (a process-wide switch): this test
// runs in its own ctest run with the switch set.
TEST(SliceReload, LoadedConstraintHasTheSameSlices) {
  if (!dynamic_mask::token_slices_enabled()) GTEST_SKIP() << "needs KESTRUM_PREPARE_TOKEN_SLICES";
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: (WORD | WS)+
WORD: /[a-z"]+/
WS: /[ \n]+/
)G",
                                                          {{0, "ab"}, {1, " "}, {2, "\n"}, {3, "a\"b"}, {4, "abc"}, {5, "ab"}});
  constraint::Constraint c = constraint::constraint_testing::build_record(fx.grammar, fx.vocab);
  dynamic_mask::rebuild_dynamic_runtime_caches(c);
  const auto& before = c.dynamic_mask_vocab;
  ASSERT_EQ(before.llg_slice_leftovers->size(), 3u);
  const auto bytes = save(c);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const auto& after = loaded.value().dynamic_mask_vocab;
  ASSERT_EQ(after.llg_slice_leftovers->size(), before.llg_slice_leftovers->size());
  EXPECT_EQ(after.llg_master_max_safe_chars, before.llg_master_max_safe_chars);
  EXPECT_EQ(*after.llg_master_admitted_words, *before.llg_master_admitted_words);
  for (std::size_t i = 0; i < before.llg_slice_leftovers->size(); ++i) {
    const auto& a = *(*before.llg_slice_leftovers)[i];
    const auto& b = *(*after.llg_slice_leftovers)[i];
    EXPECT_EQ(a.cache_id, b.cache_id);
    EXPECT_EQ(*a.slice_original_token_words, *b.slice_original_token_words);
    EXPECT_EQ(*a.trie, *b.trie);
  }
  // Saving the loaded constraint again gives the same bytes: the slices
  // add nothing to the saved form.
  const auto again = save(loaded.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

}  // namespace
}  // namespace kestrum::artifact
