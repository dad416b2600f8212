// Virtual residual proofs. Entry: dense_residual_proofs.h.
#include "dynamic_mask/dense_residual_proofs.h"

namespace kestrum::dynamic_mask::full_walk_dense {

namespace {

// One member's answers. TODO: the residual runtimes answer these once they
// carry their parser-transparent byte automata; until then every member is
// undecided, which the callers treat as no proof.
std::optional<bool> member_prefix_contained(const tokenizer::Tokenizer&, std::uint32_t,
                                            const mask_vocab::VocabPartitionDfa&, std::uint64_t) {
  return std::nullopt;
}
std::optional<std::uint32_t> member_repeat_radius(const tokenizer::Tokenizer&, std::uint32_t,
                                                  const mask_vocab::VocabPartitionDfa&, std::uint32_t,
                                                  std::uint32_t) {
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> virtual_residual_members(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                    std::uint32_t terminal) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : tok.singleton_epsilon_closure(state))
    if (tok.virtual_residual_terminal_for_state(s) == terminal) out.push_back(s);
  return out;
}

std::optional<bool> combine_prefix_containment(std::span<const std::uint32_t> members,
                                               const std::function<std::optional<bool>(std::uint32_t)>& ask) {
  bool undecided = members.empty();
  for (std::uint32_t m : members) {
    const std::optional<bool> a = ask(m);
    if (a == true) return true;
    if (!a) undecided = true;
  }
  if (undecided) return std::nullopt;
  return false;
}

std::optional<std::uint32_t> combine_repeat_radius(
    std::span<const std::uint32_t> members, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& ask) {
  std::optional<std::uint32_t> radius;
  for (std::uint32_t m : members)
    if (const std::optional<std::uint32_t> a = ask(m)) radius = radius ? std::max(*radius, *a) : *a;
  return radius;
}

std::optional<bool> virtual_residual_slice_prefix_contained(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                                            std::uint32_t terminal,
                                                            const mask_vocab::VocabPartitionDfa& slice,
                                                            std::uint64_t budget) {
  const std::vector<std::uint32_t> members = virtual_residual_members(tok, state, terminal);
  return combine_prefix_containment(
      members, [&](std::uint32_t m) { return member_prefix_contained(tok, m, slice, budget); });
}

std::optional<std::uint32_t> virtual_residual_safe_repeat_radius(const tokenizer::Tokenizer& tok,
                                                                 std::uint32_t state, std::uint32_t terminal,
                                                                 const mask_vocab::VocabPartitionDfa& slice,
                                                                 std::uint32_t bound) {
  const std::vector<std::uint32_t> members = virtual_residual_members(tok, state, terminal);
  return combine_repeat_radius(members, [&](std::uint32_t m) {
    return member_repeat_radius(tok, m, slice, bound, kVirtualRadiusBudget);
  });
}

}  // namespace kestrum::dynamic_mask::full_walk_dense
