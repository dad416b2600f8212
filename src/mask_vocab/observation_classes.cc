// Terminal observation classes. Entry: observation_classes.h.
#include "mask_vocab/observation_classes.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include <cctype>
#include "tbb/parallel_for.h"
#include "tokenizer/observation_partition.h"

namespace kestrum::mask_vocab {

namespace {

constexpr std::size_t kHotTransitions = 100;
constexpr unsigned kHotSelfLoops = 64;
constexpr std::size_t kMinFutures = 2, kMaxFutures = 8;
constexpr std::size_t kExactStateLimit = 100000, kExactTransitionLimit = 20000000;

using FutureKey = std::vector<std::uint32_t>;

// Per terminal below the parser's count: parser states whose set is
// exactly that terminal (singleton) or 1 to 8 terminals holding it
// (bounded).
std::vector<std::size_t> parser_counts(ParserPossibleTerminals parser, bool bounded) {
  std::vector<std::size_t> counts(parser.terminal_count, 0);
  for (const BitSet& row : parser.rows) {
    const std::uint64_t n = row.count_ones();
    if (bounded ? (n < 1 || n > 8) : n != 1) continue;
    for (std::uint64_t t : row.iter_ones())
      if (t < parser.terminal_count) ++counts[t];
  }
  return counts;
}

// The state's futures when they number 2 to 8; the early copy stops
// reading at the ninth.
template <bool kEarly>
std::optional<FutureKey> bounded_futures(const tokenizer::Tokenizer& tok, std::uint32_t s) {
  FutureKey key;
  for (std::uint64_t t : tok.state_futures(s).iter_ones()) {
    key.push_back(static_cast<std::uint32_t>(t));
    if (kEarly && key.size() > kMaxFutures) return std::nullopt;
  }
  if (key.size() < kMinFutures || key.size() > kMaxFutures) return std::nullopt;
  return key;
}

std::optional<std::uint32_t> best_terminal(const FutureKey& key, const std::vector<std::size_t>& counts) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t t : key) {
    if (t >= counts.size() || counts[t] == 0) continue;
    if (!best || counts[t] > counts[*best] || (counts[t] == counts[*best] && t < *best)) best = t;
  }
  return best;
}

struct Row {
  std::uint32_t terminal;
  SharedU32s classes;
  bool useful;
};

std::optional<Row> terminal_row(const tokenizer::Tokenizer& tok, std::uint32_t t, bool profile, std::size_t singleton,
                                bool fallback) {
  const Stopwatch clock;
  std::vector<std::uint32_t> classes;
  std::size_t configs = 0, rounds = 0;
  std::optional<tokenizer::ResidualObservationPartition> residual =
      tokenizer::terminal_residual_coordinate_observation_partition(tok, t);
  if (residual && residual->merges) {
    classes = std::move(residual->classes);
    configs = residual->configs;
  } else {
    std::optional<tokenizer::TerminalObservationPartition> exact =
        tokenizer::exact_terminal_observation_partition(tok, t, kExactStateLimit, kExactTransitionLimit);
    if (!exact) return std::nullopt;
    classes = std::move(exact->classes);
    configs = exact->configs;
    rounds = exact->rounds;
  }
  const bool useful = std::any_of(classes.begin(), classes.end(), [](std::uint32_t c) { return c != 0; });
  if (profile)
    DiagLine(Channel::Profile, "dynamic_terminal_observation_cache_build")
        .kv("terminal", t)
        .kv("singleton_rows", singleton)
        .kv("fallback", fallback)
        .kv("configs", configs)
        .kv("rounds", rounds)
        .kv("useful", useful)
        .ms("elapsed_ms", clock.elapsed_ms())
        .emit();
  return Row{t, std::make_shared<const std::vector<std::uint32_t>>(std::move(classes)), useful};
}

}  // namespace

template <bool kEarly>
TerminalObservationRows build_terminal_observation_classes_filtered(const tokenizer::Tokenizer& tok,
                                                                    ParserPossibleTerminals parser) {
  if (env_present("KESTRUM_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE")) return {};
  if (tok.has_virtual_runtimes()) return {};
  const std::vector<std::size_t> singleton = parser_counts(parser, false);
  const std::uint32_t n = tok.num_states();

  // Main path: per future set the most self-looping hot state.
  std::map<FutureKey, std::pair<unsigned, std::uint32_t>> table;
  for (std::uint32_t s = 0; s < n; ++s) {
    std::optional<FutureKey> key;
    unsigned loops = 0;
    if constexpr (kEarly) {
      key = bounded_futures<true>(tok, s);
      if (!key || tok.transitions_from(s).count() < kHotTransitions) continue;
      loops = tok.self_loop_bytes(s).count();
      if (loops < kHotSelfLoops) continue;
    } else {
      if (tok.transitions_from(s).count() < kHotTransitions) continue;
      loops = tok.self_loop_bytes(s).count();
      if (loops < kHotSelfLoops) continue;
      key = bounded_futures<false>(tok, s);
      if (!key) continue;
    }
    auto [it, fresh] = table.try_emplace(std::move(*key), loops, s);
    if (!fresh && loops > it->second.first) it->second = {loops, s};  // states ascend: ties keep the smaller
  }
  std::vector<std::tuple<unsigned, std::uint32_t, const FutureKey*>> ranked;
  for (const auto& [key, v] : table) ranked.emplace_back(v.first, v.second, &key);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return *std::get<2>(a) < *std::get<2>(b);
  });
  if (ranked.size() > 2) ranked.resize(2);
  std::vector<std::uint32_t> candidates;
  for (const auto& r : ranked)
    if (const std::optional<std::uint32_t> t = best_terminal(*std::get<2>(r), singleton)) candidates.push_back(*t);

  // Fallback: the future set most large states share.
  std::optional<std::uint32_t> fallback;
  if (candidates.empty()) {
    const std::vector<std::size_t> bounded = parser_counts(parser, true);
    struct Entry {
      std::size_t states = 0, transitions = 0;
      std::uint32_t rep = 0;
    };
    std::map<FutureKey, Entry> fb;
    for (std::uint32_t s = 0; s < n; ++s) {
      std::optional<FutureKey> key;
      std::size_t count = 0;
      if constexpr (kEarly) {
        key = bounded_futures<true>(tok, s);
        if (!key) continue;
        count = tok.transitions_from(s).count();
        if (count < kHotTransitions) continue;
      } else {
        count = tok.transitions_from(s).count();
        if (count < kHotTransitions) continue;
        key = bounded_futures<false>(tok, s);
        if (!key) continue;
      }
      if (!best_terminal(*key, bounded)) continue;
      auto [it, fresh] = fb.try_emplace(std::move(*key), Entry{0, count, s});
      ++it->second.states;
      if (!fresh && count > it->second.transitions) {
        it->second.transitions = count;
        it->second.rep = s;
      }
    }
    const FutureKey* chosen = nullptr;
    const Entry* ce = nullptr;
    for (const auto& [key, e] : fb) {
      if (e.states <= 7) continue;
      if (!ce || e.states > ce->states || (e.states == ce->states && e.transitions > ce->transitions) ||
          (e.states == ce->states && e.transitions == ce->transitions && e.rep < ce->rep)) {
        chosen = &key;
        ce = &e;
      }
    }
    if (chosen) fallback = best_terminal(*chosen, bounded);
    if (fallback) candidates.push_back(*fallback);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const bool profile = env_present("KESTRUM_PROFILE_COMPILE") ||
                       env_present("KESTRUM_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
  std::vector<std::optional<Row>> rows(candidates.size());
  tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
    const std::uint32_t t = candidates[i];
    rows[i] = terminal_row(tok, t, profile, t < singleton.size() ? singleton[t] : 0, fallback == t);
  });
  TerminalObservationRows out;
  for (std::optional<Row>& r : rows)
    if (r && r->useful) out.emplace_back(r->terminal, std::move(r->classes));
  return out;
}

template TerminalObservationRows build_terminal_observation_classes_filtered<true>(const tokenizer::Tokenizer&,
                                                                                   ParserPossibleTerminals);
template TerminalObservationRows build_terminal_observation_classes_filtered<false>(const tokenizer::Tokenizer&,
                                                                                    ParserPossibleTerminals);

namespace {

std::string rows_text(const TerminalObservationRows& rows) {
  std::string s = "[";
  for (const auto& [t, row] : rows) {
    s += "(" + std::to_string(t) + ", [";
    for (std::size_t i = 0; row && i < row->size(); ++i) s += (i ? ", " : "") + std::to_string((*row)[i]);
    s += "])";
  }
  return s + "]";
}

bool rows_equal(const TerminalObservationRows& a, const TerminalObservationRows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || *a[i].second != *b[i].second) return false;
  return true;
}

}  // namespace

TerminalObservationRows build_terminal_observation_classes(const tokenizer::Tokenizer& tok,
                                                           ParserPossibleTerminals parser) {
  const bool plain = env_present("KESTRUM_DISABLE_EARLY_OBSERVATION_FILTER");
  TerminalObservationRows rows = plain ? build_terminal_observation_classes_filtered<false>(tok, parser)
                                       : build_terminal_observation_classes_filtered<true>(tok, parser);
  if (env_present("KESTRUM_ASSERT_EARLY_OBSERVATION_FILTER")) {
    const TerminalObservationRows reference = build_terminal_observation_classes_filtered<false>(tok, parser);
    if (!rows_equal(rows, reference))
      fail_internal_invariant("early future filtering changed exact terminal-observation rows: left " +
                              rows_text(rows) + ", right " + rows_text(reference));
  }
  return rows;
}

bool terminal_observation_classes_enabled(bool grammar_quotiented) {
  const std::optional<std::string> raw = env_raw("KESTRUM_DYNAMIC_TERMINAL_OBSERVATION_CLASSES");
  if (!raw) return !grammar_quotiented;
  std::string_view v = *raw;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

}  // namespace kestrum::mask_vocab
