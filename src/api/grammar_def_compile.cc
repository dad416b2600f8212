#include "api/grammar_def_compile.h"

#include <utility>

#include "compiler/dynamic_compile.h"
#include "grammar/grammar_def_json.h"
#include "parse_table/glr_table.h"

namespace kestrum::api {

Result<constraint::Constraint> compile_grammar_def_json(std::string_view text, const Vocab& vocab) {
  KESTRUM_TRY(grammar::GrammarDef def, grammar::grammar_def_from_json(text));
  return catch_internal_invariant([&]() -> Result<constraint::Constraint> {
    // TODO: take the static compile once it exists; the dynamic one accepts
    // the same language and only fills masks more slowly.
    KESTRUM_TRY(compiler::DynamicConstraint dc,
                compiler::compile_dynamic_owned_impl(
                    std::move(def), vocab, parse_table::GlrTableConstruction::ExperimentalCoreMerged,
                    true, constraint::ordinary_dynamic()));
    constraint::Constraint c = std::move(dc).into_constraint();
    if (!c.late_bind_vocab.get()) c.late_bind_vocab.set(vocab);
    return c;
  });
}

}  // namespace kestrum::api
