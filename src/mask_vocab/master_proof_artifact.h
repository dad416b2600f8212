// The saved form of a vocabulary's prepared master proof tables
// (master_proof_tables.h): the ten arrays copied out, written beside the
// saved vocabulary and put back on loading instead of being prepared again.
//
//   prepared_master_proof_artifact    copies the tables out (never fails)
//   restore_prepared_master_proof_artifact
//                                     checks a loaded artifact against the
//                                     tables' invariants for N lexer states
//                                     and installs it only when every check
//                                     passes (else an error text; the
//                                     vocabulary is unchanged)
//   write_/read_prepared_master_proof_artifact
//                                     the ten arrays, each a u64 count and
//                                     its elements (u32 each; the radius
//                                     entries a u32 terminal and a u16
//                                     radius): an empty form is 80 bytes
//
// The reader takes untrusted bytes: every count is checked against the
// bytes left before anything is reserved. It checks framing only; the
// tables' invariants are the restore's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "mask_vocab/master_proof_tables.h"

namespace kestrum::mask_vocab {

struct PreparedMasterProofArtifact {
  std::vector<std::uint32_t> prepared_master_prover_row_ids;
  std::vector<std::uint32_t> prepared_master_prover_offsets;
  std::vector<std::uint32_t> prepared_master_prover_terminals;
  std::vector<std::uint32_t> prepared_master_coverage_row_ids;
  std::vector<std::uint32_t> prepared_master_coverage_offsets;
  std::vector<std::uint32_t> prepared_master_coverage_terminals;
  std::vector<std::uint32_t> prepared_safe_plus_complete_terminals;
  std::vector<std::uint32_t> prepared_safe_radius_row_ids;
  std::vector<std::uint32_t> prepared_safe_radius_offsets;
  std::vector<SafeRadiusEntry> prepared_safe_radius_entries;
  bool empty() const;
  friend bool operator==(const PreparedMasterProofArtifact&, const PreparedMasterProofArtifact&) = default;
};

PreparedMasterProofArtifact prepared_master_proof_artifact(const PreparedMasterProofs& tables);
PreparedMasterProofArtifact prepared_master_proof_artifact(const DynamicMaskVocab& vocab);

// The first failing check's text, none when the artifact may be installed
// for `source_count` lexer states.
std::optional<std::string> check_prepared_master_proof_artifact(const PreparedMasterProofArtifact& a,
                                                                std::uint64_t source_count);
// Checks, then replaces the vocabulary's ten tables by the artifact's.
std::optional<std::string> restore_prepared_master_proof_artifact(DynamicMaskVocab& vocab,
                                                                  PreparedMasterProofArtifact a,
                                                                  std::uint64_t source_count);

void write_prepared_master_proof_artifact(const PreparedMasterProofArtifact& a, ByteWriter& out);
// Consumes one artifact from the front of `in`.
Result<PreparedMasterProofArtifact> read_prepared_master_proof_artifact(ByteReader& in);

}  // namespace kestrum::mask_vocab
