// Lexer expressions in their binary wire form and their JSON form (first
// input byte: low bit). An expression that loads must write back to bytes
// that load to an equal expression, and compile (or stop at a resource
// limit); a small one must then accept exactly what the reference matcher
// accepts on probes cut from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/invariant.h"
#include "expr_reference.h"
#include "fuzz_support.h"
#include "lexer/expr.h"
#include "lexer_compiler/regex_build.h"

using namespace kestrum;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::limit_lexer_automata();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  Result<lexer::Expr> e = [&]() -> Result<lexer::Expr> {
    if (in.selector & 1) {
      return lexer::Expr::deserialize_json(
          std::string_view(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size()));
    }
    ByteReader r(in.bytes);
    return lexer::Expr::deserialize(r);
  }();
  if (!e.ok()) return 0;

  std::vector<std::uint8_t> wire;
  if (e->serialize(wire).ok()) {
    Result<std::size_t> n = e->serialized_size();
    fuzz::check(n.ok() && n.value() == wire.size(), "serialized size differs from the bytes");
    ByteReader r(wire);
    Result<lexer::Expr> back = lexer::Expr::deserialize(r);
    fuzz::check(back.ok() && r.remaining() == 0, "written expression does not reload");
    fuzz::check(back.value() == e.value(), "expression round trip changed it");
  }

  try {
    const lexer::DFA dfa = lexer_compiler::compile_terminal_expr_dfa(e.value());
    fuzz::check_against_reference(e.value(), dfa, in.bytes);
  } catch (const CompilationResourceLimit&) {
    // Refusing an expression too large to compile is an answer.
  }
  return 0;
}
