#include "artifact/runtime_section.h"

#include <string>

#include "base/bytes.h"
#include "base/record.h"
#include "mask_vocab/ordered_vocab.h"

namespace kestrum::artifact {

using constraint::Constraint;
using constraint::ConstraintRuntimeBackend;

namespace {

constexpr std::size_t kRuntimeHeader = 20;

Error unsupported(const char* what) {
  return Error::serialization(std::string("saved constraint runtime ") + what + " are not supported yet");
}

// Reads an option tag; `present` tells which.
Result<bool> read_option_tag(ByteReader& r) {
  auto tag = r.read_u8();
  if (!tag) return Error::serialization(std::string(kRecordEofError));
  if (*tag > 1) return Error::serialization(record_option_tag_error(*tag));
  return *tag == 1;
}

Result<std::uint64_t> read_count(ByteReader& r) {
  auto n = r.read_u64();
  if (!n) return Error::serialization(std::string(kRecordEofError));
  return *n;
}

// A record that ends before field `index` (0-based) lacks that field.
Result<void> need_field(const ByteReader& r, int index) {
  if (r.remaining() > 0) return {};
  return Error::serialization("invalid length " + std::to_string(index) +
                              ", expected struct ConstraintArtifactCurrentRuntime with 8 elements");
}

}  // namespace

// The tables a saved constraint carries: its vocabulary's, or those of the
// copy with slices that the first walk looking for a master built. Saving
// builds nothing (the slices alone cost a large share of a compile), so a
// constraint saved before its first fill carries no tables when its slices
// are prepared on first use. None when there are none.
std::optional<mask_vocab::PreparedMasterProofArtifact> saved_master_proofs(const Constraint& c) {
  if (c.runtime_backend != ConstraintRuntimeBackend::Dynamic || !c.tokenizer) return std::nullopt;
  const mask_vocab::DynamicMaskVocab* v = &c.dynamic_mask_vocab;
  if (v->prepared_master.prover_row_ids->empty() && v->prepared_master.safe_radius_row_ids->empty() &&
      v->lazy_master_vocab)
    if (const mask_vocab::DynamicMaskVocab* built = v->lazy_master_vocab->get()) v = built;
  mask_vocab::PreparedMasterProofArtifact a = mask_vocab::prepared_master_proof_artifact(*v);
  if (a.empty()) return std::nullopt;
  return a;
}

Result<std::vector<std::uint8_t>> encode_runtime_section(const Constraint& c, VocabPolicy policy) {
  if (c.template_parser) return unsupported("dynamic proofs of template parsers");
  if (c.static_dynamic_overlay) return unsupported("segmented runtimes");
  if (c.tokenizer && c.tokenizer->has_virtual_runtimes()) return unsupported("virtual tokenizer runtimes");
  // TODO: the static residual payload, once the mask vocabulary carries
  // virtual residual projections (none is ever built yet).
  std::optional<mask_vocab::DynamicMaskVocabArtifact> vocab;
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    const bool template_parser = c.template_parser != nullptr;
    if (policy == VocabPolicy::External) {
      if (template_parser) vocab = mask_vocab::to_template_external_vocab_artifact(c.dynamic_mask_vocab);
    } else {
      vocab = mask_vocab::to_artifact_impl(c.dynamic_mask_vocab, template_parser);
    }
  }
  ByteWriter out;
  out.reserve(262'164);
  out.write_chars(std::string_view("R35\0", 4));
  out.write_u64(0);  // M, patched below
  out.write_u64(0);  // S: no static residual payload
  out.write_u8(0);   // 1 dynamic proofs
  record_encode(out, c.terminal_live_states);  // 2
  out.write_u8(0);                             // 3 segmented runtime
  if (vocab) {                                 // 4
    out.write_u8(1);
    if (!write_vocab_artifact(*vocab, out).ok())
      fail_internal_invariant("constraint runtime metadata serialization should succeed");
  } else {
    out.write_u8(0);
  }
  out.write_u64(0);  // 5 virtual runtime metadata
  out.write_u8(0);   // 6 embedded static residual mask
  out.write_u64(0);  // 7 dense-mask token-set ids
  out.write_u64(0);  // 8 dense-mask rows
  if (const std::optional<mask_vocab::PreparedMasterProofArtifact> proofs = saved_master_proofs(c)) {
    out.write_chars(std::string_view("PMP", 3));
    out.write_u8(kPreparedMasterProofVersion);
    const std::size_t length_at = out.size();
    out.write_u64(0);  // L, patched below
    mask_vocab::write_prepared_master_proof_artifact(*proofs, out);
    out.patch_u64(length_at, out.size() - length_at - 8);
  }
  out.patch_u64(4, out.size() - kRuntimeHeader);
  return out.take();
}

Result<DecodedConstraintRuntime> decode_current_runtime_wire(std::span<const std::uint8_t> section,
                                                            const SharedBytes* backing) {
  (void)backing;  // read in place only by the static residual payload
  if (section.size() < kRuntimeHeader || !starts_with(section, std::string_view("R35\0", 4)))
    return Error::serialization("invalid current runtime wire header");
  const std::uint64_t m = load_u64_le(section.data() + 4);
  const std::uint64_t s = load_u64_le(section.data() + 12);
  if (m > UINT64_MAX - kRuntimeHeader) return Error::serialization("runtime metadata range overflow");
  if (s > UINT64_MAX - kRuntimeHeader - m) return Error::serialization("runtime static range overflow");
  if (section.size() != kRuntimeHeader + m + s) return Error::serialization("invalid current runtime wire lengths");
  ByteReader r(section.subspan(kRuntimeHeader, static_cast<std::size_t>(m)));
  DecodedConstraintRuntime out;
  KESTRUM_TRY_VOID(need_field(r, 0));
  KESTRUM_TRY(const bool proofs, read_option_tag(r));  // 1
  if (proofs) return unsupported("dynamic proofs of template parsers");
  KESTRUM_TRY_VOID(need_field(r, 1));
  {  // 2
    RecordDecoder d(r.rest());
    if (!d.read(out.terminal_live_states)) return Error::serialization(d.error());
    (void)r.skip(d.position());
  }
  KESTRUM_TRY_VOID(need_field(r, 2));
  KESTRUM_TRY(const bool segmented, read_option_tag(r));  // 3
  if (segmented) return unsupported("segmented runtimes");
  KESTRUM_TRY_VOID(need_field(r, 3));
  KESTRUM_TRY(const bool vocab, read_option_tag(r));  // 4
  if (vocab) {
    KESTRUM_TRY(mask_vocab::DynamicMaskVocabArtifact a, mask_vocab::read_vocab_artifact(r));
    out.dynamic_mask_vocab = std::move(a);
  }
  KESTRUM_TRY_VOID(need_field(r, 4));
  KESTRUM_TRY(const std::uint64_t virtual_count, read_count(r));  // 5
  if (virtual_count > 0) return unsupported("virtual tokenizer runtimes");
  KESTRUM_TRY_VOID(need_field(r, 5));
  KESTRUM_TRY(const bool embedded, read_option_tag(r));  // 6
  if (embedded) return Error::serialization("current runtime metadata unexpectedly embeds static residual payload");
  KESTRUM_TRY_VOID(need_field(r, 6));
  KESTRUM_TRY(const std::uint64_t ids, read_count(r));  // 7
  if (ids > r.remaining() / 4) return Error::serialization(std::string(kRecordEofError));
  if (!r.skip(4 * ids)) return Error::serialization(std::string(kRecordEofError));
  KESTRUM_TRY_VOID(need_field(r, 7));
  KESTRUM_TRY(const std::uint64_t rows, read_count(r));  // 8
  if (rows > r.remaining() / 8) return Error::serialization(std::string(kRecordEofError));
  if (ids == 0 && rows > 0) return Error::serialization("packed DWA dense-mask slab has rows but no ids");
  if (ids > 0) return unsupported("dense-mask slabs");
  if (s > 0) return unsupported("static virtual residual masks");
  if (r.remaining() >= 4 && starts_with(r.rest(), std::string_view("PMP", 3))) {
    (void)r.skip(3);
    const std::uint8_t version = *r.read_u8();
    KESTRUM_TRY(const std::uint64_t length, read_count(r));
    if (length > r.remaining()) return Error::serialization(std::string(kRecordEofError));
    ByteReader body(r.rest().first(static_cast<std::size_t>(length)));
    (void)r.skip(length);
    if (version == kPreparedMasterProofVersion) {
      KESTRUM_TRY(mask_vocab::PreparedMasterProofArtifact a, mask_vocab::read_prepared_master_proof_artifact(body));
      if (!body.at_end()) return Error::serialization("prepared master proof tables have trailing bytes");
      out.prepared_master = std::move(a);
    }
  }
  return out;
}

Result<DecodedConstraintRuntime> load_runtime_section(std::span<const std::uint8_t> section,
                                                      const SharedBytes* backing) {
  if (!backing) return Error::serialization("current runtime has no artifact backing");
  return decode_current_runtime_wire(section, backing);
}

}  // namespace kestrum::artifact
