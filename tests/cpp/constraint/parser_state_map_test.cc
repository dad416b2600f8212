#include "constraint/parser_state_map.h"

#include <gtest/gtest.h>

#include "glr/leveled_gss.h"

namespace kestrum::constraint {
namespace {

// A stack set of single-state stacks.
ParseGss stacks_of(std::vector<std::vector<std::uint32_t>> stacks) {
  std::vector<glr::StackWithAcc<glr::TerminalsDisallowed>> in;
  for (auto& s : stacks) in.emplace_back(std::move(s), glr::TerminalsDisallowed());
  return glr::from_stacks<glr::TerminalsDisallowed>(in);
}

std::vector<std::vector<std::uint32_t>> listed(const ParseGss& g) {
  std::vector<std::vector<std::uint32_t>> out;
  auto stacks = glr::to_stacks(g, 1000);
  for (auto& [stack, acc] : *stacks) out.push_back(stack);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParserStateMap, InsertKeepsUnsignedOrderAndMergesRepeatedKeys) {
  ParserStateMap m;
  EXPECT_FALSE(m.insert(7, stacks_of({{1}})).has_value());
  EXPECT_FALSE(m.insert(0x80000000u, stacks_of({{2}})).has_value());
  EXPECT_FALSE(m.insert(3, stacks_of({{3}})).has_value());
  EXPECT_EQ(m.keys(), (std::vector<std::uint32_t>{3, 7, 0x80000000u}));

  // Three entries under one key (left by the commit engine side by side).
  ParserStateMap dup;
  dup.push_back(5, stacks_of({{1}}));
  dup.push_back(5, stacks_of({{2}}));
  dup.push_back(5, stacks_of({{3}}));
  auto previous = dup.insert(5, stacks_of({{9}}));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(listed(*previous), (std::vector<std::vector<std::uint32_t>>{{1}, {2}, {3}}));
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(listed(dup[0].second), (std::vector<std::vector<std::uint32_t>>{{9}}));
}

TEST(ParserStateMap, MergeInsertUnitesAndEmptySetsChangeNothing) {
  ParserStateMap m;
  m.merge_insert(4, stacks_of({{1, 2}}));
  ASSERT_EQ(m.size(), 1u);
  m.merge_insert(4, ParseGss());
  EXPECT_EQ(listed(m[0].second), (std::vector<std::vector<std::uint32_t>>{{1, 2}}));
  m.merge_insert(4, stacks_of({{3}}));
  EXPECT_EQ(listed(m[0].second), (std::vector<std::vector<std::uint32_t>>{{1, 2}, {3}}));
  m.merge_insert(2, stacks_of({{5}}));
  EXPECT_EQ(m.keys(), (std::vector<std::uint32_t>{2, 4}));
}

TEST(ParserStateMap, NormalizeCollapsesRepeatsAndRestoresOrder) {
  ParserStateMap m;
  m.push_back(2, stacks_of({{2}}));
  m.push_back(9, stacks_of({{1}}));
  m.push_back(9, stacks_of({{3}}));
  m.normalize_duplicate_keys();
  EXPECT_EQ(m.keys(), (std::vector<std::uint32_t>{2, 9}));
  EXPECT_EQ(listed(m[1].second), (std::vector<std::vector<std::uint32_t>>{{1}, {3}}));

  ParserStateMap unique;
  unique.push_back(1, stacks_of({{1}}));
  unique.push_back(3, stacks_of({{1}}));
  const void* root = unique[1].second.root.id();
  unique.normalize_duplicate_keys();
  EXPECT_EQ(unique[1].second.root.id(), root);  // untouched
}

TEST(ParserStateMap, EqualRangeValuesForKeyAndRetain) {
  ParserStateMap m;
  m.push_back(1, stacks_of({{1}}));
  m.push_back(4, stacks_of({{2}}));
  m.push_back(4, stacks_of({{3}}));
  m.push_back(6, ParseGss());
  EXPECT_EQ(m.equal_range(4), (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_EQ(m.equal_range(5), (std::pair<std::size_t, std::size_t>{3, 3}));
  EXPECT_EQ(m.values_for_key(4).size(), 2u);
  m.retain([](std::uint32_t, const ParseGss& g) { return !glr::is_empty(g); });
  EXPECT_EQ(m.keys(), (std::vector<std::uint32_t>{1, 4, 4}));
}

}  // namespace
}  // namespace kestrum::constraint
