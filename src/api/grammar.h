// Grammar: the immutable grammar description a caller builds before
// compiling: the text of a grammar in one of four source languages plus the
// bindings of the externals a KESG grammar declares (`extern token`,
// `extern grammar`).
//
// Binding never changes a description: `bind` returns a new one sharing the
// source text. The Python layer replays a user's bindings in name order
// before every compile. Read by the compile routing (`compile_with`,
// api/compile.h) and, later, by the unlinked compile and constraint
// specifications.
//
// Binding names are ordered byte-wise and every walk over them goes in that
// order, so the first failing name in that order is the one reported.
// Names inside messages are written quoted and escaped (debug_quote).
//
// Immutable values, cheap to copy (the text and bound child descriptions
// are shared); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "grammar/grammar_expr.h"
#include "vocab/exact_token.h"
#include "vocab/vocab.h"

namespace kestrum::api {

// The values are part of the contract (Python enumeration, saved forms).
enum class SourceKind : uint8_t { Ebnf = 0, Lark = 1, JsonSchema = 2, Kesg = 3 };

class Grammar;

// What a binding name is bound to: a child grammar description (kind word
// "grammar"), or one or several exact tokens (kind word "token").
using GrammarValue = std::variant<std::shared_ptr<const Grammar>, ExactToken, ExactTokens>;

class Grammar {
 public:
  Grammar(SourceKind kind, std::string source)
      : kind_(kind), source_(std::make_shared<const std::string>(std::move(source))) {}

  static Grammar from_lark(std::string text) { return Grammar(SourceKind::Lark, std::move(text)); }
  static Grammar from_kesg(std::string text) { return Grammar(SourceKind::Kesg, std::move(text)); }
  static Grammar from_ebnf(std::string text) { return Grammar(SourceKind::Ebnf, std::move(text)); }
  static Grammar from_json_schema(std::string text) {
    return Grammar(SourceKind::JsonSchema, std::move(text));
  }

  SourceKind source_kind() const { return kind_; }
  std::string_view source() const { return *source_; }
  const std::map<std::string, GrammarValue>& bindings() const { return bindings_; }

  // A new description with `name` bound. Compilation errors, first that
  // applies: "external bindings require a KESG parent grammar"; the
  // declaration scan's own grammar error; "external {name} has kind {other},
  // not {kind}" or "no external {kind} named {name} is declared"; "external
  // {name} was bound more than once".
  Result<Grammar> bind(std::string_view name, Grammar value) const;
  Result<Grammar> bind(std::string_view name, ExactToken value) const;
  Result<Grammar> bind(std::string_view name, ExactTokens value) const;

  // Declared extern token names still unbound, and those of bound child
  // grammars as "{binding}.{name}", recursively; sorted, no repeats.
  Result<std::set<std::string>> unresolved_token_names() const;

  // The whole description, bindings included, as one named grammar for the
  // dynamic compile: each bound child grammar is resolved the same way and
  // takes the place of its `extern grammar`, and bound tokens must come from
  // `vocab`. `nested` is true for bound child grammars.
  Result<grammar::NamedGrammar> resolve_dynamic_source(const Vocab& vocab, bool nested) const;

 private:
  Result<Grammar> bind_value(std::string_view name, GrammarValue value) const;

  SourceKind kind_;
  std::shared_ptr<const std::string> source_;
  std::map<std::string, GrammarValue> bindings_;
};

}  // namespace kestrum::api
