#include "vocab/vocab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vocab/exact_token.h"

namespace kestrum {
namespace {

std::vector<std::uint8_t> b(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::vector<std::uint8_t> view_bytes(std::span<const std::uint8_t> s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(VocabTest, EmptyVocabulary) {
  for (const Vocab& v : {Vocab(), Vocab::create({})}) {
    EXPECT_FALSE(v.get(0).has_value());
    EXPECT_FALSE(v.get(UINT32_MAX).has_value());
    EXPECT_EQ(v.max_token_id(), 0u);
    EXPECT_EQ(v.max_token_byte_len(), 0u);
    EXPECT_EQ(v.iter().begin(), v.iter().end());
    EXPECT_EQ(v.size(), 0u);
    auto t = v.token(0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "token ID 0 is not present in this vocabulary");
  }
}

TEST(VocabTest, LastPairOfAnIdWinsAndEntriesAscend) {
  Vocab v = Vocab::create({{5, b("x")}, {0, b("zero")}, {9, b("")}, {5, b("yz")}});
  EXPECT_EQ(view_bytes(*v.get(5)), b("yz"));
  EXPECT_EQ(v.max_token_byte_len(), 4u);
  EXPECT_EQ(v.max_token_id(), 9u);
  std::vector<std::uint32_t> ids;
  for (VocabEntry e : v.iter()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 5, 9}));
  // An empty string is a normal entry.
  ASSERT_TRUE(v.get(9).has_value());
  EXPECT_TRUE(v.get(9)->empty());
  EXPECT_TRUE(v.contains_exact_token_id(9));
  EXPECT_EQ(v.size(), 3u);

  Vocab only_zero = Vocab::create({{0, b("a")}});
  EXPECT_EQ(only_zero.max_token_id(), 0u);
}

TEST(VocabTest, MatchesAnOrderedMapReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<Vocab::Pair> pairs;
    std::map<std::uint32_t, std::vector<std::uint8_t>> ref;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::uint32_t id = rng() % 30;
      if (rng() % 5 == 0) id = UINT32_MAX - rng() % 3;
      std::vector<std::uint8_t> s(rng() % 6);
      for (auto& c : s) c = static_cast<std::uint8_t>(rng());
      pairs.push_back({id, s});
      ref[id] = s;
    }
    Vocab v = Vocab::create(pairs);
    ASSERT_EQ(v.size(), ref.size());
    auto it = ref.begin();
    std::size_t longest = 0;
    for (VocabEntry e : v.iter()) {
      ASSERT_EQ(e.id, it->first);
      ASSERT_EQ(view_bytes(e.bytes), it->second);
      longest = std::max(longest, it->second.size());
      ++it;
    }
    EXPECT_EQ(v.max_token_byte_len(), longest);
    EXPECT_EQ(v.max_token_id(), ref.empty() ? 0u : ref.rbegin()->first);
    for (std::uint32_t id = 0; id < 32; ++id) {
      EXPECT_EQ(v.get(id).has_value(), ref.count(id) == 1);
    }
  }
}

TEST(VocabTest, ExactOnlyIds) {
  std::vector<std::uint32_t> exact{7, 7, 3};
  Vocab v = Vocab::new_with_exact_token_ids({{3, b("c")}}, exact);
  EXPECT_EQ(std::vector<std::uint32_t>(v.exact_only_token_ids().begin(),
                                       v.exact_only_token_ids().end()),
            std::vector<std::uint32_t>{7});
  EXPECT_FALSE(v.get(7).has_value());
  EXPECT_TRUE(v.contains_exact_token_id(7));
  EXPECT_TRUE(v.contains_exact_token_id(3));
  EXPECT_FALSE(v.contains_exact_token_id(4));
  EXPECT_EQ(v.max_token_id(), 3u);
  EXPECT_EQ(v.size(), 1u);
  auto t = v.token(7);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().id(), 7u);
  EXPECT_EQ(v.debug_string(), "Vocab { entries: {3: [99]}, exact_only_token_ids: {7} }");
}

TEST(VocabTest, BindingLists) {
  Vocab v = Vocab::new_with_exact_token_ids({{3, b("c")}, {9, b("i")}},
                                            std::vector<std::uint32_t>{11});
  auto ok = v.tokens({9, 3, 11});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().ids(), (std::vector<std::uint32_t>{3, 9, 11}));
  EXPECT_TRUE(ok.value().targets(v));

  struct Case {
    std::vector<std::uint32_t> ids;
    std::string error;
  };
  const Case cases[] = {
      {{}, "exact-token binding must contain at least one token ID"},
      // Duplicates are found before absent ids, even a smaller absent one.
      {{5, 5, 2}, "exact-token binding contains duplicate token ID 5"},
      {{3, 1, 3}, "exact-token binding contains duplicate token ID 3"},
      {{8, 2}, "token ID 2 is not present in this vocabulary"},
      {{9, 3, 4}, "token ID 4 is not present in this vocabulary"},
  };
  for (const Case& c : cases) {
    auto r = v.tokens(c.ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(VocabTest, SameModelVocabAndTargets) {
  std::vector<Vocab::Pair> pairs{{1, b("a")}, {2, b("bc")}};
  std::vector<std::uint32_t> exact{5};
  Vocab v = Vocab::new_with_exact_token_ids(pairs, exact);
  Vocab copy = v;
  Vocab rebuilt = Vocab::new_with_exact_token_ids(pairs, exact);
  Vocab other_exact = Vocab::new_with_exact_token_ids(pairs, std::vector<std::uint32_t>{6});
  Vocab other_bytes = Vocab::new_with_exact_token_ids({{1, b("a")}, {2, b("bd")}}, exact);
  Vocab other_ids = Vocab::new_with_exact_token_ids({{1, b("a")}, {3, b("bc")}}, exact);
  Vocab fewer = Vocab::new_with_exact_token_ids({{1, b("a")}}, exact);

  ExactToken t = v.token(1).value();
  struct Case {
    const Vocab* other;
    bool same;
  };
  const Case cases[] = {{&copy, true},         {&rebuilt, true},
                        {&other_exact, false}, {&other_bytes, false},
                        {&other_ids, false},   {&fewer, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(v.same_model_vocab(*c.other), c.same);
    EXPECT_EQ(c.other->same_model_vocab(v), c.same);
    EXPECT_EQ(t.targets(*c.other), c.same);
  }
}

TEST(VocabTest, CopiesShareTablesAndOutliveTheOriginal) {
  std::span<const std::uint8_t> view;
  ExactTokenResult<ExactToken> token = ExactTokenError{"unset"};
  {
    Vocab v = Vocab::create({{4, b("four")}});
    view = *v.get(4);
    token = v.token(4);
  }
  // The exact token keeps the vocabulary alive, so the view stays valid.
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value().bound_vocab().get(4)->data(), view.data());
  EXPECT_EQ(view_bytes(*token.value().bound_vocab().get(4)), b("four"));
}

}  // namespace
}  // namespace kestrum
