// Lexer DFAs in their binary record form and their JSON form (first input
// byte: low bit). A DFA that loads must write back to bytes that load to an
// equal DFA, answer its queries, minimize to an automaton that accepts the
// same probes per group, and serve as a tokenizer that scans.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "expr_reference.h"
#include "fuzz_support.h"
#include "lexer/lexer_dfa.h"
#include "tokenizer/tokenizer.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  Result<lexer::DFA> d = [&]() -> Result<lexer::DFA> {
    if (in.selector & 1) {
      return lexer::DFA::deserialize_json(
          std::string_view(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size()));
    }
    ByteReader r(in.bytes);
    return lexer::DFA::deserialize(r);
  }();
  if (!d.ok()) return 0;
  const lexer::DFA& dfa = d.value();

  ByteWriter w;
  if (dfa.serialize(w).ok()) {
    const std::vector<std::uint8_t> bytes = w.take();
    Result<std::size_t> n = dfa.serialized_size();
    fuzz::check(n.ok() && n.value() == bytes.size(), "serialized size differs from the bytes");
    ByteReader r(bytes);
    Result<lexer::DFA> back = lexer::DFA::deserialize(r);
    fuzz::check(back.ok() && r.remaining() == 0, "written DFA does not reload");
    fuzz::check(back.value() == dfa, "DFA round trip changed it");
  }

  (void)dfa.structural_hash();
  (void)dfa.transition_count();
  (void)dfa.min_match_byte_len();
  (void)dfa.all_singleton_epsilon_closures();
  if (dfa.num_states() == 0) return 0;

  const lexer::DFA min = dfa.minimize();
  const std::uint32_t groups = static_cast<std::uint32_t>(std::min<std::size_t>(dfa.num_groups(), 4));
  for (const std::string& p : fuzz::probes_of(in.bytes))
    for (std::uint32_t g = 0; g < groups; ++g)
      fuzz::check(fuzz::dfa_accepts(dfa, p, g) == fuzz::dfa_accepts(min, p, g),
                  "minimized DFA accepts differently");

  const tokenizer::Tokenizer tok = tokenizer::Tokenizer::from_parts(
      dfa, static_cast<std::uint32_t>(dfa.num_groups()), nullptr);
  (void)tok.execute_from_state(in.bytes.first(std::min<std::size_t>(in.bytes.size(), 32)), 0);
  return 0;
}
