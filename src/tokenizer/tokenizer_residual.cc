// Terminal residual coordinates and exclusion certificates.
#include "tokenizer/tokenizer_residual.h"

#include <algorithm>
#include <limits>

#include "base/invariant.h"

namespace kestrum::tokenizer {

namespace {

template <class T>
SharedArray<T> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

bool bit(const BitSet& set, uint32_t i) { return set.get(i); }

// The terminal's DFA and group, when the record knows the terminal.
std::optional<std::pair<const lexer::DFA*, uint32_t>> terminal_dfa(
    const TerminalResidualCoordinates& r, uint32_t t) {
  const auto dfas = shared_span(r.terminal_dfas);
  const auto groups = shared_span(r.terminal_groups);
  if (t >= dfas.size() || t >= groups.size() || !dfas[t]) return std::nullopt;
  return std::pair{dfas[t].get(), groups[t]};
}

const lexer::DFAState& local_state(const lexer::DFA& d, uint32_t l) {
  if (l >= d.num_states()) fail_internal_invariant("terminal residual local state out of range");
  return d.states()[l];
}

}  // namespace

std::optional<TerminalExclusionCertificate> TerminalExclusionCertificate::create(
    std::shared_ptr<const lexer::DFA> left_dfa,
    std::vector<TerminalExclusionResidualState> states) {
  if (states.empty()) return std::nullopt;
  return TerminalExclusionCertificate{std::move(left_dfa), share(std::move(states))};
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfa_groups(
    std::vector<std::vector<ResidualPair>> rows,
    std::vector<std::shared_ptr<const lexer::DFA>> terminal_dfas,
    std::vector<uint32_t> terminal_groups) {
  std::vector<uint32_t> offsets{0};
  offsets.reserve(rows.size() + 1);
  std::vector<ResidualPair> entries;
  for (const std::vector<ResidualPair>& row : rows) {
    entries.insert(entries.end(), row.begin(), row.end());
    if (entries.size() > std::numeric_limits<uint32_t>::max())
      fail_internal_invariant("terminal residual coordinate count exceeds u32");
    offsets.push_back(static_cast<uint32_t>(entries.size()));
  }
  TerminalResidualCoordinates r;
  const size_t n = terminal_dfas.size();
  r.offsets = share(std::move(offsets));
  r.entries = share(std::move(entries));
  r.terminal_dfas = share(std::move(terminal_dfas));
  r.terminal_groups = share(std::move(terminal_groups));
  r.exclusion_certificates =
      share(std::vector<std::shared_ptr<const TerminalExclusionCertificate>>(n));
  return r;
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfas(
    std::vector<std::vector<ResidualPair>> rows,
    std::vector<std::shared_ptr<const lexer::DFA>> terminal_dfas) {
  std::vector<uint32_t> groups(terminal_dfas.size(), 0);
  return from_rows_and_dfa_groups(std::move(rows), std::move(terminal_dfas), std::move(groups));
}

std::optional<TerminalResidualCoordinates> TerminalResidualCoordinates::with_exclusion_certificates(
    TerminalResidualCoordinates record,
    std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) {
  if (certificates.size() != shared_span(record.terminal_dfas).size()) return std::nullopt;
  record.exclusion_certificates = share(std::move(certificates));
  return record;
}

std::optional<TerminalResidualCoordinates>
TerminalResidualCoordinates::replace_terminal_alias_groups_with_appended_dfas(
    const std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const lexer::DFA>>>& groups)
    const {
  if (groups.empty()) return *this;
  const auto dfas = shared_span(terminal_dfas);
  std::vector<uint8_t> marked(dfas.size(), 0);
  uint64_t appended_pairs = 0;
  for (const auto& [terms, dfa] : groups) {
    if (terms.empty() || !dfa) return std::nullopt;
    for (uint32_t t : terms) {
      if (t >= marked.size() || marked[t]) return std::nullopt;
      marked[t] = 1;
    }
    appended_pairs += uint64_t{terms.size()} * dfa->num_states();
    if (appended_pairs > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  const auto offs = shared_span(offsets);
  const auto all = shared_span(entries);
  std::vector<uint32_t> new_offsets{0};
  std::vector<ResidualPair> new_entries;
  for (size_t s = 0; s + 1 < offs.size(); ++s) {
    if (offs[s] > offs[s + 1] || offs[s + 1] > all.size())
      fail_internal_invariant("terminal residual row out of range");
    for (uint32_t e = offs[s]; e < offs[s + 1]; ++e)
      if (all[e].first >= marked.size() || !marked[all[e].first]) new_entries.push_back(all[e]);
    new_offsets.push_back(static_cast<uint32_t>(new_entries.size()));
  }
  for (const auto& [terms, dfa] : groups) {
    for (uint32_t l = 0; l < dfa->num_states(); ++l) {
      for (uint32_t t : terms) new_entries.emplace_back(t, l);
      if (new_entries.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      new_offsets.push_back(static_cast<uint32_t>(new_entries.size()));
    }
  }
  std::vector<std::shared_ptr<const lexer::DFA>> new_dfas(dfas.begin(), dfas.end());
  const auto old_groups = shared_span(terminal_groups);
  std::vector<uint32_t> new_groups(old_groups.begin(), old_groups.end());
  new_groups.resize(new_dfas.size(), 0);
  const auto old_certs = shared_span(exclusion_certificates);
  std::vector<std::shared_ptr<const TerminalExclusionCertificate>> new_certs(old_certs.begin(),
                                                                             old_certs.end());
  new_certs.resize(new_dfas.size());
  for (const auto& [terms, dfa] : groups)
    for (uint32_t t : terms) {
      new_dfas[t] = dfa;
      new_groups[t] = 0;
      new_certs[t] = nullptr;
    }
  TerminalResidualCoordinates r;
  r.offsets = share(std::move(new_offsets));
  r.entries = share(std::move(new_entries));
  r.terminal_dfas = share(std::move(new_dfas));
  r.terminal_groups = share(std::move(new_groups));
  r.exclusion_certificates = share(std::move(new_certs));
  return r;
}

std::optional<uint32_t> TerminalResidualCoordinates::lookup(uint32_t state, uint32_t terminal) const {
  const auto offs = shared_span(offsets);
  if (size_t{state} + 1 >= offs.size()) return std::nullopt;
  const auto all = shared_span(entries);
  const uint32_t lo = offs[state];
  const uint32_t hi = offs[state + 1];
  if (lo > hi || hi > all.size()) fail_internal_invariant("terminal residual row out of range");
  const auto first = all.begin() + lo;
  const auto last = all.begin() + hi;
  const auto it = std::lower_bound(first, last, terminal,
                                   [](const ResidualPair& p, uint32_t t) { return p.first < t; });
  if (it == last || it->first != terminal) return std::nullopt;
  return it->second;
}

void set_terminal_residual_coordinates(Tokenizer& tok, TerminalResidualCoordinates record) {
  tok.terminal_residual_coordinates =
      std::make_shared<const TerminalResidualCoordinates>(std::move(record));
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(
    const Tokenizer& tok, uint32_t state, uint32_t terminal) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (state >= tok.num_states() || tok.state_has_epsilon_transitions(state) || !r)
    return std::nullopt;
  const std::optional<uint32_t> l = r->lookup(state, terminal);
  if (!l) return std::nullopt;
  const auto d = terminal_dfa(*r, terminal);
  if (!d) return std::nullopt;
  const lexer::DFAState& ls = local_state(*d->first, *l);
  if (!bit(ls.finalizers, d->second) && !bit(ls.possible_future_group_ids, d->second))
    return std::nullopt;
  return TerminalResidualDirectCoordinate{state, terminal, *l};
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c, uint8_t byte) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (!r) return std::nullopt;
  const auto d = terminal_dfa(*r, c.terminal);
  if (!d || c.local_state >= d->first->num_states()) return std::nullopt;
  const uint32_t* next = d->first->transitions(c.local_state).get(byte);
  if (!next) return std::nullopt;
  const lexer::DFAState& ls = local_state(*d->first, *next);
  if (!bit(ls.finalizers, d->second) && !bit(ls.possible_future_group_ids, d->second))
    return std::nullopt;
  const std::optional<uint32_t> s2 = tok.step(c.state, byte);
  if (!s2 || tok.state_has_epsilon_transitions(*s2)) return std::nullopt;
  if (r->lookup(*s2, c.terminal) != *next) return std::nullopt;
  return TerminalResidualDirectCoordinate{*s2, c.terminal, *next};
}

std::optional<bool> terminal_residual_direct_coordinate_accepting(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (!r) return std::nullopt;
  const auto d = terminal_dfa(*r, c.terminal);
  if (!d) return std::nullopt;
  return bit(local_state(*d->first, c.local_state).finalizers, d->second);
}

std::optional<bool> terminal_residual_direct_coordinate_has_future(
    const Tokenizer& tok, const TerminalResidualDirectCoordinate& c) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (!r) return std::nullopt;
  const auto d = terminal_dfa(*r, c.terminal);
  if (!d) return std::nullopt;
  return bit(local_state(*d->first, c.local_state).possible_future_group_ids, d->second);
}

const lexer::DFA* terminal_exclusion_left_dfa(const Tokenizer& tok, uint32_t terminal) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (!r) return nullptr;
  const auto certs = shared_span(r->exclusion_certificates);
  if (terminal >= certs.size() || !certs[terminal]) return nullptr;
  return certs[terminal]->left_dfa.get();
}

std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(
    const Tokenizer& tok, uint32_t state, uint32_t terminal) {
  const TerminalResidualCoordinates* r = tok.terminal_residual_coordinates.get();
  if (!r) return std::nullopt;
  const std::optional<uint32_t> l = r->lookup(state, terminal);
  if (!l) return std::nullopt;
  const auto certs = shared_span(r->exclusion_certificates);
  if (terminal >= certs.size() || !certs[terminal]) return std::nullopt;
  const auto states = shared_span(certs[terminal]->states);
  if (*l >= states.size()) return std::nullopt;
  const TerminalExclusionResidualState& st = states[*l];
  TerminalExclusionContinuation out;
  out.local_state = *l;
  out.left_state = st.left_state;
  if (st.right_state != TerminalExclusionResidualState::kGone) {
    out.right_state = st.right_state;
    out.right_max_remaining = st.right_max_remaining;
  }
  return out;
}

std::optional<bool> physical_terminal_residual_covers_first_bytes(const Tokenizer& tok,
                                                                  uint32_t state,
                                                                  uint32_t terminal, U8Set first) {
  if (state >= tok.num_states() || terminal >= tok.num_terminals ||
      tok.state_is_virtual_runtime(state) || tok.state_has_epsilon_transitions(state))
    return std::nullopt;
  const auto alive = [&](uint32_t s) {
    return tok.state_finalizers(s).get(terminal) || tok.state_futures(s).get(terminal);
  };
  if (!alive(state)) return std::nullopt;
  if (first.is_empty()) return true;
  TokenizerTransitionsIter it = tok.transitions_from(state);
  while (const std::optional<TransitionPair> p = it.next()) {
    if (first.contains(p->first) && alive(p->second)) {
      first.remove(p->first);
      if (first.is_empty()) return true;
    }
  }
  return first.is_empty();
}

Result<bool> exact_dynamic_state_has_future(const Tokenizer& tok, uint32_t state) {
  // TODO: a state owned by a virtual residual runtime must ask that
  // runtime's exact future test, and fail when its owner can no longer be
  // found; those runtimes are not built yet, so every state is answered
  // from its future set.
  return !tok.state_futures(state).is_empty();
}

}  // namespace kestrum::tokenizer
