// Direct expression-graph compilation; see expr_graph_direct.h. Entry:
// try_compile_expression_labeled_nfa_direct.
#include "lexer_compiler/expr_graph_direct.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <tbb/parallel_for.h>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "lexer/lexer_dfa_minimize.h"
#include "lexer_compiler/labeled_nfa.h"
#include "lexer_compiler/regex_build.h"

namespace kestrum::lexer_compiler {

namespace {

// Configurations the route may create before it declines to the byte-NFA
// route (which then applies its own state budget): each costs two u32 ids,
// and one large symbol on many edges multiplies quickly.
constexpr uint64_t kMaxDirectConfigs = uint64_t{1} << 26;

void visit_once(uint32_t s, std::vector<uint32_t>& stamps, uint32_t generation,
                std::vector<uint32_t>& stack) {
  if (stamps[s] != generation) {
    stamps[s] = generation;
    stack.push_back(s);
  }
}

// Next generation of a stamp array; clears it when the counter wraps.
uint32_t next_generation(std::vector<uint32_t>& stamps, uint32_t& generation) {
  if (++generation == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    generation = 1;
  }
  return generation;
}

}  // namespace

// ---- Edge-set interner.

size_t DirectEdgeSetInterner::SetHash::operator()(uint32_t id) const {
  return (*this)(std::span<const uint32_t>((*sets)[id]));
}

size_t DirectEdgeSetInterner::SetHash::operator()(std::span<const uint32_t> edges) const {
  return absl::HashOf(absl::MakeConstSpan(edges.data(), edges.size()));
}

DirectEdgeSetInterner::DirectEdgeSetInterner() : index_(0, SetHash{&sets_}, SetEq{&sets_}) {}

uint32_t DirectEdgeSetInterner::intern(std::span<const uint32_t> edges) {
  if (auto it = index_.find(edges); it != index_.end()) return *it;
  const auto id = static_cast<uint32_t>(sets_.size());
  sets_.emplace_back(edges.begin(), edges.end());
  index_.insert(id);
  return id;
}

uint32_t DirectEdgeSetInterner::union_of(std::span<const uint32_t> set_ids) {
  std::vector<uint32_t> key(set_ids.begin(), set_ids.end());
  if (auto it = union_cache_.find(key); it != union_cache_.end()) {
    ++union_hits_;
    return it->second;
  }
  ++union_misses_;
  scratch_.clear();
  for (uint32_t id : set_ids) scratch_.insert(scratch_.end(), sets_[id].begin(), sets_[id].end());
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  const uint32_t id = intern(scratch_);
  union_cache_.emplace(std::move(key), id);
  return id;
}

// ---- Ready expansions.

std::vector<DirectReadyExpansion> direct_expression_graph_ready_expansions(
    std::span<const fa::NFAState> states, std::span<const std::vector<uint32_t>> out_edges,
    std::span<const DirectExpressionGraphEdge> edges, std::span<const SymbolClassRows> symbols) {
  const size_t n = states.size();
  std::vector<DirectReadyExpansion> out(n);
  std::vector<uint32_t> stamps(n, 0);
  uint32_t generation = 0;
  std::vector<uint32_t> stack;
  for (size_t s = 0; s < n; ++s) {
    const uint32_t g = next_generation(stamps, generation);
    DirectReadyExpansion& r = out[s];
    visit_once(static_cast<uint32_t>(s), stamps, g, stack);
    while (!stack.empty()) {
      const uint32_t v = stack.back();
      stack.pop_back();
      if (states[v].is_accepting) r.accepting = true;
      for (uint32_t e : out_edges[v]) {
        const DirectExpressionGraphEdge& edge = edges[e];
        const SymbolClassRows& sym = symbols[edge.symbol];
        if (sym.has_moves(0)) r.configs.push_back(edge.first_config);
        if (sym.accepting[0])
          for (uint32_t t : edge.targets) visit_once(t, stamps, g, stack);
      }
      for (uint32_t t : states[v].epsilons) visit_once(t, stamps, g, stack);
    }
    std::sort(r.configs.begin(), r.configs.end());
    r.configs.erase(std::unique(r.configs.begin(), r.configs.end()), r.configs.end());
  }
  return out;
}

bool union_direct_ready_expansions(std::span<const uint32_t> nfa_states,
                                   std::span<const DirectReadyExpansion> ready,
                                   std::vector<uint32_t>& marks, uint32_t& generation,
                                   std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t g = next_generation(marks, generation);
  bool accepting = false;
  for (uint32_t s : nfa_states) {
    accepting = accepting || ready[s].accepting;
    for (uint32_t c : ready[s].configs) {
      if (marks[c] != g) {
        marks[c] = g;
        out.push_back(c);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return accepting;
}

// ---- Grouping.

std::vector<DirectGroupedConfig> group_direct_configs(
    std::span<const uint32_t> config_ids, std::span<const uint32_t> config_edge,
    std::span<const uint32_t> config_state, std::span<const DirectExpressionGraphEdge> edges,
    DirectEdgeSetInterner& interner) {
  std::vector<std::array<uint32_t, 3>> triples;
  triples.reserve(config_ids.size());
  for (uint32_t c : config_ids) {
    const uint32_t e = config_edge[c];
    triples.push_back({edges[e].symbol, config_state[c], e});
  }
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
  std::vector<DirectGroupedConfig> out;
  std::vector<uint32_t> run;
  for (size_t i = 0; i < triples.size();) {
    size_t j = i;
    run.clear();
    while (j < triples.size() && triples[j][0] == triples[i][0] && triples[j][1] == triples[i][1])
      run.push_back(triples[j++][2]);
    out.push_back({triples[i][0], triples[i][1], interner.intern(run)});
    i = j;
  }
  return out;
}

void canonicalize_direct_group_fragments(std::vector<DirectGroupedConfig>& fragments,
                                         DirectEdgeSetInterner& interner,
                                         std::vector<uint32_t>& scratch,
                                         std::vector<DirectGroupedConfig>& out) {
  std::sort(fragments.begin(), fragments.end());
  out.clear();
  for (size_t i = 0; i < fragments.size();) {
    size_t j = i;
    scratch.clear();
    while (j < fragments.size() && fragments[j].symbol == fragments[i].symbol &&
           fragments[j].symbol_state == fragments[i].symbol_state)
      scratch.push_back(fragments[j++].edge_set);
    // Sorted within the run already; equal ids are adjacent.
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    const uint32_t set = scratch.size() == 1 ? scratch[0] : interner.union_of(scratch);
    out.push_back({fragments[i].symbol, fragments[i].symbol_state, set});
    i = j;
  }
}

// ---- Grouped subset construction.

namespace {

struct GroupedState {
  std::vector<DirectGroupedConfig> configs;
  uint64_t hash = 0;
  bool accepting = false;
};

uint64_t grouped_state_hash(std::span<const DirectGroupedConfig> configs, bool accepting) {
  return absl::HashOf(accepting, absl::MakeConstSpan(configs.data(), configs.size()));
}

// A state looked up before it is interned.
struct GroupedStateKey {
  std::span<const DirectGroupedConfig> configs;
  bool accepting;
  uint64_t hash;
};

struct GroupedStateHash {
  using is_transparent = void;
  const std::vector<GroupedState>* states;
  size_t operator()(uint32_t id) const { return (*states)[id].hash; }
  size_t operator()(const GroupedStateKey& k) const { return k.hash; }
};

struct GroupedStateEq {
  using is_transparent = void;
  const std::vector<GroupedState>* states;
  GroupedStateKey key(uint32_t id) const {
    const GroupedState& s = (*states)[id];
    return {s.configs, s.accepting, s.hash};
  }
  const GroupedStateKey& key(const GroupedStateKey& k) const { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const GroupedStateKey x = key(a), y = key(b);
    return x.hash == y.hash && x.accepting == y.accepting &&
           std::equal(x.configs.begin(), x.configs.end(), y.configs.begin(), y.configs.end());
  }
};

struct Continuation {
  std::vector<DirectGroupedConfig> configs;
  bool accepting = false;
};

}  // namespace

lexer::DFA compile_direct_expression_graph_grouped(const DirectExpressionGraph& graph,
                                                   bool timing) {
  Stopwatch phase;
  DirectEdgeSetInterner interner;
  const size_t num_nfa_states = graph.ready.size();
  const size_t num_classes = graph.class_bytes->size();

  std::vector<std::vector<DirectGroupedConfig>> grouped_ready(num_nfa_states);
  for (size_t s = 0; s < num_nfa_states; ++s)
    grouped_ready[s] = group_direct_configs(graph.ready[s].configs, graph.config_edge,
                                            graph.config_state, graph.edges, interner);

  // What the NFA can do once an edge's symbol completes.
  std::vector<Continuation> continuations(graph.edges.size());
  std::vector<DirectGroupedConfig> fragments;
  std::vector<uint32_t> scratch;
  for (size_t e = 0; e < graph.edges.size(); ++e) {
    fragments.clear();
    bool accepting = false;
    for (uint32_t t : graph.edges[e].targets) {
      fragments.insert(fragments.end(), grouped_ready[t].begin(), grouped_ready[t].end());
      accepting = accepting || graph.ready[t].accepting;
    }
    canonicalize_direct_group_fragments(fragments, interner, scratch, continuations[e].configs);
    continuations[e].accepting = accepting;
  }
  const double setup_ms = timing ? phase.elapsed_ms() : 0;

  std::vector<GroupedState> states;
  absl::flat_hash_set<uint32_t, GroupedStateHash, GroupedStateEq> index(
      0, GroupedStateHash{&states}, GroupedStateEq{&states});
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(1);
  {
    GroupedState start;
    start.configs = group_direct_configs(graph.start_configs, graph.config_edge, graph.config_state,
                                         graph.edges, interner);
    start.accepting = graph.start_accepting;
    start.hash = grouped_state_hash(start.configs, start.accepting);
    states.push_back(std::move(start));
    index.insert(0);
  }
  std::vector<uint32_t> worklist{0};

  // Per-class buffers, reused across states.
  std::vector<std::vector<DirectGroupedConfig>> class_fragments(num_classes);
  std::vector<uint8_t> class_accepting(num_classes, 0), class_touched(num_classes, 0);
  std::vector<uint32_t> touched;
  std::vector<DirectGroupedConfig> canonical;
  std::vector<lexer::ByteTarget> row;
  uint64_t processed = 0, source_groups = 0, direct_contributions = 0,
           continuation_contributions = 0, state_hits = 0, state_misses = 0;
  double scan_ms = 0, canonicalize_ms = 0, lookup_ms = 0;
  // Clock readings only when timing is on.
  Stopwatch worklist_clock;
  auto now_ms = [&] { return timing ? worklist_clock.elapsed_ms() : 0.0; };

  while (!worklist.empty()) {
    const uint32_t u = worklist.back();
    worklist.pop_back();
    ++processed;
    const double scan_start = now_ms();
    touched.clear();
    {
      // No state is added while this reference is live.
      const GroupedState& cur = states[u];
      source_groups += cur.configs.size();
      for (const DirectGroupedConfig& gc : cur.configs) {
        const SymbolClassRows& sym = graph.symbols[gc.symbol];
        for (const auto& [c, next] : sym.row(gc.symbol_state)) {
          if (!class_touched[c]) {
            class_touched[c] = 1;
            touched.push_back(c);
          }
          if (sym.has_moves(next)) {
            class_fragments[c].push_back({gc.symbol, next, gc.edge_set});
            ++direct_contributions;
          }
          if (sym.accepting[next]) {
            for (uint32_t e : interner.edges(gc.edge_set)) {
              const Continuation& k = continuations[e];
              class_fragments[c].insert(class_fragments[c].end(), k.configs.begin(),
                                        k.configs.end());
              continuation_contributions += k.configs.size();
              if (k.accepting) class_accepting[c] = 1;
            }
          }
        }
      }
    }
    scan_ms += now_ms() - scan_start;
    std::sort(touched.begin(), touched.end());
    row.clear();
    for (uint32_t c : touched) {
      const double canonicalize_start = now_ms();
      canonicalize_direct_group_fragments(class_fragments[c], interner, scratch, canonical);
      const double lookup_start = now_ms();
      canonicalize_ms += lookup_start - canonicalize_start;
      const bool accepting = class_accepting[c] != 0;
      if (!canonical.empty() || accepting) {
        const GroupedStateKey key{canonical, accepting, grouped_state_hash(canonical, accepting)};
        uint32_t target;
        if (auto it = index.find(key); it != index.end()) {
          target = *it;
          ++state_hits;
        } else {
          ++state_misses;
          target = static_cast<uint32_t>(states.size());
          check_invariant(target != lexer::kDeadState, "direct expression graph: too many states");
          states.push_back(GroupedState{canonical, key.hash, accepting});
          index.insert(target);
          dfa.add_state();
          worklist.push_back(target);
        }
        row.emplace_back(static_cast<uint8_t>(c), target);
      }
      lookup_ms += now_ms() - lookup_start;
      class_fragments[c].clear();
      class_accepting[c] = 0;
      class_touched[c] = 0;
    }
    dfa.set_transitions_from_sorted_entries(u, row);
  }
  const double determinize_ms = now_ms();

  for (size_t s = 0; s < states.size(); ++s) {
    BitSet finalizers(1);
    if (states[s].accepting) finalizers.set(0);
    dfa.overwrite_state_metadata(static_cast<uint32_t>(s), std::move(finalizers), BitSet(1));
  }
  const size_t pre_states = dfa.num_states();
  const size_t pre_transitions = timing ? dfa.transition_count() : 0;

  phase.restart();
  dfa = lexer::minimize_owned_reachable(std::move(dfa));
  const double minimize_ms = timing ? phase.elapsed_ms() : 0;
  const size_t post_states = dfa.num_states();
  const size_t post_class_transitions = timing ? dfa.transition_count() : 0;

  phase.restart();
  expand_direct_expression_graph_classes(dfa, *graph.class_bytes);
  const double expand_ms = timing ? phase.elapsed_ms() : 0;

  if (timing) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" grouped_expression_graph")
        .kv("edge_sets", interner.size())
        .kv("union_cache_hits", interner.union_cache_hits())
        .kv("union_cache_misses", interner.union_cache_misses())
        .kv("pre_states", pre_states)
        .kv("pre_class_transitions", pre_transitions)
        .kv("post_states", post_states)
        .kv("post_class_transitions", post_class_transitions)
        .kv("post_byte_transitions", dfa.transition_count())
        .kv("avg_source_groups",
            processed == 0 ? 0.0
                           : static_cast<double>(source_groups) / static_cast<double>(processed),
            2)
        .kv("direct_group_contributions", direct_contributions)
        .kv("continuation_group_contributions", continuation_contributions)
        .kv("state_hits", state_hits)
        .kv("state_misses", state_misses)
        .ms("setup_ms", setup_ms)
        .ms("scan_ms", scan_ms)
        .ms("canonicalize_ms", canonicalize_ms)
        .ms("lookup_ms", lookup_ms)
        .ms("determinize_ms", determinize_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("expand_ms", expand_ms)
        .emit();
  }
  return dfa;
}

void expand_direct_expression_graph_classes(lexer::DFA& dfa,
                                            const lexer::ClassByteLists& class_bytes) {
  std::vector<lexer::ByteTarget> row;
  for (size_t s = 0; s < dfa.num_states(); ++s) {
    row.clear();
    for (const auto& t : dfa.states()[s].transitions) {
      const auto& bytes = checked_at(class_bytes, t.byte, "expression graph byte classes");
      for (uint8_t b : bytes) row.emplace_back(b, t.value);
    }
    std::sort(row.begin(), row.end());
    dfa.set_transitions_from_sorted_entries(static_cast<uint32_t>(s), row);
  }
  dfa.clear_all_caches();
}

// ---- Entry.

namespace {

// Coarsest byte classes (at most 256) under which every state of every
// symbol DFA sends the bytes of one class to one target or to none.
lexer::ClassByteLists symbol_byte_classes(std::span<const lexer::DFA> dfas) {
  std::array<uint16_t, 256> current{};
  std::array<uint16_t, 256> candidate{};
  size_t count = 1;
  absl::flat_hash_map<uint64_t, uint16_t> ids;
  for (const lexer::DFA& dfa : dfas) {
    for (const lexer::DFAState& st : dfa.states()) {
      if (count >= 256) break;
      ids.clear();
      uint16_t next = 0;
      const auto entries = st.transitions.entries();
      size_t k = 0;
      for (size_t b = 0; b < 256; ++b) {
        uint32_t target = lexer::kDeadState;
        if (k < entries.size() && entries[k].byte == b) target = entries[k++].value;
        const uint64_t pair = (uint64_t{current[b]} << 32) | target;
        const auto [it, inserted] = ids.try_emplace(pair, next);
        if (inserted) ++next;
        candidate[b] = it->second;
      }
      if (candidate != current) {
        current = candidate;
        count = next;
      }
    }
  }
  lexer::ClassByteLists classes(count);
  for (size_t b = 0; b < 256; ++b) {
    classes[current[b]].push_back(static_cast<uint8_t>(b));
  }
  return classes;
}

SymbolClassRows symbol_class_rows(const lexer::DFA& dfa, const lexer::ClassByteLists& classes) {
  SymbolClassRows rows;
  rows.offsets.reserve(dfa.num_states() + 1);
  rows.accepting.reserve(dfa.num_states());
  rows.offsets.push_back(0);
  for (const lexer::DFAState& st : dfa.states()) {
    for (size_t c = 0; c < classes.size(); ++c) {
      if (const uint32_t* t = st.transitions.get(classes[c].front()))
        rows.entries.emplace_back(static_cast<uint8_t>(c), *t);
    }
    rows.offsets.push_back(static_cast<uint32_t>(rows.entries.size()));
    rows.accepting.push_back(!st.finalizers.is_zero());
  }
  return rows;
}

}  // namespace

std::optional<Result<lexer::DFA>> try_compile_expression_labeled_nfa_direct(
    const fa::NFA& nfa, std::span<const lexer::Expr> symbols) {
  const bool timing = env_set_means_on("KESTRUM_PROFILE_TOKENIZER_TIMING");
  Stopwatch total;

  // A repeat that unrolls past the byte-NFA budget fails on the byte route
  // with a clear error; compiling the symbol here first would only spend
  // time reaching a resource limit.
  for (const lexer::Expr& s : symbols)
    if (labeled_nfa_internal::has_repeat_over_byte_nfa_budget(s)) return std::nullopt;

  Stopwatch local;
  std::vector<lexer::DFA> dfas(symbols.size());
  const LimitOr<void> compiled = catch_compilation_resource_limit([&] {
    tbb::parallel_for(size_t{0}, symbols.size(),
                      [&](size_t i) { dfas[i] = compile_terminal_expr_dfa(symbols[i]); });
  });
  // A symbol too large to compile alone: the byte route's larger budget
  // decides.
  if (!compiled.ok()) return std::nullopt;
  const double local_ms = timing ? local.elapsed_ms() : 0;
  for (const lexer::DFA& d : dfas)
    if (d.num_states() == 0 || d.has_epsilon_transitions()) return std::nullopt;

  Stopwatch setup;
  const lexer::ClassByteLists classes = symbol_byte_classes(dfas);
  std::vector<SymbolClassRows> rows;
  rows.reserve(dfas.size());
  size_t local_states = 0;
  for (const lexer::DFA& d : dfas) {
    rows.push_back(symbol_class_rows(d, classes));
    local_states += d.num_states();
  }

  const size_t n = nfa.states.size();
  std::vector<DirectExpressionGraphEdge> edges;
  std::vector<uint32_t> config_edge, config_state;
  std::vector<std::vector<uint32_t>> out_edges(n);
  uint64_t config_count = 0;
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [label, targets] : nfa.states[i].transitions) {
      if (label < 0)
        return Error::grammar_parse(absl::StrCat("NFA has invalid negative symbol label ", label));
      if (static_cast<size_t>(label) >= symbols.size())
        return Error::grammar_parse(absl::StrCat(
            "NFA symbol label ", label, " is out of range for ", symbols.size(), " symbols"));
      const size_t symbol_states = dfas[static_cast<size_t>(label)].num_states();
      if (config_count + symbol_states > std::numeric_limits<uint32_t>::max())
        return Error::grammar_parse("direct expression graph configuration overflow");
      if (edges.size() >= std::numeric_limits<uint32_t>::max())
        return Error::grammar_parse("direct expression graph edge overflow");
      if (config_count + symbol_states > kMaxDirectConfigs) return std::nullopt;
      std::vector<uint32_t> sorted(targets.begin(), targets.end());
      for (uint32_t t : sorted)
        if (t >= n)
          return Error::grammar_parse(absl::StrCat("NFA target state ", t, " is out of range"));
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      const auto edge_id = static_cast<uint32_t>(edges.size());
      edges.push_back(
          {std::move(sorted), static_cast<uint32_t>(label), static_cast<uint32_t>(config_count)});
      for (size_t q = 0; q < symbol_states; ++q) {
        config_edge.push_back(edge_id);
        config_state.push_back(static_cast<uint32_t>(q));
      }
      config_count += symbol_states;
      out_edges[i].push_back(edge_id);
    }
  }
  for (uint32_t s : nfa.start_states)
    if (s >= n)
      return Error::grammar_parse(absl::StrCat("NFA start state ", s, " is out of range"));
  for (const fa::NFAState& st : nfa.states)
    for (uint32_t t : st.epsilons)
      if (t >= n)
        return Error::grammar_parse(absl::StrCat("NFA epsilon target ", t, " is out of range"));

  const std::vector<DirectReadyExpansion> ready =
      direct_expression_graph_ready_expansions(nfa.states, out_edges, edges, rows);
  std::vector<uint32_t> marks(config_count, 0);
  uint32_t generation = 0;
  std::vector<uint32_t> start_configs;
  const bool start_accepting =
      union_direct_ready_expansions(nfa.start_states, ready, marks, generation, start_configs);
  const double setup_ms = timing ? setup.elapsed_ms() : 0;

  DirectExpressionGraph graph;
  graph.edges = edges;
  graph.config_edge = config_edge;
  graph.config_state = config_state;
  graph.ready = ready;
  graph.start_configs = start_configs;
  graph.start_accepting = start_accepting;
  graph.symbols = rows;
  graph.class_bytes = &classes;
  lexer::DFA dfa = compile_direct_expression_graph_grouped(graph, timing);

  if (timing) {
    DiagLine(Channel::Profile, "tokenizer")
        .append(" grouped_expression_graph_total")
        .kv("graph_states", n)
        .kv("graph_edges", edges.size())
        .kv("symbols", symbols.size())
        .kv("classes", classes.size())
        .kv("local_states", local_states)
        .kv("configs", config_count)
        .ms("local_ms", local_ms)
        .ms("outer_setup_ms", setup_ms)
        .ms("total_ms", total.elapsed_ms())
        .emit();
  }
  return Result<lexer::DFA>(std::move(dfa));
}

}  // namespace kestrum::lexer_compiler
