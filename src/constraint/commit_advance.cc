// Parser-stack advance and the general path's bookkeeping. Entry points:
// commit_advance.h.
#include "constraint/commit_advance.h"

#include <algorithm>
#include <map>

#include "base/invariant.h"
#include "constraint/commit_admission.h"
#include "constraint/commit_prune.h"
#include "constraint/commit_scan.h"
#include "glr/gss_merge.h"
#include "glr/gss_push_pop.h"
#include "glr/leveled_gss.h"
#include "glr/parser.h"

namespace kestrum::constraint {

std::optional<glr::ParseGss> advance_stacks_template_dfa(const Constraint& c, const glr::ParseGss& g,
                                                         std::uint32_t terminal) {
  (void)g;
  if (c.template_parser && c.template_parser->composition) {
    // TODO: the composed template parser advances through its provider
    // once composition exists.
    fail_internal_invariant("composed template parsers are not supported yet");
  }
  if (terminal >= c.template_dfas_by_terminal.size() || !c.template_dfas_by_terminal[terminal])
    return std::nullopt;
  // TODO: walk the commit template (prepared programs first) once the
  // template-DFA advance exists; no compile emits templates before then.
  fail_internal_invariant("template-DFA advance is not available in this build");
}

namespace {

const parse_table::GLRTable& table_of(const Constraint& c) { return c.retained_lr_table(); }

glr::ParseGss template_advance_or_fail(const Constraint& c, const glr::ParseGss& g,
                                       std::uint32_t terminal) {
  std::optional<glr::ParseGss> r = advance_stacks_template_dfa(c, g, terminal);
  if (!r) fail_internal_invariant("complete template program must contain this terminal");
  return std::move(*r);
}

}  // namespace

// TODO: the compact segmented and direct-regular runtimes answer before
// the table in every advance once they exist.
glr::ParseGss advance_parser_stacks(const Constraint& c, const glr::ParseGss& g, std::uint32_t terminal) {
  if (c.template_parser) return template_advance_or_fail(c, g, terminal);
  const parse_table::GLRTable& table = table_of(c);
  return table.control_terminals.empty() ? glr::advance_stacks(table, g, terminal)
                                         : glr::advance_control_closed_stacks(table, g, terminal);
}

glr::ParseGss advance_parser_stacks_owned(const Constraint& c, glr::ParseGss g, std::uint32_t terminal) {
  if (c.template_parser) return template_advance_or_fail(c, g, terminal);
  const parse_table::GLRTable& table = table_of(c);
  return table.control_terminals.empty()
             ? glr::advance_stacks_owned(table, std::move(g), terminal)
             : glr::advance_control_closed_stacks_owned(table, std::move(g), terminal);
}

std::optional<glr::ParseGss> advance_parser_stacks_if_possible(const Constraint& c,
                                                               const glr::ParseGss& g,
                                                               std::uint32_t terminal) {
  if (!c.template_parser && table_of(c).admission_policy == parse_table::AdmissionPolicy::RowPresenceExact &&
      !parser_may_advance_on(c, g, terminal))
    return std::nullopt;
  glr::ParseGss r = advance_parser_stacks(c, g, terminal);
  if (glr::is_empty(r)) return std::nullopt;
  return r;
}

std::optional<glr::ParseGss> advance_parser_stacks_table_exact(const Constraint& c,
                                                               const glr::ParseGss& g,
                                                               std::uint32_t terminal) {
  if (c.template_parser) return advance_parser_stacks_if_possible(c, g, terminal);
  const parse_table::GLRTable& table = table_of(c);
  glr::ParseGss r = table.control_terminals.empty()
                        ? glr::advance_stacks(table, g, terminal)
                        : glr::advance_control_closed_stacks(table, g, terminal);
  if (glr::is_empty(r)) return std::nullopt;
  return r;
}

std::optional<glr::ParseGss> advance_terminal_match(const Constraint& c, const glr::ParseGss& g,
                                                    std::uint32_t terminal,
                                                    const tokenizer::TokenizerExecResult& scan,
                                                    CommitBuffers& buffers) {
  if (auto it = buffers.stacks_by_state.find(terminal); it != buffers.stacks_by_state.end()) {
    if (glr::is_empty(it->second)) return std::nullopt;
    return it->second;
  }
  const std::pair<std::size_t, std::uint32_t> key{reinterpret_cast<std::size_t>(g.root.id()), terminal};
  glr::ParseGss advanced;
  if (auto it = buffers.stack_pair_cache.find(key); it != buffers.stack_pair_cache.end()) {
    advanced = it->second.second;
  } else {
    advanced = advance_parser_stacks(c, g, terminal);
    buffers.stack_pair_cache.insert_or_assign(key, std::pair(g, advanced));
  }
  glr::ParseGss final_gss =
      apply_future_terminal_disallow_for_states(c, scan.end_states, terminal, std::move(advanced));
  buffers.stacks_by_state.insert_or_assign(terminal, final_gss);
  if (glr::is_empty(final_gss)) return std::nullopt;
  return final_gss;
}

namespace {

PendingMap& queue_target(std::vector<PendingMap>& queue, PendingMap& output, std::size_t position,
                         std::size_t length) {
  if (position == length) return output;
  return checked_at(queue, position, "commit queue");
}

}  // namespace

bool queue_parser_reset_state(const Constraint& c, std::vector<PendingMap>& queue, PendingMap& output,
                              std::size_t position, std::size_t length, glr::ParseGss g) {
  if (c.uses_compact_segmented_parser_runtime()) {
    // TODO: route each active leaf's stacks to its own reset state with the
    // recursive parser layout; without it no reset is found.
    return false;
  }
  merge_parser_state(queue_target(queue, output, position, length), initial_lexer_state(c), std::move(g));
  return true;
}

bool queue_parser_ignored_reset_state(const Constraint& c, std::vector<PendingMap>& queue,
                                      PendingMap& output, std::size_t position, std::size_t length,
                                      glr::ParseGss g) {
  return queue_parser_reset_state(c, queue, output, position, length, std::move(g));
}

void merge_parser_state(PendingMap& map, std::uint32_t s, glr::ParseGss g) {
  auto [it, inserted] = map.try_emplace(s, g);
  if (inserted) return;
  if (glr::is_empty(it->second)) {
    it->second = std::move(g);
  } else if (!glr::is_empty(g)) {
    it->second = glr::ParseGss(glr::merge_upper(it->second.root, g.root));
  }
}

ParserStateMap finalize_pending_state(PendingMap& pending) {
  ParserStateMap out;
  if (pending.empty()) return out;
  if (pending.size() == 1) {
    auto it = pending.begin();
    glr::ParseGss fused = glr::fuse(it->second, std::int64_t{1});
    if (!glr::is_empty(fused)) out.push_back(it->first, std::move(fused));
    pending.clear();
    return out;
  }
  std::vector<std::pair<std::uint32_t, glr::ParseGss>> entries(pending.begin(), pending.end());
  pending.clear();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [s, g] : entries) {
    glr::ParseGss fused = glr::fuse(g, std::int64_t{1});
    if (!glr::is_empty(fused)) out.push_back(s, std::move(fused));
  }
  return out;
}

std::optional<std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>>
final_stacks(const ConstraintState& state) {
  std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> by_state;
  for (const auto& [s, g] : state.parser_states) {
    auto stacks = glr::to_stacks(g, 4096);
    if (!stacks) return std::nullopt;
    auto& list = by_state[s];
    for (auto& [stack, acc] : *stacks) list.push_back(std::move(stack));
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> out;
  for (auto& [s, list] : by_state) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace_back(s, std::move(list));
  }
  return out;
}

}  // namespace kestrum::constraint
