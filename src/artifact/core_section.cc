#include "artifact/core_section.h"

#include <cstring>
#include <string>

#include "artifact/body_format.h"
#include "artifact/weight_sections.h"
#include "base/bytes.h"
#include "base/diag.h"
#include "base/invariant.h"
#include "base/record.h"
#include "constraint/constraint_serde.h"
#include "constraint/original_token_map.h"
#include "parse_table/glr_table_compact.h"
#include "tokenizer/tokenizer_record.h"
#include "weight/weight_serde.h"

namespace kestrum::artifact {

using constraint::Constraint;

namespace {

constexpr std::size_t kCoreHeader = 24;

// Sets the record-form switches that turn the fields with sections of
// their own into placeholders, and restores the previous values when it
// goes out of scope (also when an error or an unwind leaves early).
class RecordFormSwitches {
 public:
  RecordFormSwitches(bool external_core_programs, bool omit_tsid_inverse)
      : dwa_(constraint::dwa_artifact_serde::set_external(true)),
        table_(parse_table::set_external_serde(true)),
        tok_compact_(tokenizer::set_compact_artifact_serde(true)),
        tok_external_(tokenizer::set_external_artifact_serde(true)),
        token_inverse_(constraint::internal_token_inverse_artifact_serde::set_omit_inverse(true)),
        otm_packed_(constraint::original_token_map_artifact_serde::set_packed(true)),
        otm_external_(constraint::original_token_map_artifact_serde::set_external(true)),
        tb_packed_(constraint::token_bytes_artifact_serde::set_packed(true)),
        tb_external_(constraint::token_bytes_artifact_serde::set_external(true)),
        tb_defer_(constraint::token_bytes_artifact_serde::set_defer_unpack(false)),
        programs_(constraint::core_programs::set_external(external_core_programs)),
        tsid_inverse_(constraint::internal_tsid_inverse_artifact_serde::set_omit_inverse(omit_tsid_inverse)) {}
  ~RecordFormSwitches() {
    constraint::internal_tsid_inverse_artifact_serde::set_omit_inverse(tsid_inverse_);
    constraint::core_programs::set_external(programs_);
    constraint::token_bytes_artifact_serde::set_defer_unpack(tb_defer_);
    constraint::token_bytes_artifact_serde::set_external(tb_external_);
    constraint::token_bytes_artifact_serde::set_packed(tb_packed_);
    constraint::original_token_map_artifact_serde::set_external(otm_external_);
    constraint::original_token_map_artifact_serde::set_packed(otm_packed_);
    constraint::internal_token_inverse_artifact_serde::set_omit_inverse(token_inverse_);
    tokenizer::set_external_artifact_serde(tok_external_);
    tokenizer::set_compact_artifact_serde(tok_compact_);
    parse_table::set_external_serde(table_);
    constraint::dwa_artifact_serde::set_external(dwa_);
  }
  RecordFormSwitches(const RecordFormSwitches&) = delete;
  RecordFormSwitches& operator=(const RecordFormSwitches&) = delete;

 private:
  bool dwa_, table_, tok_compact_, tok_external_, token_inverse_, otm_packed_, otm_external_, tb_packed_,
      tb_external_, tb_defer_, programs_, tsid_inverse_;
};

struct PooledEncodeScope {
  ~PooledEncodeScope() {
    if (pooled_weight_serde_encode_enabled()) end_pooled_weight_serde_encode();
  }
};
struct PooledDecodeScope {
  explicit PooledDecodeScope(std::uint64_t count) { begin_pooled_weight_serde_deferred_decode(count); }
  ~PooledDecodeScope() { end_pooled_weight_serde_decode(); }
};

void write_core_record(const Constraint& c, ByteWriter& out) {
  if (!constraint::ConstraintSerde::serialize(c, out).ok())
    fail_internal_invariant("Constraint core serialization should succeed");
  if (c.ignore_expr) {
    out.write_u8(1);
    if (!c.ignore_expr->serialize(out).ok()) fail_internal_invariant("Constraint core serialization should succeed");
  } else {
    out.write_u8(0);
  }
  record_encode(out, c.parser_state_domain_labels);
  out.write_u8(0);  // static/dynamic overlay (refused before encoding)
  out.write_u64(c.late_grammar_slots.size());
  for (const constraint::LateGrammarSlot& slot : c.late_grammar_slots) {
    out.write_u64(slot.name.size());
    out.write_chars(slot.name);
    out.write_u32(slot.terminal_id);
  }
}

void write_terminal_exprs(const Constraint& c, ByteWriter& out) {
  if (c.deferred_terminal_exprs_blob) {
    out.write_bytes(c.deferred_terminal_exprs_blob->bytes.span());
    return;
  }
  if (!c.tokenizer || !c.tokenizer->exprs) return;
  out.write_u64(c.tokenizer->exprs->size());
  for (const lexer::Expr& e : *c.tokenizer->exprs)
    if (!e.serialize(out).ok()) fail_internal_invariant("terminal expression serialization should succeed");
}

Result<std::optional<lexer::Expr>> read_optional_expr(ByteReader& r) {
  auto tag = r.read_u8();
  if (!tag) return Error::serialization(std::string(kRecordEofError));
  if (*tag > 1) return Error::serialization(record_option_tag_error(*tag));
  if (*tag == 0) return std::optional<lexer::Expr>();
  KESTRUM_TRY(lexer::Expr e, lexer::Expr::deserialize(r));
  return std::optional<lexer::Expr>(std::move(e));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_core_section(const Constraint& c, std::span<const Weight> pool) {
  if (c.static_dynamic_overlay)
    return Error::serialization("constraints with a static/dynamic overlay cannot be saved yet");
  const bool profile = serialization_profiling();
  Stopwatch clock;
  ByteWriter out;
  out.reserve(0x300000);
  out.write_chars(std::string_view("C22\0", 4));
  const bool omit_inverse = c.can_defer_internal_tsid_inverse();
  out.write_u32(omit_inverse ? 1 : 0);
  out.write_u64(0);
  out.write_u64(0);
  {
    RecordFormSwitches switches(c.template_parser != nullptr, omit_inverse);
    PooledEncodeScope pooled_scope;
    if (std::optional<std::vector<std::uint32_t>> ids = packed_constraint_serialized_weight_ids(c))
      begin_pooled_weight_serde_encode_ids(std::move(*ids));
    else
      begin_pooled_weight_serde_encode(pool);
    write_core_record(c, out);
    if (take_pooled_weight_serde_encode_error())
      fail_internal_invariant("Constraint core serialization should succeed");
  }
  const std::size_t record_len = out.size() - kCoreHeader;
  out.patch_u64(8, record_len);
  write_terminal_exprs(c, out);
  out.patch_u64(16, out.size() - kCoreHeader - record_len);
  std::vector<std::uint8_t> bytes = out.take();
  if (profile) print_save_section("core", clock.elapsed_ms(), bytes.size());
  return bytes;
}

Result<DecodedConstraintCore> decode_current_core(std::span<const std::uint8_t> section,
                                                  const SharedBytes* backing, std::uint64_t offset) {
  if (section.size() < 4) return Error::serialization("invalid current constraint core header");
  std::size_t header = 0;
  std::uint64_t r_len = 0, u_len = 0;
  std::uint32_t flags = 0;
  int layout = 0;
  if (starts_with(section, std::string_view("C22\0", 4)) || starts_with(section, std::string_view("C21\0", 4))) {
    const bool c22 = section[2] == '2';
    layout = c22 ? 22 : 21;
    if (section.size() < 24)
      return Error::serialization(c22 ? "truncated current constraint core header"
                                      : "truncated previous current-core header");
    flags = load_u32_le(section.data() + 4);
    if (flags > 1)
      return Error::serialization(c22 ? "unsupported current constraint core flags"
                                      : "unsupported previous current constraint core flags");
    header = 24;
    r_len = load_u64_le(section.data() + 8);
    u_len = load_u64_le(section.data() + 16);
  } else if (starts_with(section, std::string_view("C20\0", 4))) {
    layout = 20;
    if (section.size() < 24) return Error::serialization("truncated previous-previous current-core header");
    header = 24;
    r_len = load_u64_le(section.data() + 4);
    u_len = load_u64_le(section.data() + 12);
  } else if (starts_with(section, std::string_view("C19\0", 4))) {
    layout = 19;
    if (section.size() < 20)
      return Error::serialization("truncated previous-previous-previous current-core header");
    header = 20;
    r_len = load_u64_le(section.data() + 4);
    u_len = load_u64_le(section.data() + 12);
  } else {
    return Error::serialization("invalid current constraint core header");
  }
  if (r_len > UINT64_MAX - header) return Error::serialization("current core base length overflow");
  if (u_len > UINT64_MAX - header - r_len) return Error::serialization("current core expression length overflow");
  if (header + r_len + u_len != section.size())
    return Error::serialization("invalid current constraint core section lengths");
  if (layout != 22)
    // TODO: the records of the older core layouts.
    return Error::serialization("constraint core layout C" + std::to_string(layout) + " is not supported yet");

  const bool previous = constraint::internal_tsid_inverse_artifact_serde::set_omit_inverse(flags == 1);
  struct Restore {
    bool v;
    ~Restore() { constraint::internal_tsid_inverse_artifact_serde::set_omit_inverse(v); }
  } restore{previous};

  DecodedConstraintCore out;
  ByteReader r(section.subspan(header, static_cast<std::size_t>(r_len)));
  {
    Result<Constraint> c = constraint::ConstraintSerde::deserialize(r);
    if (!c.ok()) return std::move(c).error();
    out.constraint = std::make_unique<Constraint>(std::move(c).value());
  }
  KESTRUM_TRY(out.ignore_expr, read_optional_expr(r));
  {
    RecordDecoder d(r.rest());
    if (!d.read(out.parser_state_domain_labels)) return Error::serialization(d.error());
    (void)r.skip(d.position());
  }
  auto overlay = r.read_u8();
  if (!overlay) return Error::serialization(std::string(kRecordEofError));
  if (*overlay > 1) return Error::serialization(record_option_tag_error(*overlay));
  if (*overlay == 1)
    // TODO: the record form of the static/dynamic overlay of composed
    // constraints.
    return Error::serialization("saved static/dynamic overlays are not supported yet");
  {
    RecordDecoder d(r.rest());
    std::uint64_t n = 0;
    if (!d.read_count(n)) return Error::serialization(d.error());
    std::vector<constraint::LateGrammarSlot> slots;
    slots.reserve(d.reserve_hint(n, sizeof(constraint::LateGrammarSlot), 12));
    for (std::uint64_t i = 0; i < n; ++i) {
      constraint::LateGrammarSlot slot;
      if (!d.read(slot.name) || !d.read(slot.terminal_id)) return Error::serialization(d.error());
      slots.push_back(std::move(slot));
    }
    out.constraint->late_grammar_slots = std::move(slots);
    out.constraint->static_dynamic_overlay.reset();
  }
  if (u_len > 0) {
    const std::span<const std::uint8_t> exprs = section.subspan(static_cast<std::size_t>(header + r_len));
    if (backing) {
      if (offset > UINT64_MAX - header - r_len)
        return Error::serialization("current core expression backing offset overflow");
      const std::uint64_t start = offset + header + r_len;
      if (u_len > UINT64_MAX - start) return Error::serialization("current core expression backing range overflow");
      auto view = backing->try_slice(static_cast<std::size_t>(start), static_cast<std::size_t>(u_len));
      if (!view || !std::equal(view->span().begin(), view->span().end(), exprs.begin(), exprs.end()))
        return Error::serialization("current core expression bytes do not match artifact backing");
      out.terminal_expr_bytes = constraint::DeferredTerminalExprBytes{std::move(*view), true,
                                                                      static_cast<std::size_t>(start)};
    } else {
      out.terminal_expr_bytes = constraint::DeferredTerminalExprBytes{SharedBytes::copy_of(exprs), false, 0};
    }
  }
  return out;
}

Result<CoreBranchResult> read_core_branch(std::span<const std::uint8_t> weights,
                                          std::span<const std::uint8_t> core, const SharedBytes* backing,
                                          bool profile) {
  Stopwatch branch_clock;
  KESTRUM_TRY(const std::uint32_t weight_count, PackedRuntimeWeightPool::peek_weight_count(weights));
  Stopwatch weights_clock;
  KESTRUM_TRY(PackedRuntimeWeightPool pool, PackedRuntimeWeightPool::from_packed_bytes(weights));
  if (profile) print_load_section("weights_packed", weights_clock.elapsed_ms());

  CoreBranchResult out;
  {
    PooledDecodeScope pooled(weight_count);
    RecordFormSwitches switches(false, false);
    Stopwatch core_clock;
    Result<DecodedConstraintCore> decoded = Error::serialization("");
    if (core.size() >= 4 && (starts_with(core, std::string_view("C19\0", 4)) ||
                             starts_with(core, std::string_view("C20\0", 4)) ||
                             starts_with(core, std::string_view("C21\0", 4)) ||
                             starts_with(core, std::string_view("C22\0", 4)))) {
      const bool inside = backing && core.data() >= backing->data();
      const std::uint64_t offset = inside ? static_cast<std::uint64_t>(core.data() - backing->data()) : 0;
      decoded = decode_current_core(core, inside ? backing : nullptr, offset);
    } else {
      // TODO: the headerless core record of the oldest layout.
      decoded = Error::serialization("headerless constraint core records are not supported yet");
    }
    std::optional<constraint::PackedTokenBytes> deferred = constraint::token_bytes_artifact_serde::take_deferred();
    std::vector<std::uint32_t> ids = take_pooled_weight_serde_deferred_ids();
    if (profile) print_load_section("core_record", core_clock.elapsed_ms());
    if (!decoded.ok()) return std::move(decoded).error();
    out.core = std::move(decoded).value();
    out.packed_token_bytes = std::move(deferred);
    out.weight_ids = std::move(ids);
  }
  out.pool = std::make_shared<const PackedRuntimeWeightPool>(std::move(pool));
  if (profile) print_load_section("core_total", branch_clock.elapsed_ms());
  return out;
}

}  // namespace kestrum::artifact
