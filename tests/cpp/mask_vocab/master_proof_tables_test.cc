// Prepared master proofs: row interning, the lookup rules over hand-made
// tables, the residual operation counts against a direct count over the
// master trie, and the preparation from residual coordinates against a
// forward search over (slice state, lexer state) pairs and a brute force
// over slice members.
#include "mask_vocab/master_proof_tables.h"
#include "support/lexer_dfa_test_support.h"
#include "support/slice_reference.h"

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/master_prover_prepare.h"
#include "mask_vocab/partitioned_trie.h"
#include "mask_vocab/slice_containment.h"
#include "support/scoped_env.h"
#include "tokenizer/tokenizer_residual.h"

namespace kestrum::mask_vocab {
namespace {

using test_support::alive;
using test_support::forward_transparent;

const std::string kAlphabet = "abc";

VocabPartitionDfa slice(std::string_view regex) {
  auto r = VocabPartitionDfa::compile_byte_regex("test", regex);
  EXPECT_TRUE(r.ok()) << regex;
  return std::move(r).value();
}

TEST(MasterProofTables, InterningSortsDeduplicatesAndShares) {
  const InternedTerminalRows t = intern_terminal_rows({TerminalRow{3, 1, 3}, TerminalRow{1, 3}, TerminalRow{}});
  EXPECT_EQ(t.row_ids, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(t.terminals, (std::vector<std::uint32_t>{1, 3}));

  const InternedRadiusRows r = intern_radius_rows({RadiusRow{{7, 2}, {5, 4}, {7, 9}}, RadiusRow{}});
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0], (SafeRadiusEntry{5, 4}));
  EXPECT_EQ(r.entries[1].terminal, 7u);
  EXPECT_TRUE(r.entries[1].radius == 2 || r.entries[1].radius == 9);
  EXPECT_EQ(r.row_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(r.offsets, (std::vector<std::uint32_t>{0, 2, 2}));
}

// Two states; coverage rows per (k + 2s), positive rows inside them.
DynamicMaskVocab with_tables(std::vector<TerminalRow> prover, std::vector<TerminalRow> coverage,
                             std::vector<std::uint32_t> complete) {
  DynamicMaskVocab v;
  v.prepared_master.set_prover(intern_terminal_rows(std::move(prover)));
  if (!coverage.empty()) v.prepared_master.set_coverage(intern_terminal_rows(std::move(coverage)));
  v.prepared_master.safe_plus_complete_terminals = share_u32s(std::move(complete));
  return v;
}

TEST(MasterProofTables, LookupRules) {
  const DynamicMaskVocab empty;
  EXPECT_EQ(prepared_master_proof_result(empty, 0, 0, 0), std::nullopt);

  // rows: (s0,k0) (s0,k1) (s1,k0) (s1,k1)
  const DynamicMaskVocab v = with_tables({{4}, {}, {}, {2}}, {{4, 5}, {6}, {}, {2}}, {5, 9});
  ASSERT_TRUE(v.prepared_master.well_formed(2));
  struct Case {
    std::uint32_t source, slice, terminal;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {0, 0, 4, true},           // covered and positive
      {0, 0, 5, false},          // covered, not positive
      {0, 1, 6, false},          // covered on the whitespace slice
      {1, 1, 2, true},
      {1, 0, 9, false},          // uncovered, complete list, safe-string slice
      {1, 1, 9, std::nullopt},   // the complete list speaks for the safe-string slice only
      {1, 0, 7, std::nullopt},   // uncovered, not complete
      {2, 0, 4, std::nullopt},   // a state past the tables
  };
  for (const Case& c : cases)
    EXPECT_EQ(prepared_master_proof_result(v, c.source, c.slice, c.terminal), c.want)
        << c.source << " " << c.slice << " " << c.terminal;

  // Without coverage rows nothing is exact until quotients cover the state.
  const DynamicMaskVocab no_cov = with_tables({{4}, {}, {}, {2}}, {}, {});
  EXPECT_EQ(prepared_master_proof_result(no_cov, 0, 0, 4), std::nullopt);
}

TEST(MasterProofTables, WellFormedRejectsBrokenTables) {
  PreparedMasterProofs p;
  EXPECT_TRUE(p.well_formed(3));
  p.set_prover(intern_terminal_rows({{1}, {}, {}, {}}));
  EXPECT_TRUE(p.well_formed(2));
  EXPECT_FALSE(p.well_formed(3));  // 4 row ids for 3 states
  p.set_coverage(intern_terminal_rows({{}, {}, {}, {}}));
  EXPECT_FALSE(p.well_formed(2));  // positive row outside its coverage row
  p.set_coverage(intern_terminal_rows({{1}, {}, {}, {}}));
  EXPECT_TRUE(p.well_formed(2));
  p.prover_terminals = share_u32s({3, 1});  // not ascending
  EXPECT_FALSE(p.well_formed(2));
}

// A master trie over tokens grouped by class, with the residual counts
// computed by hand from the op starts of each root group.
TEST(MasterProofTables, ResidualOperationCounts) {
  const std::vector<std::pair<std::uint16_t, std::string>> tokens = {
      {1, "a"}, {1, "b"}, {2, "ab"}, {2, "bc"}, {0x8001, " "}, {0x8002, "  "}, {0, "\"x"}};
  std::vector<PartitionedTokenRef> refs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i)
    refs.push_back(PartitionedTokenRef{tokens[i].first, i,
                                       std::span(reinterpret_cast<const std::uint8_t*>(tokens[i].second.data()),
                                                 tokens[i].second.size())});
  std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.klass < b.klass; });
  const DynamicMaskTrie t = from_partitioned_token_refs(refs);
  ASSERT_EQ(t.root_layout_classes.size(), 5u);
  // Ops of each root group, in walk order.
  std::vector<std::uint32_t> group_ops;
  for (std::size_t j = 0; j < t.walk_edges.size(); ++j)
    if (t.walk_edges[j].parent_depth == 0)
      group_ops.push_back(t.full_walk_edge_op_starts[t.walk_edges[j].subtree_end] - t.full_walk_edge_op_starts[j]);
  const auto expected = [&](std::uint32_t k, bool flagged) {
    std::uint32_t sum = 0;
    for (std::size_t h = 0; h < group_ops.size(); ++h) {
      const std::uint16_t c = t.root_layout_classes[h];
      sum += master_covers_layout_class(c, static_cast<std::uint16_t>(k), flagged) ? 1 : group_ops[h];
    }
    return sum;
  };
  const std::vector<std::uint32_t> ops = master_residual_ops(t);
  ASSERT_EQ(ops.size(), 6u);  // k = 0, 1, 2
  for (std::uint32_t k = 0; k <= 2; ++k) {
    EXPECT_EQ(ops[2 * k], expected(k, false)) << k;
    EXPECT_EQ(ops[2 * k + 1], expected(k, true)) << k;
  }
  EXPECT_EQ(ops[0], t.full_walk_ops.size());
  // A class list shorter than the root groups: whole-trie counts.
  DynamicMaskTrie short_classes = t;
  short_classes.root_layout_classes.pop_back();
  for (std::uint32_t v : master_residual_ops(short_classes)) EXPECT_EQ(v, t.full_walk_ops.size());
  // The coverage rule: counts 1..r, bit 15 only with the whitespace flag,
  // class 0 never.
  EXPECT_TRUE(master_covers_layout_class(0x8001, 0, true));
  EXPECT_FALSE(master_covers_layout_class(0x8002, 1, false));
  EXPECT_TRUE(master_covers_layout_class(0x8001, 1, false));
  EXPECT_FALSE(master_covers_layout_class(0, 0xFFFF, false));
  EXPECT_TRUE(master_covers_layout_class(0x7FFF, 0xFFFF, false));
}

// --- Preparation from residual coordinates.

lexer::DFA random_terminal_dfa(std::mt19937& rng) {
  const std::uint32_t n = 1 + rng() % 6;
  std::vector<std::tuple<std::uint32_t, char, std::uint32_t>> edges;
  for (std::uint32_t s = 0; s < n; ++s)
    for (char c : kAlphabet)
      if (rng() % 4 != 0) edges.emplace_back(s, c, rng() % n);
  std::set<std::uint32_t> acc;
  for (std::uint32_t s = 0; s < n; ++s)
    if (rng() % 3 == 0) acc.insert(s);
  lexer::DFA d = lexer::testing::single_terminal_dfa(n, edges, acc);
  U8Set bytes;
  for (char c : kAlphabet) bytes.insert(static_cast<std::uint8_t>(c));
  d.ensure_group_capacity(1);
  d.set_group_u8set(0, bytes);
  return d;
}

// The least entry cost of a slice member (up to `len` bytes) that breaks
// the terminal from `start`, by brute force over the members.
std::uint32_t brute_best(const lexer::DFA& d, std::uint32_t start, const VocabPartitionDfa& s, std::size_t len) {
  std::vector<std::string> all{""};
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].size() < len)
      for (char c : kAlphabet) all.push_back(all[i] + c);
  std::uint32_t best = kUnreachableCost;
  for (const std::string& m : all) {
    if (m.empty() || !s.matches(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()))) continue;
    std::uint32_t cost = 0, st = 0;
    std::optional<std::uint32_t> lex = start;
    bool broke = false;
    for (char c : m) {
      st = s.step(st, static_cast<std::uint8_t>(c));
      if (s.accepting[st]) ++cost;
      if (!broke) {
        lex = lex ? d.step(*lex, static_cast<std::uint8_t>(c)) : std::nullopt;
        broke = !lex || !alive(d, *lex);
      }
    }
    if (broke) best = std::min(best, cost);
  }
  return best;
}

// The product tokenizer is the terminal's DFA itself (one terminal); its
// coordinates map every state but the last to the same local state, so the
// last state has no coordinate and stays uncovered.
TEST(MasterProversFromResidualCoordinates, AgreeWithForwardSearchAndBruteForce) {
  std::mt19937 rng(11);
  const VocabPartitionDfa safe = slice("[ab]+");
  const VocabPartitionDfa ws = slice("c+");
  U8Set safe_bytes;
  safe_bytes.insert('a');
  safe_bytes.insert('b');
  int positives = 0, radii = 0;
  for (int round = 0; round < 60; ++round) {
    const lexer::DFA d = random_terminal_dfa(rng);
    tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 1, {});
    const std::uint32_t n = d.num_states();
    std::vector<std::vector<tokenizer::ResidualPair>> rows(n);
    for (std::uint32_t s = 0; s + 1 < n; ++s) rows[s].push_back({0, s});
    tokenizer::set_terminal_residual_coordinates(
        tok, tokenizer::TerminalResidualCoordinates::from_rows_and_dfas(
                 std::move(rows), {std::make_shared<const lexer::DFA>(d)}));
    DynamicMaskVocab v;
    const auto counts = prepare_master_provers_from_residual_coordinates(v, tok, n, safe, ws, safe_bytes, 3);
    ASSERT_TRUE(counts);
    ASSERT_TRUE(v.prepared_master.well_formed(n));
    std::uint64_t entries = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      const bool covered = s + 1 < n;
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::optional<bool> got = prepared_master_proof_result(v, s, k, 0);
        if (!covered) {
          // Uncovered: the complete list still rejects the safe-string slice.
          EXPECT_EQ(got, k == 0 ? std::optional(false) : std::nullopt);
          continue;
        }
        const bool want = forward_transparent(d, s, k == 0 ? safe : ws, kAlphabet);
        EXPECT_EQ(got, want) << "round " << round << " state " << s << " slice " << k;
        entries += want;
        positives += want;
      }
      const std::uint32_t best = brute_best(d, s, safe, 8);
      std::uint32_t want_r = best == kUnreachableCost ? 3 : std::min<std::uint32_t>(3, best == 0 ? 0 : best - 1);
      if (!covered || !alive(d, s)) want_r = 0;
      const std::optional<std::uint16_t> r = prepared_safe_radius(v.prepared_master, s, 0);
      EXPECT_EQ(r.value_or(0), want_r) << "round " << round << " state " << s;
      radii += r.has_value();
    }
    EXPECT_EQ(counts->entries, entries);
    EXPECT_EQ(counts->product_pairs, (safe.state_count() + ws.state_count()) * n);
  }
  EXPECT_GT(positives, 10);
  EXPECT_GT(radii, 10);
}

TEST(MasterProversFromResidualCoordinates, DegenerateInputsAndFilters) {
  const VocabPartitionDfa safe = slice("[ab]+");
  const VocabPartitionDfa ws = slice("c+");
  U8Set safe_bytes;
  safe_bytes.insert('a');
  lexer::DFA d(2);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'a', 1);
  BitSet fin(1), fut(1);
  fut.set(0);
  d.overwrite_state_metadata(0, fin, fut);
  fin.set(0);
  d.overwrite_state_metadata(1, fin, fut);
  U8Set a_only;
  a_only.insert('a');
  d.ensure_group_capacity(1);
  d.set_group_u8set(0, a_only);
  tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(d, 1, {});
  DynamicMaskVocab v;
  // No coordinates: none, nothing changes.
  EXPECT_EQ(prepare_master_provers_from_residual_coordinates(v, tok, 2, safe, ws, safe_bytes, 3), std::nullopt);
  tokenizer::set_terminal_residual_coordinates(
      tok, tokenizer::TerminalResidualCoordinates::from_rows_and_dfas({{{0, 0}}, {{0, 1}}},
                                                                      {std::make_shared<const lexer::DFA>(d)}));
  // No states: zero counts, nothing changes.
  EXPECT_EQ(prepare_master_provers_from_residual_coordinates(v, tok, 0, safe, ws, safe_bytes, 3),
            DirectResidualProverCounts{});
  EXPECT_TRUE(v.prepared_master.prover_row_ids->empty());
  // The terminal's bytes lack 'b' (safe-string slice) and 'c' (whitespace):
  // covered by nothing, in no row, not complete.
  ASSERT_TRUE(prepare_master_provers_from_residual_coordinates(v, tok, 2, safe, ws, safe_bytes, 3));
  EXPECT_EQ(v.prepared_master.prover_row_ids->size(), 4u);
  EXPECT_TRUE(v.prepared_master.prover_terminals->empty());
  EXPECT_TRUE(v.prepared_master.coverage_terminals->empty());
  EXPECT_TRUE(v.prepared_master.safe_plus_complete_terminals->empty());
  // Radii are still spread (cap 3): "a"-only terminal, "[ab]+" breaks on 'b'
  // after any number of 'a's: every member of cost 1 passes only when it is
  // "a", so the radius is 0 from both states.
  EXPECT_EQ(prepared_safe_radius(v.prepared_master, 1, 0), std::nullopt);
  // Safe token bytes the terminal lacks: no candidate at all.
  U8Set z;
  z.insert('z');
  ASSERT_TRUE(prepare_master_provers_from_residual_coordinates(v, tok, 2, safe, ws, z, 3));
  EXPECT_TRUE(v.prepared_master.safe_radius_entries->empty());
  // The cross-check changes nothing.
  DynamicMaskVocab plain, checked;
  prepare_master_provers_from_residual_coordinates(plain, tok, 2, slice("a+"), ws, safe_bytes, 3);
  {
    test_support::ScopedEnv env("KESTRUM_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS", "0");
    prepare_master_provers_from_residual_coordinates(checked, tok, 2, slice("a+"), ws, safe_bytes, 3);
  }
  EXPECT_EQ(plain.prepared_master, checked.prepared_master);
  EXPECT_EQ(prepared_master_proof_result(plain, 1, 0, 0), true);  // "a+" stays inside "a+"
}

}  // namespace
}  // namespace kestrum::mask_vocab
