// The saved form of prepared master proof tables: the restore's checks in
// their order with their texts, the byte form, and the reader against
// truncated and bit-flipped bytes (never a crash, never a table installed
// that breaks the lookups' invariants).
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/master_proof_artifact.h"

namespace kestrum::mask_vocab {
namespace {

// Three lexer states: six prover and coverage rows over two unique rows
// each, three radius rows over two unique rows.
PreparedMasterProofArtifact sample() {
  PreparedMasterProofArtifact a;
  a.prepared_master_prover_row_ids = {0, 1, 0, 0, 1, 0};
  a.prepared_master_prover_offsets = {0, 0, 2};
  a.prepared_master_prover_terminals = {2, 5};
  a.prepared_master_coverage_row_ids = {0, 1, 0, 1, 1, 0};
  a.prepared_master_coverage_offsets = {0, 1, 4};
  a.prepared_master_coverage_terminals = {4, 2, 3, 5};
  a.prepared_safe_plus_complete_terminals = {1, 4};
  a.prepared_safe_radius_row_ids = {0, 1, 1};
  a.prepared_safe_radius_offsets = {0, 2, 3};
  a.prepared_safe_radius_entries = {{7, 3}, {9, 3}, {2, 1}};
  return a;
}

TEST(PreparedMasterProofArtifact, RestoreChecksInOrder) {
  using A = PreparedMasterProofArtifact;
  struct Case {
    const char* what;
    void (*edit)(A&);
    std::uint64_t sources;
    std::string error;  // empty: restores
  };
  const std::vector<Case> cases = {
      {"sample", [](A&) {}, 3, ""},
      {"count over i64", [](A&) {}, std::uint64_t{1} << 63, "prepared master proof row count overflow"},
      {"five positive row ids", [](A& a) { a.prepared_master_prover_row_ids.pop_back(); }, 3,
       "prepared master positive rows has invalid interned row framing"},
      {"seven positive row ids", [](A& a) { a.prepared_master_prover_row_ids.push_back(0); }, 3,
       "prepared master positive rows has invalid interned row framing"},
      {"positive data without ids", [](A& a) { a.prepared_master_prover_row_ids.clear(); }, 3,
       "prepared master positive rows has table data without row ids"},
      {"offsets not ending at the values", [](A& a) { a.prepared_master_prover_offsets.back() = 1; }, 3,
       "prepared master positive rows has invalid interned row framing"},
      {"row id past the unique rows", [](A& a) { a.prepared_master_prover_row_ids[4] = 2; }, 3,
       "prepared master positive rows has an out-of-range row id"},
      {"repeated terminal", [](A& a) { a.prepared_master_prover_terminals = {4, 4}; }, 3,
       "prepared master positive rows unique row 1 is not sorted and unique"},
      {"coverage offsets", [](A& a) { a.prepared_master_coverage_offsets = {1, 1, 4}; }, 3,
       "prepared master coverage rows has invalid interned row framing"},
      {"coverage without positive rows",
       [](A& a) {
         a.prepared_master_prover_row_ids.clear();
         a.prepared_master_prover_offsets.clear();
         a.prepared_master_prover_terminals.clear();
       },
       3, "prepared master coverage exists without positive row framing"},
      {"positive rows without coverage",
       [](A& a) {
         a.prepared_master_coverage_row_ids.clear();
         a.prepared_master_coverage_offsets.clear();
         a.prepared_master_coverage_terminals.clear();
       },
       3, ""},
      {"positive [2, 5] against coverage [2, 3]", [](A& a) { a.prepared_master_coverage_terminals = {4, 2, 3, 6}; }, 3,
       "prepared master positive row 1 is not a subset of coverage"},
      {"one-terminal coverage row", [](A& a) { a.prepared_master_coverage_row_ids[1] = 0; }, 3,
       "prepared master positive row 1 is not a subset of coverage"},
      {"complete list [1, 1]", [](A& a) { a.prepared_safe_plus_complete_terminals = {1, 1}; }, 3,
       "prepared safe+ complete terminal list is not sorted and unique"},
      {"radius data without ids", [](A& a) { a.prepared_safe_radius_row_ids.clear(); }, 3,
       "prepared safe-radius table exists without row ids"},
      {"radius rows for 2N", [](A& a) { a.prepared_safe_radius_row_ids = {0, 1, 1, 0, 1, 1}; }, 3,
       "prepared safe-radius rows have invalid interned framing"},
      {"radius row id past the unique rows", [](A& a) { a.prepared_safe_radius_row_ids[0] = 2; }, 3,
       "prepared safe-radius rows have an out-of-range row id"},
      {"radius row [(7, 3), (7, 4)]", [](A& a) { a.prepared_safe_radius_entries[1] = {7, 4}; }, 3,
       "prepared safe-radius unique row 0 is not sorted and unique"},
      {"zero radius", [](A& a) { a.prepared_safe_radius_entries[2].radius = 0; }, 3,
       "prepared master proof tables are not well formed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    A a = sample();
    c.edit(a);
    DynamicMaskVocab v;
    const std::optional<std::string> got = restore_prepared_master_proof_artifact(v, a, c.sources);
    if (c.error.empty()) {
      ASSERT_EQ(got, std::nullopt);
      EXPECT_EQ(prepared_master_proof_artifact(v), a);
      EXPECT_TRUE(v.prepared_master_restored);
    } else {
      EXPECT_EQ(got, c.error);
      EXPECT_TRUE(prepared_master_proof_artifact(v).empty()) << "nothing installed";
      EXPECT_FALSE(v.prepared_master_restored);
    }
  }
  // All ten arrays empty: no prepared proofs, whatever the state count.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
    DynamicMaskVocab v;
    EXPECT_EQ(restore_prepared_master_proof_artifact(v, {}, n), std::nullopt);
    EXPECT_TRUE(v.prepared_master.prover_row_ids->empty());
  }
}

std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::vector<std::uint8_t> bytes_of(const PreparedMasterProofArtifact& a) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  write_prepared_master_proof_artifact(a, w);
  return out;
}

TEST(PreparedMasterProofArtifact, BytesReadBack) {
  EXPECT_EQ(bytes_of({}), std::vector<std::uint8_t>(80, 0));
  const std::vector<std::uint8_t> b = bytes_of(sample());
  EXPECT_EQ(b.size(), 80u + 4 * (6 + 3 + 2 + 6 + 3 + 4 + 2 + 3 + 3) + 6 * 3);
  ByteReader r(b);
  const auto back = read_prepared_master_proof_artifact(r);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value(), sample());
  EXPECT_TRUE(r.at_end());
}

// Every cut of the bytes fails to read; a count of 2^64 - 1 fails before
// anything is reserved; random bit flips either fail to read, fail the
// restore, or install tables the lookups can index.
TEST(PreparedMasterProofArtifact, DamagedBytesNeverCrash) {
  const std::vector<std::uint8_t> good = bytes_of(sample());
  for (std::size_t n = 0; n < good.size(); ++n) {
    ByteReader r(std::span<const std::uint8_t>(good).first(n));
    EXPECT_FALSE(read_prepared_master_proof_artifact(r).ok()) << "cut at " << n;
  }
  for (std::size_t field : {0u, 4u}) {
    std::vector<std::uint8_t> huge = good;
    std::size_t at = 0;  // the count of the given field
    for (std::size_t f = 0; f < field; ++f) at += 8 + 4 * u64_at(huge, at);
    std::fill(huge.begin() + static_cast<std::ptrdiff_t>(at), huge.begin() + static_cast<std::ptrdiff_t>(at + 8), 0xFF);
    ByteReader r(huge);
    EXPECT_FALSE(read_prepared_master_proof_artifact(r).ok());
  }
  std::mt19937 rng(7);
  int restored = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::uint8_t> b = good;
    for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k)
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    ByteReader r(b);
    auto a = read_prepared_master_proof_artifact(r);
    if (!a.ok()) continue;
    DynamicMaskVocab v;
    if (restore_prepared_master_proof_artifact(v, std::move(a).value(), 3)) continue;
    ++restored;
    ASSERT_TRUE(v.prepared_master.well_formed(3));
    for (std::uint32_t s = 0; s < 3; ++s)
      for (std::uint32_t k = 0; k < 2; ++k)
        for (std::uint32_t t = 0; t < 12; ++t) {
          (void)prepared_master_proof_result(v, s, k, t);
          (void)prepared_safe_radius(v.prepared_master, s, t);
        }
  }
  EXPECT_GT(restored, 0);  // flips in the values that keep every invariant
}

}  // namespace
}  // namespace kestrum::mask_vocab
