#include "glr/parser_union.h"

#include <utility>

#include "glr/gss_merge.h"
#include "glr/gss_push_pop.h"

namespace kestrum::glr {

void merge_into(ParseGss& acc, ParseGss other) {
  if (is_empty(other)) return;
  if (is_empty(acc)) {
    acc = std::move(other);
    return;
  }
  acc.root = merge_upper(acc.root, other.root);
}

ParseGss push_states(ParseGss g, std::span<const std::uint32_t> states) {
  for (std::uint32_t s : states) g = push(g, s);
  return g;
}

}  // namespace kestrum::glr
