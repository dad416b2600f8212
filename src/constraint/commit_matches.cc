// Match selection of the commit paths. Entry points: commit_matches.h.
#include "constraint/commit_matches.h"

#include "base/invariant.h"
#include "parse_table/glr_action.h"

namespace kestrum::constraint {

ActionableTerminals ActionableTerminals::from_gss(const Constraint& c, const glr::ParseGss& g) {
  // Recursive composed constraints act on scoped terminals that no top
  // state of the root describes.
  if (c.uses_compact_segmented_parser_runtime()) return ActionableTerminals(NoRestriction{});
  // TODO: the direct-regular runtime's admissible terminals and wide
  // frontiers answer first once that runtime exists; without it no
  // constraint carries them.
  if (std::optional<std::uint32_t> top = g.root.single_child_key())
    return ActionableTerminals(SingleTop{*top});
  TopList list;
  for (std::uint32_t s : g.root.children_keys()) list.states.push_back(s);
  if (list.states.empty()) return ActionableTerminals(NoRestriction{});
  return ActionableTerminals(std::move(list));
}

bool parser_state_has_action(const Constraint& c, std::uint32_t s, std::uint32_t t) {
  if (const TemplateParser* tp = c.template_parser.get()) {
    if (tp->composition) return s < tp->state_count;
    if (s >= tp->possible.size()) return false;
    const std::uint64_t bit = t == parse_table::kEofTerminal ? std::uint64_t{tp->terminal_count} : t;
    return tp->possible[s].contains(bit);
  }
  const parse_table::GLRTable& table = c.retained_lr_table();
  if (table.advance.size() == table.num_states) {
    if (s >= table.advance.size()) return false;
    if (t == parse_table::kEofTerminal) return table.advance[s].contains(table.num_terminals);
    if (t >= table.num_terminals) return false;
    return table.advance[s].contains(t);
  }
  if (s >= table.action.size()) return false;
  return table.action[s].get(t) != nullptr;
}

bool is_actionable_terminal(const std::optional<ActionableTerminals>& a, const Constraint& c,
                            std::uint32_t t) {
  if (!a) return true;
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ActionableTerminals::NoRestriction>) {
          return true;
        } else if constexpr (std::is_same_v<V, ActionableTerminals::DirectRegularSet>) {
          return v.terminals.contains(t);
        } else if constexpr (std::is_same_v<V, ActionableTerminals::SingleTop>) {
          return parser_state_has_action(c, v.state, t);
        } else if constexpr (std::is_same_v<V, ActionableTerminals::WideFrontier>) {
          // TODO: read the terminal set of the constraint's wide-frontier
          // acceptance entry once the direct-regular runtime keeps them; no
          // summary of this kind is built before then.
          (void)v;
          return false;
        } else {
          for (std::uint32_t s : v.states)
            if (parser_state_has_action(c, s, t)) return true;
          return false;
        }
      },
      a->variant());
}

namespace {

bool is_ignored(const Constraint& c, std::optional<std::uint32_t> ignore, std::uint32_t t) {
  if (c.uses_compact_segmented_parser_runtime()) {
    // TODO: a leaf's own ignore terminal under its scoped id, with the
    // recursive parser layout.
    fail_internal_invariant("match selection of recursive composed constraints is not supported yet");
  }
  return ignore && *ignore == t;
}

}  // namespace

NormalizedMatches collect_unique_actionable_matches(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const tokenizer::TokenizerMatch> matches,
    absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>>* dedup) {
  NormalizedMatches out;
  absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>> local;
  const bool hashed = matches.size() > 16;
  if (hashed) {
    if (dedup == nullptr) dedup = &local;
    dedup->clear();
  }
  for (const tokenizer::TokenizerMatch& m : matches) {
    NormalizedMatch n{m.width, m.id, false};
    if (is_ignored(c, ignore_terminal, m.id)) {
      n.ignored = true;
    } else if (!is_actionable_terminal(actionable, c, m.id)) {
      continue;
    }
    if (hashed) {
      if (!dedup->insert({m.width, m.id}).second) continue;
    } else {
      bool seen = false;
      for (const NormalizedMatch& o : out)
        if (o.width == m.width && o.terminal == m.id) seen = true;
      if (seen) continue;
    }
    out.push_back(n);
  }
  return out;
}

absl::InlinedVector<SelectedMatch, 16> collect_unique_actionable_reusable_matches(
    const Constraint& c, const std::optional<ActionableTerminals>& actionable,
    std::optional<std::uint32_t> ignore_terminal, std::span<const tokenizer::TokenizerMatch> matches) {
  absl::InlinedVector<SelectedMatch, 16> out;
  for (const tokenizer::TokenizerMatch& m : matches) {
    if (is_ignored(c, ignore_terminal, m.id)) {
      out.push_back(SelectedMatch{&m, m.id, true});
    } else if (is_actionable_terminal(actionable, c, m.id)) {
      out.push_back(SelectedMatch{&m, m.id, false});
    }
  }
  return out;
}

}  // namespace kestrum::constraint
