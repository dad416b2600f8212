// The dynamic constraint union, its assembly from runtime parts and the
// vocabulary's derived values.
#include "compiler/dynamic_constraint.h"

#include <gtest/gtest.h>

#include <random>

#include "compiler/dynamic_compile.h"
#include "compiler/dynamic_constraint_assembly.h"
#include "compiler/grammar_cases.h"
#include "compiler/terminal_factoring.h"
#include "compiler/vocab_prepare.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "lexer_compiler/regex_build.h"
#include "support/scoped_env.h"

namespace kestrum::compiler {
namespace {

using constraint::Constraint;
using kestrum::test_support::ScopedEnv;

// A record whose token bytes cover ids up to `max_id` (mask length
// max_id / 32 + 1 words).
Constraint record_up_to(uint32_t max_id) {
  Constraint c;
  c.token_bytes = constraint::token_bytes_map_from_pairs({{max_id, {'x'}}});
  return c;
}

DynamicConstraint union_of(std::vector<uint32_t> max_ids) {
  std::vector<Constraint> cs;
  for (uint32_t id : max_ids) cs.push_back(record_up_to(id));
  return DynamicConstraint::from_constraints(std::move(cs));
}

Constraint compiled(const char* lark, const Vocab& vocab) {
  Result<grammar::NamedGrammar> named = grammar_front::lark::parse_lark_to_named(lark);
  Result<grammar::GrammarDef> def = grammar::lower(*named);
  Result<DynamicConstraint> dc = compile_dynamic_owned_impl(
      *def, vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged, true,
      constraint::DynamicParserBackend::OrdinaryDynamic);
  EXPECT_TRUE(dc.ok());
  return std::move(dc).value().into_constraint();
}

template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const InternalInvariantViolation& v) {
    return v.message;
  }
  return "<no failure>";
}

TEST(DynamicConstraintUnion, FromAlternativesFlattensInOrder) {
  DynamicConstraint a = union_of({0, 1});
  a.composition_grammars[1] = grammar::GrammarDef{};
  a.composition_grammars[1]->start = 11;
  a.external_vocab_artifact_cache = std::make_shared<const std::vector<uint8_t>>(3, 1);
  DynamicConstraint b = union_of({2});
  std::vector<DynamicConstraint> inputs;
  inputs.push_back(std::move(a));
  inputs.push_back(std::move(b));
  DynamicConstraint merged = DynamicConstraint::from_alternatives(std::move(inputs));
  ASSERT_EQ(merged.alternative_count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(merged.alternative(i).body_max_original_token_id(), i);
  ASSERT_EQ(merged.composition_grammars.size(), 3u);
  EXPECT_FALSE(merged.composition_grammars[0].has_value());
  EXPECT_EQ(merged.composition_grammars[1]->start, 11u);
  EXPECT_EQ(merged.external_vocab_artifact_cache, nullptr);

  DynamicConstraint alone = union_of({4});
  alone.external_vocab_artifact_cache = std::make_shared<const std::vector<uint8_t>>(1, 9);
  std::vector<DynamicConstraint> one;
  one.push_back(std::move(alone));
  EXPECT_NE(DynamicConstraint::from_alternatives(std::move(one)).external_vocab_artifact_cache, nullptr);

  EXPECT_EQ(union_of({1, 2, 3}).composition_grammars.size(), 3u);
}

TEST(DynamicConstraintUnion, InvariantFailures) {
  EXPECT_EQ(invariant_message([] { DynamicConstraint::from_alternatives({}); }),
            "dynamic union requires at least one alternative");
  EXPECT_EQ(invariant_message([] { DynamicConstraint::from_constraints({}); }),
            "dynamic union requires at least one alternative");
  EXPECT_EQ(invariant_message([] { (void)union_of({1, 2}).into_constraint(); }),
            "a union dynamic constraint cannot be converted to one Constraint");
  EXPECT_NE(invariant_message([] { union_of({1, 2}).set_composition_grammar({}); }), "<no failure>");
  DynamicConstraint one = union_of({1});
  one.external_vocab_artifact_cache = std::make_shared<const std::vector<uint8_t>>();
  one.set_composition_grammar({});
  EXPECT_EQ(one.external_vocab_artifact_cache, nullptr);
}

TEST(DynamicConstraintUnion, MaskLengthAndConversion) {
  EXPECT_EQ(union_of({95, 159}).mask_len(), 5u);
  EXPECT_EQ(union_of({0}).mask_len(), 1u);
  DynamicConstraint empty = DynamicConstraint::from_constraints([] {
    std::vector<Constraint> v;
    v.emplace_back();
    return v;
  }());
  EXPECT_EQ(empty.mask_len(), 0u);
  std::vector<Constraint> parts = union_of({1, 2, 3}).into_constraints();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].body_max_original_token_id(), 3u);
}

TEST(DynamicConstraintUnion, LateGrammarPlaceholders) {
  DynamicConstraint dc = union_of({1, 2});
  dc.constraint.special_token_terminals = {{4, 100}, {5, 101}};
  dc.extra_constraints[0].special_token_terminals = {{7, 100}, {8, 100}};
  dc.constraint.late_grammar_slots = {{"stale", 0}};
  const std::pair<uint32_t, std::string> good[] = {{101, "lib"}, {200, "absent"}};
  DynamicConstraint first_only = union_of({1});
  first_only.constraint.special_token_terminals = {{4, 100}, {5, 101}};
  ASSERT_TRUE(first_only.attach_late_grammar_placeholders(good).ok());
  EXPECT_EQ(first_only.constraint.late_grammar_slots,
            (std::vector<constraint::LateGrammarSlot>{{"lib", 5}}));

  const std::pair<uint32_t, std::string> ambiguous[] = {{100, "x\"y"}};
  Result<void> r = dc.attach_late_grammar_placeholders(ambiguous);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Compilation error: compiled KESG external subgrammar \"x\\\"y\" has multiple hidden "
            "linker terminals");
  // The primary was processed before the failure and keeps its new slots.
  EXPECT_EQ(dc.constraint.late_grammar_slots, (std::vector<constraint::LateGrammarSlot>{{"x\"y", 4}}));

  ASSERT_TRUE(dc.attach_late_grammar_placeholders({}).ok());
  EXPECT_TRUE(dc.constraint.late_grammar_slots.empty());
}

TEST(DynamicConstraintUnion, StartGivesOneStatePerAlternative) {
  const Vocab vocab = test_support::vocab_of({{0, "a"}, {1, "b"}, {40, "ab"}});
  std::vector<Constraint> cs;
  cs.push_back(compiled("start: \"a\"\n", vocab));
  cs.push_back(compiled("start: \"b\"*\n", vocab));
  const DynamicConstraint dc = DynamicConstraint::from_constraints(std::move(cs));
  const DynamicConstraintState s = dc.start();
  EXPECT_EQ(s.states.size(), 2u);
  EXPECT_EQ(s.mask_len, 2u);
  EXPECT_FALSE(s.is_rejected());
  EXPECT_TRUE(s.is_accepting());  // the second alternative accepts the empty text
}

TEST(ConstraintAssembly, CoreAssemblyFromParts) {
  grammar::GrammarDef g;
  g.terminals = {grammar::Terminal::literal(0, "a"), grammar::Terminal::literal(1, "b")};
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g);
  auto make_parts = [&] {
    DynamicRuntimeParts p;
    p.tokenizer = lexer_compiler::build_regex(exprs).into_tokenizer(2, nullptr);
    p.terminal_display_names = {"a", "b"};
    p.token_bytes = constraint::token_bytes_map_from_pairs({{3, {}}, {5, {'x'}}, {9, {}}});
    return p;
  };
  {
    Result<Constraint> c = constraint_from_runtime_parts(make_parts(), {}, nullptr);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c->empty_byte_token_ids, (std::vector<uint32_t>{3, 9}));
    EXPECT_EQ(c->runtime_backend, constraint::ConstraintRuntimeBackend::Dynamic);
    EXPECT_TRUE(c->end_tokens->empty());
    EXPECT_EQ(c->parser_dwa, constraint::DWA::new_empty());
    EXPECT_EQ(c->runtime_source_state_offset, 0u);
    EXPECT_TRUE(c->composition_link_metadata_materialized);
    EXPECT_FALSE(c->tokenizer->exprs);  // no expressions given: none carried
    EXPECT_FALSE(c->ignore_expr.has_value());
    EXPECT_FALSE(c->table.table.has_value());
  }
  {
    DynamicRuntimeParts p = make_parts();
    p.terminal_exprs = std::vector<lexer::Expr>{exprs[0]};
    Result<Constraint> c = constraint_from_runtime_parts(std::move(p), {}, nullptr);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().display(),
              "Serialization error: dynamic payload terminal expressions must match tokenizer "
              "terminal count");
  }
  {
    const Vocab vocab = test_support::vocab_of({{3, ""}});
    EXPECT_EQ(invariant_message([&] { (void)constraint_from_runtime_parts(make_parts(), {}, &vocab); }),
              "compiled dynamic payload must retain its source vocabulary byte inventory");
    DynamicRuntimeParts p = make_parts();
    p.token_bytes = vocab.shared_entries();
    Result<Constraint> c = constraint_from_runtime_parts(std::move(p), {}, &vocab);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->empty_byte_token_ids, vocab_empty_byte_token_ids(vocab));  // the very same list
  }
}

TEST(ConstraintAssembly, CompileEntry) {
  grammar::GrammarDef g;
  g.terminals = {grammar::Terminal::literal(0, "a"), grammar::Terminal::literal(1, " ")};
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g);
  const Vocab vocab = test_support::vocab_of({{0, "a"}});
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  for (std::optional<uint32_t> ignore : {std::optional<uint32_t>(1), std::optional<uint32_t>(7)}) {
    DynamicConstraint dc = from_parts_with_dynamic_vocab_backend_unfinalized(
        constraint::DynamicParserBackend::OrdinaryDynamic, parse_table::GLRTable{}, {"a", "ws"},
        lexer_compiler::build_regex(exprs).into_tokenizer(2, shared), std::nullopt, ignore, {}, vocab, {});
    EXPECT_EQ(dc.alternative_count(), 1u);
    EXPECT_EQ(dc.composition_grammars.size(), 1u);
    EXPECT_EQ(dc.external_vocab_artifact_cache, nullptr);
    EXPECT_EQ(dc.constraint.ignore_expr.has_value(), *ignore == 1);
    EXPECT_TRUE(dc.constraint.table.table.has_value());
    EXPECT_EQ(dc.constraint.token_bytes, vocab.shared_entries());
    ASSERT_NE(dc.constraint.late_bind_vocab.get(), nullptr);
  }
  EXPECT_EQ(invariant_message([&] {
              from_parts_with_dynamic_vocab_backend_unfinalized(
                  constraint::DynamicParserBackend::TemplateDfa, parse_table::GLRTable{}, {"a", "ws"},
                  lexer_compiler::build_regex(exprs).into_tokenizer(2, shared), std::nullopt, std::nullopt, {},
                  vocab, {});
            }).rfind("compiler must prepare a complete native parser before Constraint materialization", 0),
            0u);
}

TEST(VocabPreparation, DerivedValuesAreComputedOnceAndShared) {
  const Vocab vocab = test_support::vocab_of({{0, "ab"}, {3, ""}, {9, ""}, {12, "xyz"}});
  const Vocab copy = vocab;
  auto packed = prepare_vocab_packed_token_bytes(vocab);
  EXPECT_EQ(prepare_vocab_packed_token_bytes(copy).get(), packed.get());
  std::vector<std::pair<uint32_t, std::string>> seen;
  packed->for_each([&](uint32_t id, constraint::TokenBytesView b) {
    seen.emplace_back(id, std::string(b.begin(), b.end()));
  });
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{0, "ab"}, {3, ""}, {9, ""}, {12, "xyz"}}));

  auto ids = vocab_empty_byte_token_ids(vocab);
  EXPECT_EQ(*ids, (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(vocab_empty_byte_token_ids(copy).get(), ids.get());
  EXPECT_TRUE(vocab_empty_byte_token_ids(Vocab())->empty());

  const Vocab fresh = test_support::vocab_of({{1, "q"}});
  const size_t before = fresh.compiler_cache_entry_count();
  prepare_vocab_for_dynamic_compile(fresh);
  EXPECT_EQ(fresh.compiler_cache_entry_count(), before + 2);  // packed bytes and digest
}

TEST(VocabPreparation, StaticPreparationStageLines) {
  const Vocab vocab = test_support::vocab_of({{1, "q"}});
  ScopedEnv profile("KESTRUM_PROFILE_VOCAB_PREPARE", "");
  testing::internal::CaptureStderr();
  prepare_vocab_for_compile(vocab);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t at = 0;
  for (const char* name : {"packed_token_bytes", "terminal_dwa", "possible_matches", "dynamic_mask"}) {
    const size_t found = err.find(std::string("[kestrum/profile][vocab_prepare] name=") + name + " ms=", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << err;
    at = found + 1;
  }
}

}  // namespace
}  // namespace kestrum::compiler

namespace kestrum::compiler {
namespace {

// A union of compiled alternatives against the same alternatives advanced
// one by one: a commit succeeds exactly when some alternative accepts it,
// the union accepts exactly when some surviving alternative does.
TEST(DynamicConstraintState, CommitsAgreeWithTheAlternativesAdvancedAlone) {
  const Vocab vocab = test_support::vocab_of(
      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "ba"}, {5, ""}, {6, "cc"}, {7, "bc"}});
  const char* grammars[] = {"start: \"a\" \"b\"*\n", "start: (\"a\" | \"b\")+ \"c\"\n",
                            "start: \"c\"+\n"};
  std::vector<Constraint> alternatives;
  for (const char* g : grammars) alternatives.push_back(compiled(g, vocab));
  const DynamicConstraint dc = DynamicConstraint::from_constraints(std::move(alternatives));

  std::mt19937 rng(13);
  for (int round = 0; round < 300; ++round) {
    DynamicConstraintState u = dc.start();
    std::vector<std::optional<constraint::ConstraintState>> alone;
    for (size_t i = 0; i < dc.alternative_count(); ++i) alone.emplace_back(dc.alternative(i).start_dynamic());
    for (int step = 0; step < 5; ++step) {
      const uint32_t token = rng() % 9;  // 8 is no token at all
      const bool by_bytes = rng() % 2 == 1 && token < 8;
      bool any = false, any_known = false;
      for (auto& s : alone) {
        if (!s) continue;
        any_known |= s->knows_token_id(token);
        const std::optional<std::span<const uint8_t>> bytes = vocab.get(token);
        const bool ok = by_bytes ? s->commit_bytes_raw(*bytes).ok() : s->commit_token_raw(token).ok();
        if (ok) any = true; else s.reset();
      }
      const size_t before = u.states.size();
      Result<void> r = by_bytes ? u.commit_bytes(*vocab.get(token)) : u.commit_token(token);
      if (!by_bytes && !any_known) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "Constraint state error: commit_token: token_id " +
                                           std::to_string(token) +
                                           " not in vocabulary or special-token terminals");
        EXPECT_EQ(u.states.size(), before);
        break;
      }
      ASSERT_EQ(r.ok(), any) << "round " << round << " step " << step;
      size_t live = 0;
      bool accepting = false;
      for (const auto& s : alone)
        if (s) {
          ++live;
          accepting |= s->is_accepting();
        }
      EXPECT_EQ(u.states.size(), live);
      EXPECT_EQ(u.is_accepting(), accepting);
      if (!r.ok()) {
        EXPECT_EQ(r.error().display(), "Constraint state error: commit rejected: no valid parser states remain");
        EXPECT_TRUE(u.is_rejected());
        EXPECT_TRUE(u.forced().empty());
        EXPECT_FALSE(u.commit_token(0).ok());
        break;
      }
    }
  }
}

TEST(DynamicConstraintState, ForcedNeedsEveryAlternativeToAgree) {
  const Vocab vocab = test_support::vocab_of({{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}});
  auto forced_of = [&](std::vector<const char*> grammars) {
    std::vector<Constraint> cs;
    for (const char* g : grammars) cs.push_back(compiled(g, vocab));
    const DynamicConstraint dc = DynamicConstraint::from_constraints(std::move(cs));
    return dc.start().forced();
  };
  const std::vector<uint32_t> alone = forced_of({"start: \"abc\"\n"});
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(forced_of({"start: \"abc\"\n", "start: \"a\" \"b\" \"c\"\n"}), alone);
  EXPECT_TRUE(forced_of({"start: \"abc\"\n", "start: \"xbc\"\n"}).empty());
  EXPECT_TRUE(forced_of({"start: \"a\"?\n", "start: \"abc\"\n"}).empty());
}

}  // namespace
}  // namespace kestrum::compiler
