// The grammar table of the compile tests: small Lark and KESG grammars
// covering what the dynamic road must handle (JSON, arithmetic with
// precedence, keywords against identifiers, ignored white space, an
// ambiguous grammar, overlapping terminals, nullable rules), each with a
// small vocabulary whose tokens cross terminal boundaries (multi-terminal
// tokens, tokens ending inside a terminal, an empty-byte token).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vocab/vocab.h"

namespace kestrum::compiler::test_support {

struct GrammarCase {
  const char* name;
  bool kesg;  // else Lark
  std::string text;
  std::vector<std::pair<uint32_t, std::string>> tokens;
};

inline Vocab vocab_of(const std::vector<std::pair<uint32_t, std::string>>& tokens) {
  std::vector<Vocab::Pair> pairs;
  for (const auto& [id, text] : tokens) pairs.emplace_back(id, std::vector<uint8_t>(text.begin(), text.end()));
  return Vocab::create(std::move(pairs));
}

inline const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"json", false,
       R"G(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[a-z]*"/
NUMBER: /-?[0-9]+/
%ignore /[ ]+/
)G",
       {{0, "{"}, {1, "}"}, {2, "["}, {3, "]"}, {4, ","}, {5, ":"}, {6, "\""}, {7, "\"a"}, {8, "b\""},
        {9, "1"}, {10, "23"}, {11, "-"}, {12, "true"}, {13, "tr"}, {14, "ue"}, {15, " "}, {16, "null"},
        {17, "\":"}, {18, "],"}, {19, ""}, {20, "\"\""}, {21, "fa"}, {22, "lse"}}},
      {"arithmetic", false,
       R"G(start: sum
sum: sum "+" product | sum "-" product | product
product: product "*" atom | product "/" atom | atom
atom: NUMBER | "(" sum ")" | "-" atom
NUMBER: /[0-9]+/
)G",
       {{0, "1"}, {1, "2"}, {2, "+"}, {3, "*"}, {4, "("}, {5, ")"}, {6, "-"}, {7, "/"}, {8, "12"},
        {9, "+1"}, {10, "*("}, {11, ")+"}, {12, ""}}},
      {"keywords", false,
       R"G(start: stmt+
stmt: "if" NAME "then" NAME ";" | NAME "=" NAME ";"
NAME: /[a-z]+/
%ignore " "
)G",
       {{0, "if"}, {1, "i"}, {2, "f"}, {3, "then"}, {4, "th"}, {5, "en"}, {6, "x"}, {7, "iff"}, {8, ";"},
        {9, "="}, {10, " "}, {11, "x;"}, {12, " if "}, {13, "ifx"}}},
      {"ambiguous", false,
       R"G(start: e
e: e "+" e | e e | "a" | "b"
)G",
       {{0, "a"}, {1, "b"}, {2, "+"}, {3, "ab"}, {4, "a+"}, {5, "+b"}, {6, ""}}},
      {"overlapping", false,
       R"G(start: (A | B | C)+
A: /a+/
B: /ab/
C: /b+c?/
)G",
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "bc"}, {5, "aab"}, {6, "abc"}}},
      {"nullable_rules", false,
       R"G(start: x y x
x: "a"? 
y: "b"* "c"?
)G",
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "bc"}, {5, "ca"}, {6, ""}}},
      {"kesg_keywords", true,
       R"G(kesg 1; start s; ignore ws; t ws = [ ]+; t name = [a-z]+;
nt s = stmt s | stmt; nt stmt = "let" name "=" name ";";)G",
       {{0, "let"}, {1, "le"}, {2, "t"}, {3, "x"}, {4, "="}, {5, ";"}, {6, " "}, {7, "letx"}, {8, "x;"}}},
      {"kesg_nullable", true, R"G(kesg 1; start s; nt s = a? "b"*; t a = "a";)G",
       {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "bb"}, {4, ""}}},
  };
  return cases;
}

}  // namespace kestrum::compiler::test_support
