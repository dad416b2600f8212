// Direct residual terminals of walk roots. Entry: direct_residual.h.
#include "dynamic_mask/direct_residual.h"

#include "dynamic_mask/parser_admission.h"
#include "glr/leveled_gss.h"

namespace kestrum::dynamic_mask {

void assign_direct_residual_terminals(const constraint::Constraint& c, DynamicBranches& roots) {
  if (roots.size() > 16) return;
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  for (DynamicBranch& b : roots) {
    if (!b.origin_state || *b.origin_state == 0 || b.exclusions) continue;
    const std::uint32_t s = *b.origin_state;
    if (s >= tok.num_states()) continue;
    std::optional<std::uint32_t> found;
    int qualified = 0;
    for (const std::uint32_t t : tok.matched_terminals_slice(s)) {
      if (c.ignore_terminal && *c.ignore_terminal == t) continue;
      const auto coordinate = tokenizer::terminal_residual_direct_coordinate(tok, s, t);
      if (!coordinate || tokenizer::terminal_residual_direct_coordinate_has_future(tok, *coordinate) != true)
        continue;
      const std::optional<glr::ParseGss> child = parser_child(c, b.stacks, t);
      if (!child) continue;
      bool back_to_start = false;
      for (const DynamicBranch& o : roots)
        if (o.origin_state == 0u && (o.stacks.root.same_node(child->root) || o.stacks.root == child->root)) {
          back_to_start = true;
          break;
        }
      if (!back_to_start) continue;
      found = t;
      if (++qualified > 1) break;
    }
    b.direct_residual_terminal = qualified == 1 ? found : std::nullopt;
  }
}

}  // namespace kestrum::dynamic_mask
