// Master prover preparation. Entry: master_prover_prepare.h.
#include "mask_vocab/master_prover_prepare.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/invariant.h"
#include "base/saturating.h"
#include "mask_vocab/projected_quotients.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/slice_trie.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::mask_vocab {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string bools(const std::vector<bool>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::string(v[i] ? "true" : "false");
  return s + "]";
}

struct TerminalResult {
  std::optional<std::vector<bool>> transparent;
  std::optional<std::vector<std::uint32_t>> radii;
  std::uint64_t pairs = 0;
  std::uint64_t edges = 0;
  bool present = false;
};

}  // namespace

std::optional<std::pair<U8Set, std::uint16_t>> safe_slice_token_bytes_and_max_chars(const DynamicMaskVocab& v) {
  const DynamicMaskSliceTrie* safe = find_slice(v, kSafeStringSliceId);
  if (!safe) return std::nullopt;
  return std::pair(safe->slice_token_bytes, v.llg_master_max_safe_chars);
}

std::optional<DirectResidualProverCounts> prepare_master_provers_from_residual_coordinates(
    DynamicMaskVocab& vocab, const tokenizer::Tokenizer& tok, std::uint64_t n, const VocabPartitionDfa& safe,
    const VocabPartitionDfa& whitespace, U8Set safe_token_bytes, std::uint16_t cap) {
  const std::shared_ptr<const tokenizer::TerminalResidualCoordinates>& coords = tok.terminal_residual_coordinates;
  if (!coords) return std::nullopt;
  const std::span<const std::uint32_t> offsets = tokenizer::shared_span(coords->offsets);
  const std::span<const tokenizer::ResidualPair> entries = tokenizer::shared_span(coords->entries);
  const auto dfas = tokenizer::shared_span(coords->terminal_dfas);
  const std::span<const std::uint32_t> groups = tokenizer::shared_span(coords->terminal_groups);
  if (n == 0 || offsets.size() < 2) return DirectResidualProverCounts{};
  const U8Set safe_live = partition_dfa_live_bytes(safe);
  const U8Set ws_live = partition_dfa_live_bytes(whitespace);
  const std::uint32_t terminals = tok.num_terminals;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < terminals; ++t)
    if (terminal_support_holds(tok, t, safe_token_bytes) && t < dfas.size() && t < groups.size())
      candidates.push_back(t);
  const bool verify = env_present("KESTRUM_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS");

  std::vector<TerminalResult> ws(candidates.size()), sf(candidates.size());
  const auto dfa_of = [&](std::uint32_t t) -> const lexer::DFA* { return dfas[t].get(); };
  const auto ws_pass = [&] {
    tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      const std::uint32_t t = candidates[i];
      const lexer::DFA* d = dfa_of(t);
      if (!d || !terminal_support_holds(tok, t, ws_live)) return;
      auto r = terminal_dfa_partition_all_transparent_states(*d, groups[t], whitespace);
      if (!r) return;
      ws[i] = TerminalResult{std::move(r->transparent), std::nullopt, r->product_pairs, r->product_edges, true};
    });
  };
  const auto safe_pass = [&] {
    tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      const std::uint32_t t = candidates[i];
      const lexer::DFA* d = dfa_of(t);
      if (!d) return;
      const std::uint32_t group = groups[t];
      const bool passed = terminal_support_holds(tok, t, safe_live);
      if (cap == 0) {
        auto r = terminal_dfa_partition_all_transparent_states(*d, group, safe);
        if (!r) return;
        sf[i] = TerminalResult{passed ? std::optional(std::move(r->transparent)) : std::nullopt, std::nullopt,
                               r->product_pairs, r->product_edges, true};
        return;
      }
      auto r = terminal_dfa_partition_all_transparency_and_repeat_radii(*d, group, safe, cap);
      if (!r) return;
      if (verify && passed) {
        auto ref = terminal_dfa_partition_all_transparent_states(*d, group, safe);
        if (!ref || ref->transparent != r->transparent)
          fail_internal_invariant("combined direct residual safe+ solver disagrees for terminal " + std::to_string(t) +
                                  ": left " + bools(r->transparent) + ", right " +
                                  (ref ? bools(ref->transparent) : std::string("None")));
      }
      sf[i] = TerminalResult{passed ? std::optional(std::move(r->transparent)) : std::nullopt, std::move(r->radii),
                             r->product_pairs, r->product_edges, true};
    });
  };
  tbb::parallel_invoke(ws_pass, safe_pass);

  // Working tables by terminal.
  std::vector<const std::vector<bool>*> transparency[2];
  transparency[0].assign(terminals, nullptr);
  transparency[1].assign(terminals, nullptr);
  std::vector<const std::vector<std::uint32_t>*> radii(terminals, nullptr);
  DirectResidualProverCounts counts;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!ws[i].present) continue;
    transparency[1][candidates[i]] = &*ws[i].transparent;
    counts.product_pairs = sat_add(counts.product_pairs, ws[i].pairs);
    counts.product_edges = sat_add(counts.product_edges, ws[i].edges);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!sf[i].present) continue;
    if (sf[i].transparent) transparency[0][candidates[i]] = &*sf[i].transparent;
    if (sf[i].radii) radii[candidates[i]] = &*sf[i].radii;
    counts.product_pairs = sat_add(counts.product_pairs, sf[i].pairs);
    counts.product_edges = sat_add(counts.product_edges, sf[i].edges);
  }
  std::vector<std::uint32_t> complete;
  for (std::uint32_t t : candidates)
    if (transparency[0][t] && radii[t]) complete.push_back(t);

  if (n > std::numeric_limits<std::uint32_t>::max()) fail_internal_invariant("master prover rows exceed u32 states");
  std::vector<TerminalRow> prover(2 * n), coverage(2 * n);
  std::vector<RadiusRow> radius_rows(n);
  const std::uint64_t covered = std::min<std::uint64_t>(offsets.size() - 1, n);
  tbb::parallel_for(std::uint64_t{0}, covered, [&](std::uint64_t s) {
    const std::uint32_t a = offsets[s], b = offsets[s + 1];
    if (a > b || b > entries.size()) fail_internal_invariant("terminal residual coordinate row outside its entries");
    for (std::uint32_t e = a; e < b; ++e) {
      const auto [t, q] = entries[e];
      if (t >= terminals) fail_internal_invariant("terminal residual coordinate names an unknown terminal");
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::vector<bool>* tr = transparency[k][t];
        if (!tr) continue;
        coverage[k + 2 * s].push_back(t);
        if (q < tr->size() && (*tr)[q]) prover[k + 2 * s].push_back(t);
      }
      if (const std::vector<std::uint32_t>* rr = radii[t]) {
        const std::uint32_t r = std::min<std::uint32_t>(q < rr->size() ? (*rr)[q] : 0, cap);
        if (r > 0) radius_rows[s].push_back(SafeRadiusEntry{t, static_cast<std::uint16_t>(r)});
      }
    }
  });
  for (const TerminalRow& r : prover) counts.entries += r.size();

  InternedTerminalRows p, c;
  InternedRadiusRows rr;
  if (candidates.size() < 64 || tbb::this_task_arena::max_concurrency() < 2) {
    p = intern_terminal_rows(std::move(prover));
    c = intern_terminal_rows(std::move(coverage));
    rr = intern_radius_rows(std::move(radius_rows));
  } else {
    tbb::parallel_invoke(
        [&] {
          tbb::parallel_invoke([&] { p = intern_terminal_rows(std::move(prover)); },
                               [&] { c = intern_terminal_rows(std::move(coverage)); });
        },
        [&] { rr = intern_radius_rows(std::move(radius_rows)); });
  }
  PreparedMasterProofs& out = vocab.prepared_master;
  out.set_prover(std::move(p));
  out.set_coverage(std::move(c));
  out.safe_plus_complete_terminals = share_u32s(std::move(complete));
  out.set_safe_radius(std::move(rr));
  return counts;
}

namespace {

struct PreparedPair {
  std::vector<std::uint32_t> sources;
  std::uint32_t slice = 0;
  std::uint64_t product_states = 0;
  std::uint64_t elapsed_ns = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t unknown = 0;
  std::uint32_t terminal = 0;
  bool present = false;  // the job passed the byte filter
};

// One (terminal, quotient, proof slice) job: the lexer states below `n`
// from which the terminal is transparent for the slice, decided for every
// quotient state in one backward pass over the product.
PreparedPair prepared_pair(std::uint32_t terminal, const tokenizer::TerminalProjectedQuotient& q, std::uint32_t k,
                           const VocabPartitionDfa& slice, std::uint64_t n, bool verify) {
  const auto t0 = std::chrono::steady_clock::now();
  PreparedPair out;
  out.present = true;
  out.terminal = terminal;
  out.slice = k;
  const std::vector<bool> transparent = terminal_partition_all_transparent_states(q, slice);
  out.product_states = saturating_mul(slice.accepting.size(), q.dfa.num_states());
  const auto answer = [&](std::uint32_t p) { return p < transparent.size() && transparent[p]; };
  const std::size_t len = std::min(q.full_states.size(), q.projected_states.size());
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t s = q.full_states[i];
    if (s < n && answer(q.projected_states[i])) out.sources.push_back(s);
    if (!verify) continue;
    const std::optional<bool> ref = terminal_partition_product_is_transparent(q, slice, s);
    if (!ref) {
      ++out.unknown;
      continue;
    }
    ++out.verified;
    if (*ref != answer(q.projected_states[i])) ++out.mismatches;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  out.elapsed_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  return out;
}

}  // namespace

AllSourcesProverCounts prepare_master_provers_all_sources(DynamicMaskVocab& vocab, const tokenizer::Tokenizer& tok) {
  const std::uint64_t n = tok.num_states();
  const bool radii_on = env_present("KESTRUM_EXPERIMENT_PREPARED_SAFE_RADII");
  const DynamicMaskSliceTrie* safe = find_slice(vocab, kSafeStringSliceId);
  const DynamicMaskSliceTrie* ws = find_slice(vocab, kWhitespaceSliceId);
  if (!safe || !ws || !safe->dfa || !ws->dfa) return {};
  struct Source {
    std::uint32_t k;
    const VocabPartitionDfa* dfa;
    U8Set live;
  };
  const Source sources[2] = {{0, safe->dfa.get(), partition_dfa_live_bytes(*safe->dfa)},
                             {1, ws->dfa.get(), partition_dfa_live_bytes(*ws->dfa)}};
  std::shared_ptr<const TerminalQuotients> list;
  if (vocab.projected_terminal_quotients_prepared)
    list = vocab.projected_terminal_quotients;
  else
    list = vocab.runtime_projected_terminal_quotients->get();
  if (!list || list->empty() || n == 0) {
    vocab.prepared_master.clear();
    return {};
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) fail_internal_invariant("master prover rows exceed u32 states");
  const bool verify = env_present("KESTRUM_VERIFY_PREPARED_MASTER_PROVERS");
  const TerminalQuotients& quotients = *list;

  std::vector<PreparedPair> pairs(2 * quotients.size());
  tbb::parallel_for(std::size_t{0}, quotients.size(), [&](std::size_t i) {
    const auto& [t, q] = quotients[i];
    if (!q) return;
    for (const Source& src : sources)
      if (terminal_support_holds(tok, t, src.live)) pairs[2 * i + src.k] = prepared_pair(t, *q, src.k, *src.dfa, n, verify);
  });

  AllSourcesProverCounts counts;
  std::vector<TerminalRow> rows(2 * n);
  std::uint64_t work = 0, max_pair = 0, verified = 0, mismatches = 0, unknown = 0;
  for (const PreparedPair& p : pairs) {
    if (!p.present) continue;
    for (std::uint32_t s : p.sources) rows[p.slice + 2 * std::uint64_t{s}].push_back(p.terminal);
    counts.product_pairs = sat_add(counts.product_pairs, p.product_states);
    work = sat_add(work, p.elapsed_ns);
    max_pair = std::max(max_pair, p.elapsed_ns);
    verified = sat_add(verified, p.verified);
    mismatches = sat_add(mismatches, p.mismatches);
    unknown = sat_add(unknown, p.unknown);
  }
  if (env_present("KESTRUM_PROFILE_PREPARED_MASTER_PROVERS"))
    DiagLine(Channel::Profile, "prepared_master_pair_work")
        .kv("jobs", 2 * quotients.size())
        .ms("work_ms", std::chrono::nanoseconds(work))
        .ms("max_pair_ms", std::chrono::nanoseconds(max_pair))
        .emit();
  if (verify) {
    DiagLine(Channel::Profile, "prepared_master_verify")
        .kv("verified", verified)
        .kv("mismatches", mismatches)
        .kv("unknown", unknown)
        .emit();
    if (mismatches != 0)
      fail_internal_invariant("batched master proof disagrees with per-source exact proof: " +
                              std::to_string(mismatches) + " != 0");
  }
  for (const TerminalRow& r : rows) counts.entries += r.size();

  PreparedMasterProofs& out = vocab.prepared_master;
  out.set_prover(intern_terminal_rows(std::move(rows)));
  out.set_coverage({});
  out.safe_plus_complete_terminals = share_u32s({});
  if (radii_on) {
    const std::uint16_t cap = vocab.llg_master_max_safe_chars;
    std::vector<std::vector<std::uint32_t>> radii(quotients.size());
    tbb::parallel_for(std::size_t{0}, quotients.size(), [&](std::size_t i) {
      if (quotients[i].second) radii[i] = terminal_partition_all_repeat_radii(*quotients[i].second, *safe->dfa, cap);
    });
    std::vector<RadiusRow> radius_rows(n);
    for (std::size_t i = 0; i < quotients.size(); ++i) {
      const auto& [t, q] = quotients[i];
      if (!q) continue;
      const std::size_t len = std::min(q->full_states.size(), q->projected_states.size());
      for (std::size_t j = 0; j < len; ++j) {
        const std::uint32_t s = q->full_states[j];
        if (s >= n) continue;
        const std::uint32_t p = q->projected_states[j];
        const std::uint32_t v = std::min<std::uint32_t>(p < radii[i].size() ? radii[i][p] : 0, cap);
        if (v != 0) radius_rows[s].push_back(SafeRadiusEntry{t, static_cast<std::uint16_t>(v)});
      }
    }
    out.set_safe_radius(intern_radius_rows(std::move(radius_rows)));
  } else {
    out.set_safe_radius({});
  }
  return counts;
}

}  // namespace kestrum::mask_vocab
