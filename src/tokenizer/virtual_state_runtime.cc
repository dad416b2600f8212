// The tokenizer's virtual-runtime layer: the runtime metadata list, the
// residual forwarding queries and the re-attachment of terminal
// expressions after loading.
#include "tokenizer/virtual_state_runtime.h"

#include <algorithm>
#include <string>
#include <utility>

#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

std::vector<VirtualTokenizerRuntimeMetadata> Tokenizer::virtual_runtime_metadata() const {
  std::vector<VirtualTokenizerRuntimeMetadata> out;
  // TODO: one record per runtime (unit repeat, repeat intersections,
  // residuals), each with its terminal and root, once the runtimes exist;
  // until then the lists are always empty.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.terminal, a.root_state) < std::pair(b.terminal, b.root_state);
  });
  return out;
}

std::optional<size_t> Tokenizer::virtual_residual_owner(uint32_t state) const {
  if (virtual_residuals.empty()) return std::nullopt;
  // TODO: ask the owner registry the residual runtimes share (through the
  // first runtime) once residual runtimes are built; an index counts only
  // below the list's length.
  (void)state;
  return std::nullopt;
}

std::optional<uint32_t> Tokenizer::virtual_residual_terminal_for_state(uint32_t state) const {
  if (!virtual_residual_owner(state)) return std::nullopt;
  // TODO: the owning runtime's terminal once residual runtimes are built.
  return std::nullopt;
}

std::optional<VirtualResidualDirectCoordinate> Tokenizer::virtual_residual_direct_coordinate(uint32_t state) const {
  if (!virtual_residual_owner(state)) return std::nullopt;
  // TODO: the owning runtime's direct coordinate of the state once residual
  // runtimes are built.
  return std::nullopt;
}

std::optional<bool> Tokenizer::virtual_residual_direct_coordinate_parser_transparent_byte_dfa(
    const VirtualResidualDirectCoordinate& coordinate, const ByteClassDfaView& slice, bool finite_language,
    uint64_t work_limit) const {
  if (virtual_residual_runtime_of(coordinate) == nullptr) return std::nullopt;
  // TODO: the named runtime's transparency proof once residual runtimes are
  // built; until then nothing is proven.
  (void)slice, (void)finite_language, (void)work_limit;
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> Tokenizer::virtual_residual_direct_coordinate_mask_result_dense_key(
    const VirtualResidualDirectCoordinate& coordinate, uint64_t horizon) const {
  if (virtual_residual_runtime_of(coordinate) == nullptr) return std::nullopt;
  // TODO: the named runtime's mask-result key once residual runtimes carry
  // finite mask projections.
  (void)horizon;
  return std::nullopt;
}

std::optional<uint32_t> Tokenizer::virtual_residual_safe_atom_length_upper_bound(uint32_t state,
                                                                                 const ByteClassDfaView& slice) const {
  if (!virtual_residual_owner(state)) return std::nullopt;
  // TODO: the owning runtime's bound once residual runtimes are built.
  (void)slice;
  return std::nullopt;
}

void Tokenizer::prepare_virtual_residual_master_slice_artifacts(const ByteClassDfaView& slice,
                                                                uint32_t max_repeat) const {
  // TODO: have each residual runtime, in list order, prepare its slice
  // artifacts once residual runtimes are built; without runtimes there is
  // nothing to prepare.
  (void)slice, (void)max_repeat;
}

Result<void> Tokenizer::restore_terminal_exprs_arc_only(SharedArray<lexer::Expr> new_exprs) {
  if (new_exprs && new_exprs->size() != num_terminals) {
    return Error::serialization("serialized tokenizer has " + std::to_string(new_exprs->size()) +
                                " terminal expressions for " + std::to_string(num_terminals) +
                                " terminals");
  }
  exprs = std::move(new_exprs);
  return {};
}

Result<void> Tokenizer::restore_terminal_exprs_without_virtual_runtime(
    std::optional<std::vector<lexer::Expr>> list) {
  SharedArray<lexer::Expr> shared;
  if (list) shared = std::make_shared<const std::vector<lexer::Expr>>(std::move(*list));
  return restore_terminal_exprs_arc_only(std::move(shared));
}

Result<void> Tokenizer::restore_terminal_exprs(std::optional<std::vector<lexer::Expr>> list) {
  Result<void> attached = restore_terminal_exprs_without_virtual_runtime(std::move(list));
  if (!attached.ok()) return attached;
  // TODO: rebuild the unit-repeat and repeat-intersection runtimes of the
  // large bounded-repeat terminals from the attached expressions. Until those
  // runtimes exist every terminal stays a plain physical terminal, which is
  // the documented outcome for a terminal without a usable proxy root.
  return {};
}

}  // namespace kestrum::tokenizer
