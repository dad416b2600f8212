// The commit oracle shared by the constraint and api tests: a table of
// grammars (Lark and KESG) with small vocabularies whose tokens cross
// terminal boundaries, and a driver that commits random token sequences
// into states of a constraint and checks every commit against the
// brute-force reference of commit_reference.h: a commit succeeds exactly
// when the reference finds the text live, `is_accepting` agrees with it
// after every successful commit, and token commits and byte commits of the
// same texts end in the same parse stacks.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "grammar/grammar_def.h"
#include "grammar_front/kesg.h"
#include "grammar_front/lark.h"
#include "grammar/lower.h"
#include "support/commit_reference.h"

namespace kestrum::constraint::commit_oracle {

struct GrammarCase {
  const char* name;
  bool kesg;
  const char* text;
  std::vector<std::string> tokens;  // token id = position
};

inline const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"json",
       false,
       R"G(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[a-z ]*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
%ignore /[ \n]+/
)G",
       {"{", "}", "[", "]", "\"", "\"a", "a\"", "\":", "1", "12", ".5", "-", ",", " ", "tr", "ue",
        "true", "null", "{\"", "\"}", "\"\"", "", "a b", "1,", "]}", "[1", "nu", "ll"}},
      {"arithmetic",
       false,
       R"G(
?start: sum
?sum: product | sum "+" product | sum "-" product
?product: atom | product "*" atom
?atom: NUMBER | "(" sum ")" | "-" atom
NUMBER: /[0-9]+/
%ignore " "
)G",
       {"1", "2", "12", "+", "-", "*", "(", ")", "1+", "+1", ")*", " ", "(1", "", "23", "*(", "- "}},
      {"keywords",
       false,
       R"G(
start: stmt+
stmt: "if" NAME "then" NAME ";" | NAME "=" NAME ";"
NAME: /[a-z]+/
%ignore " "
)G",
       {"if", "i", "f", "then", "the", "n", "x", "xy", "=", ";", " ", "if ", "n;", "a=b", "", "ifx",
        " then", "en"}},
      {"ambiguous",
       false,
       R"G(
start: e
e: e "+" e | e "*" e | "a"
)G",
       {"a", "+", "*", "a+", "+a", "a*a", "", "aa", "+*"}},
      {"overlapping",
       false,
       R"G(
start: item+
item: AB | AS | BS ";"
AB: "ab"
AS: /a+/
BS: /b+/
)G",
       {"a", "b", "ab", "aab", "ba", "abab", ";", "b;", "", "aa", "bb"}},
      {"nullable",
       false,
       R"G(
start: a b c
a: "x"?
b: "y"*
c: ["z" "z"?]
)G",
       {"x", "y", "z", "xy", "yz", "xyz", "yy", "zz", "", "zy"}},
      {"kesg_list",
       true,
       R"G(kesg 1; start s; ignore ws; t ws = [ ]+; nt s = "[" items "]"; nt items = item | item "," items; t item = [a-z]+;)G",
       {"[", "]", ",", "a", "ab", "b", " ", "[a", "a]", "a,", ", ", "", "b]"}},
      {"kesg_keywords",
       true,
       R"G(kesg 1; start s; ignore ws; t ws = [ ]+; nt s = "let" name "=" name | name; t name = [a-z]+;)G",
       {"let", "le", "t", "x", "=", " ", "let ", "letx", "", "x=", "y"}},
  };
  return cases;
}

inline grammar::GrammarDef lower_case(const GrammarCase& gc) {
  auto named = gc.kesg ? grammar_front::from_kesg(gc.text) : grammar_front::lark::parse_lark_to_named(gc.text);
  if (!named.ok()) ADD_FAILURE() << named.error().display();
  auto def = grammar::lower(named.value());
  if (!def.ok()) ADD_FAILURE() << def.error().display();
  return std::move(def).value();
}

inline std::vector<std::pair<std::uint32_t, std::string>> numbered(const std::vector<std::string>& tokens) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) out.emplace_back(i, tokens[i]);
  return out;
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs `sequences` random walks of up to `steps` tokens over states of `c`
// (compiled for the case's grammar and `numbered(gc.tokens)`). Each step
// prefers tokens that keep the text live (so walks go deep) but also
// commits dead ones. `label` names the constraint's build in failures.
inline void run_commit_oracle(const GrammarCase& gc, const Constraint& c, const std::string& label,
                              int sequences, int steps, std::uint32_t seed) {
  SCOPED_TRACE(std::string(gc.name) + " (" + label + ")");
  const commit_reference::Reference ref(lower_case(gc));
  ASSERT_EQ(c.start().is_accepting(), ref.analyse("").accepting);

  std::mt19937 rng(seed);
  for (int q = 0; q < sequences; ++q) {
    ConstraintState by_id = c.start();
    ConstraintState by_bytes = c.start();
    std::string text;
    std::vector<std::string> trace;
    for (int step = 0; step < steps; ++step) {
      std::vector<std::uint32_t> live;
      for (std::uint32_t id = 0; id < gc.tokens.size(); ++id)
        if (!gc.tokens[id].empty() && ref.analyse(text + gc.tokens[id]).live) live.push_back(id);
      std::uint32_t id;
      if (!live.empty() && rng() % 8 != 0) {
        id = live[rng() % live.size()];
      } else {
        id = static_cast<std::uint32_t>(rng() % gc.tokens.size());
      }
      const std::string& tok = gc.tokens[id];
      trace.push_back(tok);
      // A token without bytes moves no lexer; the dynamic engine refuses it.
      const commit_reference::Reference::Outcome want =
          tok.empty() ? commit_reference::Reference::Outcome{} : ref.analyse(text + tok);
      const Result<void> got = by_id.commit_token(id);
      std::string where = "tokens:";
      for (const std::string& t : trace) where += " [" + t + "]";
      ASSERT_EQ(got.ok(), want.live) << where << (got.ok() ? "" : " -> " + got.error().display());
      if (tok.empty() && !by_id.is_rejected()) {
        // A compile may leave a token without bytes out of the vocabulary:
        // then the commit is refused as unknown and changes nothing.
        trace.pop_back();
        continue;
      }
      if (!tok.empty()) {
        const Result<void> got_bytes = by_bytes.commit_bytes(as_bytes(tok));
        ASSERT_EQ(got_bytes.ok(), want.live) << where << " (bytes)";
      }
      if (!want.live) {
        EXPECT_TRUE(by_id.is_rejected()) << where;
        EXPECT_EQ(got.error().display(),
                  "Constraint state error: commit rejected: no valid parser states remain")
            << where;
        break;
      }
      text += tok;
      ASSERT_EQ(by_id.is_accepting(), want.accepting) << where;
      auto a = by_id.debug_parser_stacks();
      auto b = by_bytes.debug_parser_stacks();
      ASSERT_TRUE(a.ok() && b.ok());
      ASSERT_EQ(*a, *b) << where;
    }
  }
}

}  // namespace kestrum::constraint::commit_oracle
