// Regular expressions: the validator, the parser in byte and UTF-8 mode
// (first input byte: low bit) and compilation of what they accept. A pattern
// the validator passes parses to its end; the parsed expression compiles (or
// stops at a resource limit) and, when small, accepts exactly what the
// reference matcher accepts on probes cut from the pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/invariant.h"
#include "expr_reference.h"
#include "fuzz_support.h"
#include "lexer/expr.h"
#include "lexer/regex_parse.h"
#include "lexer/regex_validate.h"
#include "lexer_compiler/regex_build.h"

using namespace kestrum;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<std::uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Lexer determinization stops at a lower state limit than by default, so
// that inputs needing huge automata end in well under a second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KESTRUM_LEXER_MAX_DFA_STATES", "20000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Selected in = fuzz::select(data, size);
  const std::string_view pattern(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size());
  const bool utf8 = in.selector & 1;

  const bool valid = !lexer::validate_regular_regex(pattern).has_value();
  if (valid) {
    const auto [e, end] = lexer::parse_alternation(pattern, 0, true);
    fuzz::check(end == pattern.size(), "a valid pattern does not parse to its end");
  }
  // UTF-8 mode reads characters: it is only defined on valid UTF-8, and an
  // unvalidated `\x` may split a character (a documented invariant stop).
  if (utf8 && !valid && (!valid_utf8(pattern) || pattern.find("\\x") != std::string_view::npos))
    return 0;

  const lexer::Expr e = lexer::parse_regex(pattern, utf8);
  try {
    const lexer::DFA dfa = lexer_compiler::compile_terminal_expr_dfa(e);
    fuzz::check_against_reference(e, dfa, in.bytes);
  } catch (const CompilationResourceLimit&) {
  }
  return 0;
}
