// Terminal-projected quotients. Entry: projected_quotient.h.
#include "tokenizer/projected_quotient.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "tbb/parallel_for.h"
#include "tokenizer/tokenizer_dispatch.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::tokenizer {

namespace {

constexpr uint32_t kNone = kNoQuotientTarget;

template <class V>
void sort_unique(V& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

struct ByteClasses {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint8_t> representatives;
};

// Classes of bytes that every row sends to the same entry: rows are taken
// in order and each refines the classes by (old class, entry); refinement
// stops once all 256 bytes are apart. Classes are then numbered by their
// smallest byte.
template <class RowOf>
ByteClasses byte_classes(size_t n, RowOf&& row_of) {
  std::array<uint16_t, 256> cls{};
  unsigned count = 1;
  std::array<uint32_t, 256> entry{};
  std::array<std::pair<uint64_t, uint16_t>, 256> keyed{};
  for (size_t i = 0; i < n && count < 256; ++i) {
    row_of(i, entry);
    for (unsigned b = 0; b < 256; ++b) keyed[b] = {(uint64_t{cls[b]} << 32) | entry[b], static_cast<uint16_t>(b)};
    std::sort(keyed.begin(), keyed.end());
    count = 0;
    for (unsigned j = 0; j < 256; ++j) {
      if (j > 0 && keyed[j].first != keyed[j - 1].first) ++count;
      cls[keyed[j].second] = static_cast<uint16_t>(count);
    }
    ++count;
  }
  ByteClasses out;
  std::array<int, 256> renum;
  renum.fill(-1);
  for (unsigned b = 0; b < 256; ++b) {
    if (renum[cls[b]] < 0) {
      renum[cls[b]] = static_cast<int>(out.representatives.size());
      out.representatives.push_back(static_cast<uint8_t>(b));
    }
    out.byte_to_class[b] = static_cast<uint8_t>(renum[cls[b]]);
  }
  return out;
}

bool dfa_live0(const lexer::DFA& d, uint32_t q) {
  const lexer::DFAState& s = d.states()[q];
  return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
}

BitSet one_bit(bool on) {
  BitSet b(1);
  if (on) b.set(0);
  return b;
}

}  // namespace

bool state_live_for_terminal(const Tokenizer& tok, uint32_t state, uint32_t terminal) {
  return tok.state_finalizers(state).contains(terminal) || tok.state_futures(state).contains(terminal);
}

std::optional<uint32_t> terminal_projected_scalar_step(const Tokenizer& tok, uint32_t state, uint32_t terminal,
                                                       uint8_t byte) {
  const std::optional<uint32_t> t = tok.step(state, byte);
  if (!t || !state_live_for_terminal(tok, *t, terminal)) return std::nullopt;
  return t;
}

std::vector<uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tok, std::span<const uint32_t> states,
                                                         uint32_t terminal) {
  const lexer::StateList closure = tok.epsilon_closure_states(states);
  std::vector<uint32_t> out;
  out.reserve(closure.size());
  for (uint32_t s : closure)
    if (state_live_for_terminal(tok, s, terminal)) out.push_back(s);
  sort_unique(out);
  return out;
}

std::optional<std::vector<uint32_t>> terminal_projected_step(const Tokenizer& tok, std::span<const uint32_t> states,
                                                             uint32_t terminal, uint8_t byte, uint64_t& work,
                                                             uint64_t work_limit) {
  if (states.empty()) return std::vector<uint32_t>();
  absl::InlinedVector<uint32_t, 8> targets;
  for (uint32_t s : states) {
    if (work != UINT64_MAX) ++work;
    if (work > work_limit) return std::nullopt;
    if (const std::optional<uint32_t> t = tok.step(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return std::vector<uint32_t>();
  sort_unique(targets);
  return terminal_projected_epsilon_closure(tok, targets, terminal);
}

std::optional<uint32_t> TerminalProjectedQuotient::projected_state(uint32_t state) const {
  const auto it = std::lower_bound(full_states.begin(), full_states.end(), state);
  if (it == full_states.end() || *it != state) return std::nullopt;
  const size_t i = static_cast<size_t>(it - full_states.begin());
  if (i >= projected_states.size()) return std::nullopt;
  return projected_states[i];
}

TerminalProjectedQuotient TerminalProjectedQuotient::from_dense_mapping(lexer::DFA dfa,
                                                                        std::vector<uint32_t> dense_mapping) {
  TerminalProjectedQuotient q;
  size_t covered = 0;
  for (uint32_t v : dense_mapping) covered += v != kNone ? 1 : 0;
  q.full_states.reserve(covered);
  q.projected_states.reserve(covered);
  for (size_t i = 0; i < dense_mapping.size(); ++i)
    if (dense_mapping[i] != kNone) {
      q.full_states.push_back(static_cast<uint32_t>(i));
      q.projected_states.push_back(dense_mapping[i]);
    }
  dense_mapping = {};
  const size_t n = dfa.num_states();
  auto live_target = [&](uint32_t target) {
    if (target >= n) fail_internal_invariant("projected quotient DFA target out of range");
    return dfa_live0(dfa, target);
  };
  ByteClasses bc = byte_classes(n, [&](size_t i, std::array<uint32_t, 256>& row) {
    row.fill(kNone);
    for (const auto& e : dfa.transitions(static_cast<uint32_t>(i)))
      if (live_target(e.value)) row[e.byte] = e.value;
  });
  q.byte_to_class = bc.byte_to_class;
  q.class_representatives = std::move(bc.representatives);
  const size_t k = q.class_representatives.size();
  q.class_targets.assign(n * k, kNone);
  for (size_t s = 0; s < n; ++s)
    for (size_t c = 0; c < k; ++c) {
      const std::optional<uint32_t> t = dfa.step(static_cast<uint32_t>(s), q.class_representatives[c]);
      if (t && live_target(*t)) q.class_targets[s * k + c] = *t;
    }
  q.dfa = std::move(dfa);
  return q;
}

std::optional<TerminalProjectedQuotient> TerminalProjectedQuotient::from_source_terminal_subautomaton(
    const Tokenizer& tok, uint32_t terminal, std::span<const uint32_t> source_states) {
  std::vector<uint32_t> kept;
  for (uint32_t s : source_states)
    if (state_live_for_terminal(tok, s, terminal)) kept.push_back(s);
  if (kept.empty()) return std::nullopt;
  const uint32_t num_states = tok.num_states();
  std::vector<uint32_t> index(num_states, kNone);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] >= num_states) fail_internal_invariant("projected quotient source state out of range");
    index[kept[i]] = static_cast<uint32_t>(i);
  }
  auto index_of = [&](uint32_t target) { return target < num_states ? index[target] : kNone; };
  ByteClasses bc = byte_classes(kept.size(), [&](size_t i, std::array<uint32_t, 256>& row) {
    row.fill(kNone);
    TokenizerTransitionsIter it = tok.transitions_from(kept[i]);
    while (const std::optional<TransitionPair> tr = it.next()) row[tr->first] = index_of(tr->second);
  });
  TerminalProjectedQuotient q;
  q.dfa = lexer::DFA(kept.size());
  q.dfa.ensure_group_capacity(1);
  // The terminal's byte set, when the tokenizer's table has one.
  if (terminal < tok.num_terminals && terminal < tok.dfa.group_id_to_u8set().size())
    q.dfa.set_group_u8set(0, tok.dfa.group_id_to_u8set()[terminal]);
  for (size_t i = 0; i < kept.size(); ++i)
    q.dfa.overwrite_state_metadata(static_cast<uint32_t>(i), one_bit(tok.state_finalizers(kept[i]).contains(terminal)),
                                   one_bit(tok.state_futures(kept[i]).contains(terminal)));
  q.byte_to_class = bc.byte_to_class;
  q.class_representatives = std::move(bc.representatives);
  const size_t k = q.class_representatives.size();
  q.class_targets.assign(kept.size() * k, kNone);
  for (size_t i = 0; i < kept.size(); ++i)
    for (size_t c = 0; c < k; ++c)
      if (const std::optional<uint32_t> t = tok.step(kept[i], q.class_representatives[c]))
        q.class_targets[i * k + c] = index_of(*t);
  q.projected_states.resize(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) q.projected_states[i] = static_cast<uint32_t>(i);
  q.full_states = std::move(kept);
  return q;
}

std::optional<std::string> TerminalProjectedQuotient::validate_exact_projection(const Tokenizer& tok,
                                                                                uint32_t terminal) const {
  auto text = [](auto&&... parts) {
    std::string s;
    ((s += parts), ...);
    return s;
  };
  using std::to_string;
  if (terminal >= tok.num_terminals)
    return text("projected-terminal quotient references terminal ", to_string(terminal), ", but tokenizer has ",
                to_string(tok.num_terminals), " terminals");
  if (dfa.has_epsilon_transitions()) return std::string("projected-terminal quotient DFA has epsilon transitions");
  if (full_states.empty() || full_states.size() != projected_states.size())
    return std::string("projected-terminal quotient has an invalid sparse state map");
  for (size_t i = 1; i < full_states.size(); ++i)
    if (full_states[i - 1] >= full_states[i])
      return std::string("projected-terminal quotient full-state map is not strictly sorted");
  const size_t k = class_representatives.size();
  if (k < 1 || k > 256) return text("projected-terminal quotient has invalid byte-class count ", to_string(k));
  for (uint8_t c : byte_to_class)
    if (c >= k) return std::string("projected-terminal quotient byte-class map is out of bounds");
  for (size_t c = 0; c < k; ++c)
    if (byte_to_class[class_representatives[c]] != c)
      return std::string("projected-terminal quotient class representative does not map to its class");
  const size_t n = dfa.num_states();
  if (k != 0 && n > SIZE_MAX / k) return std::string("projected-terminal quotient class-target size overflow");
  if (class_targets.size() != n * k)
    return text("projected-terminal quotient has ", to_string(class_targets.size()), " class targets, expected ",
                to_string(n * k));
  for (uint32_t t : class_targets)
    if (t != kNone && t >= n) return std::string("projected-terminal quotient class target is out of bounds");
  for (const lexer::DFAState& st : dfa.states()) {
    for (uint64_t g : st.finalizers.iter_ones())
      if (g != 0) return std::string("projected-terminal quotient DFA contains a nonzero terminal group");
    for (uint64_t g : st.possible_future_group_ids.iter_ones())
      if (g != 0) return std::string("projected-terminal quotient DFA contains a nonzero terminal group");
  }
  for (size_t i = 0; i < full_states.size(); ++i) {
    const uint32_t s = full_states[i], q = projected_states[i];
    if (s >= tok.num_states())
      return text("projected-terminal quotient references tokenizer state ", to_string(s), ", but tokenizer has ",
                  to_string(tok.num_states()), " states");
    if (q >= n)
      return text("projected-terminal quotient references projected state ", to_string(q), ", but DFA has ",
                  to_string(n), " states");
    if (tok.state_finalizers(s).contains(terminal) != accepting(q) ||
        tok.state_futures(s).contains(terminal) != has_future(q))
      return text("projected-terminal quotient observation mismatch at tokenizer state ", to_string(s));
    if (!state_live_for_terminal(tok, s, terminal))
      return text("projected-terminal quotient maps dead tokenizer state ", to_string(s));
    for (unsigned b = 0; b < 256; ++b) {
      const uint32_t entry = class_targets[static_cast<size_t>(q) * k + byte_to_class[b]];
      const std::optional<uint32_t> t = terminal_projected_scalar_step(tok, s, terminal, static_cast<uint8_t>(b));
      bool ok;
      if (t) {
        const std::optional<uint32_t> pt = projected_state(*t);
        ok = entry != kNone && pt && *pt == entry;
      } else {
        ok = entry == kNone;
      }
      if (!ok)
        return text("projected-terminal quotient transition mismatch at tokenizer state ", to_string(s), " on byte ",
                    to_string(b));
    }
  }
  return std::nullopt;
}

std::optional<TerminalProjectedQuotient> terminal_live_subautomaton_quotient_from_component(
    const Tokenizer& tok, uint32_t terminal, std::span<const uint32_t> component_states) {
  return TerminalProjectedQuotient::from_source_terminal_subautomaton(tok, terminal, component_states);
}

std::optional<LiveResidualCoordinates> terminal_live_residual_coordinates(const Tokenizer& tok, uint32_t terminal) {
  const TerminalResidualCoordinates* rc = tok.terminal_residual_coordinates.get();
  if (rc == nullptr || terminal >= shared_span(rc->terminal_dfas).size() ||
      terminal >= shared_span(rc->terminal_groups).size())
    return std::nullopt;
  const lexer::DFA* d = shared_span(rc->terminal_dfas)[terminal].get();
  if (d == nullptr) return std::nullopt;
  LiveResidualCoordinates out{d, shared_span(rc->terminal_groups)[terminal], {}};
  const uint32_t num_states = tok.num_states();
  const size_t offsets = shared_span(rc->offsets).size();
  const size_t rows = std::min<size_t>(num_states, offsets == 0 ? 0 : offsets - 1);
  out.local.assign(num_states, kNone);
  for (size_t s = 0; s < rows; ++s) {
    const std::optional<uint32_t> c = rc->lookup(static_cast<uint32_t>(s), terminal);
    if (!c) continue;
    if (*c >= d->num_states()) return std::nullopt;
    const lexer::DFAState& ds = d->states()[*c];
    if (ds.finalizers.contains(out.group) || ds.possible_future_group_ids.contains(out.group)) out.local[s] = *c;
  }
  return out;
}

namespace {

// The residual-coordinate source: the terminal's own DFA, each tokenizer
// state with a live coordinate mapped onto its local state.
std::optional<TerminalProjectedQuotient> residual_coordinate_quotient(const Tokenizer& tok, uint32_t terminal) {
  std::optional<LiveResidualCoordinates> coords = terminal_live_residual_coordinates(tok, terminal);
  if (!coords || coords->dfa->has_epsilon_transitions()) return std::nullopt;
  if (std::all_of(coords->local.begin(), coords->local.end(), [](uint32_t l) { return l == kNone; }))
    return std::nullopt;
  lexer::DFA d = *coords->dfa;
  const uint32_t group = coords->group;
  // The quotient's one group is the terminal: move `group` to group 0.
  if (group != 0) {
    for (uint32_t q = 0; q < d.num_states(); ++q) {
      const lexer::DFAState& ds = d.states()[q];
      d.overwrite_state_metadata(q, one_bit(ds.finalizers.contains(group)),
                                 one_bit(ds.possible_future_group_ids.contains(group)));
    }
  }
  return TerminalProjectedQuotient::from_dense_mapping(std::move(d), std::move(coords->local));
}

}  // namespace

std::optional<TerminalProjectedQuotient> terminal_expr_projected_quotient_from_root(const Tokenizer& tok,
                                                                                    uint32_t terminal) {
  if (const std::optional<uint32_t> root = terminal_dispatch_root_candidate(tok, terminal))
    if (const std::optional<std::vector<uint32_t>> comp = scalar_physical_component_states(tok, *root))
      if (auto q = terminal_live_subautomaton_quotient_from_component(tok, terminal, *comp)) return q;
  if (auto q = residual_coordinate_quotient(tok, terminal)) return q;
  // TODO: the expression source (the terminal's expression compiled alone
  // and paired with the tokenizer) needs the lexer compiler; no quotient
  // until it is reachable from here.
  return std::nullopt;
}

TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tok,
                                                              std::span<const uint32_t> terminals,
                                                              std::optional<std::pair<size_t, size_t>> limits) {
  const bool profile = env_present("KESTRUM_PROFILE_DYNAMIC_PROJECTED_QUOTIENT_BUILD");
  std::vector<uint32_t> kept;
  for (uint32_t t : terminals)
    if (t < tok.num_terminals) kept.push_back(t);
  sort_unique(kept);
  std::map<uint32_t, std::vector<uint32_t>> by_root;
  std::vector<uint32_t> rootless;
  for (uint32_t t : kept) {
    if (const std::optional<uint32_t> r = terminal_dispatch_root_candidate(tok, t)) {
      by_root[*r].push_back(t);
    } else {
      rootless.push_back(t);
    }
  }
  std::vector<std::pair<const std::vector<uint32_t>*, std::shared_ptr<const std::vector<uint32_t>>>> groups;
  for (const auto& [root, ts] : by_root) groups.emplace_back(&ts, nullptr);
  std::vector<uint32_t> roots;
  for (const auto& [root, ts] : by_root) roots.push_back(root);
  tbb::parallel_for(size_t{0}, groups.size(), [&](size_t i) {
    std::optional<std::vector<uint32_t>> comp =
        limits ? scalar_physical_component_states_bounded(tok, roots[i], limits->first, limits->second)
               : scalar_physical_component_states(tok, roots[i]);
    if (comp) groups[i].second = std::make_shared<const std::vector<uint32_t>>(std::move(*comp));
  });
  std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint32_t>>>> items;
  for (const auto& [ts, comp] : groups)
    if (comp)
      for (uint32_t t : *ts) items.emplace_back(t, comp);
  std::vector<std::optional<TerminalProjectedQuotient>> built(items.size());
  tbb::parallel_for(size_t{0}, items.size(), [&](size_t i) {
    built[i] = terminal_live_subautomaton_quotient_from_component(tok, items[i].first, *items[i].second);
    if (profile && built[i])
      DiagLine(Channel::Profile, "containment_quotient_build")
          .kv("terminal", items[i].first)
          .kv("mapped", built[i]->full_states.size())
          .kv("projected", built[i]->dfa.num_states())
          .emit();
  });
  TerminalQuotientList out;
  for (size_t i = 0; i < items.size(); ++i)
    if (built[i]) out.emplace_back(items[i].first, std::move(*built[i]));
  if (!limits) {
    std::vector<std::optional<TerminalProjectedQuotient>> extra(rootless.size());
    tbb::parallel_for(size_t{0}, rootless.size(),
                      [&](size_t i) { extra[i] = terminal_expr_projected_quotient_from_root(tok, rootless[i]); });
    for (size_t i = 0; i < rootless.size(); ++i)
      if (extra[i]) out.emplace_back(rootless[i], std::move(*extra[i]));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (profile) DiagLine(Channel::Profile, "containment_quotient_build_summary").kv("retained", out.size()).emit();
  return out;
}

TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates(
    const Tokenizer& tok, std::span<const uint32_t> terminals) {
  return build_containment_candidates_with_limits(tok, terminals, std::nullopt);
}

TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates_bounded(
    const Tokenizer& tok, std::span<const uint32_t> terminals, size_t max_states, size_t max_transitions) {
  return build_containment_candidates_with_limits(tok, terminals, std::pair(max_states, max_transitions));
}

std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tok, uint32_t terminal, size_t max_states, size_t max_transitions) {
  if (max_states == 0 || terminal >= tok.num_terminals || tok.num_states() > (1u << 20)) return std::nullopt;
  const std::optional<uint32_t> root = terminal_dispatch_root_candidate(tok, terminal);
  if (!root) return std::nullopt;
  const std::optional<std::vector<uint32_t>> comp =
      scalar_physical_component_states_bounded(tok, *root, max_states, max_transitions);
  if (!comp) return std::nullopt;
  return terminal_live_subautomaton_quotient_from_component(tok, terminal, *comp);
}

}  // namespace kestrum::tokenizer
