// Checks behind the parser-admitted lexer projection (lexer_projection.cc;
// the restricted configurations themselves are methods of
// DynamicNfaScanCache, scan_cache.h).
#pragma once

#include <optional>
#include <string>

#include "tokenizer/tokenizer.h"

namespace kestrum::dynamic_mask {

// The projection drops lexer states by their stored possible-future
// terminals, so those must follow from the transitions: per state, the
// terminals matched or still possible in the epsilon closures of its byte
// successors (from every member of its own closure). The first state that
// disagrees, as an error text; none when all agree or the tokenizer has
// virtual lexer states (their futures are computed, not stored).
std::optional<std::string> check_stored_lexer_futures(const tokenizer::Tokenizer& tok);

}  // namespace kestrum::dynamic_mask
