// The vocabulary and grammars the saved-constraint seeds are compiled from.
// The constraint_load target binds the same vocabulary to bodies saved
// without theirs, so the seeds' external-vocabulary forms load there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vocab/vocab.h"

namespace kestrum::fuzz {

// Token id = position; the last id is the end token (byte 0x01).
inline const std::vector<std::string>& seed_tokens() {
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", "\"", "\"a", "a\"", ":", "1", "12", ",", " ", "true", "nu", "ll",
      "a", "b", "ab", "(", ")", "+", "x", "", "\x01"};
  return tokens;
}

inline std::uint32_t seed_end_token() { return static_cast<std::uint32_t>(seed_tokens().size() - 1); }

inline Vocab seed_vocab() {
  std::vector<Vocab::Pair> pairs;
  for (std::uint32_t i = 0; i < seed_tokens().size(); ++i)
    pairs.emplace_back(i, std::vector<std::uint8_t>(seed_tokens()[i].begin(), seed_tokens()[i].end()));
  return Vocab::create(std::move(pairs));
}

struct SeedGrammar {
  const char* name;
  bool kesg;
  const char* text;
};

inline const std::vector<SeedGrammar>& seed_grammars() {
  static const std::vector<SeedGrammar> g = {
      {"json", false,
       "?start: value\n?value: object | array | STRING | NUMBER | \"true\" | \"null\"\n"
       "object: \"{\" [pair (\",\" pair)*] \"}\"\npair: STRING \":\" value\n"
       "array: \"[\" [value (\",\" value)*] \"]\"\nSTRING: /\"[a-z ]*\"/\nNUMBER: /[0-9]+/\n%ignore \" \"\n"},
      {"sum", false, "start: e\ne: e \"+\" t | t\nt: \"x\" | \"(\" e \")\" | NUM\nNUM: /[0-9]+/\n"},
      {"words", true, "kesg 1; start s; nt s = w (\",\" w)*; t w = [ab]+;"},
  };
  return g;
}

}  // namespace kestrum::fuzz
