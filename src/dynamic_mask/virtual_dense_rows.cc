// The lexer's side of virtual dense rows. Entry: virtual_dense_rows.h.
#include "dynamic_mask/virtual_dense_rows.h"

namespace kestrum::dynamic_mask {

std::optional<VirtualDenseKey> virtual_dense_key(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                 std::uint64_t horizon) {
  if (horizon == 0) return std::nullopt;
  if (!tok.virtual_residual_direct_coordinate(state)) return std::nullopt;
  // TODO: ask for the direct coordinate's finite-mask dense key once the residual runtimes answer it.
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask
