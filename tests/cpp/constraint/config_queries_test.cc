// Configuration queries (vocabulary binding, boundary trigger and its token
// scan, priming ids, the backend switch) and parser-backend access with its
// LR-table guard.
#include <gtest/gtest.h>

#include "constraint/constraint.h"
#include "constraint_fixture.h"
#include "support/scoped_env.h"

namespace kestrum::constraint {
namespace {

using constraint_testing::build_fixture;
using constraint_testing::vocab_pairs;
using U32s = std::vector<std::uint32_t>;

TEST(ConfigQueries, BindVocabExact) {
  auto fx = build_fixture(R"(start: "a" "b")", {{0, "a"}, {1, "b"}});
  Constraint c = fx.constraint->clone();
  c.late_bind_vocab.reset();
  // Equal contents, different table: the constraint takes the bound one.
  Vocab same = Vocab::create(vocab_pairs({{0, "a"}, {1, "b"}}));
  ASSERT_TRUE(c.bind_vocab_exact(same).ok());
  EXPECT_EQ(c.token_bytes, same.shared_entries());
  ASSERT_TRUE(c.bind_vocab_exact(same).ok());  // twice is fine
  // Same bytes, other exact-only ids: refused as another exact vocabulary.
  Vocab exact = Vocab::new_with_exact_token_ids(vocab_pairs({{0, "a"}, {1, "b"}}), U32s{7});
  auto r = c.bind_vocab_exact(exact);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "constraint was not compiled for the supplied exact vocabulary");
  // Other bytes on an unbound record: refused as another vocabulary.
  c.late_bind_vocab.reset();
  auto r2 = c.bind_vocab_exact(Vocab::create(vocab_pairs({{0, "a"}, {1, "c"}})));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "constraint was not compiled for the supplied vocabulary");
}

TEST(ConfigQueries, TokenBytesMatchAgainstPackedTables) {
  auto fx = build_fixture(R"(start: "a")", {{0, "a"}, {3, "xyz"}});
  Constraint c = fx.constraint->clone();
  c.packed_token_bytes = std::make_shared<const PackedTokenBytes>(
      PackedTokenBytes::from_runtime_entries(*c.token_bytes).value());
  c.token_bytes = empty_token_bytes_map();
  EXPECT_TRUE(c.token_bytes_match_vocab(Vocab::create(vocab_pairs({{0, "a"}, {3, "xyz"}}))));
  EXPECT_FALSE(c.token_bytes_match_vocab(Vocab::create(vocab_pairs({{0, "a"}, {3, "xy"}}))));
  EXPECT_FALSE(c.token_bytes_match_vocab(Vocab::create(vocab_pairs({{0, "a"}}))));
  Vocab cached = Vocab::create(vocab_pairs({{0, "a"}, {3, "xyz"}}));
  cached.vocab_derived_cache_set_internal(std::make_shared<const VocabPackedTokenBytes>(
      VocabPackedTokenBytes{PackedTokenBytes::from_runtime_entries(cached.entries()).value()}));
  EXPECT_TRUE(c.token_bytes_match_vocab(cached));
  // The packed table answers token lookups and iteration.
  EXPECT_EQ(c.body_max_original_token_id(), 3u);
  EXPECT_EQ(c.max_token_byte_len(), 3u);
  EXPECT_EQ(c.token_bytes_iter().size(), 2u);
  ASSERT_TRUE(c.token_bytes_for(3).has_value());
  EXPECT_FALSE(c.token_bytes_for(2).has_value());
}

TEST(ConfigQueries, BoundaryTokenScan) {
  // Terminals: "ab" and "c". From any state, a token is a trigger when a
  // terminal completes before its last byte.
  auto fx = build_fixture(R"(start: ("ab" | "c")+)",
                          {{0, "ab"}, {1, "abc"}, {2, "c"}, {3, ""}, {4, "cc"}, {5, "ca"}, {6, "zab"}});
  Constraint c = fx.constraint->clone();
  ASSERT_TRUE(c.build_boundary_trigger(BoundaryTriggerDetail::None).ok());
  EXPECT_EQ(c.boundary_trigger.debug_string(), "None");
  c.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(1, 0);
  ASSERT_TRUE(c.build_boundary_trigger(BoundaryTriggerDetail::Tokens).ok());
  // "ab" completes a terminal only with its last byte (never examined);
  // "abc", "cc" and "ca" complete one inside; "zab" dies at once.
  EXPECT_EQ(c.boundary_trigger.debug_string(), "Tokens([1, 4, 5])");
  EXPECT_EQ(c.serialized_artifact_cache, nullptr);
  EXPECT_EQ(c.exact_boundary_trigger_candidates(), (U32s{0, 1, 4, 5, 6}));
  EXPECT_FALSE(c.build_boundary_trigger(BoundaryTriggerDetail::Exact).ok());
}

TEST(ConfigQueries, PlaceholderOnlySpecialTokens) {
  Constraint c;
  c.token_bytes = token_bytes_map_from_pairs(vocab_pairs({{1, "x"}}));
  c.special_token_terminals = {{5, 1}, {5, 8}, {6, 8}, {5, 9}, {7, 10}};
  EXPECT_EQ(c.placeholder_only_special_tokens({5, 6}), (U32s{8, 8, 9}));
  EXPECT_EQ(c.placeholder_only_special_tokens({5}), (U32s{9}));
  EXPECT_TRUE(c.placeholder_only_special_tokens({}).empty());
}

TEST(ConfigQueries, PrimingIdsStopAfterSixteen) {
  EXPECT_EQ(initial_commit_prime_token_ids(U32s{0xFFFF, 0}), [] {
    U32s v;
    for (std::uint32_t i = 0; i < 16; ++i) v.push_back(i);
    return v;
  }());
  EXPECT_FALSE(initial_commit_prime_token_ids(U32s{0xFFFF, 1}).has_value());
  EXPECT_EQ(initial_commit_prime_token_ids(U32s{0, 0}), U32s{});
  EXPECT_EQ(initial_commit_prime_token_ids(U32s{0x80000000u, 0x2}), (U32s{31, 33}));
}

TEST(ConfigQueries, DynamicTemplateBackendSwitch) {
  struct Case {
    const char* value;
    DynamicParserBackend backend;
  };
  const Case cases[] = {{nullptr, DynamicParserBackend::OrdinaryDynamic},
                        {" yes ", DynamicParserBackend::TemplateDfa},
                        {"1", DynamicParserBackend::TemplateDfa},
                        {"true", DynamicParserBackend::TemplateDfa},
                        {"YES", DynamicParserBackend::OrdinaryDynamic},
                        {"y", DynamicParserBackend::OrdinaryDynamic},
                        {"", DynamicParserBackend::OrdinaryDynamic}};
  for (const Case& k : cases) {
    test_support::ScopedEnv env("KESTRUM_DYNAMIC_TEMPLATE_DFA", k.value);
    EXPECT_EQ(ordinary_dynamic(), k.backend) << (k.value ? k.value : "<unset>");
  }
}

TEST(ParserBackend, TableBranchesAndTheGuard) {
  auto fx = build_fixture(R"(start: "a" "b")", {{0, "a"}});
  const Constraint& c = *fx.constraint;
  const parse_table::GLRTable& t = c.retained_lr_table();
  EXPECT_FALSE(c.parser_has_controls());
  EXPECT_TRUE(c.parser_control_terminals().empty());
  EXPECT_FALSE(c.parser_is_control_terminal(0));
  EXPECT_FALSE(c.table_has_ambiguity());
  for (std::uint32_t s = 0; s < t.num_states + 2; ++s) {
    BitSet all = BitSet::all(t.num_terminals + 1);
    const BitSet* row = c.parser_advance_row(s);
    if (s >= t.num_states) {
      EXPECT_EQ(row, nullptr);
      EXPECT_FALSE(c.parser_advance_row_intersects(s, all));
      continue;
    }
    // The answer agrees with the action row's keys.
    bool any = false;
    t.action[s].for_each_key([&](std::uint32_t) { any = true; });
    EXPECT_EQ(c.parser_advance_row_intersects(s, all), any) << s;
  }
  // Without advance rows the action keys answer.
  Constraint rows_gone = c.clone();
  rows_gone.table.table->advance.clear();
  for (std::uint32_t s = 0; s < t.num_states; ++s)
    EXPECT_EQ(rows_gone.parser_advance_row_intersects(s, BitSet::all(t.num_terminals + 1)),
              c.parser_advance_row_intersects(s, BitSet::all(t.num_terminals + 1)));
  EXPECT_EQ(rows_gone.parser_advance_row(0), nullptr);
  Constraint none = c.clone();
  none.table.table.reset();
  try {
    (void)none.parser_has_controls();
    FAIL();
  } catch (const InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, kLrRuntimeAccessForbidden);
  }
}

TEST(ParserBackend, TemplateParserBranches) {
  Constraint c;
  auto p = std::make_shared<TemplateParser>();
  p->state_count = 3;
  BitSet row(4);
  row.set(2);
  p->possible = {row, BitSet(4)};
  c.template_parser = p;
  EXPECT_TRUE(c.table_has_ambiguity());
  EXPECT_EQ(c.parser_advance_row(0), &p->possible[0]);
  EXPECT_EQ(c.parser_advance_row(2), nullptr);
  EXPECT_TRUE(c.parser_advance_row_intersects(0, BitSet::all(4)));
  EXPECT_FALSE(c.parser_advance_row_intersects(1, BitSet::all(4)));
  EXPECT_TRUE(c.parser_control_terminals().empty());
  EXPECT_FALSE(c.parser_is_control_terminal(2));
  auto composed = std::make_shared<TemplateParser>(*p);
  composed->composition = std::make_shared<const TemplateComposition>(TemplateComposition{3, 1});
  c.template_parser = composed;
  EXPECT_EQ(c.parser_advance_row(0), nullptr);
  EXPECT_TRUE(c.parser_advance_row_intersects(2, BitSet::all(4)));
  EXPECT_FALSE(c.parser_advance_row_intersects(2, BitSet(4)));
  EXPECT_FALSE(c.parser_advance_row_intersects(3, BitSet::all(4)));
  EXPECT_TRUE(c.parser_has_controls());
}

TEST(ConstraintStart, RuntimeKindPredicates) {
  Constraint c;
  c.table.table = parse_table::GLRTable{};
  EXPECT_FALSE(c.uses_sparse_direct_regular_runtime());
  c.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  EXPECT_TRUE(c.uses_sparse_direct_regular_runtime());
  c.template_parser = std::make_shared<const TemplateParser>();
  EXPECT_FALSE(c.uses_sparse_direct_regular_runtime());

  StaticDynamicOverlayMetadata o;
  o.segmented_parser_components.push_back(SegmentedParserComponent{nullptr, std::nullopt});
  o.segmented_parser_links.push_back(ScopedSubgrammarLink{});
  o.segmented_mask_authoritative = true;
  c.static_dynamic_overlay = o;
  EXPECT_TRUE(c.uses_compact_segmented_parser_runtime());
  c.static_dynamic_overlay->segmented_parser_components[0].boundary =
      SegmentedBoundaryShard{SegmentedBoundaryShard::DynamicTerminalTrie{}};
  EXPECT_FALSE(c.uses_compact_segmented_parser_runtime());
  c.static_dynamic_overlay->segmented_parser_components[0].boundary.reset();
  c.static_dynamic_overlay->segmented_parser_links.clear();
  EXPECT_FALSE(c.uses_compact_segmented_parser_runtime());
}

}  // namespace
}  // namespace kestrum::constraint
