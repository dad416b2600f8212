#include "lexer_compiler/structural_pair.h"

#include <string>

#include "base/invariant.h"
#include "lexer_compiler/exclusion_plan.h"
#include "lexer_compiler/nested_group_op.h"

namespace kestrum::lexer_compiler {

bool LexerComponentPair::is_consistent() const {
  if (state_map.size() != full.num_states()) return false;
  for (uint32_t s : state_map)
    if (s >= synthesized.num_states()) return false;
  return true;
}

namespace {

// A new root 0 with an epsilon edge to every component's start; component
// groups become terminal ids; the root's futures are the union of the
// components' start futures.
// TODO: move to the component start-isolation module when it exists.
lexer::DFA combine_under_epsilon_root(std::vector<LexerComponentPair>& components,
                                      size_t group_count) {
  lexer::DFA out(1);
  out.ensure_group_capacity(group_count);
  BitSet root_futures(group_count);
  for (LexerComponentPair& c : components) {
    check_invariant(c.full.num_states() != 0, "lexer component without states");
    for (auto g : c.full.states()[0].possible_future_group_ids) {
      if (g >= c.terminals.size())
        fail_internal_invariant("component start future names local group " + std::to_string(g) +
                                " beyond its terminal list");
      if (c.terminals[g] < group_count) root_futures.set(c.terminals[g]);
    }
    const uint32_t start = out.append_rebased_component(std::move(c.full), c.terminals);
    out.add_epsilon_transition(0, start);
  }
  out.set_possible_future_group_ids(0, std::move(root_futures));
  return out;
}

}  // namespace

CompiledPartitionedExpressionPair PreparedPartitionedExpressionPair::finish_full() && {
  lexer::DFA full = combine_under_epsilon_root(components, terminal_count);
  components.clear();
  expressions.clear();
  return CompiledPartitionedExpressionPair{std::move(synthesized), std::move(full),
                                           std::move(state_map)};
}

size_t PreparedPartitionedExpressionPair::full_num_states() const {
  size_t n = 1;
  for (const LexerComponentPair& c : components) n += c.full.num_states();
  return n;
}

std::optional<size_t> structural_pair_component_count(const lexer::Expr& full,
                                                      const lexer::Expr& synthesized) {
  auto plan_of = [](const lexer::Expr& e) {
    std::optional<lexer::Expr> lifted = lift_single_nested_intersection(e);
    const lexer::Expr one[1] = {lifted ? std::move(*lifted) : e};
    return build_exclusion_compile_plan_with_labels(one, std::nullopt);
  };
  const ExclusionCompilePlan a = plan_of(full);
  const ExclusionCompilePlan b = plan_of(synthesized);
  const size_t k = a.groups.size();
  if (a.visible_groups != 1 || b.visible_groups != 1 || b.groups.size() != k || k == 0 ||
      a.exclusions != b.exclusions || a.intersections != b.intersections)
    return std::nullopt;
  return k;
}

bool dfa_has_same_numbered_layout(const lexer::DFA& a, const lexer::DFA& b) {
  if (a.num_groups() != b.num_groups() || a.num_states() != b.num_states()) return false;
  if (a.group_id_to_u8set() != b.group_id_to_u8set()) return false;
  for (size_t s = 0; s < a.num_states(); ++s) {
    const lexer::DFAState& x = a.states()[s];
    const lexer::DFAState& y = b.states()[s];
    if (!(x.transitions == y.transitions) || x.epsilon_targets != y.epsilon_targets ||
        !(x.finalizers == y.finalizers) ||
        !(x.possible_future_group_ids == y.possible_future_group_ids))
      return false;
  }
  return true;
}

}  // namespace kestrum::lexer_compiler
