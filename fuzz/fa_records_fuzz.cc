// The records of the finite automata over i32 labels (fa::NFA, fa::DFA; the
// first input byte picks one). A record that loads must write back to its
// bytes that load to an equal automaton; a DFA is minimized by
// Hopcroft refinement and compared with the Moore-style reference; a small
// acyclic NFA is determinized and minimized.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/record.h"
#include "finite_automata/determinize.h"
#include "finite_automata/dfa.h"
#include "finite_automata/minimize.h"
#include "finite_automata/nfa.h"
#include "fuzz_support.h"

using namespace kestrum;

namespace {

template <class T>
bool decode(std::span<const std::uint8_t> bytes, T& out, std::size_t& used) {
  RecordDecoder d(bytes);
  if (!d.read(out)) return false;
  used = d.position();
  return true;
}

template <class T>
void round_trip(const T& v) {
  const std::vector<std::uint8_t> again = encode_record(v);
  T back;
  std::size_t used = 0;
  fuzz::check(decode(std::span<const std::uint8_t>(again), back, used) && used == again.size(),
              "written record does not reload");
  fuzz::check(back == v, "record round trip changed the automaton");
}

// Bounds for the exponential or quadratic steps.
constexpr std::size_t kMaxDfaStates = 2000;
constexpr std::size_t kMaxNfaStates = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  std::size_t used = 0;
  if (in.selector & 1) {
    fa::NFA nfa;
    if (!decode(in.bytes, nfa, used)) return 0;
    round_trip(nfa);
    if (nfa.states.size() > kMaxNfaStates || !nfa.compute_is_acyclic()) return 0;
    // A lone transition target outside the states is a documented
    // invariant stop of determinize; the record form carries such targets.
    for (const fa::NFAState& st : nfa.states)
      for (const auto& [label, targets] : st.transitions)
        for (std::uint32_t t : targets)
          if (t >= nfa.states.size()) return 0;
    const fa::DFA d = fa::determinize(nfa);
    const fa::DFA m = fa::minimize_acyclic(d);
    fuzz::check(m.states.size() <= std::max<std::size_t>(d.states.size(), 1),
                "minimization added states");
  } else {
    fa::DFA dfa;
    if (!decode(in.bytes, dfa, used)) return 0;
    round_trip(dfa);
    if (dfa.states.size() > kMaxDfaStates) return 0;
    const fa::DFA fast = fa::minimize_cyclic(dfa);
    const fa::DFA slow = fa::minimize_cyclic_reference(dfa);
    fuzz::check(fast == slow, "Hopcroft and reference minimization differ");
  }
  return 0;
}
