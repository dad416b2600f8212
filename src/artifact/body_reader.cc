// The body reader: the eleven sections split, nine decoded concurrently
// (seven section tasks and the weights-then-core branch), then installed
// into the constraint of the core section on the calling thread. Entry:
// load_internal.h.
#include <string>

#include "artifact/body_format.h"
#include "artifact/core_section.h"
#include "artifact/load_internal.h"
#include "artifact/small_sections.h"
#include "artifact/weight_sections.h"
#include "base/diag.h"
#include "base/fork_join.h"
#include "base/invariant.h"
#include "parse_table/glr_table.h"
#include "parse_table/glr_table_compact.h"
#include "tokenizer/tokenizer_raw_read.h"
#include "vocab/vocab_digest.h"
#include "weighted_automata/packed_runtime_dwa.h"

namespace kestrum::artifact {

using constraint::Constraint;

namespace {

constexpr std::uint32_t kDwf1 = 0x31465744;
constexpr std::uint32_t kDwf2 = 0x32465744;
// "DWF3" .. "DWF8": the backed fast-wire forms. The digit is the magic's
// last byte, so the other magics ("DWP6" among them) are told apart by the
// "DWF" prefix, not by a numeric range.
bool is_backed_fast_wire_magic(std::uint32_t magic) {
  const std::uint32_t digit = magic >> 24;
  return (magic & 0x00FFFFFFu) == 0x00465744u && digit >= '3' && digit <= '8';
}

std::size_t offset_in(const SharedBytes& backing, std::span<const std::uint8_t> section) {
  return static_cast<std::size_t>(section.data() - backing.data());
}
bool before(const SharedBytes& backing, std::span<const std::uint8_t> section) {
  return section.data() < backing.data();
}

// The parser automaton of section 1.
// TODO: the record's automaton is a stand-in holding states and a start
// only; an automaton with transitions or final weights (the precomputed
// engine's) is refused until the record can hold it.
Result<constraint::DWA> read_dwa_section(std::span<const std::uint8_t> section, const SharedBytes& backing,
                                         bool profile) {
  Stopwatch clock;
  auto decode = [&]() -> Result<weighted_automata::PackedRuntimeDwa> {
    const std::uint32_t magic = section.size() >= 4 ? load_u32_le(section.data()) : 0;
    if (is_backed_fast_wire_magic(magic)) {
      if (!backing.storage()) return Error::serialization("current backed DWA has no artifact backing");
      if (before(backing, section)) return Error::serialization("DWA section does not belong to artifact backing");
      const std::size_t start = backing.storage_offset() + offset_in(backing, section);
      return weighted_automata::PackedRuntimeDwa::from_fast_wire_bytes_backed(section, section.size(),
                                                                             backing.storage(), start);
    }
    if (magic == kDwf1 || magic == kDwf2) return weighted_automata::PackedRuntimeDwa::from_fast_wire_bytes(section);
    return weighted_automata::PackedRuntimeDwa::from_packed_bytes(section);
  };
  Result<weighted_automata::PackedRuntimeDwa> dwa = decode();
  if (profile) print_load_section("dwa", clock.elapsed_ms());
  if (!dwa.ok()) return std::move(dwa).error();
  if (dwa.value().weight_count() != 0 || dwa.value().row_count() > dwa.value().state_count())
    return Error::serialization("parser automata with transitions or final weights cannot be loaded yet");
  if (dwa.value().state_count() > UINT32_MAX) return Error::serialization("parser automaton has too many states");
  constraint::DWA out;
  out.num_states = static_cast<std::uint32_t>(dwa.value().state_count());
  out.start_state = dwa.value().start_state;
  return out;
}

Result<parse_table::DecodedCompactTable> read_table_section(std::uint16_t version,
                                                            std::span<const std::uint8_t> section,
                                                            const SharedBytes& backing, const Vocab* vocab,
                                                            bool profile) {
  if (version == kVersionEmbeddedTemplate || version == kVersionExternalTemplate)
    // TODO: the native template parser's wire forms.
    return Error::serialization("native template parser artifacts are not supported yet");
  if (version == kVersionExternalTable) {
    if (!vocab) return Error::serialization("external LR artifact requires the exact external vocabulary");
    if (section.size() < 32) return Error::serialization("truncated external LR vocabulary digest");
    const std::array<std::uint8_t, 32> digest = vocab_content_digest(*vocab);
    if (!std::equal(digest.begin(), digest.end(), section.begin()))
      return Error::serialization("external LR artifact vocabulary content digest mismatch");
    section = section.subspan(32);
  }
  Stopwatch clock;
  auto decode = [&]() -> Result<parse_table::DecodedCompactTable> {
    if (!backing.storage()) return Error::serialization("current GLR table has no artifact backing");
    if (before(backing, section)) return Error::serialization("GLR table section does not belong to artifact backing");
    // A constraint that runs directly on its automaton saves a stand-in
    // table without rows; its state count is checked against the automaton
    // once the core section is in.
    return parse_table::from_compact_bytes_deferred_backed(section, backing, offset_in(backing, section),
                                                           parse_table::RowlessStates::Allow);
  };
  Result<parse_table::DecodedCompactTable> table = decode();
  if (profile) print_load_section("table", clock.elapsed_ms());
  return table;
}

Result<tokenizer::Tokenizer> read_tokenizer_section(std::span<const std::uint8_t> section,
                                                    const SharedBytes& backing, bool profile) {
  if (!backing.storage()) return Error::serialization("current tokenizer has no artifact backing");
  if (before(backing, section)) return Error::serialization("tokenizer section does not belong to artifact backing");
  Stopwatch clock;
  Result<tokenizer::Tokenizer> tok = tokenizer::from_fast_bytes_backed(section, backing, offset_in(backing, section));
  if (profile) print_load_section("tokenizer", clock.elapsed_ms());
  return tok;
}

template <class T>
Result<T> timed(bool profile, std::string_view name, auto&& f) {
  Stopwatch clock;
  Result<T> r = f();
  if (profile) print_load_section(name, clock.elapsed_ms());
  return r;
}

// The section set a constraint must agree with before anything reads it
// at run time: terminal ids of every part inside the parse table's
// terminals, per-state tables as long as the tokenizer's state list.
// The table and the tokenizer are built over the same terminal list, so
// their counts are equal. The table's count alone is not backed by its
// bytes (a table without rows carries any count), and the run-time
// preparation and every mask fill size per-terminal sets by it; the
// tokenizer's count is (its saved form spends bytes on each terminal).
Result<void> check_cross_section_consistency(const Constraint& c) {
  if (!c.table.table) return {};
  const std::uint32_t terminals = c.table.table->num_terminals;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  if (tok.num_terminals != terminals)
    return Error::serialization("saved tokenizer has " + std::to_string(tok.num_terminals) +
                                " terminals for a parse table of " + std::to_string(terminals));
  if (c.ignore_terminal && *c.ignore_terminal >= terminals)
    return Error::serialization("saved ignore terminal " + std::to_string(*c.ignore_terminal) +
                                " is outside the parse table's terminals");
  for (const constraint::SpecialTokenTerminal& st : c.special_token_terminals)
    if (st.terminal_id >= terminals)
      return Error::serialization("saved special-token terminal " + std::to_string(st.terminal_id) +
                                  " is outside the parse table's terminals");
  for (const constraint::LateGrammarSlot& slot : c.late_grammar_slots)
    if (slot.terminal_id >= terminals)
      return Error::serialization("saved late grammar slot terminal " + std::to_string(slot.terminal_id) +
                                  " is outside the parse table's terminals");
  // A table without rows that counts states is the stand-in of a
  // constraint that runs directly on its automaton: one state per
  // automaton state and one more. Nothing else backs that count.
  const parse_table::GLRTable& table = *c.table.table;
  if (table.action.empty() && table.num_states != 0 &&
      (!c.direct_regular_automaton ||
       table.num_states != std::uint64_t{c.direct_regular_automaton->states.size()} + 1))
    return Error::serialization("saved parse table has " + std::to_string(table.num_states) +
                                " states but no rows, and no automaton of " +
                                std::to_string(std::uint64_t{table.num_states} - 1) + " states");
  // The presence rows are stored apart from the action rows they are
  // derived from, and the commit path admits terminals by them while the
  // mask walk reads the actions: rows that disagree would let masks offer
  // tokens that commits refuse.
  if (!table.advance.empty()) {
    if (table.advance.size() != table.action.size())
      return Error::serialization("saved parse table has " + std::to_string(table.advance.size()) +
                                  " presence rows for " + std::to_string(table.action.size()) + " action rows");
    for (std::size_t s = 0; s < table.action.size(); ++s)
      if (table.advance[s] != parse_table::action_presence_row(table.action[s], terminals))
        return Error::serialization("saved parse table presence row of state " + std::to_string(s) +
                                    " disagrees with its actions");
  }
  if (!c.terminal_display_names.empty() && c.terminal_display_names.size() != terminals)
    return Error::serialization("saved terminal names do not match the parse table's terminals");
  if (!c.state_to_internal_tsid.empty() && c.state_to_internal_tsid.size() != tok.num_states())
    return Error::serialization("saved internal TSID map does not match the tokenizer's states");
  for (const auto& states : c.terminal_live_states)
    for (std::uint32_t s : states)
      if (s >= tok.num_states())
        return Error::serialization("saved terminal live state " + std::to_string(s) +
                                    " is outside the tokenizer's states");
  if (c.terminal_live_states.size() > terminals)
    return Error::serialization("saved terminal live states name more terminals than the parse table has");
  return {};
}

}  // namespace

Result<DecodedNativeArtifact> decode_native_artifact_for_load(std::uint16_t version,
                                                              std::span<const std::uint8_t> payload,
                                                              const SharedBytes& backing,
                                                              const Vocab* external_vocab, bool profile) {
  KESTRUM_TRY(const Sections sec, v30_sections(payload));
  const SharedBytes* b = backing.storage() ? &backing : nullptr;

  auto group_a = [&] {
    return fork_join(
        [&] {
          return fork_join([&] { return read_dwa_section(sec[kDwaSection], backing, profile); },
                           [&] {
                             return fork_join(
                                 [&] {
                                   return read_table_section(version, sec[kTableSection], backing, external_vocab,
                                                             profile);
                                 },
                                 [&] {
                                   return timed<DecodedConstraintRuntime>(profile, "runtime", [&] {
                                     return load_runtime_section(sec[kRuntimeSection], b);
                                   });
                                 });
                           });
        },
        [&] {
          return fork_join(
              [&] {
                return fork_join(
                    [&] { return read_tokenizer_section(sec[kTokenizerSection], backing, profile); },
                    [&] {
                      return timed<std::shared_ptr<const constraint::PackedOriginalTokenMap>>(
                          profile, "original_token_map",
                          [&] { return decode_original_token_map_section(sec[kOriginalTokenMapSection], b); });
                    });
              },
              [&] {
                return fork_join(
                    [&] {
                      return timed<DecodedInternalTokenBufMasks>(profile, "internal_token_buf_masks", [&] {
                        return load_internal_token_buf_masks(sec[kInternalTokenBufMasksSection], b);
                      });
                    },
                    [&] { return check_token_mask_cache_section(sec[kTokenMaskCacheSection]); });
              });
        });
  };
  auto branch_b = [&] { return read_core_branch(sec[kWeightsSection], sec[kCoreSection], b, profile); };
  auto [a, core_result] = fork_join(group_a, branch_b);
  auto& [dwa_table_runtime, vocab_side] = a;
  auto& [dwa, table_runtime] = dwa_table_runtime;
  auto& [table, runtime] = table_runtime;
  auto& [tok_otm, ibm_tmc] = vocab_side;
  auto& [tok, otm] = tok_otm;
  auto& [ibm, tmc] = ibm_tmc;

  // The first error in the fixed order, whatever the timing.
  if (!dwa.ok()) return std::move(dwa).error();
  if (!table.ok()) return std::move(table).error();
  if (!runtime.ok()) return std::move(runtime).error();
  if (!tok.ok()) return std::move(tok).error();
  if (!otm.ok()) return std::move(otm).error();
  if (!ibm.ok()) return std::move(ibm).error();
  if (!tmc.ok()) return std::move(tmc).error();
  if (!core_result.ok()) return std::move(core_result).error();
  CoreBranchResult core = std::move(core_result).value();
  DecodedNativeArtifact out;
  Constraint& c = *core.core.constraint;

  Stopwatch clock;
  std::optional<constraint::PackedTokenBytes> section_token_bytes;
  const std::span<const std::uint8_t> tb = sec[kTokenBytesSection];
  if (external_vocab) {
    if (!tb.empty()) return Error::serialization("external template artifact unexpectedly contains token bytes");
  } else {
    if (!b) fail_internal_invariant("current-format token section has artifact backing");
    if (before(backing, tb)) return Error::serialization("token-byte section does not belong to artifact backing");
    KESTRUM_TRY(constraint::PackedTokenBytes packed,
                constraint::PackedTokenBytes::parse_backed(backing, offset_in(backing, tb), tb.size()));
    section_token_bytes = std::move(packed);
  }
  if (profile) out.token_bytes_ms = clock.elapsed_ms();

  c.tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok).value());
  c.original_token_to_internal.clear();
  c.packed_original_token_to_internal = std::move(otm).value();

  clock.restart();
  KESTRUM_TRY_VOID(attach_packed_non_dwa_weights(c, core.pool, std::move(core.weight_ids)));
  KESTRUM_TRY_VOID(restore_non_dwa_weight_values(c));
  if (profile) out.attach_weights_ms = clock.elapsed_ms();

  clock.restart();
  c.parser_dwa = dwa.value();
  if (profile) out.attach_dwa_ms = clock.elapsed_ms();

  parse_table::DecodedCompactTable decoded_table = std::move(table).value();
  c.table.table = std::move(decoded_table.table);
  c.deferred_table_rules_blob = std::move(decoded_table.deferred_rules);
  c.deferred_table_rules.reset();

  clock.restart();
  if (profile) out.invert_original_map_ms = clock.elapsed_ms();
  c.ignore_expr = std::move(core.core.ignore_expr);
  c.parser_state_domain_labels = std::move(core.core.parser_state_domain_labels);
  c.deferred_terminal_exprs_blob = std::move(core.core.terminal_expr_bytes);
  c.deferred_terminal_exprs.reset();

  KESTRUM_TRY_VOID(check_composition_metadata_section(sec[kCompositionMetadataSection]));
  c.deferred_composition_metadata_blob.reset();
  c.composition_link_metadata_materialized = true;

  DecodedInternalTokenBufMasks masks = std::move(ibm).value();
  c.internal_token_buf_masks.clear();
  c.internal_token_buf_flat = std::move(masks.owned);
  c.internal_token_buf_offsets = std::move(masks.offsets);
  c.backed_internal_token_buf_flat = std::move(masks.backed);

  if (section_token_bytes)
    c.packed_token_bytes = std::make_shared<const constraint::PackedTokenBytes>(std::move(*section_token_bytes));
  else if (core.packed_token_bytes)
    c.packed_token_bytes = std::make_shared<const constraint::PackedTokenBytes>(std::move(*core.packed_token_bytes));
  else
    c.packed_token_bytes.reset();

  if (external_vocab) {
    if (c.packed_token_bytes || (c.token_bytes && !c.token_bytes->empty()))
      return Error::serialization("external template core contains a duplicate vocabulary");
    c.token_bytes = external_vocab->shared_entries();
  }
  KESTRUM_TRY_VOID(check_cross_section_consistency(c));

  out.runtime = std::move(runtime).value();
  out.retained_terminal_exprs = std::move(core.core.retained_terminal_exprs);
  out.constraint = std::move(core.core.constraint);
  return out;
}

}  // namespace kestrum::artifact
