// Parser admission and exclusion helpers. Entry: parser_admission.h.
#include "dynamic_mask/parser_admission.h"

#include <deque>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/invariant.h"
#include "constraint/commit_admission.h"
#include "constraint/commit_advance.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/runtime_vocab.h"
#include "dynamic_mask/scan_cache.h"
#include "glr/gss_top.h"
#include "glr/leveled_gss.h"
#include "glr/parser_admissible.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::dynamic_mask {

using constraint::Constraint;

bool recursive_provider_applies(const Constraint& c) {
  if (!c.static_dynamic_overlay) return false;
  const constraint::StaticDynamicOverlayMetadata& o = *c.static_dynamic_overlay;
  if (o.segmented_parser_components.empty() || !o.segmented_mask_authoritative || o.segmented_parser_links.empty())
    return false;
  for (const constraint::SegmentedParserComponent& comp : o.segmented_parser_components) {
    if (!comp.boundary) continue;
    const auto& b = comp.boundary->backend;
    if (std::holds_alternative<constraint::SegmentedBoundaryShard::DynamicTerminalTrie>(b)) return false;
    if (const auto* sp = std::get_if<constraint::SegmentedBoundaryShard::StaticParser>(&b))
      if (!sp->parser || !sp->parser->recursive_parser_dwa) return false;
  }
  return true;
}

std::optional<glr::ParseGss> parser_child(const Constraint& c, const glr::ParseGss& stacks, std::uint32_t terminal) {
  if (c.ignore_terminal && *c.ignore_terminal == terminal) return stacks;
  // TODO: the template parser's prepared read-shift programs come with the
  // native template parser; the constraint's own advance serves every
  // backend meanwhile.
  std::optional<glr::ParseGss> next = constraint::advance_parser_stacks_if_possible(c, stacks, terminal);
  if (!next || glr::is_empty(*next)) return std::nullopt;
  return next;
}

BitSet exact_parser_admission_for_stacks(const Constraint& c, const glr::ParseGss& stacks) {
  // TODO: a direct-regular constraint answers from its automaton once the
  // direct-regular runtime exists; the parser's exact admission below is
  // always right, only slower.
  const std::uint64_t n =
      c.template_parser ? c.template_parser->terminal_count : c.retained_lr_table().num_terminals;
  BitSet all(n);
  for (std::uint64_t t = 0; t < n; ++t) all.set(t);
  return constraint::exact_admitted_terminals_for_candidates(c, stacks, all);
}

std::optional<std::uint32_t> sole_parser_admission_for_stacks(const Constraint& c, const glr::ParseGss& stacks) {
  if (!c.template_parser) {
    const parse_table::GLRTable& table = c.retained_lr_table();
    return glr::stack_sole_admissible_terminal(table, stacks, table.num_terminals);
  }
  const BitSet admitted = exact_parser_admission_for_stacks(c, stacks);
  if (admitted.count_ones() != 1) return std::nullopt;
  return static_cast<std::uint32_t>(*admitted.iter_ones().begin());
}

const BitSet& RootAdmissionMemo::admitted() const {
  std::call_once(once_, [&] {
    admitted_ = exact_parser_admission_for_stacks(*constraint_, stacks_);
    computed_.store(true, std::memory_order_release);
  });
  return admitted_;
}

BitSet parser_admission_with_root_memo(const Constraint& c, const glr::ParseGss& stacks,
                                       const RootAdmissionMemo* memo) {
  if (memo == nullptr || &memo->constraint() != &c || !memo->stacks().root.same_node(stacks.root))
    return exact_parser_admission_for_stacks(c, stacks);
  const BitSet& admitted = memo->admitted();
  if (root_admission_memo_verify()) {
    const BitSet fresh = exact_parser_admission_for_stacks(c, stacks);
    if (!(fresh == admitted))
      fail_internal_invariant("root admission memo differs from a fresh admission: memo " + admitted.debug_string() +
                              ", fresh " + fresh.debug_string());
  }
  return admitted;
}

std::optional<RowCandidates> parser_row_projection_candidates(const Constraint& c, const glr::ParseGss& stacks) {
  const parse_table::GLRTable* table = nullptr;
  if (!c.template_parser) {
    if (!c.table.table) return std::nullopt;
    table = &*c.table.table;
    if (c.direct_regular_automaton && table->num_rules == 0 && table->action.empty()) return std::nullopt;
  }
  if (recursive_provider_applies(c)) return std::nullopt;
  if (c.template_parser ? c.template_parser->composition != nullptr : !table->control_terminals.empty())
    return std::nullopt;
  const std::optional<std::uint32_t> r = glr::single_top_value(stacks);
  if (!r) return std::nullopt;
  const BitSet* row = nullptr;
  std::uint64_t domain = 0;
  const BitSet* exact_row = nullptr;
  if (c.template_parser) {
    const constraint::TemplateParser& tp = *c.template_parser;
    if (*r >= tp.possible.size()) return std::nullopt;
    row = &tp.possible[*r];
    domain = tp.terminal_count;
    // TODO: the template parser's unconditional rows come with the native
    // template parser; without them no row is exact.
  } else {
    if (table->advance.size() != table->num_states || *r >= table->advance.size()) return std::nullopt;
    row = &table->advance[*r];
    domain = table->num_terminals;
    if (table->unconditional_advance.size() == table->num_states && *r < table->unconditional_advance.size())
      exact_row = &table->unconditional_advance[*r];
  }
  RowCandidates out{BitSet(domain), false};
  for (std::uint64_t t : row->iter_ones())
    if (t < domain) out.terminals.set(t);
  if (exact_row) {
    out.exact = true;
    for (std::uint64_t t : out.terminals.iter_ones())
      if (!exact_row->contains(t)) {
        out.exact = false;
        break;
      }
  }
  return out;
}

SliceLiveness exclusion_left_slice_prefix_live(const tokenizer::Tokenizer& tok, std::uint32_t state,
                                               std::uint32_t terminal, const mask_vocab::VocabPartitionDfa& slice) {
  const std::optional<tokenizer::TerminalExclusionContinuation> cont =
      tokenizer::terminal_exclusion_continuation(tok, state, terminal);
  if (!cont) return SliceLiveness::Unknown;
  const lexer::DFA* left = tokenizer::terminal_exclusion_left_dfa(tok, terminal);
  if (left == nullptr) return SliceLiveness::Unknown;
  auto passes = [&](std::uint32_t x) {
    if (x >= left->num_states()) return false;
    const lexer::DFAState& s = left->states()[x];
    return s.finalizers.is_empty() && s.possible_future_group_ids.contains(0);
  };
  if (!passes(cont->left_state)) return SliceLiveness::No;
  const std::size_t n = slice.accepting.size();
  const std::size_t k = slice.class_count;
  if (n == 0 || k == 0) return SliceLiveness::Unknown;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0u, cont->left_state}};
  absl::flat_hash_set<std::uint64_t> visited;
  std::uint64_t steps = 0;
  while (!queue.empty()) {
    const auto [p, x] = queue.front();
    queue.pop_front();
    if (!visited.insert((std::uint64_t{p} << 32) | x).second) continue;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t next_p = slice.transitions[std::size_t{p} * k + slice.byte_to_class[b]];
      if (next_p >= n || !slice.can_reach_accepting[next_p]) continue;
      if (++steps > kSliceLivenessStepBudget) return SliceLiveness::Unknown;
      const std::optional<std::uint32_t> next_x = left->step(x, static_cast<std::uint8_t>(b));
      if (!next_x || !passes(*next_x)) return SliceLiveness::No;
      if (!visited.contains((std::uint64_t{next_p} << 32) | *next_x)) queue.emplace_back(next_p, *next_x);
    }
  }
  return SliceLiveness::Yes;
}

namespace {

void block_original(const Constraint& c, std::uint32_t original, std::span<std::uint64_t> words) {
  std::optional<std::uint32_t> internal;
  if (c.original_token_to_internal.empty() && !c.packed_original_token_to_internal) {
    // The identity token space: internal ids are the original ids.
    if (original < c.internal_token_count()) internal = original;
  } else {
    internal = c.final_internal_token_for_original(original);
  }
  if (!internal || *internal >= c.internal_token_count() || *internal / 64 >= words.size()) return;
  words[*internal / 64] |= std::uint64_t{1} << (*internal % 64);
}

// Every trie token under `node`, as original ids.
void block_subtree(const Constraint& c, const mask_vocab::DynamicMaskVocab& v, std::uint32_t node,
                   std::span<std::uint64_t> words) {
  const mask_vocab::DynamicMaskTrie& trie = *v.trie;
  const mask_vocab::DynamicMaskTrieNode& n = trie.nodes[node];
  const auto& offsets = *v.canonical_original_token_offsets;
  const auto& originals = *v.canonical_original_tokens;
  for (std::uint32_t i = n.subtree_token_start; i < n.subtree_token_end; ++i) {
    const std::uint32_t token = trie.subtree_tokens[i];
    if (std::size_t{token} + 1 >= offsets.size()) continue;
    for (std::uint32_t k = offsets[token]; k < offsets[token + 1] && k < originals.size(); ++k)
      block_original(c, originals[k], words);
  }
}

}  // namespace

std::optional<std::string> or_blocked_internal_tokens_for_exclusions(const Constraint& c,
                                                                     const glr::TerminalsDisallowed& acc,
                                                                     std::span<std::uint64_t> seed_words) {
  for (const auto entry : acc.iter()) {
    const std::uint32_t k = entry.state;
    for (const std::uint32_t t : entry.terminals) {
      if (c.visit_possible_match_original_tokens(k, t, [&](std::uint32_t o) { block_original(c, o, seed_words); }))
        continue;
      const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(c);
      const mask_vocab::DynamicMaskTrie& trie = *v.trie;
      DynamicNfaScanCache cache(c, *c.tokenizer, true);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0u, cache.config_for_raw_start(k)}};
      while (!stack.empty()) {
        const auto [node, config] = stack.back();
        stack.pop_back();
        for (const mask_vocab::DynamicMaskTrieEdge& e : trie.children(node)) {
          std::uint32_t cur = config;
          bool matched = false;
          for (std::uint32_t i = 0; i < e.byte_len && cur != kDeadConfig; ++i) {
            cur = cache.step_config(cur, trie.edge_bytes[e.byte_start + i]);
            if (cur != kDeadConfig && cache.config_matched(cur).contains(t)) {
              matched = true;
              break;
            }
          }
          if (matched) {
            block_subtree(c, v, e.child, seed_words);
          } else if (cur != kDeadConfig) {
            stack.emplace_back(e.child, cur);
          }
        }
      }
      if (cache.error()) return *cache.error();
    }
  }
  return std::nullopt;
}

}  // namespace kestrum::dynamic_mask
