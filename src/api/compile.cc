// Compile routing, the FAST_BUILD compile of a named grammar, the final
// boundary trigger and the largest original token id.
#include "api/compile.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compiler/dynamic_compile.h"
#include "grammar/choice_factor.h"
#include "grammar/lower.h"
#include "json_schema/lower.h"
#include "json_schema_string/partitions.h"

namespace kestrum::api {
namespace {

using constraint::Constraint;

Result<Constraint> compile_dynamic_single(const Grammar& grammar, const Vocab& vocab) {
  KESTRUM_TRY(grammar::NamedGrammar named, grammar.resolve_dynamic_source(vocab, false));
  const bool json = grammar.source_kind() == SourceKind::JsonSchema;
  return compile_dynamic_named_single(std::move(named), vocab,
                                      json ? parse_table::GlrTableConstruction::Lalr
                                           : parse_table::GlrTableConstruction::ExperimentalCoreMerged,
                                      json);
}

}  // namespace

Result<Constraint> compile_dynamic_named_single(grammar::NamedGrammar named, const Vocab& vocab,
                                                parse_table::GlrTableConstruction table_construction,
                                                bool json_schema) {
  named = grammar::factor_named_grammar(std::move(named));
  if (json_schema) KESTRUM_TRY_VOID(json_schema::prepare_json_schema_named(named));
  KESTRUM_TRY(grammar::GrammarDef def, grammar::lower(named));
  KESTRUM_TRY(compiler::DynamicConstraint dc,
              compiler::compile_dynamic_owned_impl(std::move(def), vocab, table_construction, true,
                                                   constraint::ordinary_dynamic()));
  return std::move(dc).into_constraint();
}

Result<void> apply_final_boundary_trigger(Constraint& c, std::optional<BoundaryTriggerDetail> detail) {
  const BoundaryTriggerDetail d = detail.value_or(BoundaryTriggerDetail::None);
  if (d == BoundaryTriggerDetail::Exact && !c.template_parser)
    return Error::compilation(
        "Exact boundary triggers require native template components; retained-LR Dynamic is "
        "unsupported");
  Result<void> built = c.build_boundary_trigger(d);
  if (!built.ok()) return Error::compilation(built.error().message());
  return {};
}

Result<Constraint> compile_with(const Grammar& grammar, const Vocab& vocab, BuildOptions options) {
  // The dynamic compile does not convert the failures its stages raise;
  // this entry does, so that no caller ever sees them unwind.
  return catch_internal_invariant([&]() -> Result<Constraint> {
    // TODO: route AUTO/FAST_RUNTIME to the static compile, BALANCED and bindings to theirs.
    KESTRUM_TRY(Constraint c, compile_dynamic_single(grammar, vocab));
    if (!c.late_bind_vocab.get()) c.late_bind_vocab.set(vocab);
    if (!c.late_grammar_slots.empty())
      return Error::compilation(absl::StrCat("external grammar ",
                                             debug_quote(c.late_grammar_slots.front().name),
                                             " is still unbound"));
    KESTRUM_TRY_VOID(apply_final_boundary_trigger(c, options.boundary_trigger));
    KESTRUM_TRY_VOID(c.with_end_tokens(options.end_tokens));
    return c;
  });
}

std::optional<uint32_t> max_original_token_id(const Constraint& c) {
  std::optional<uint32_t> m = c.body_max_original_token_id();
  if (c.end_tokens && !c.end_tokens->empty()) m = std::max(m.value_or(0), c.end_tokens->back());
  return m;
}

std::optional<uint32_t> max_original_token_id(const compiler::DynamicConstraint& dc) {
  std::optional<uint32_t> m;
  for (size_t i = 0; i < dc.alternative_count(); ++i)
    if (std::optional<uint32_t> v = max_original_token_id(dc.alternative(i)))
      m = std::max(m.value_or(0), *v);
  return m;
}

}  // namespace kestrum::api
