// Walk roots and special-token bits. Entry: walk_roots.h.
#include "dynamic_mask/walk_roots.h"

#include <optional>

#include "constraint/commit_special.h"
#include "constraint/mask_fill.h"
#include "glr/leveled_gss.h"

namespace kestrum::dynamic_mask {

using constraint::Constraint;
using constraint::ConstraintState;

void update_special_token_mask(const ConstraintState& state, std::span<std::uint32_t> mask) {
  const Constraint& c = state.constraint();
  std::optional<std::uint32_t> last;
  for (const constraint::SpecialTokenTerminal& st : c.special_token_terminals) {
    bool placeholder = false;
    for (const constraint::LateGrammarSlot& slot : c.late_grammar_slots)
      if (slot.terminal_id == st.terminal_id) placeholder = true;
    if (placeholder) continue;
    if (last && *last == st.token_id) continue;
    last = st.token_id;
    const std::optional<glr::ParseGss> r = constraint::advance_special_token_paths(c, state.parser_states, st.token_id);
    if (r && !glr::is_empty(*r) && st.token_id / 32 < mask.size()) mask[st.token_id / 32] |= 1u << (st.token_id % 32);
  }
}

void finish_walk_output(const constraint::ConstraintState& state, std::span<std::uint32_t> out) {
  update_special_token_mask(state, out);
  constraint::clear_late_grammar_placeholder_mask(state, out, out.size());
}

}  // namespace kestrum::dynamic_mask
