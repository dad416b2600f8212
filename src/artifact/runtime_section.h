// The runtime section (section 4): run-time data of a constraint that has
// no section of its own, in the "R35\0" wire:
//   0  "R35\0"   4  u64 M (record length)   12  u64 S (static payload)
//   20 the record (binary record encoding, eight fields)   20+M the payload
// Record fields, in order: 1 option of the template parser's dynamic
// proofs; 2 terminal live states (sequence of u32 sequences); 3 option of
// the segmented runtime; 4 option of the saved dynamic mask vocabulary;
// 5 virtual tokenizer runtime descriptions (u32 kind, two u32 values each);
// 6 option of an embedded static residual mask (always none: the mask is
// the trailing payload); 7 dense-mask token-set ids (u32 sequence);
// 8 dense-mask rows (u64 sequence).
//
// After the eight fields, optionally, the prepared master proof tables of
// the dynamic mask vocabulary (mask_vocab/master_proof_artifact.h), written
// only when there are some:
//   "PMP" u8 version (1)   u64 L (body length)   L bytes: the ten arrays
// A reader passes over a body of another version (the tables are then
// prepared again on loading); bytes after the eighth field that do not
// begin with "PMP" are not examined, as before the tables were saved, so
// sections written before load as they always did.
//
// What this build writes and reads: fields 2 and 4, fields 5, 7 and 8
// empty, options 1, 3 and 6 none, no payload. A section that carries any
// of the other parts is refused with an error naming it, never skipped.
// TODO: template dynamic proofs, segmented runtimes, virtual runtime
// descriptions, static residual masks and the dense-mask slab join as the
// structures they restore arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "artifact/body_format.h"
#include "base/error.h"
#include "base/shared_bytes.h"
#include "constraint/constraint.h"
#include "mask_vocab/master_proof_artifact.h"
#include "mask_vocab/vocab_artifact.h"

namespace kestrum::artifact {

struct DecodedConstraintRuntime {
  std::vector<std::vector<std::uint32_t>> terminal_live_states;
  std::optional<mask_vocab::DynamicMaskVocabArtifact> dynamic_mask_vocab;
  // The saved prepared master proof tables (checked against the lexer on
  // loading, by restore_prepared_master_proof_artifact).
  std::optional<mask_vocab::PreparedMasterProofArtifact> prepared_master;
  // Always false in this build (refused at decode); kept so that the load
  // finishing reads the same conditions it will read when they exist.
  bool has_dynamic_proofs = false;
  bool has_virtual_runtime_metadata = false;
  bool has_static_residual_mask = false;
  bool has_segmented_runtime = false;
};

inline constexpr std::uint8_t kPreparedMasterProofVersion = 1;

// The save leaf: the whole section.
Result<std::vector<std::uint8_t>> encode_runtime_section(const constraint::Constraint& c, VocabPolicy policy);

// The wire reader. Errors: "invalid current runtime wire header", "runtime
// metadata range overflow", "runtime static range overflow", "invalid
// current runtime wire lengths", the record decoder's texts, "current
// runtime metadata unexpectedly embeds static residual payload", "packed
// DWA dense-mask slab has rows but no ids", and the refusals of parts not
// yet readable.
Result<DecodedConstraintRuntime> decode_current_runtime_wire(std::span<const std::uint8_t> section,
                                                            const SharedBytes* backing);
// The load leaf: "current runtime has no artifact backing" without one.
Result<DecodedConstraintRuntime> load_runtime_section(std::span<const std::uint8_t> section,
                                                      const SharedBytes* backing);

}  // namespace kestrum::artifact
