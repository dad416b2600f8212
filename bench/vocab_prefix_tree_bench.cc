// Building the vocabulary prefix tree over a 128k-token vocabulary, and the
// budgeted proper-prefix query over it.
//
// Uses the Llama 3 tokenizer.json from ../shared/vocab when it is there
// (byte-level BPE strings mapped back to bytes), otherwise a synthetic
// vocabulary of 128k distinct tokens with a realistic length distribution.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/u8set.h"
#include "vocab/vocab.h"
#include "vocab/vocab_prefix_tree.h"
#include "shared_vocab.h"

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;
using bench_support::load_shared_tokenizer_json;

// 128k distinct word-like tokens: all single bytes, then words over a skewed
// alphabet, half with a leading space, lengths peaking at 4 to 6 bytes.
std::vector<Vocab::Pair> synthetic_vocab() {
  constexpr std::size_t kTokens = 128000;
  std::mt19937_64 rng(42);
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqzETAOINSHRDLC0123456789.,-_()";
  std::discrete_distribution<int> length_dist(
      {0, 2, 8, 12, 14, 14, 12, 10, 8, 6, 5, 3, 2, 1.5, 1, 0.7, 0.5});
  std::vector<double> weights;
  for (std::size_t i = 0; i < letters.size(); ++i) weights.push_back(1.0 / (1.0 + static_cast<double>(i)));
  std::discrete_distribution<std::size_t> letter_dist(weights.begin(), weights.end());
  std::unordered_set<std::string> seen;
  std::vector<Vocab::Pair> pairs;
  for (int b = 0; b < 256; ++b) {
    Bytes s{static_cast<std::uint8_t>(b)};
    seen.insert(std::string(s.begin(), s.end()));
    pairs.push_back({static_cast<std::uint32_t>(pairs.size()), s});
  }
  while (pairs.size() < kTokens) {
    Bytes s;
    if (rng() % 2) s.push_back(' ');
    int len = length_dist(rng);
    for (int i = 0; i < len; ++i) s.push_back(static_cast<std::uint8_t>(letters[letter_dist(rng)]));
    if (seen.insert(std::string(s.begin(), s.end())).second) pairs.push_back({static_cast<std::uint32_t>(pairs.size()), s});
  }
  // Model ids are not in byte order.
  std::vector<std::uint32_t> ids(pairs.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::size_t i = 0; i < ids.size(); ++i) pairs[i].first = ids[i];
  return pairs;
}

const Vocab& bench_vocab() {
  static const Vocab vocab = [] {
    std::vector<Vocab::Pair> pairs =
        load_shared_tokenizer_json("llama3");
    const char* source = "llama3 tokenizer.json";
    if (pairs.empty()) {
      pairs = synthetic_vocab();
      source = "synthetic (llama3 tokenizer.json not found)";
    }
    Vocab v = Vocab::create(std::move(pairs));
    std::fprintf(stderr, "vocabulary: %s, %zu tokens, %zu bytes\n", source, v.size(),
                 v.entries().total_bytes());
    return v;
  }();
  return vocab;
}

void set_vocab_counters(benchmark::State& state, const VocabPrefixTree& tree) {
  VocabPrefixTreeStats s = tree.stats();
  state.counters["tokens"] = static_cast<double>(bench_vocab().size());
  state.counters["nodes"] = static_cast<double>(s.node_count);
  state.counters["mem_MiB"] = static_cast<double>(s.memory_bytes) / (1024.0 * 1024.0);
}

// From the vocabulary's entries (sort, merge repeated strings, build).
void BM_BuildFromVocab(benchmark::State& state) {
  const Vocab& vocab = bench_vocab();
  for (auto _ : state) {
    VocabPrefixTree tree = vocab_prefix_tree_of(vocab);
    benchmark::DoNotOptimize(tree.root().reachable_token_ids().size());
  }
  set_vocab_counters(state, vocab_prefix_tree_of(vocab));
}
BENCHMARK(BM_BuildFromVocab)->Unit(benchmark::kMillisecond);

// Entries already in byte order with ids numbered in that order (the
// ordered-vocabulary case): one id range per node.
void BM_BuildPresortedOrderedIds(benchmark::State& state) {
  const Vocab& vocab = bench_vocab();
  std::vector<VocabPrefixTreeEntry> entries;
  for (VocabEntry e : vocab.entries()) entries.push_back({e.id, e.bytes});
  VocabPrefixTree::sort_and_dedup_tokens(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].id = i;
  for (auto _ : state) {
    VocabPrefixTree tree = VocabPrefixTree::build_presorted(entries);
    benchmark::DoNotOptimize(tree.root().reachable_token_ids().size());
  }
  set_vocab_counters(state, VocabPrefixTree::build_presorted(entries));
}
BENCHMARK(BM_BuildPresortedOrderedIds)->Unit(benchmark::kMillisecond);

const VocabPrefixTree& bench_tree() {
  static const VocabPrefixTree tree = vocab_prefix_tree_of(bench_vocab());
  return tree;
}

// Query sets: 0 = space, 1 = '.', 2 = digits, 3 = '{', 4 = all letters.
U8Set query_set(std::int64_t which) {
  switch (which) {
    case 0: return U8Set::from_byte(' ');
    case 1: return U8Set::from_byte('.');
    case 2: return U8Set::from_range('0', '9');
    case 3: return U8Set::from_byte('{');
    default: return U8Set::from_range('a', 'z') | U8Set::from_range('A', 'Z');
  }
}

void BM_ProperPrefixQuery(benchmark::State& state) {
  const VocabPrefixTree& tree = bench_tree();
  U8Set set = query_set(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = tree.token_ids_with_proper_prefix_byte(set, SIZE_MAX);
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["ids"] = static_cast<double>(found);
}
BENCHMARK(BM_ProperPrefixQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// A small budget: the query gives up early.
void BM_ProperPrefixQueryBudget4096(benchmark::State& state) {
  const VocabPrefixTree& tree = bench_tree();
  U8Set set = query_set(state.range(0));
  for (auto _ : state) {
    auto r = tree.token_ids_with_proper_prefix_byte(set, 4096);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProperPrefixQueryBudget4096)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
