// Special tokens and runtime product states. Entry points: commit_special.h.
#include "constraint/commit_special.h"

#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "constraint/commit_admission.h"
#include "constraint/commit_advance.h"
#include "constraint/commit_prune.h"
#include "constraint/commit_scan.h"
#include "glr/gss_merge.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"

namespace kestrum::constraint {

namespace {

void check_not_recursive(const Constraint& c) {
  // TODO: leaf reset states of recursive composed constraints.
  if (c.uses_compact_segmented_parser_runtime())
    fail_internal_invariant("special tokens of recursive composed constraints are not supported yet");
}

bool debug_runtime_product() { return env_present("KESTRUM_DEBUG_RUNTIME_PRODUCT"); }

std::string bracketed(const std::vector<std::uint32_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

bool is_live_special_pair(const Constraint& c, const SpecialTokenTerminal& st) {
  for (const LateGrammarSlot& slot : c.late_grammar_slots)
    if (slot.terminal_id == st.terminal_id) return false;
  return true;
}

std::optional<glr::ParseGss> advance_special_token_paths(const Constraint& c,
                                                         const ParserStateMap& map,
                                                         std::uint32_t token) {
  check_not_recursive(c);
  std::optional<glr::ParseGss> result;
  const std::uint32_t boundary = initial_lexer_state(c);
  for (const auto& [state, g] : map) {
    if (state != boundary) continue;
    for (const SpecialTokenTerminal& st : c.special_token_terminals) {
      if (st.token_id != token || !is_live_special_pair(c, st)) continue;
      const glr::ParseGss pruned =
          prune_single_initial_state_for_terminal(g, state, st.terminal_id, std::nullopt);
      if (glr::is_empty(pruned)) continue;
      if (!c.template_parser &&
          c.retained_lr_table().admission_policy == parse_table::AdmissionPolicy::RowPresenceExact &&
          !parser_may_advance_on(c, pruned, st.terminal_id))
        continue;
      glr::ParseGss a = advance_parser_stacks(c, pruned, st.terminal_id);
      if (glr::is_empty(a)) continue;
      if (!result || glr::is_empty(*result)) {
        result = std::move(a);
      } else {
        result = glr::ParseGss(glr::merge_upper(result->root, a.root));
      }
    }
  }
  return result;
}

CommitResult merge_special_token_paths(const Constraint& c, ParserStateMap& map,
                                       const std::optional<glr::ParseGss>& r) {
  if (!r || glr::is_empty(*r)) return CommitResult::success();
  check_not_recursive(c);
  map.merge_insert(initial_lexer_state(c), *r);
  return CommitResult::success();
}

void expand_runtime_product_states(const Constraint& c, ParserStateMap& map) {
  if (c.uses_compact_segmented_parser_runtime() || !c.runtime_source_state_offset) return;
  const std::uint32_t z = *c.runtime_source_state_offset;
  bool any_below = false;
  for (const auto& [s, g] : map)
    if (s < z) any_below = true;
  if (!any_below) return;
  const bool debug = debug_runtime_product();
  ParserStateMap::Entries entries = map.take();
  const auto& offsets = c.runtime_product_source_offsets;
  const auto& sources = c.runtime_product_source_states;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j < entries.size() && entries[j].first == entries[i].first) ++j;
    const std::uint32_t n = entries[i].first;
    const bool exact = !c.runtime_product_exact_source_states.empty() &&
                       c.runtime_product_exact_source_states[0] != 0xFFFFFFFFu;
    if (n >= z) {
      for (std::size_t k = i; k < j; ++k) map.push_back(entries[k].first, std::move(entries[k].second));
    } else if (n == 0 && exact) {
      const std::uint32_t x = c.runtime_product_exact_source_states[0];
      for (std::size_t k = i; k < j; ++k) {
        if (debug)
          DiagLine(Channel::Debug, "runtime_product_expand")
              .kv("product", n)
              .kv("exact_source", x)
              .kv("gss", reinterpret_cast<std::uintptr_t>(entries[k].second.root.id()))
              .emit();
        map.push_back(z + x, std::move(entries[k].second));
      }
    } else if (std::size_t{n} + 1 < offsets.size() && offsets[n] <= offsets[n + 1] &&
               offsets[n + 1] <= sources.size()) {
      std::vector<std::uint32_t> src(sources.begin() + offsets[n], sources.begin() + offsets[n + 1]);
      if (debug)
        DiagLine(Channel::Debug, "runtime_product_expand")
            .kv("product", n)
            .kv("sources", bracketed(src))
            .kv("alternatives", j - i)
            .emit();
      for (std::size_t k = i; k < j; ++k)
        for (std::uint32_t s : src) map.push_back(z + s, entries[k].second);
    } else {
      for (std::size_t k = i; k < j; ++k) map.push_back(entries[k].first, std::move(entries[k].second));
    }
    i = j;
  }
  // Sources of different products may interleave: restore the key order.
  ParserStateMap::Entries again = map.take();
  std::stable_sort(again.begin(), again.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [s, g] : again) map.push_back(s, std::move(g));
}

void coalesce_uniform_runtime_source_states(const Constraint& c, ParserStateMap& map) {
  if (c.uses_compact_segmented_parser_runtime() || !c.runtime_source_state_offset || map.empty())
    return;
  const std::uint32_t z = *c.runtime_source_state_offset;
  for (const auto& [s, g] : map)
    if (s < z) return;
  const bool debug = debug_runtime_product();
  // Groups of equal keys, in key order.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < map.size();) {
    std::size_t j = i;
    while (j < map.size() && map[j].first == map[i].first) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  const auto [r0, r1] = groups[0];
  const std::size_t k = r1 - r0;
  std::vector<std::uint32_t> srcs{map[r0].first - z};
  bool match = k <= 64;
  for (std::size_t gi = 0; gi < groups.size() && match; ++gi) {
    const auto [a, b] = groups[gi];
    if (b - a != k) {
      match = false;
      break;
    }
    for (std::size_t x = a; x < b; ++x)
      if (has_nonempty_accumulator(map[x].second)) match = false;
    if (!match) break;
    if (gi > 0) {
      std::vector<bool> used(k, false);
      for (std::size_t x = r0; x < r1 && match; ++x) {
        bool found = false;
        for (std::size_t y = a; y < b; ++y) {
          if (used[y - a] || !(map[y].second == map[x].second)) continue;
          used[y - a] = true;
          found = true;
          break;
        }
        if (!found) match = false;
      }
      if (match) srcs.push_back(map[a].first - z);
    }
  }
  std::optional<std::uint32_t> product;
  if (match) product = c.runtime_product_state_for_source_subset(srcs);
  if (!product) {
    if (debug)
      DiagLine(Channel::Debug, "runtime_product_keep_source")
          .kv("entries", map.size())
          .kv("sources", bracketed(srcs))
          .emit();
    return;
  }
  if (debug)
    DiagLine(Channel::Debug, "runtime_product_coalesce")
        .kv("sources", bracketed(srcs))
        .kv("product", *product)
        .kv("alternatives", k)
        .emit();
  ParserStateMap::Entries entries = map.take();
  for (std::size_t x = r0; x < r1; ++x) map.push_back(*product, std::move(entries[x].second));
}

}  // namespace kestrum::constraint
