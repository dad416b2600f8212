// Terminal-projected quotient tiers and observation classes of the
// vocabulary index. Entry: projected_quotients.h.
#include "mask_vocab/projected_quotients.h"

#include <algorithm>

#include "base/diag.h"
#include "base/env.h"
#include "base/saturating.h"
#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/slice_containment.h"

namespace kestrum::mask_vocab {

namespace {

// A decimal u64 with an optional leading plus sign and nothing around it.
std::optional<std::uint64_t> env_decimal_u64(const char* name) {
  const std::optional<std::string> raw = env_raw(name);
  if (!raw) return std::nullopt;
  std::string_view v = *raw;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t out = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

template <class T>
std::vector<std::pair<std::uint32_t, T>> sorted_first_per_terminal(std::vector<std::pair<std::uint32_t, T>> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             list.end());
  return list;
}

TerminalQuotients share(tokenizer::TerminalQuotientList list) {
  TerminalQuotients out;
  out.reserve(list.size());
  for (auto& [t, q] : list) out.emplace_back(t, std::make_shared<const tokenizer::TerminalProjectedQuotient>(std::move(q)));
  return sorted_first_per_terminal(std::move(out));
}

SharedQuotient covering(const SharedQuotient& q, std::uint32_t state) {
  return q && q->projected_state(state) ? q : nullptr;
}

}  // namespace

std::optional<SharedQuotient> RuntimeProjectedQuotientMemo::find(std::uint32_t terminal) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(terminal);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool RuntimeProjectedQuotientMemo::insert(std::uint32_t terminal, SharedQuotient q) {
  std::lock_guard lock(mu_);
  return map_.try_emplace(terminal, std::move(q)).second;
}

std::size_t RuntimeProjectedQuotientMemo::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool RuntimeProjectedQuotientMemo::holds_quotient() const {
  std::lock_guard lock(mu_);
  for (const auto& [t, q] : map_)
    if (q) return true;
  return false;
}

DemandProofCaps demand_proof_caps() {
  DemandProofCaps caps;
  caps.disabled = env_present("KESTRUM_DISABLE_DEMAND_PROOF_CAP");
  caps.state_cap = env_decimal_u64("KESTRUM_EXPERIMENT_DEMAND_PROOF_STATE_CAP").value_or(2048);
  caps.edge_cap = env_decimal_u64("KESTRUM_EXPERIMENT_DEMAND_PROOF_EDGE_CAP").value_or(saturating_mul(caps.state_cap, 128));
  return caps;
}

bool terminal_support_holds(const tokenizer::Tokenizer& tok, std::uint32_t terminal, U8Set bytes) {
  const std::optional<U8Set> support = tok.terminal_byte_support(terminal);
  return support && bytes.is_subset(*support);
}

SharedQuotient DynamicMaskVocab::projected_terminal_quotient(std::uint32_t terminal, std::uint32_t state) const {
  if (projected_terminal_quotients_prepared) {
    const auto* e = find_terminal_entry(*projected_terminal_quotients, terminal);
    return e ? covering(e->second, state) : nullptr;
  }
  if (const std::shared_ptr<const TerminalQuotients> list = runtime_projected_terminal_quotients->get()) {
    const auto* e = find_terminal_entry(*list, terminal);
    return e ? covering(e->second, state) : nullptr;
  }
  const std::optional<SharedQuotient> hit = runtime_projected_terminal_quotient_cache->find(terminal);
  return hit ? covering(*hit, state) : nullptr;
}

void DynamicMaskVocab::prepare_runtime_projected_terminal_quotients(const tokenizer::Tokenizer& tok, U8Set bytes,
                                                                    std::optional<std::uint64_t> state_cap) const {
  if (projected_terminal_quotients_prepared || runtime_projected_terminal_quotients->get()) return;
  runtime_projected_terminal_quotients->init_once([&] {
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t t = 0; t < tok.num_terminals; ++t)
      if (terminal_support_holds(tok, t, bytes)) candidates.push_back(t);
    tokenizer::TerminalQuotientList built =
        state_cap ? tokenizer::build_terminal_projected_quotients_for_containment_candidates_bounded(
                        tok, candidates, *state_cap, saturating_mul(*state_cap, 256))
                  : tokenizer::build_terminal_projected_quotients_for_containment_candidates(tok, candidates);
    return share(std::move(built));
  });
}

void DynamicMaskVocab::prepare_runtime_projected_terminal_quotient(const tokenizer::Tokenizer& tok,
                                                                   std::uint32_t terminal) const {
  if (projected_terminal_quotients_prepared || runtime_projected_terminal_quotients->get()) return;
  if (runtime_projected_terminal_quotient_cache->find(terminal)) return;
  const DemandProofCaps caps = demand_proof_caps();
  std::optional<tokenizer::TerminalProjectedQuotient> built;
  if (caps.disabled) {
    const std::uint32_t one[1] = {terminal};
    tokenizer::TerminalQuotientList list =
        tokenizer::build_terminal_projected_quotients_for_containment_candidates(tok, one);
    for (auto& [t, q] : list)
      if (t == terminal) built = std::move(q);
  } else {
    built = tokenizer::build_terminal_projected_quotient_for_containment_bounded(tok, terminal, caps.state_cap,
                                                                                caps.edge_cap);
    if (env_present("KESTRUM_DIAG_DEMAND_PROOF_CAP"))
      DiagLine::raw("[demand_proof_cap]")
          .kv("terminal", terminal)
          .kv("state_cap", caps.state_cap)
          .kv("edge_cap", caps.edge_cap)
          .kv("built", built.has_value())
          .emit();
  }
  runtime_projected_terminal_quotient_cache->insert(
      terminal, built ? std::make_shared<const tokenizer::TerminalProjectedQuotient>(std::move(*built)) : nullptr);
}

void DynamicMaskVocab::set_projected_terminal_quotients(
    std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>> list) {
  projected_terminal_quotients = std::make_shared<const TerminalQuotients>(share(std::move(list)));
  runtime_projected_terminal_quotients = std::make_shared<RuntimeProjectedQuotientList>();
  runtime_projected_terminal_quotient_cache = std::make_shared<RuntimeProjectedQuotientMemo>();
  projected_terminal_quotients_prepared = true;
  // Answers computed over the earlier quotients no longer hold.
  if (slice_proof_memos) slice_proof_memos->clear_projected_answers();
  if (memos) memos->clear_projected_slice_answers();
}

void DynamicMaskVocab::set_terminal_observation_classes(TerminalObservationRows classes) {
  terminal_observation_classes = std::make_shared<const TerminalObservationRows>(sorted_first_per_terminal(std::move(classes)));
}

std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>>
DynamicMaskVocab::projected_terminal_quotients_for_artifact() const {
  std::vector<std::pair<std::uint32_t, tokenizer::TerminalProjectedQuotient>> out;
  for (const auto& [t, q] : *projected_terminal_quotients) out.emplace_back(t, *q);
  return out;
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>
DynamicMaskVocab::terminal_observation_classes_for_artifact() const {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  for (const auto& [t, row] : *terminal_observation_classes)
    out.emplace_back(t, row ? *row : std::vector<std::uint32_t>());
  return out;
}

}  // namespace kestrum::mask_vocab
