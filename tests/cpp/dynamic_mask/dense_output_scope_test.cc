// The output scope of a dense walk against a brute-force reading of the
// trie: an op is skipped only when every original token under the subtree
// it opens lies in the scope, and (from the 1024th processed op on) every
// such opening op is skipped; walks of fewer ops never skip; tokens whose
// byte string several ids share (group markers) are covered only when all
// their ids are.
#include "dense_walk/dense_output_scope.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mask_fill/vocab_instances.h"

namespace kestrum::dynamic_mask::full_walk_dense {
namespace {

// Every string over "ab" of 1 to `len` bytes, one id each, then `aliases`
// second ids for the first strings (ids far apart, so their tokens carry
// group markers).
Vocab ab_vocab(int len, int aliases) {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  std::vector<std::string> words{""};
  for (int l = 1; l <= len; ++l) {
    std::vector<std::string> next;
    for (const std::string& w : words)
      for (char c : {'a', 'b'}) next.push_back(w + c);
    words = next;
    for (const std::string& w : words) pairs.emplace_back(static_cast<std::uint32_t>(pairs.size()), w);
  }
  const auto n = static_cast<std::uint32_t>(pairs.size());
  for (int k = 0; k < aliases; ++k) pairs.emplace_back(n + 64 + 37 * static_cast<std::uint32_t>(k), pairs[k].second);
  std::vector<Vocab::Pair> bytes;
  for (const auto& [id, s] : pairs) bytes.emplace_back(id, std::vector<std::uint8_t>(s.begin(), s.end()));
  return Vocab::create(std::move(bytes));
}

bool in_scope(std::span<const std::uint32_t> scope, std::uint32_t t) {
  return t / 32 < scope.size() && ((scope[t / 32] >> (t % 32)) & 1u) != 0;
}

struct Outcome {
  std::uint64_t processed = 0, skips = 0, coverable_missed = 0;
};

// Runs the ops as a walk would (every op processed unless skipped) and
// checks each decision against the trie.
Outcome run(const mask_vocab::DynamicMaskVocab& v, std::span<const std::uint32_t> scope) {
  const mask_vocab::DynamicMaskTrie& trie = *v.trie;
  DenseOutputScope scoped(scope, v);
  Outcome o;
  for (std::size_t i = 0; i < trie.full_walk_ops.size();) {
    const std::uint32_t meta = trie.full_walk_ops[i].meta;
    const std::uint32_t child = trie.walk_edges[trie.full_walk_op_edges[i]].child;
    bool all_in = true;
    for (std::uint32_t t : v.subtree_original_tokens(child)) all_in = all_in && in_scope(scope, t);
    const bool opens = (meta & (mask_vocab::kOpFeedsByte | mask_vocab::kOpFirstOfEdge)) ==
                       (mask_vocab::kOpFeedsByte | mask_vocab::kOpFirstOfEdge);
    if (const std::optional<std::size_t> resume = scoped.skip(i, meta)) {
      EXPECT_TRUE(all_in) << "op " << i << " skipped a subtree with a token outside the scope";
      EXPECT_GE(o.processed + 1, DenseOutputScope::kCheckFromOp) << "op " << i;
      EXPECT_EQ(*resume, trie.subtree_ops_end(trie.full_walk_op_edges[i]));
      ++o.skips;
      i = *resume;
      continue;
    }
    if (opens && all_in && o.processed + 1 >= DenseOutputScope::kCheckFromOp) ++o.coverable_missed;
    ++o.processed;
    ++i;
  }
  EXPECT_EQ(scoped.skips(), o.skips);
  return o;
}

TEST(DenseOutputScope, SkipsExactlyTheCoveredSubtreesFromThe1024thOp) {
  const mask_vocab::DynamicMaskVocab v = runtime_dynamic_vocab_for_vocab(ab_vocab(11, 40));
  ASSERT_GT(v.trie->full_walk_ops.size(), 3 * DenseOutputScope::kCheckFromOp);
  const std::size_t words = v.all_original_token_words->size();
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    double keep;        // share of tokens put in the scope
    std::size_t words;  // scope length
    bool skips;         // some subtree is skipped
  };
  const Case cases[] = {
      {"every token", 1.0, words, true},
      {"no token", 0.0, words, false},
      {"most tokens", 0.97, words, true},
      {"a short scope", 1.0, words / 2, true},
      {"an empty scope", 1.0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> scope(c.words, 0u);
    std::bernoulli_distribution keep(c.keep);
    for (std::size_t k = 0; k < scope.size() * 32; ++k)
      if (keep(rng)) scope[k / 32] |= 1u << (k % 32);
    const Outcome o = run(v, scope);
    EXPECT_EQ(o.skips > 0, c.skips);
    EXPECT_EQ(o.coverable_missed, 0u) << "a covered subtree was walked";
  }
}

// Every token of the full scope except the aliases' second ids: the
// strings those ids share are group markers and stay uncovered, so no
// subtree holding one is skipped, while the others still are.
TEST(DenseOutputScope, GroupMarkersNeedEveryIdOfTheGroup) {
  const mask_vocab::DynamicMaskVocab v = runtime_dynamic_vocab_for_vocab(ab_vocab(11, 40));
  std::size_t groups = 0;
  for (std::uint64_t m : *v.full_walk_token_markers) groups += (m & mask_vocab::kSpillMarker) != 0;
  ASSERT_EQ(groups, 40u);
  std::vector<std::uint32_t> scope(*v.all_original_token_words);
  const std::uint32_t n = (1u << 12) - 2;
  for (std::uint32_t k = 0; k < 40; ++k) {
    const std::uint32_t t = n + 64 + 37 * k;
    scope[t / 32] &= ~(1u << (t % 32));
  }
  const Outcome o = run(v, scope);
  EXPECT_GT(o.skips, 0u);
  EXPECT_EQ(o.coverable_missed, 0u);
}

TEST(DenseOutputScope, SmallWalksNeverCheck) {
  const mask_vocab::DynamicMaskVocab v = runtime_dynamic_vocab_for_vocab(ab_vocab(8, 0));
  ASSERT_LT(v.trie->full_walk_ops.size(), DenseOutputScope::kCheckFromOp);
  const std::vector<std::uint32_t> scope(*v.all_original_token_words);
  EXPECT_EQ(run(v, scope).skips, 0u);
}

}  // namespace
}  // namespace kestrum::dynamic_mask::full_walk_dense
