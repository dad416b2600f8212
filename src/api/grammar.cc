// Grammar descriptions: binding, unresolved names and dynamic resolution.
#include "api/grammar.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "grammar_front/kesg.h"
#include "grammar_front/lark.h"

namespace kestrum::api {
namespace {

const char* kind_word(const GrammarValue& v) {
  return std::holds_alternative<std::shared_ptr<const Grammar>>(v) ? "grammar" : "token";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<Grammar> Grammar::bind(std::string_view name, Grammar value) const {
  return bind_value(name, std::make_shared<const Grammar>(std::move(value)));
}
Result<Grammar> Grammar::bind(std::string_view name, ExactToken value) const {
  return bind_value(name, std::move(value));
}
Result<Grammar> Grammar::bind(std::string_view name, ExactTokens value) const {
  return bind_value(name, std::move(value));
}

Result<Grammar> Grammar::bind_value(std::string_view name, GrammarValue value) const {
  if (kind_ != SourceKind::Kesg)
    return Error::compilation("external bindings require a KESG parent grammar");
  KESTRUM_TRY(grammar_front::KesgExternalDeclarations decls, grammar_front::external_declarations(*source_));
  const bool is_grammar = std::holds_alternative<std::shared_ptr<const Grammar>>(value);
  const std::vector<std::string>& same = is_grammar ? decls.subgrammars : decls.terminals;
  const std::vector<std::string>& other = is_grammar ? decls.terminals : decls.subgrammars;
  const char* kind = kind_word(value);
  const char* other_kind = is_grammar ? "token" : "grammar";
  if (!contains(same, name)) {
    if (contains(other, name))
      return Error::compilation(
          absl::StrCat("external ", debug_quote(name), " has kind ", other_kind, ", not ", kind));
    return Error::compilation(
        absl::StrCat("no external ", kind, " named ", debug_quote(name), " is declared"));
  }
  if (bindings_.contains(std::string(name)))
    return Error::compilation(
        absl::StrCat("external ", debug_quote(name), " was bound more than once"));
  Grammar out = *this;
  out.bindings_.emplace(std::string(name), std::move(value));
  return out;
}

Result<std::set<std::string>> Grammar::unresolved_token_names() const {
  std::set<std::string> out;
  if (kind_ == SourceKind::Kesg) {
    KESTRUM_TRY(grammar_front::KesgExternalDeclarations decls, grammar_front::external_declarations(*source_));
    for (std::string& t : decls.terminals)
      if (!bindings_.contains(t)) out.insert(std::move(t));
  }
  for (const auto& [name, value] : bindings_) {
    const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value);
    if (child == nullptr) continue;
    KESTRUM_TRY(std::set<std::string> inner, (*child)->unresolved_token_names());
    for (const std::string& c : inner) out.insert(absl::StrCat(name, ".", c));
  }
  return out;
}

Result<grammar::NamedGrammar> Grammar::resolve_dynamic_source(const Vocab& vocab,
                                                              bool nested) const {
  switch (kind_) {
    case SourceKind::Lark:
      return grammar_front::lark::parse_lark_to_named(*source_);
    case SourceKind::Ebnf:
      // TODO: the EBNF front end comes with the remaining front ends.
      return Error::compilation("EBNF grammars are not supported yet");
    case SourceKind::JsonSchema:
      // TODO: the JSON Schema front end comes with its own issue.
      return Error::compilation("JSON Schema grammars are not supported yet");
    case SourceKind::Kesg:
      break;
  }
  std::vector<std::pair<std::string, grammar::NamedGrammar>> children;
  std::vector<grammar_front::KesgTokenBinding> tokens;
  for (const auto& [name, value] : bindings_) {
    if (const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value)) {
      KESTRUM_TRY(grammar::NamedGrammar g, (*child)->resolve_dynamic_source(vocab, true));
      children.emplace_back(name, std::move(g));
    } else if (const auto* token = std::get_if<ExactToken>(&value)) {
      if (!token->targets(vocab))
        return Error::compilation(absl::StrCat("external token ", debug_quote(name),
                                               " was built for an incompatible vocabulary"));
      tokens.push_back(grammar_front::KesgTokenBinding{name, {token->id()}});
    } else {
      const auto& set = std::get<ExactTokens>(value);
      if (!set.targets(vocab))
        return Error::compilation(absl::StrCat("external token ", debug_quote(name),
                                               " was built for an incompatible vocabulary"));
      tokens.push_back(grammar_front::KesgTokenBinding{name, set.ids()});
    }
  }
  if (!children.empty())
    // TODO: inlining bound child grammars comes with subgrammar binding.
    return Error::compilation(absl::StrCat("binding external grammar ",
                                           debug_quote(children.front().first),
                                           " is not supported yet"));
  return grammar_front::from_kesg_with_external_terminals(*source_, tokens);
}

}  // namespace kestrum::api
