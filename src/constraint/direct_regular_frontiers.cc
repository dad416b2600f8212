// Frontier queries of the direct-regular runtime and the choice of hot
// frontiers. Entry points: the Constraint methods of the direct-regular
// frontier group (constraint.h); the record is in direct_regular_frontiers.h.
//
// Everything here reads the constraint only. The advances and the hot
// frontiers are computed at preparation time (allocation is fine); the
// lookup by parse-stack set runs per commit and allocates nothing for
// frontiers of up to eight values.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "base/diag.h"
#include "base/env.h"
#include "constraint/constraint.h"
#include "glr/leveled_gss.h"
#include "mask_vocab/direct_regular_support.h"

namespace kestrum::constraint {

namespace {

using U32s = std::vector<std::uint32_t>;

bool same_advances(const DirectRegularAdvances& a, const DirectRegularAdvances& b) {
  if (a == b) return true;
  const std::size_t na = a ? a->size() : 0;
  const std::size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i) {
    const auto& [ta, la] = (*a)[i];
    const auto& [tb, lb] = (*b)[i];
    if (ta != tb || (la ? *la : U32s{}) != (lb ? *lb : U32s{})) return false;
  }
  return true;
}

std::string u32_list(const U32s& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// The node two parse-stack sets built from one stored frontier share: the
// stacks below an accumulator interface, else the root itself.
const void* frontier_identity(const glr::ParseGss& g) {
  if (const auto* i = g.root.as_interface()) return i->lower.id();
  return g.root.id();
}

// The number of top values, without listing them.
std::size_t top_count(const glr::ParseGss& g) {
  if (const auto* b = g.root.as_branch()) return b->children.size();
  const glr::Lower& lower = g.root.as_interface()->lower;
  return lower.is_segment() ? 1 : lower.as_general()->children.size();
}

bool holds_empty_stack(const glr::ParseGss& g) {
  if (const auto* b = g.root.as_branch()) return b->bottom_acc.has_value();
  const glr::Lower& lower = g.root.as_interface()->lower;
  return lower.is_general() && lower.as_general()->bottom;
}

// Outgoing work of every automaton state: its transition targets plus the
// work of its epsilon targets (saturating), in reverse topological order
// over the epsilon moves. None when an epsilon move leaves the automaton
// or the moves form a cycle.
std::optional<std::vector<std::uint64_t>> state_work(const grammar::DirectRegularAutomaton& a) {
  const std::optional<U32s> order = mask_vocab::direct_regular_epsilon_order(a);
  if (!order) return std::nullopt;
  std::vector<std::uint64_t> work(a.states.size(), 0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint32_t u : *order) {
    const grammar::DirectRegularState& st = a.states[u];
    std::uint64_t w = 0;
    for (const auto& [t, targets] : st.transitions) {
      (void)t;
      w += targets.size();
    }
    for (std::uint32_t e : st.epsilons) w = work[e] > kMax - w ? kMax : w + work[e];
    work[u] = w;
  }
  return work;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record.

bool operator==(const DirectRegularDynamicHotFrontier& a, const DirectRegularDynamicHotFrontier& b) {
  return (a.frontier_states ? *a.frontier_states : U32s{}) == (b.frontier_states ? *b.frontier_states : U32s{}) &&
         a.empty_acc_frontier == b.empty_acc_frontier && a.actionable_terminals == b.actionable_terminals &&
         same_advances(a.advance_by_terminal, b.advance_by_terminal);
}

std::string DirectRegularDynamicHotFrontier::debug_string() const {
  std::string s = "DirectRegularDynamicHotFrontier { frontier_states: ";
  s += frontier_states ? u32_list(*frontier_states) : std::string("[]");
  s += ", empty_acc_frontier: " + empty_acc_frontier.debug_string();
  s += ", actionable_terminals: " + actionable_terminals.debug_string();
  s += ", advance_by_terminal: [";
  if (advance_by_terminal) {
    for (std::size_t i = 0; i < advance_by_terminal->size(); ++i) {
      const auto& [t, list] = (*advance_by_terminal)[i];
      s += (i ? ", (" : "(") + std::to_string(t) + ", " + (list ? u32_list(*list) : std::string("[]")) + ")";
    }
  }
  return s + "] }";
}

// ---------------------------------------------------------------------------
// Queries.

DirectRegularAdvances Constraint::direct_regular_frontier_advances(const SharedU32s& frontier) const {
  auto empty = [] { return std::make_shared<const std::vector<DirectRegularAdvance>>(); };
  if (!direct_regular_automaton || !frontier) return empty();
  const grammar::DirectRegularAutomaton& a = *direct_regular_automaton;
  const std::size_t n = a.states.size();
  std::vector<std::uint32_t> work;
  for (std::uint32_t v : *frontier) {
    if (v == 0 || v - 1 >= n) return empty();
    work.push_back(v - 1);
  }
  // Successor values per terminal over the epsilon closure, repeats kept
  // until each list is normalised below.
  std::map<std::uint32_t, U32s> successors;
  std::vector<bool> seen(n, false);
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    if (seen[s]) continue;
    seen[s] = true;
    const grammar::DirectRegularState& st = a.states[s];
    for (std::uint32_t e : st.epsilons) {
      if (e >= n) return empty();
      work.push_back(e);
    }
    for (const auto& [t, targets] : st.transitions) {
      U32s& list = successors[t];
      for (std::uint32_t target : targets) {
        // A value for a target outside the automaton would name no state
        // (and the largest id would wrap to the start marker).
        if (target >= n) return empty();
        list.push_back(target + 1);
      }
    }
  }
  std::vector<DirectRegularAdvance> out;
  out.reserve(successors.size());
  for (auto& [t, list] : successors) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty()) continue;
    // Sharing the source list makes a self-loop recognisable by identity.
    if (list == *frontier)
      out.emplace_back(t, frontier);
    else
      out.emplace_back(t, make_shared_u32s(std::move(list)));
  }
  return std::make_shared<const std::vector<DirectRegularAdvance>>(std::move(out));
}

DirectRegularDynamicHotFrontier Constraint::direct_regular_dynamic_hot_frontier_summary(
    SharedU32s frontier, DirectRegularAdvances advances) const {
  const std::uint64_t terminals =
      template_parser ? std::uint64_t{template_parser->terminal_count} : std::uint64_t{retained_lr_table().num_terminals};
  DirectRegularDynamicHotFrontier h;
  h.actionable_terminals = BitSet(terminals);
  if (advances)
    for (const auto& [t, list] : *advances)
      if (t < terminals) h.actionable_terminals.set(t);
  const std::span<const std::uint32_t> values = frontier ? std::span<const std::uint32_t>(*frontier)
                                                         : std::span<const std::uint32_t>();
  h.empty_acc_frontier = glr::from_sorted_unique_single_value_stacks(values, glr::TerminalsDisallowed());
  h.frontier_states = frontier ? std::move(frontier) : empty_shared_u32s();
  h.advance_by_terminal = advances ? std::move(advances) : std::make_shared<const std::vector<DirectRegularAdvance>>();
  return h;
}

std::vector<DirectRegularDynamicHotFrontier> Constraint::compute_direct_regular_dynamic_hot_frontiers(
    const mask_vocab::DirectRegularTerminalSupport& support) const {
  std::vector<DirectRegularDynamicHotFrontier> out;
  if (!uses_sparse_direct_regular_runtime()) return out;
  const grammar::DirectRegularAutomaton& a = *direct_regular_automaton;
  if (a.states.size() < kHotFrontierMinAutomatonStates) return out;
  const std::optional<std::vector<std::uint64_t>> work = state_work(a);
  if (!work) return out;

  // The greatest (support, work) pair; the later state wins a tie.
  std::uint32_t primary = 0;
  std::uint16_t primary_support = 0;
  for (std::uint32_t s = 0; s < a.states.size(); ++s) {
    const std::uint16_t sup = support.support_count(s);
    if (s == 0 || std::pair(sup, (*work)[s]) >= std::pair(primary_support, (*work)[primary])) {
      primary = s;
      primary_support = sup;
    }
  }
  const std::uint64_t primary_work = (*work)[primary];
  if (primary_work < kHotFrontierMinWork) return out;

  const SharedU32s first = make_shared_u32s({primary + 1});
  const DirectRegularAdvances first_advances = direct_regular_frontier_advances(first);
  out.push_back(direct_regular_dynamic_hot_frontier_summary(first, first_advances));

  // The widest successor of at least kHotFrontierMinWork entries; the later
  // terminal wins a tie.
  const SharedU32s* widest = nullptr;
  for (const auto& [t, list] : *first_advances) {
    (void)t;
    if (list->size() >= kHotFrontierMinWork && (widest == nullptr || list->size() >= (*widest)->size()))
      widest = &list;
  }
  if (widest != nullptr && **widest != *first)
    out.push_back(direct_regular_dynamic_hot_frontier_summary(*widest, direct_regular_frontier_advances(*widest)));

  if (env_present("KESTRUM_PROFILE_COMPILE") || env_present("KESTRUM_PROFILE_COMPILE_SUMMARY")) {
    U32s widths;
    for (const DirectRegularDynamicHotFrontier& h : out)
      widths.push_back(static_cast<std::uint32_t>(h.frontier_states->size()));
    DiagLine(Channel::Profile, "dynamic_hot_frontiers")
        .kv("primary_state", primary + 1)
        .kv("primary_support", primary_support)
        .kv("primary_work", primary_work)
        .kv("summaries", out.size())
        .kv("widths", u32_list(widths))
        .emit();
  }
  return out;
}

const DirectRegularDynamicHotFrontier* Constraint::direct_regular_dynamic_hot_frontier_for_gss(
    const glr::ParseGss& g) const {
  if (template_parser || direct_regular_dynamic_hot_frontiers.empty()) return nullptr;
  if (g.root.depth() != 1 || holds_empty_stack(g)) return nullptr;
  if (const std::optional<std::uint32_t> k = g.root.single_child_key()) {
    for (const DirectRegularDynamicHotFrontier& h : direct_regular_dynamic_hot_frontiers)
      if (h.frontier_states->size() == 1 && (*h.frontier_states)[0] == *k) return &h;
    return nullptr;
  }
  const std::size_t n = top_count(g);
  const void* id = frontier_identity(g);
  bool any_of_size = false;
  for (const DirectRegularDynamicHotFrontier& h : direct_regular_dynamic_hot_frontiers) {
    if (h.frontier_states->size() != n) continue;
    any_of_size = true;
    if (frontier_identity(h.empty_acc_frontier) == id) return &h;
  }
  if (!any_of_size) return nullptr;
  glr::StateSmallVec tops = g.root.children_keys();
  std::sort(tops.begin(), tops.end());
  for (const DirectRegularDynamicHotFrontier& h : direct_regular_dynamic_hot_frontiers)
    if (h.frontier_states->size() == n && std::equal(tops.begin(), tops.end(), h.frontier_states->begin())) return &h;
  return nullptr;
}

}  // namespace kestrum::constraint
