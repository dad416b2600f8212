// Prepared master proof tables across saving and loading: a saved
// constraint carries its tables (here built by the first master lookup,
// before saving) and a loaded one uses them instead of
// preparing them again (its lexer keeps no residual coordinates, so it
// could not); masks stay equal to the saved constraint's and to the
// commits. Runtime sections without the tables (written before they were
// saved, or of another table version) load as before, and damaged table
// bytes never crash the reader or install broken tables.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "artifact/body_format.h"
#include "artifact/runtime_section.h"
#include "constraint/constraint_fixture.h"
#include "dynamic_mask/master_route.h"
#include "mask_fill/runtime_prepare.h"
#include "support/residual_coordinates.h"
#include "support/mask_oracle.h"

namespace kestrum::artifact {
namespace {

using constraint::Constraint;

constexpr std::uint32_t kTokens = 11;  // the last one is the end token

Constraint with_master_tables() {
  auto fx = constraint::constraint_testing::build_fixture(R"G(
start: (WORD | WS)+
WORD: /[a-z"]+/
WS: /[ \n]+/
)G",
                                                          {{0, "ab"}, {1, " "}, {2, "\n"}, {3, "a\"b"}, {4, "abc"},
                                                           {5, "ab"}, {6, "a"}, {7, "b c"}, {8, "  "}, {9, "\"\""},
                                                           {10, "\x01"}});
  Constraint c = constraint::constraint_testing::build_record(fx.grammar, fx.vocab);
  const std::uint32_t end[] = {kTokens - 1};
  EXPECT_TRUE(c.with_end_tokens(end).ok());
  residual_coordinates::install_identity_residuals(c);
  dynamic_mask::rebuild_dynamic_runtime_caches(c);
  // As the first walk looking for a master would: the slices and the tables.
  (void)dynamic_mask::master_route_vocab(c, c.dynamic_mask_vocab);
  return c;
}

const mask_vocab::PreparedMasterProofs* tables_of(const Constraint& c) {
  const mask_vocab::DynamicMaskVocab* v = dynamic_mask::master_route_vocab(c, c.dynamic_mask_vocab);
  return v ? &v->prepared_master : nullptr;
}

TEST(MasterProofReload, LoadedConstraintKeepsTheTablesAndTheMasks) {
  const Constraint c = with_master_tables();
  const mask_vocab::PreparedMasterProofs* before = tables_of(c);
  ASSERT_NE(before, nullptr);
  ASSERT_FALSE(before->prover_row_ids->empty());
  const auto bytes = save(c);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  const auto loaded = load_with_vocab_policy(std::span<const std::uint8_t>(bytes.value()), nullptr);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Constraint& l = loaded.value();
  ASSERT_FALSE(l.tokenizer->terminal_residual_coordinates) << "the saved lexer has none: no way to prepare again";
  EXPECT_TRUE(l.dynamic_mask_vocab.prepared_master_restored);
  const mask_vocab::PreparedMasterProofs* after = tables_of(l);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after, *before);

  constraint::mask_oracle::run_mask_oracle(l, kTokens, "loaded with saved master tables", 20, 12, 3301);
  std::mt19937 rng(3302);
  for (int walk = 0; walk < 20; ++walk) {
    constraint::ConstraintState a = c.start(), b = l.start();
    for (int step = 0; step < 12 && !a.terminated; ++step) {
      const std::vector<std::uint32_t> ma = *a.mask(), mb = *b.mask();
      ASSERT_EQ(ma, mb) << "walk " << walk << " step " << step;
      const std::optional<std::uint32_t> pick = constraint::mask_oracle::random_allowed(ma, kTokens, rng);
      if (!pick) break;
      ASSERT_EQ(a.commit_token(*pick).ok(), b.commit_token(*pick).ok());
    }
  }
  // The restored tables are saved again as they came.
  const auto again = save(l);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

std::size_t tables_at(const std::vector<std::uint8_t>& section) {
  const std::string_view tag("PMP", 3);
  const auto it = std::search(section.begin(), section.end(), tag.begin(), tag.end());
  return static_cast<std::size_t>(it - section.begin());
}

TEST(MasterProofReload, SectionsWithoutReadableTablesLoadAsBefore) {
  const Constraint c = with_master_tables();
  auto encoded = encode_runtime_section(c, VocabPolicy::Embedded);
  ASSERT_TRUE(encoded.ok());
  const std::vector<std::uint8_t> section = encoded.value();
  const std::size_t at = tables_at(section);
  ASSERT_LT(at, section.size());
  const auto decode = [](const std::vector<std::uint8_t>& s) {
    const SharedBytes backing = SharedBytes::from_shared(std::make_shared<const std::vector<std::uint8_t>>(s));
    return load_runtime_section(backing.span(), &backing);
  };
  const auto full = decode(section);
  ASSERT_TRUE(full.ok()) << full.error().display();
  ASSERT_TRUE(full.value().prepared_master.has_value());

  // Written before the tables were saved: the record ends after field 8.
  std::vector<std::uint8_t> old(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(at));
  store_u64_le(old.data() + 4, old.size() - 20);
  const auto before = decode(old);
  ASSERT_TRUE(before.ok()) << before.error().display();
  EXPECT_FALSE(before.value().prepared_master.has_value());
  EXPECT_TRUE(before.value().dynamic_mask_vocab.has_value());

  // Another table version is passed over (prepared again on loading).
  std::vector<std::uint8_t> newer = section;
  newer[at + 3] = 2;
  const auto skipped = decode(newer);
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  EXPECT_FALSE(skipped.value().prepared_master.has_value());

  // A body length past the record fails.
  std::vector<std::uint8_t> long_body = section;
  store_u64_le(long_body.data() + at + 4, section.size());
  EXPECT_FALSE(decode(long_body).ok());

  // Cuts inside the tables (lengths patched to the cut), and bit flips in
  // them: a refusal or tables that pass the restore, never a crash.
  const std::uint32_t states = c.tokenizer->num_states();
  const auto try_restore = [&](const std::vector<std::uint8_t>& s) {
    auto d = decode(s);
    if (!d.ok() || !d.value().prepared_master) return;
    mask_vocab::DynamicMaskVocab v;
    if (!mask_vocab::restore_prepared_master_proof_artifact(v, std::move(*d.value().prepared_master), states))
      ASSERT_TRUE(v.prepared_master.well_formed(states));
  };
  for (std::size_t n = at; n < section.size(); ++n) {
    std::vector<std::uint8_t> cut(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(n));
    store_u64_le(cut.data() + 4, cut.size() - 20);
    if (n >= at + 12) store_u64_le(cut.data() + at + 4, n - at - 12);
    try_restore(cut);
  }
  std::mt19937 rng(3303);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> flipped = section;
    flipped[at + rng() % (section.size() - at)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    try_restore(flipped);
  }
}

}  // namespace
}  // namespace kestrum::artifact
