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

std::optional<uint32_t> Tokenizer::virtual_residual_terminal_for_state(uint32_t state) const {
  // TODO: forward to the owning residual runtime once residual runtimes
  // exist; without any, no state has an owner.
  (void)state;
  return std::nullopt;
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
