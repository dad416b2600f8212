#include "grammar/grammar_def_bytes.h"

#include <gtest/gtest.h>

#include <random>

#include "base/record.h"

namespace kestrum::grammar {
namespace {

using Bytes = std::vector<uint8_t>;

template <class F>
Bytes written(F&& f) {
  ByteWriter w;
  f(w);
  return w.take();
}

DirectRegularAutomaton sample_automaton() {
  DirectRegularAutomaton a;
  a.states.resize(3);
  a.states[0].transitions[4] = {1, 2};  // nondeterministic
  a.states[0].epsilons = {2};
  a.states[0].is_accepting = true;      // start and accepting at once
  a.states[1].transitions[0] = {0};
  a.states[2].is_accepting = true;
  a.start_states = {0, 1};
  return a;
}

TEST(GrammarDefBytes, RuleMatchesHandCheckedBytes) {
  const Rule r{2, {Symbol::terminal(5), Symbol::nonterminal(7)}};
  const Bytes b = written([&](ByteWriter& w) { write_rule(w, r); });
  const Bytes expected = {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(b, expected);
  ByteReader in(b);
  auto back = read_rule(in);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(in.at_end());
}

TEST(GrammarDefBytes, SmallForms) {
  EXPECT_EQ(written([](ByteWriter& w) { write_rule(w, Rule{9, {}}); }),
            (Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written([](ByteWriter& w) { write_rules(w, {}); }), Bytes(8, 0));
  EXPECT_EQ(written([](ByteWriter& w) { write_optional_direct_regular_automaton(w, {}); }),
            Bytes{0});
  // A one-state automaton: 1 option byte, 8 count, 1 flag, 8 + 8 counts,
  // 8 start count + 4 start.
  DirectRegularAutomaton one;
  one.states.resize(1);
  one.start_states = {0};
  const Bytes b = written([&](ByteWriter& w) { write_optional_direct_regular_automaton(w, one); });
  const Bytes expected = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, expected);
}

TEST(GrammarDefBytes, SymbolVariantIndexIsChecked) {
  const Bytes bad = {2, 0, 0, 0, 7, 0, 0, 0};
  ByteReader in(bad);
  auto r = read_symbol(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Serialization);
  EXPECT_EQ(r.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");

  // The index is tested before the id: a truncated bad symbol still reports
  // the index.
  const Bytes bad_short = {9, 0, 0, 0};
  ByteReader in2(bad_short);
  EXPECT_EQ(read_symbol(in2).error().message(),
            "invalid value: integer `9`, expected variant index 0 <= i < 2");

  const Bytes good = {1, 0, 0, 0, 7, 0, 0, 0};
  ByteReader in3(good);
  EXPECT_EQ(*read_symbol(in3), Symbol::nonterminal(7));
}

TEST(GrammarDefBytes, RoundTripsAreStable) {
  const std::vector<Rule> rules = {
      {0, {Symbol::nonterminal(1), Symbol::terminal(0)}},
      {1, {}},
      {1, {Symbol::terminal(3), Symbol::terminal(3), Symbol::nonterminal(0)}},
  };
  const Bytes b = written([&](ByteWriter& w) { write_rules(w, rules); });
  ByteReader in(b);
  auto back = read_rules(in);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, rules);
  EXPECT_EQ(written([&](ByteWriter& w) { write_rules(w, *back); }), b);

  const std::optional<DirectRegularAutomaton> a = sample_automaton();
  const Bytes ab = written([&](ByteWriter& w) { write_optional_direct_regular_automaton(w, a); });
  ByteReader ain(ab);
  auto aback = read_optional_direct_regular_automaton(ain);
  ASSERT_TRUE(aback.ok()) << aback.error();
  EXPECT_EQ(*aback, a);
  EXPECT_TRUE(ain.at_end());
}

// Every proper prefix of a valid encoding fails with the end-of-input error
// and never with a partial value.
TEST(GrammarDefBytes, TruncationFailsCleanly) {
  const std::vector<Rule> rules = {{0, {Symbol::terminal(1)}}, {3, {}}};
  const Bytes rb = written([&](ByteWriter& w) { write_rules(w, rules); });
  const Bytes ab = written([&](ByteWriter& w) {
    write_optional_direct_regular_automaton(w, sample_automaton());
  });
  for (size_t n = 0; n < rb.size(); ++n) {
    ByteReader in(std::span<const uint8_t>(rb.data(), n));
    auto r = read_rules(in);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), kRecordEofError);
  }
  for (size_t n = 0; n < ab.size(); ++n) {
    ByteReader in(std::span<const uint8_t>(ab.data(), n));
    auto r = read_optional_direct_regular_automaton(in);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), kRecordEofError);
  }
}

TEST(GrammarDefBytes, FlagAndTagBytesAreChecked) {
  Bytes ab = written([&](ByteWriter& w) {
    write_optional_direct_regular_automaton(w, sample_automaton());
  });
  Bytes bad_tag = ab;
  bad_tag[0] = 2;
  ByteReader in(bad_tag);
  EXPECT_EQ(read_optional_direct_regular_automaton(in).error().message(),
            record_option_tag_error(2));
  Bytes bad_flag = ab;
  bad_flag[9] = 7;  // is_accepting of state 0
  ByteReader in2(bad_flag);
  EXPECT_EQ(read_optional_direct_regular_automaton(in2).error().message(),
            record_bool_error(7));
}

TEST(GrammarDefBytes, CorruptCountsDoNotReserve) {
  // A rule list claiming 2^64-1 rules, backed by 12 bytes: fails at the end
  // of input after one rule instead of reserving memory for the count.
  Bytes b(8, 0xFF);
  for (int i = 0; i < 12; ++i) b.push_back(0);
  ByteReader in(b);
  auto r = read_rules(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kRecordEofError);

  Bytes s = {0};                          // not accepting
  for (int i = 0; i < 8; ++i) s.push_back(0xFF);  // transition count
  ByteReader in2(s);
  EXPECT_FALSE(read_direct_regular_state(in2).ok());
}

TEST(GrammarDefBytes, RepeatedTransitionKeyKeepsLaterEntry) {
  ByteWriter w;
  w.write_u8(0);
  w.write_u64(2);
  w.write_u32(5);
  w.write_u64(1);
  w.write_u32(1);
  w.write_u32(5);
  w.write_u64(2);
  w.write_u32(2);
  w.write_u32(3);
  w.write_u64(0);
  const Bytes b = w.take();
  ByteReader in(b);
  auto s = read_direct_regular_state(in);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->transitions.size(), 1u);
  EXPECT_EQ(s->transitions.at(5), (std::vector<uint32_t>{2, 3}));
}

// Random byte strings never crash the readers; whatever reads successfully
// reads back equal after writing (rule lists: the very bytes consumed).
TEST(GrammarDefBytes, RandomInputIsSafe) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes b(rng() % 48);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    ByteReader in(b);
    auto a = read_optional_direct_regular_automaton(in);
    if (a.ok()) {
      const Bytes again =
          written([&](ByteWriter& w) { write_optional_direct_regular_automaton(w, *a); });
      ByteReader re(again);
      EXPECT_EQ(*read_optional_direct_regular_automaton(re), *a);
    }
    ByteReader in2(b);
    auto r = read_rules(in2);
    if (r.ok()) {
      const Bytes again = written([&](ByteWriter& w) { write_rules(w, *r); });
      EXPECT_EQ(again, Bytes(b.begin(), b.begin() + static_cast<long>(in2.position())));
    }
  }
}

}  // namespace
}  // namespace kestrum::grammar
