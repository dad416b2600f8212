// The result-cache lookup key. Entry: result_cache_key.h.
#include "mask_fill/result_cache_key.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "base/env.h"
#include "constraint/mask_fill.h"
#include "dynamic_mask/engine_switches.h"
#include "dynamic_mask/parser_admission.h"
#include "mask_fill/runtime_prepare.h"
#include "glr/gss_traverse.h"
#include "glr/leveled_gss.h"
#include "mask_vocab/observation_classes.h"

namespace kestrum::dynamic_mask {

using mask_vocab::DynamicMaskLexerStateKey;
using Kind = DynamicMaskLexerStateKey::Kind;

namespace {

constexpr std::size_t kPathBudget = 4096;
constexpr std::uint32_t kMaxKeyedHeight = 256;
constexpr std::uint64_t kHashK = 0x517cc1b727220a95ull;

thread_local int g_bypass = 0;

struct WordHash {
  std::uint64_t h = 0;
  void word(std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * kHashK; }
  // u32 values as 8-byte little-endian words, then a 4-byte tail.
  template <class Range>
  void u32s(const Range& r) {
    std::uint64_t pending = 0;
    bool half = false;
    for (std::uint32_t v : r) {
      if (!half) {
        pending = v;
        half = true;
      } else {
        word(pending | (std::uint64_t{v} << 32));
        half = false;
      }
    }
    if (half) word(pending);
  }
};

template <class T>
int cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int cmp_values(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = cmp3(a[i], b[i])) return c;
  return cmp3(a.size(), b.size());
}

int cmp_paths(const TransientPath& a, const TransientPath& b, const DynamicMaskLookupScratch& s) {
  if (int c = cmp_values(s.path_values(a), s.path_values(b))) return c;
  return cmp_terminals_disallowed(a.disallowed, b.disallowed);
}


// The terminal-observation rule, for the whole key: a vocabulary with
// observation rows over a lexer without virtual states, and no overlay.
bool observation_key_applies(const constraint::Constraint& c, const mask_vocab::DynamicMaskVocab& vocab) {
  if (vocab.terminal_observation_classes->empty() || c.static_dynamic_overlay) return false;
  if (!c.tokenizer || c.tokenizer->has_virtual_runtimes()) return false;
  return !env_present("KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
}

// (terminal, class) of one entry whose accumulators are all empty: the
// stacks admit exactly one terminal, which has a row giving the lexer state
// a class other than 0, and the ignore terminal is neither matched nor
// possible there. From such a state every byte string reaches the parser
// only through that terminal, so states of one class share the mask.
std::optional<std::pair<std::uint32_t, std::uint32_t>> observation_class_of(const constraint::Constraint& c,
                                                                            const mask_vocab::DynamicMaskVocab& vocab,
                                                                            std::uint32_t s,
                                                                            const glr::ParseGss& g) {
  const tokenizer::Tokenizer& tok = *c.tokenizer;
  if (c.ignore_terminal &&
      (tok.matched_terminal_bitset(s).contains(*c.ignore_terminal) ||
       tok.possible_future_terminals(s).contains(*c.ignore_terminal)))
    return std::nullopt;
  // Cheap test first: some row classes the state at all.
  bool any = false;
  for (const auto& [t, row] : *vocab.terminal_observation_classes) any = any || (s < row->size() && (*row)[s] != 0);
  if (!any) return std::nullopt;
  const std::optional<std::uint32_t> sole = sole_parser_admission_for_stacks(c, g);
  if (!sole) return std::nullopt;
  const std::uint32_t only = *sole;
  const auto* row = mask_vocab::find_terminal_entry(*vocab.terminal_observation_classes, only);
  if (row == nullptr || s >= row->second->size() || (*row->second)[s] == 0) return std::nullopt;
  return std::pair(only, (*row->second)[s]);
}

// (runtime, state) of a virtual residual lexer state whose coordinate has a
// mask-result key for tokens up to `horizon` bytes: states with equal keys
// have equal masks from equal stacks.
std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_dense_key(const tokenizer::Tokenizer& tok,
                                                                         std::uint32_t s, std::uint64_t horizon) {
  const auto coordinate = tok.virtual_residual_direct_coordinate(s);
  if (!coordinate) return std::nullopt;
  return tok.virtual_residual_direct_coordinate_mask_result_dense_key(*coordinate, horizon);
}

}  // namespace

void install_terminal_observation_classes(const constraint::Constraint& c, mask_vocab::DynamicMaskVocab& v) {
  mask_vocab::TerminalObservationRows rows;
  if (mask_vocab::terminal_observation_classes_enabled(v.grammar_quotiented)) {
    const bool projected = v.mask_tokenizer && v.full_to_mask_state && !v.full_to_mask_state->empty();
    // Rows are per lexer state: rows of another length were made for
    // another lexer and are not kept.
    const std::uint32_t states = c.tokenizer ? c.tokenizer->num_states() : 0;
    const bool fits = std::all_of(v.terminal_observation_classes->begin(), v.terminal_observation_classes->end(),
                                  [&](const auto& r) { return r.second && r.second->size() == states; });
    if (!v.terminal_observation_classes->empty() && fits) {
      rows = *v.terminal_observation_classes;
    } else if (!projected && c.tokenizer) {
      rows = mask_vocab::build_terminal_observation_classes(*c.tokenizer, parser_possible_terminals(c));
    }
  }
  v.set_terminal_observation_classes(std::move(rows));
}

mask_vocab::ParserPossibleTerminals parser_possible_terminals(const constraint::Constraint& c) {
  // A composed native parser, or a table whose rows are not one per state,
  // counts nothing.
  if (c.template_parser) {
    const constraint::TemplateParser& tp = *c.template_parser;
    if (tp.composition) return {};
    return {std::span<const BitSet>(tp.possible).first(std::min<std::size_t>(tp.possible.size(), tp.state_count)),
            tp.terminal_count};
  }
  if (!c.table.table) return {};
  const parse_table::GLRTable& t = *c.table.table;
  if (t.advance.size() != t.num_states) return {};
  return {t.advance, t.num_terminals};
}

int cmp_terminals_disallowed(const glr::TerminalsDisallowed& a, const glr::TerminalsDisallowed& b) {
  if (a.empty() && b.empty()) return 0;
  auto ia = a.iter(), ib = b.iter();
  auto xa = ia.begin(), xb = ib.begin();
  for (;; ++xa, ++xb) {
    const bool ea = xa == ia.end(), eb = xb == ib.end();
    if (ea || eb) return ea && eb ? 0 : (ea ? -1 : 1);
    const glr::TerminalsDisallowed::Entry ga = *xa, gb = *xb;
    if (int c = cmp3(ga.state, gb.state)) return c;
    auto ta = ga.terminals.begin(), tb = gb.terminals.begin();
    for (;; ++ta, ++tb) {
      const bool da = ta == ga.terminals.end(), db = tb == gb.terminals.end();
      if (da || db) {
        if (da && db) break;
        return da ? -1 : 1;
      }
      if (int c = cmp3(*ta, *tb)) return c;
    }
  }
}

int cmp_transient_entries(const TransientEntry& a, const TransientEntry& b, const DynamicMaskLookupScratch& s) {
  if (int c = cmp3(static_cast<int>(a.key.kind), static_cast<int>(b.key.kind))) return c;
  if (int c = cmp3(a.key.a, b.key.a)) return c;
  switch (a.key.kind) {
    case Kind::Exact:
    case Kind::RecursiveExact:
      break;
    case Kind::MaskProjection:
      if (int c = cmp3(a.key.initial, b.key.initial)) return c;
      break;
    default:
      if (int c = cmp3(a.key.b, b.key.b)) return c;
      if (int c = cmp3(a.key.initial, b.key.initial)) return c;
  }
  const std::uint32_t na = a.end - a.start, nb = b.end - b.start;
  for (std::uint32_t i = 0; i < std::min(na, nb); ++i)
    if (int c = cmp_paths(s.paths[a.start + i], s.paths[b.start + i], s)) return c;
  return cmp3(na, nb);
}

DynamicMaskLookupQuery dynamic_mask_lookup_query_for_vocab(const constraint::ConstraintState& state,
                                                           const mask_vocab::DynamicMaskVocab& vocab) {
  const constraint::Constraint& c = state.constraint();
  const constraint::ParserStateMap& map = state.parser_states;
  const bool recursive = recursive_provider_applies(c);
  // The virtual-dense rule: only a lexer with residual runtimes can give a
  // state a coordinate, so the switch is read only then. The horizon is the
  // vocabulary's longest token.
  const bool virtual_dense =
      !recursive && c.tokenizer && !c.tokenizer->virtual_residuals.empty() && dynamic_virtual_dense_cache_key();
  const std::uint64_t horizon =
      virtual_dense && !vocab.trie->nodes.empty() ? vocab.trie->nodes[0].subtree_max_byte_len : 0;
  const bool observation = !recursive && observation_key_applies(c, vocab);
  const std::uint32_t start = c.tokenizer_start_state();

  DynamicMaskLookupQuery query(std::in_place);
  DynamicMaskLookupScratch& s = query->second;
  std::size_t budget = kPathBudget;
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto& [lexer_state, g] = map[i];
    if (glr::height(g) > kMaxKeyedHeight) return std::nullopt;
    const auto path_start = static_cast<std::uint32_t>(s.paths.size());
    std::size_t counted = 0;
    bool accumulators_empty = true;
    const bool all = glr::for_each_stack_top_first_bounded(
        g, budget, [&](std::span<const std::uint32_t> states, const glr::TerminalsDisallowed& acc) {
          ++counted;
          accumulators_empty = accumulators_empty && acc.empty();
          const auto v0 = static_cast<std::uint32_t>(s.values.size());
          s.values.insert(s.values.end(), states.begin(), states.end());
          s.paths.push_back(TransientPath{acc, v0, static_cast<std::uint32_t>(s.values.size())});
        });
    if (!all || counted > budget) return std::nullopt;
    budget -= counted;
    std::sort(s.paths.begin() + path_start, s.paths.end(),
              [&](const TransientPath& x, const TransientPath& y) { return cmp_paths(x, y, s) < 0; });
    DynamicMaskLexerStateKey key;
    const bool initial = lexer_state == start;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dense, observed;
    if (virtual_dense) dense = virtual_dense_key(*c.tokenizer, lexer_state, horizon);
    if (!dense && observation && accumulators_empty) observed = observation_class_of(c, vocab, lexer_state, g);
    if (recursive) {
      key.kind = Kind::RecursiveExact;
      key.a = lexer_state;
    } else if (dense) {
      key.kind = Kind::VirtualDenseProjection;
      key.a = dense->first;
      key.b = dense->second;
      key.initial = initial;
    } else if (observed) {
      key.kind = Kind::TerminalObservation;
      key.a = observed->first;
      key.b = observed->second;
      key.initial = initial;
    } else if (vocab.mask_tokenizer) {
      key.kind = Kind::MaskProjection;
      key.a = vocab.mask_walk_state(lexer_state);
      key.initial = initial;
    } else {
      key.kind = Kind::Exact;
      key.a = lexer_state;
    }
    s.entries.push_back(TransientEntry{key, path_start, static_cast<std::uint32_t>(s.paths.size())});
  }
  std::sort(s.entries.begin(), s.entries.end(),
            [&](const TransientEntry& x, const TransientEntry& y) { return cmp_transient_entries(x, y, s) < 0; });
  s.entries.erase(std::unique(s.entries.begin(), s.entries.end(),
                              [&](const TransientEntry& x, const TransientEntry& y) {
                                return cmp_transient_entries(x, y, s) == 0;
                              }),
                  s.entries.end());

  WordHash h;
  h.word(s.entries.size());
  for (const TransientEntry& e : s.entries) {
    h.word(static_cast<std::uint8_t>(e.key.kind));
    h.word(e.key.a);
    if (e.key.kind == Kind::TerminalObservation || e.key.kind == Kind::VirtualDenseProjection) h.word(e.key.b);
    if (e.key.kind != Kind::Exact && e.key.kind != Kind::RecursiveExact) h.word(e.key.initial ? 1 : 0);
    h.word(e.end - e.start);
    for (std::uint32_t p = e.start; p < e.end; ++p) {
      const TransientPath& path = s.paths[p];
      h.word(path.end - path.start);
      h.u32s(s.path_values(path));
      h.word(path.disallowed.len());
      for (const glr::TerminalsDisallowed::Entry g : path.disallowed.iter()) {
        h.word(g.state);
        h.word(g.terminals.size());
        h.u32s(g.terminals);
      }
    }
  }
  query->first = h.h;
  return query;
}

bool DynamicMaskLookupScratch::matches_state(const mask_vocab::DynamicMaskStateKey& stored) const {
  if (stored.size() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TransientEntry& e = entries[i];
    const mask_vocab::DynamicMaskStateEntry& se = stored[i];
    if (!(e.key == se.key) || se.paths.size() != e.end - e.start) return false;
    for (std::uint32_t p = e.start; p < e.end; ++p) {
      const TransientPath& path = paths[p];
      const mask_vocab::DynamicMaskStatePath& sp = se.paths[p - e.start];
      const auto vals = path_values(path);
      if (!std::equal(vals.begin(), vals.end(), sp.parser_states.begin(), sp.parser_states.end())) return false;
      if (path.disallowed.len() != sp.disallowed.size()) return false;
      std::size_t g = 0;
      for (const glr::TerminalsDisallowed::Entry grp : path.disallowed.iter()) {
        const auto& [k, ts] = sp.disallowed[g++];
        if (grp.state != k || grp.terminals.size() != ts.size()) return false;
        if (!std::equal(grp.terminals.begin(), grp.terminals.end(), ts.begin())) return false;
      }
    }
  }
  return true;
}

mask_vocab::DynamicMaskStateKey DynamicMaskLookupScratch::to_owned_state_key() const {
  mask_vocab::DynamicMaskStateKey out;
  out.reserve(entries.size());
  for (const TransientEntry& e : entries) {
    mask_vocab::DynamicMaskStateEntry se;
    se.key = e.key;
    se.paths.reserve(e.end - e.start);
    for (std::uint32_t p = e.start; p < e.end; ++p) {
      const TransientPath& path = paths[p];
      mask_vocab::DynamicMaskStatePath sp;
      const auto vals = path_values(path);
      sp.parser_states.assign(vals.begin(), vals.end());
      for (const glr::TerminalsDisallowed::Entry grp : path.disallowed.iter())
        sp.disallowed.emplace_back(grp.state, std::vector<std::uint32_t>(grp.terminals.begin(), grp.terminals.end()));
      se.paths.push_back(std::move(sp));
    }
    out.push_back(std::move(se));
  }
  return out;
}

bool dynamic_mask_state_has_cached_result(const constraint::ConstraintState& state) {
  if (!dynamic_mask_result_cache_enabled()) return false;
  const mask_vocab::DynamicMaskVocab& v = dynamic_mask_vocab_for_runtime(state.constraint());
  const DynamicMaskLookupQuery q = dynamic_mask_lookup_query_for_vocab(state, v);
  if (!q) return false;
  return v.has_cached_mask_with_predicate(
      q->first, [&](const mask_vocab::DynamicMaskStateKey& k) { return q->second.matches_state(k); });
}

bool dynamic_mask_result_cache_enabled() { return g_bypass == 0 && constraint::dynamic_mask_cache_enabled(); }

ResultCacheBypass::ResultCacheBypass() { ++g_bypass; }
ResultCacheBypass::~ResultCacheBypass() { --g_bypass; }

}  // namespace kestrum::dynamic_mask
