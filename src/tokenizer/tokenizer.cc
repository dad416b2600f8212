// Tokenizer record: construction, the state space, terminal-level helpers,
// cache life and the debug form. Queries live in tokenizer_step.cc,
// tokenizer_meta.cc and tokenizer_scan.cc.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/invariant.h"
#include "tokenizer/compressed_segment.h"
#include "tokenizer/tokenizer_packed_meta.h"
#include "tokenizer/virtual_state_runtime.h"

namespace kestrum::tokenizer {

std::string TokenizerMatch::debug_string() const {
  return "TokenizerMatch { id: " + std::to_string(id) + ", width: " + std::to_string(width) +
         ", end_state: " + std::to_string(end_state) + " }";
}

Tokenizer Tokenizer::from_parts(lexer::DFA dfa, uint32_t num_terminals,
                                SharedArray<lexer::Expr> exprs) {
  Tokenizer t;
  t.dfa = std::move(dfa);
  t.num_terminals = num_terminals;
  t.exprs = std::move(exprs);
  return t;
}

Tokenizer Tokenizer::from_parts_with_compressed_transitions(
    lexer::DFA dfa, uint32_t num_terminals, SharedArray<lexer::Expr> exprs,
    std::vector<CompressedTransitionSegment> segments) {
  Tokenizer t = from_parts(std::move(dfa), num_terminals, std::move(exprs));
  if (!segments.empty()) {
    segments.shrink_to_fit();
    t.compressed_transition_segments =
        std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  }
  return t;
}

uint32_t Tokenizer::num_states() const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint64_t n = std::min<uint64_t>(dfa.num_states(), kMax);
  return static_cast<uint32_t>(std::max<uint64_t>(n, packed_metadata_state_end(*this)));
}

bool Tokenizer::dfa_only() const {
  return !packed_runtime_transitions && shared_empty(packed_runtime_transition_segments) &&
         shared_empty(compressed_transition_segments) && !packed_runtime_metadata &&
         shared_empty(packed_runtime_metadata_segments) &&
         shared_empty(packed_compressed_transition_segments) && !has_virtual_runtimes();
}

bool Tokenizer::state_is_virtual_runtime(uint32_t state) const {
  // Virtual runtimes are installed by the large-terminal installers and
  // restorers, which do not exist yet; no tokenizer carries one.
  // TODO: consult the owner registries and the unit-repeat runtime once the
  // runtimes are built.
  (void)state;
  return false;
}

bool Tokenizer::contains_runtime_state(uint32_t state) const {
  if (state < num_states()) return true;
  // TODO: runtime-owned states, once virtual runtimes exist.
  return false;
}

SharedArray<lexer::Expr> Tokenizer::merged_terminal_exprs(
    std::span<const std::pair<const Tokenizer*, uint32_t>> parts, uint32_t total) {
  std::vector<std::optional<lexer::Expr>> slots(total);
  for (const auto& [tok, offset] : parts) {
    if (tok == nullptr || !tok->exprs || tok->exprs->size() != tok->num_terminals) return nullptr;
    const std::vector<lexer::Expr>& list = *tok->exprs;
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t slot = uint64_t{offset} + i;
      if (slot >= total || slots[slot].has_value()) return nullptr;
      slots[slot] = list[i];
    }
  }
  auto out = std::make_shared<std::vector<lexer::Expr>>();
  out->reserve(total);
  for (std::optional<lexer::Expr>& s : slots) {
    if (!s) return nullptr;
    out->push_back(std::move(*s));
  }
  return out;
}

std::optional<U8Set> Tokenizer::terminal_byte_support(uint32_t terminal) const {
  if (terminal >= num_terminals) return std::nullopt;
  const std::vector<U8Set>& table = dfa.group_id_to_u8set();
  if (table.size() < num_terminals)
    fail_internal_invariant("tokenizer byte table is shorter than its terminal count");
  return table[terminal];
}

void Tokenizer::invalidate_derived_caches() {
  singleton_epsilon_closures.reset();
  matched_terminals_cache.reset();
  initial_byte_frontiers_cache.reset();
  all_self_loop_bytes_cache.reset();
  transition_count_cache.reset();
  scalar_deterministic_dispatch_cache.reset();
  sorted_dispatch_roots_cache.reset();
  state_first_bytes_cache.reset();
  flat_step_table_cache.reset();
}

std::string Tokenizer::debug_string() const {
  auto opt = [](bool present) { return present ? std::string("Some(..)") : std::string("None"); };
  auto list = [](const auto& a) { return shared_empty(a) ? std::string("[]") : std::string("[..]"); };
  std::string s = "Tokenizer { dfa: " + dfa.debug_string();
  s += ", num_terminals: " + std::to_string(num_terminals);
  s += ", packed_runtime_transitions: " + opt(packed_runtime_transitions != nullptr);
  s += ", packed_runtime_transition_segments: " +
       list(packed_runtime_transition_segments);
  s += ", compressed_transition_segments: " +
       list(compressed_transition_segments);
  s += ", packed_runtime_metadata: " + opt(packed_runtime_metadata != nullptr);
  s += ", packed_runtime_metadata_segments: " +
       list(packed_runtime_metadata_segments);
  s += ", packed_compressed_transition_segments: " +
       list(packed_compressed_transition_segments);
  s += ", virtual_unit_repeat: " + opt(virtual_unit_repeat != nullptr);
  s += ", virtual_repeat_intersections: " + std::to_string(virtual_repeat_intersections.size());
  s += ", virtual_residuals: " + std::to_string(virtual_residuals.size());
  s += ", exprs: " + (exprs ? "Some(" + std::to_string(exprs->size()) + ")" : std::string("None"));
  s += ", terminal_residual_coordinates: " + opt(terminal_residual_coordinates != nullptr);
  s += ", .. }";
  return s;
}

}  // namespace kestrum::tokenizer
