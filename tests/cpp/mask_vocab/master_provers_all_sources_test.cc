// Master prover preparation over all sources from projected terminal
// quotients: every prepared answer against the per-state product proof over
// the same quotient and the per-state repeat radius, and the degenerate
// inputs (missing slices, no quotients, radii off, the byte filter).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mask_vocab/dynamic_mask_vocab.h"
#include "mask_vocab/master_proof_tables.h"
#include "mask_vocab/master_prover_prepare.h"
#include "mask_vocab/slice_containment.h"
#include "mask_vocab/slice_trie.h"
#include "support/scoped_env.h"
#include "tokenizer/projected_quotient.h"
#include "tokenizer/tokenizer_test_support.h"

namespace kestrum::mask_vocab {
namespace {

using test_support::ScopedEnv;
using tokenizer::Tokenizer;
using tokenizer::testing::dispatch_dfa;
using tokenizer::testing::regex;
using tokenizer::testing::tokenizer_of;

U8Set bytes_of(std::string_view s) { return U8Set::from_bytes(s); }

// Terminals: a quoted string of letters and spaces, a bounded quoted
// string (at most three letters), an identifier, a run of spaces. Byte
// supports as the patterns read.
Tokenizer lexer() {
  const std::vector<lexer::Expr> terms = {regex("\"[a-c ]*\""), regex("\"[a-c]{0,3}\""), regex("[a-c]+"),
                                          regex(" +")};
  lexer::DFA dfa = dispatch_dfa(terms);
  dfa.set_group_u8set(0, bytes_of("\"abc "));
  dfa.set_group_u8set(1, bytes_of("\"abc"));
  dfa.set_group_u8set(2, bytes_of("abc"));
  dfa.set_group_u8set(3, bytes_of(" "));
  return tokenizer_of(std::move(dfa), terms);
}

std::shared_ptr<const VocabPartitionDfa> slice_dfa(std::string_view regex) {
  auto r = VocabPartitionDfa::compile_byte_regex("test", regex);
  EXPECT_TRUE(r.ok()) << regex;
  return std::make_shared<const VocabPartitionDfa>(std::move(r).value());
}

std::shared_ptr<const DynamicMaskSliceTrie> proof_slice(std::uint32_t id, std::string_view regex, U8Set bytes) {
  auto s = std::make_shared<DynamicMaskSliceTrie>();
  s->cache_id = id;
  s->dfa = slice_dfa(regex);
  s->slice_token_bytes = bytes;
  return s;
}

// A record with the safe-string slice ("letters") and, when asked, the
// whitespace slice, and the quotients of every terminal installed.
DynamicMaskVocab vocab_for(const Tokenizer& tok, bool whitespace = true, bool quotients = true) {
  DynamicMaskVocab v;
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> slices{
      proof_slice(kSafeStringSliceId, "[a-c]+", bytes_of("abc"))};
  if (whitespace) slices.push_back(proof_slice(kWhitespaceSliceId, " +", bytes_of(" ")));
  v.llg_slice_leftovers =
      std::make_shared<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>(std::move(slices));
  v.llg_master_max_safe_chars = 5;
  if (quotients) {
    tokenizer::TerminalQuotientList l =
        tokenizer::build_terminal_projected_quotients_for_containment_candidates(tok, std::vector<std::uint32_t>{0, 1, 2, 3});
    v.set_projected_terminal_quotients({std::make_move_iterator(l.begin()), std::make_move_iterator(l.end())});
  }
  return v;
}

TEST(MasterProversAllSources, EveryAnswerEqualsThePerStateProof) {
  const Tokenizer tok = lexer();
  DynamicMaskVocab v = vocab_for(tok);
  ASSERT_EQ(v.projected_terminal_quotients->size(), 4u);
  const ScopedEnv radii("KESTRUM_EXPERIMENT_PREPARED_SAFE_RADII", "1");
  const ScopedEnv verify("KESTRUM_VERIFY_PREPARED_MASTER_PROVERS", "1");  // stops on a disagreement
  const AllSourcesProverCounts counts = prepare_master_provers_all_sources(v, tok);
  EXPECT_FALSE(counts.restored);
  EXPECT_GT(counts.entries, 0u);
  EXPECT_GT(counts.product_pairs, 0u);
  ASSERT_TRUE(v.prepared_master.well_formed(tok.num_states()));
  EXPECT_TRUE(v.prepared_master.coverage_row_ids->empty());

  const VocabPartitionDfa* dfas[2] = {find_slice(v, kSafeStringSliceId)->dfa.get(),
                                      find_slice(v, kWhitespaceSliceId)->dfa.get()};
  int positives[2] = {0, 0}, covered = 0, radius_hits = 0;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s)
    for (std::uint32_t t = 0; t < 4; ++t) {
      const SharedQuotient q = v.projected_terminal_quotient(t, s);
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::optional<bool> got = prepared_master_proof_result(v, s, k, t);
        if (!q) {
          EXPECT_EQ(got, std::nullopt) << "uncovered state " << s << " terminal " << t;
          continue;
        }
        ++covered;
        // A terminal whose bytes lack the slice's bytes has no job: never
        // positive, though the quotient covers the state.
        const U8Set slice_bytes = k == 0 ? bytes_of("abc") : bytes_of(" ");
        const bool filtered = !slice_bytes.is_subset(*tok.terminal_byte_support(t));
        const bool want = !filtered && terminal_partition_product_is_transparent(*q, *dfas[k], s).value();
        EXPECT_EQ(got, want) << "state " << s << " slice " << k << " terminal " << t;
        positives[k] += want;
      }
      if (!q) continue;
      const std::optional<std::uint32_t> r =
          projected_terminal_slice_repeat_radius(v, t, s, kSafeStringSliceId, *dfas[0], 5, 1u << 20);
      const std::optional<std::uint16_t> prepared = prepared_safe_radius(v.prepared_master, s, t);
      EXPECT_EQ(prepared.value_or(0), r.value_or(0)) << "state " << s << " terminal " << t;
      radius_hits += prepared.has_value();
    }
  // The fixture reaches every kind of answer.
  EXPECT_GT(covered, 0);
  EXPECT_GT(positives[0], 0);
  EXPECT_GT(positives[1], 0);
  EXPECT_GT(radius_hits, 0);
}

TEST(MasterProversAllSources, DegenerateInputs) {
  const Tokenizer tok = lexer();
  {  // A missing proof slice changes nothing.
    DynamicMaskVocab v = vocab_for(tok, /*whitespace=*/false);
    v.prepared_master.set_prover(intern_terminal_rows(std::vector<TerminalRow>(2 * tok.num_states())));
    const auto before = v.prepared_master;
    const AllSourcesProverCounts c = prepare_master_provers_all_sources(v, tok);
    EXPECT_EQ(c.entries, 0u);
    EXPECT_TRUE(v.prepared_master == before);
  }
  {  // No quotients: every table emptied, even one that held rows.
    DynamicMaskVocab v = vocab_for(tok, true, /*quotients=*/false);
    v.prepared_master.set_prover(intern_terminal_rows(std::vector<TerminalRow>(2 * tok.num_states(), TerminalRow{1})));
    prepare_master_provers_all_sources(v, tok);
    EXPECT_TRUE(v.prepared_master == PreparedMasterProofs());
  }
  {  // Radii off: the radius table is emptied even when it held data.
    DynamicMaskVocab v = vocab_for(tok);
    v.prepared_master.set_safe_radius(intern_radius_rows(std::vector<RadiusRow>(tok.num_states(), RadiusRow{{0, 1}})));
    prepare_master_provers_all_sources(v, tok);
    EXPECT_TRUE(v.prepared_master.safe_radius_row_ids->empty());
    EXPECT_FALSE(v.prepared_master.prover_row_ids->empty());
  }
  {  // Radii on with a cap of 0: every radius row is the one empty row.
    DynamicMaskVocab v = vocab_for(tok);
    v.llg_master_max_safe_chars = 0;
    const ScopedEnv radii("KESTRUM_EXPERIMENT_PREPARED_SAFE_RADII", "1");
    prepare_master_provers_all_sources(v, tok);
    EXPECT_EQ(v.prepared_master.safe_radius_row_ids->size(), tok.num_states());
    EXPECT_EQ(*v.prepared_master.safe_radius_offsets, (std::vector<std::uint32_t>{0, 0}));
  }
}

}  // namespace
}  // namespace kestrum::mask_vocab
