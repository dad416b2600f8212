// The lexer's side of virtual dense rows. Entry: virtual_dense_rows.h.
#include "dynamic_mask/virtual_dense_rows.h"

namespace kestrum::dynamic_mask {

std::optional<VirtualDenseKey> virtual_dense_key(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                 std::uint64_t horizon) {
  if (horizon == 0 || !tok.state_is_virtual_runtime(state)) return std::nullopt;
  // TODO: ask the lexer for the state's direct coordinate and its finite-mask dense key once virtual residual runtimes exist.
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask
