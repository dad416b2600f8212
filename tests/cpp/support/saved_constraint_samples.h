// Small saved constraints for tests and for the seed corpus of the
// saved-constraint fuzz target: one grammar over a ten-token vocabulary,
// compiled with FAST_BUILD and saved in the three forms a reader meets:
// a bare body, a "KESROOT2" envelope with an end token, and a body without
// its vocabulary (which loads only with `sample_vocab()`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/compile.h"
#include "api/constraint_io.h"
#include "api/grammar.h"
#include "vocab/vocab.h"

namespace kestrum::test_support {

inline Vocab sample_vocab() {
  const std::vector<std::string> tokens = {"[", "]", ",", "1", "12", "[1", "],", " ", "", "x"};
  std::vector<Vocab::Pair> pairs;
  for (std::uint32_t id = 0; id < tokens.size(); ++id)
    pairs.emplace_back(id, std::vector<std::uint8_t>(tokens[id].begin(), tokens[id].end()));
  return Vocab::create(std::move(pairs));
}

struct SavedSample {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool needs_vocab;
};

// Empty when the compile or a save fails (the caller reports it).
inline std::vector<SavedSample> saved_constraint_samples() {
  const api::Grammar grammar = api::Grammar::from_lark(R"G(
start: list
list: "[" [item ("," item)*] "]"
item: NUMBER | list
NUMBER: /[0-9]+/
%ignore " "
)G");
  const Vocab vocab = sample_vocab();
  std::vector<SavedSample> out;
  for (const bool with_end : {false, true}) {
    api::BuildOptions options;
    options.optimization = api::Optimization::FastBuild;
    if (with_end) options.end_tokens = {10};
    Result<constraint::Constraint> c = api::compile_with(grammar, vocab, options);
    if (!c.ok()) return {};
    for (const bool external : {false, true}) {
      if (external && !with_end) continue;
      Result<std::vector<std::uint8_t>> bytes = api::save_constraint(*c, external);
      if (!bytes.ok()) return {};
      out.push_back(SavedSample{external ? "external" : with_end ? "envelope" : "body", std::move(bytes).value(),
                                external});
    }
  }
  return out;
}

}  // namespace kestrum::test_support
