// forced_tokens over a reference state whose language is a finite set of
// sentences (or one forcing a byte-less token forever).
#include "constraint/forced_tokens.h"

#include <gtest/gtest.h>

#include <set>

#include "constraint_fixture.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::vocab_pairs;
using U32s = std::vector<std::uint32_t>;

// A state of the language `sentences`: the committed prefix. Token `end`
// (no bytes) ends an accepting sequence; `loop_token` (no bytes), when set,
// is the only allowed token forever.
struct SetState {
  const Constraint* c;
  const std::set<std::string>* sentences;
  std::uint32_t end = 1000;
  std::optional<std::uint32_t> loop_token;
  std::string prefix;
  bool rejected = false, terminated = false;

  bool viable(const std::string& p) const {
    for (const auto& s : *sentences)
      if (s.compare(0, p.size(), p) == 0 && s.size() >= p.size()) return true;
    return false;
  }
  bool is_accepting() const { return terminated || (!rejected && sentences->count(prefix)); }
  bool is_rejected() const { return rejected; }
  SetState clone() const { return *this; }
  std::vector<std::uint32_t> mask_for_forced(bool) const {
    std::vector<std::uint32_t> w(end / 32 + 1, 0);
    if (rejected || terminated) return w;
    if (loop_token) {
      w[*loop_token / 32] |= 1u << (*loop_token % 32);
      return w;
    }
    c->for_each_token_bytes([&](std::uint32_t id, TokenBytesView b) {
      if (!b.empty() && viable(prefix + std::string(b.begin(), b.end()))) w[id / 32] |= 1u << (id % 32);
    });
    if (is_accepting()) w[end / 32] |= 1u << (end % 32);
    return w;
  }
  bool commit_forced_byte(std::uint8_t b) {
    prefix.push_back(static_cast<char>(b));
    if (!viable(prefix)) rejected = true;
    return !rejected;
  }
  bool commit_forced_token(std::uint32_t t) {
    if (loop_token) return true;
    if (t == end) {
      terminated = true;
      return true;
    }
    auto b = c->token_bytes_for(t);
    if (!b) return false;
    prefix += std::string(b->begin(), b->end());
    if (!viable(prefix)) rejected = true;
    return true;
  }
};

U32s forced_of(const std::vector<std::pair<std::uint32_t, std::string>>& vocab,
               const std::set<std::string>& sentences, const std::string& prefix = "") {
  Constraint c;
  c.token_bytes = token_bytes_map_from_pairs(vocab_pairs(vocab));
  SetState s{&c, &sentences};
  s.prefix = prefix;
  return forced_tokens(s, c, true);
}

TEST(ForcedTokens, Phases) {
  // Forced bytes cut greedily into the longest tokens, the first met among
  // equals.
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}}, {"ab"}), (U32s{0, 1}));
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}, {2, "ab"}}, {"ab"}), (U32s{2}));
  EXPECT_EQ(forced_of({{0, "a"}, {4, "ab"}, {1, "b"}, {2, "ab"}}, {"ab"}), (U32s{2}));
  // A token that runs past the forced bytes blocks the cut; the single-token
  // phase then finds two allowed tokens at the start.
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "abc"}}, {"ab"}), U32s{});
  // ... or exactly one, step by step.
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}, {2, "abz"}}, {"ab"}), (U32s{0, 1}));
  // Allowed tokens with different first bytes: no forced byte.
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}}, {"a", "b"}), U32s{});
  // Forced bytes stop where a multi-byte token is the only way on: the
  // byte after it has no allowed token of its own.
  EXPECT_EQ(forced_of({{0, "hello"}, {3, "hel"}, {4, "h"}}, {"hello"}), U32s{});
  // An accepting state forces nothing, even with one allowed token.
  EXPECT_EQ(forced_of({{0, "a"}, {1, "b"}}, {"a", "ab"}, "a"), U32s{});
  // A rejected state forces nothing.
  EXPECT_EQ(forced_of({{0, "a"}}, {"a"}, "x"), U32s{});
}

TEST(ForcedTokens, EndlessForcingStopsAtTheBound) {
  Constraint c;
  std::set<std::string> none = {"zz"};
  SetState s{&c, &none};
  s.loop_token = 7;
  const U32s got = forced_tokens(s, c, true);
  EXPECT_EQ(got.size(), kForcedTokenLimit);
  EXPECT_EQ(got.front(), 7u);
}

}  // namespace
}  // namespace kestrum::constraint
