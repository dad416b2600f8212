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

namespace kestrum {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Code point -> byte of the GPT-2 byte-to-unicode table: printable bytes
// stand for themselves, the others are shifted to U+0100 and up.
std::array<int, 512> byte_level_table() {
  std::array<int, 512> table;
  table.fill(-1);
  auto printable = [](int b) {
    return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
  };
  int shifted = 0;
  for (int b = 0; b < 256; ++b) {
    if (printable(b)) {
      table[static_cast<std::size_t>(b)] = b;
    } else {
      table[static_cast<std::size_t>(256 + shifted++)] = b;
    }
  }
  return table;
}

// Decodes UTF-8 `text` through the table; false when a character is not in
// it (then the caller keeps the UTF-8 bytes).
bool byte_level_decode(std::string_view text, const std::array<int, 512>& table, Bytes& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else {
      return false;
    }
    if (cp >= table.size() || table[cp] < 0) return false;
    out.push_back(static_cast<std::uint8_t>(table[cp]));
    i += len;
  }
  return true;
}

std::vector<Vocab::Pair> load_tokenizer_json(const std::string& path) {
  std::vector<Vocab::Pair> pairs;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(path).get(json)) return pairs;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return pairs;
  auto table = byte_level_table();
  simdjson::dom::object vocab;
  if (doc["model"]["vocab"].get(vocab)) return {};
  Bytes bytes;
  for (auto field : vocab) {
    std::int64_t id = 0;
    if (field.value.get(id) || id < 0 || id > UINT32_MAX) continue;
    std::string_view key = field.key;
    if (!byte_level_decode(key, table, bytes)) bytes.assign(key.begin(), key.end());
    pairs.push_back({static_cast<std::uint32_t>(id), bytes});
  }
  simdjson::dom::array added;
  if (!doc["added_tokens"].get(added)) {
    for (auto token : added) {
      std::int64_t id = 0;
      std::string_view content;
      if (token["id"].get(id) || token["content"].get(content)) continue;
      if (id < 0 || id > UINT32_MAX) continue;
      pairs.push_back({static_cast<std::uint32_t>(id), Bytes(content.begin(), content.end())});
    }
  }
  return pairs;
}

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
        load_tokenizer_json(KESTRUM_SOURCE_DIR "/../shared/vocab/llama3/tokenizer.json");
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
