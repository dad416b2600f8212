// Helpers shared by the fuzz targets: a check that aborts with a message
// (libFuzzer reports the abort with the input that caused it), and a split
// of the input into a selector byte and the rest, and the lowered lexer
// limits the text-input targets set before the first input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace kestrum::fuzz {

// Lexer determinization stops at lower state and move limits than by
// default, so that inputs needing huge automata (long patterns, wide
// bounded strings) end in well under a second.
inline void limit_lexer_automata() {
  setenv("KESTRUM_LEXER_MAX_DFA_STATES", "20000", 1);
  setenv("KESTRUM_LEXER_MAX_MOVE_WORDS", "4000000", 1);
}

// A loaded object answered inconsistently: a finding, not a rejection.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A result that must be ok; the error is printed with the finding.
template <class R>
void check_ok(const R& r, const char* what) {
  if (r.ok()) return;
  std::fprintf(stderr, "fuzz check failed: %s: %s\n", what, r.error().message().c_str());
  std::abort();
}

// The first byte picks a form; the rest are the form's bytes.
struct Selected {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> bytes;
};

inline Selected select(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::span<const std::uint8_t>(data + 1, size - 1)};
}

}  // namespace kestrum::fuzz
