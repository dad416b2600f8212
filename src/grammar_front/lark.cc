// Lark importer entry points; see lark.h.
#include "grammar_front/lark.h"

#include <utility>

#include "base/env.h"
#include "grammar_front/lark_normalize.h"
#include "grammar_front/lark_parse.h"

namespace kestrum::grammar_front::lark {

Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view text) {
  KESTRUM_TRY(NamedGrammar raw, parse_lark_raw(text));
  return normalize_lark_named(std::move(raw));
}

bool lark_right_linear_compression_enabled() {
  return env_flag_enabled_by_default("KESTRUM_ENABLE_RIGHT_LINEAR_COMPRESSION");
}

Result<NamedGrammar> parse_lark_to_named(std::string_view text) {
  KESTRUM_TRY(NamedGrammar grammar, parse_lark_to_named_uncompressed(text));
  if (lark_right_linear_compression_enabled()) {
    // TODO: call compress_large_right_linear_grammar here once the
    // direct-regular runtime exists: a fully compressed grammar keeps no
    // rules the table-driven runtime can serve. Until then: not compressed.
  }
  return grammar;
}

}  // namespace kestrum::grammar_front::lark
