// Operations that finish a constraint after compiling, linking or loading
// (end tokens, exact vocabulary binding, boundary triggers), the boundary
// token scan and its candidate filters, and the runtime-kind predicates.
// Entry points: constraint.h ("Configuration queries").
#include <algorithm>
#include <mutex>

#include <tbb/parallel_for.h>

#include "absl/container/inlined_vector.h"
#include "constraint/constraint.h"

namespace kestrum::constraint {

bool Constraint::table_has_ambiguity() const {
  if (template_parser) return true;
  return retained_lr_table().has_ambiguity();
}

Result<void> Constraint::with_end_tokens(std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return Error::compilation("duplicate end-token ID");
  end_tokens = make_shared_u32s(std::move(sorted));
  return {};
}

Result<void> Constraint::bind_vocab_exact(const Vocab& vocab) {
  if (const Vocab* bound = late_bind_vocab.get()) {
    if (!bound->same_model_vocab(vocab))
      return Error::compilation("constraint was not compiled for the supplied exact vocabulary");
  }
  if (token_bytes != vocab.shared_entries()) {
    if (!token_bytes_match_vocab(vocab))
      return Error::compilation("constraint was not compiled for the supplied vocabulary");
    token_bytes = vocab.shared_entries();
  }
  late_bind_vocab.set(vocab);
  if (static_dynamic_overlay) {
    for (SegmentedParserComponent& comp : static_dynamic_overlay->segmented_parser_components) {
      if (!comp.constraint) continue;
      // Copy on write: other holders of the component keep the unbound one.
      auto unique = std::make_shared<Constraint>(comp.constraint->clone());
      Result<void> bound = unique->bind_vocab_exact(vocab);
      comp.constraint = std::move(unique);
      if (!bound.ok()) return bound;
    }
  }
  return {};
}

bool Constraint::boundary_token_scan(std::span<const std::uint8_t> bytes, const BitSet& boundary,
                                     std::span<const std::uint32_t> all_states) const {
  if (bytes.size() < 2) return false;
  const tokenizer::Tokenizer& tok = *tokenizer;
  const std::uint32_t reset = tokenizer_start_state();
  std::vector<std::uint32_t> current(all_states.begin(), all_states.end());
  for (std::size_t p = 0; p + 1 < bytes.size(); ++p) {
    lexer::StateList next = tok.step_all(current, bytes[p]);
    current.assign(next.begin(), next.end());
    if (current.empty()) return false;
    bool completed = false;
    for (std::uint32_t s : current) {
      for (std::uint32_t t : tok.matched_terminals_iter(s)) {
        completed = true;
        if (boundary.contains(t)) return true;
      }
    }
    if (completed) {
      auto it = std::lower_bound(current.begin(), current.end(), reset);
      if (it == current.end() || *it != reset) current.insert(it, reset);
    }
  }
  return false;
}

std::vector<std::uint32_t> Constraint::exact_boundary_trigger_candidates() const {
  std::vector<std::uint32_t> out;
  for_each_token_bytes([&](std::uint32_t id, TokenBytesView b) {
    if (b.size() >= 2) out.push_back(id);
  });
  return out;
}

std::vector<std::uint32_t> Constraint::placeholder_only_special_tokens(
    const std::set<std::uint32_t>& slot_terminals) const {
  std::vector<std::uint32_t> out;
  for (const SpecialTokenTerminal& st : special_token_terminals) {
    if (!slot_terminals.count(st.terminal_id)) continue;
    if (packed_token_bytes && packed_token_bytes->get(st.token_id)) continue;
    if (token_bytes && token_bytes->find(st.token_id)) continue;
    bool only_slots = true;
    for (const SpecialTokenTerminal& other : special_token_terminals)
      if (other.token_id == st.token_id && !slot_terminals.count(other.terminal_id)) only_slots = false;
    if (only_slots) out.push_back(st.token_id);
  }
  return out;
}

Result<void> Constraint::build_boundary_trigger(BoundaryTriggerDetail detail) {
  if (detail == BoundaryTriggerDetail::None) return {};
  if (detail == BoundaryTriggerDetail::Exact) {
    // TODO: the exact trigger automaton comes with boundary composition.
    return Error::compilation("the exact boundary trigger is not supported yet");
  }
  if (composition_grammar_summary) {
    // TODO: boundary terminals from the composition grammar summary (root
    // LAST, follows of unbound placeholders, the ignore terminal).
    return Error::compilation("boundary triggers of composed grammars are not supported yet");
  }
  const std::uint32_t terminals =
      template_parser ? template_parser->terminal_count : retained_lr_table().num_terminals;
  BitSet boundary(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) boundary.set(t);
  std::vector<std::uint32_t> ids;
  if (terminals > 0) {
    std::vector<std::uint32_t> all_states(tokenizer->num_states());
    for (std::uint32_t s = 0; s < all_states.size(); ++s) all_states[s] = s;
    const auto tokens = token_bytes_iter();
    std::mutex mu;
    tbb::parallel_for(std::size_t{0}, tokens.size(), [&](std::size_t i) {
      if (boundary_token_scan(tokens[i].second, boundary, all_states)) {
        std::lock_guard<std::mutex> lock(mu);
        ids.push_back(tokens[i].first);
      }
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  boundary_trigger.value = BoundaryTrigger::Tokens{make_shared_u32s(std::move(ids))};
  serialized_artifact_cache.reset();
  return {};
}

std::optional<std::vector<std::uint32_t>> initial_commit_prime_token_ids(
    std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> ids;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint32_t bits = words[w]; bits != 0; bits &= bits - 1) {
      if (ids.size() == 16) return std::nullopt;
      ids.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<unsigned>(__builtin_ctz(bits))));
    }
  }
  return ids;
}

bool Constraint::uses_sparse_direct_regular_runtime() const {
  if (template_parser) return false;
  if (!direct_regular_automaton) return false;
  const parse_table::GLRTable& t = retained_lr_table();
  return t.num_rules == 0 && t.action.empty();
}

bool Constraint::uses_compact_segmented_parser_runtime() const {
  if (!static_dynamic_overlay) return false;
  const auto& o = *static_dynamic_overlay;
  if (o.segmented_parser_components.empty()) return false;
  for (const SegmentedParserComponent& comp : o.segmented_parser_components) {
    if (!comp.boundary) continue;
    const auto& b = comp.boundary->backend;
    if (std::holds_alternative<SegmentedBoundaryShard::DynamicDirect>(b)) continue;
    if (const auto* sp = std::get_if<SegmentedBoundaryShard::StaticParser>(&b))
      if (sp->parser && sp->parser->recursive_parser_dwa) continue;
    return false;
  }
  return o.segmented_mask_authoritative && !o.segmented_parser_links.empty();
}

}  // namespace kestrum::constraint
