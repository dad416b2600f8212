#include "vocab/vocab_compiler_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vocab/vocab.h"

namespace kestrum {
namespace {

struct FactsA {
  int value;
};
struct FactsB {
  std::string text;
};

std::vector<std::uint8_t> b(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(VocabCompilerCacheTest, RelevantBytesIsCachedOnce) {
  Vocab v = Vocab::create({{0, {98, 97}}, {1, {97, 98}}});
  EXPECT_EQ(v.compiler_cache_entry_count(), 0u);
  auto first = v.relevant_bytes();
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{97, 98}));
  EXPECT_EQ(v.compiler_cache_entry_count(), 1u);
  auto second = v.relevant_bytes();
  EXPECT_EQ(second.get(), first.get());  // the stored array itself
  EXPECT_EQ(v.compiler_cache_entry_count(), 1u);
}

TEST(VocabCompilerCacheTest, RelevantBytesEdgeCases) {
  std::vector<std::uint32_t> exact{1, 2};
  const Vocab cases[] = {
      Vocab(),
      Vocab::new_with_exact_token_ids({}, exact),
      Vocab::create({{0, {}}, {3, {}}}),
  };
  for (const Vocab& v : cases) EXPECT_TRUE(v.relevant_bytes()->empty());

  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  Vocab full = Vocab::create({{0, all}, {1, b("zz")}});
  auto bytes = full.relevant_bytes();
  ASSERT_EQ(bytes->size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*bytes)[static_cast<std::size_t>(i)], i);
}

TEST(VocabCompilerCacheTest, CopiesShareRebuildsDoNot) {
  Vocab v = Vocab::create({{0, b("a")}});
  Vocab copy = v;
  v.vocab_derived_cache_set_internal<FactsA>(std::make_shared<const FactsA>(FactsA{1}));
  ASSERT_NE(copy.vocab_derived_cache_get_internal<FactsA>(), nullptr);
  EXPECT_EQ(copy.vocab_derived_cache_get_internal<FactsA>()->value, 1);
  copy.vocab_derived_cache_set_internal<FactsB>(std::make_shared<const FactsB>(FactsB{"x"}));
  ASSERT_NE(v.vocab_derived_cache_get_internal<FactsB>(), nullptr);
  EXPECT_EQ(v.compiler_cache_entry_count(), 2u);

  Vocab rebuilt = Vocab::create({{0, b("a")}});
  EXPECT_EQ(rebuilt.compiler_cache_entry_count(), 0u);
  EXPECT_EQ(rebuilt.vocab_derived_cache_get_internal<FactsA>(), nullptr);
}

TEST(VocabCompilerCacheTest, FirstStoreWinsAndTypesAreSeparate) {
  Vocab v;
  v.vocab_derived_cache_set_internal<FactsA>(std::make_shared<const FactsA>(FactsA{1}));
  v.vocab_derived_cache_set_internal<FactsA>(std::make_shared<const FactsA>(FactsA{2}));
  EXPECT_EQ(v.vocab_derived_cache_get_internal<FactsA>()->value, 1);
  EXPECT_EQ(v.vocab_derived_cache_get_internal<FactsB>(), nullptr);
  EXPECT_EQ(v.compiler_cache_entry_count(), 1u);
}

TEST(VocabCompilerCacheTest, StoredValueOutlivesTheVocabulary) {
  std::shared_ptr<const FactsB> kept;
  {
    Vocab v;
    v.vocab_derived_cache_set_internal<FactsB>(std::make_shared<const FactsB>(FactsB{"kept"}));
    kept = v.vocab_derived_cache_get_internal<FactsB>();
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->text, "kept");
}

TEST(VocabCompilerCacheTest, BrokenCacheNeverHitsButDerivationsWork) {
  Vocab v = Vocab::create({{0, b("ba")}});
  (void)v.relevant_bytes();
  const_cast<VocabCompilerCache&>(v.compiler_cache()).mark_broken_for_testing();
  EXPECT_EQ(v.compiler_cache_entry_count(), 0u);
  EXPECT_EQ(v.vocab_derived_cache_get_internal<VocabRelevantBytes>(), nullptr);
  v.vocab_derived_cache_set_internal<FactsA>(std::make_shared<const FactsA>(FactsA{1}));
  EXPECT_EQ(v.vocab_derived_cache_get_internal<FactsA>(), nullptr);
  auto again = v.relevant_bytes();
  EXPECT_EQ(*again, (std::vector<std::uint8_t>{97, 98}));
  EXPECT_NE(again.get(), v.relevant_bytes().get());  // recomputed each call
}

TEST(VocabCompilerCacheTest, ConcurrentGetOrComputeStoresOnce) {
  for (int round = 0; round < 20; ++round) {
    Vocab v = Vocab::create({{0, b("hello")}, {1, b("world")}});
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Vocab local = v;  // copies race on the one shared cache
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        got[static_cast<std::size_t>(t)] = local.relevant_bytes();
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(*g, *got[0]);
    EXPECT_EQ(v.compiler_cache_entry_count(), 1u);
    EXPECT_EQ(*v.relevant_bytes(), b("dehlorw"));
  }
}

}  // namespace
}  // namespace kestrum
