// BuildOptions: what a caller asks of a compile besides the grammar and the
// vocabulary. Read by the compile routing (api/grammar.h, compile_with);
// the Python layer fills it from the keyword arguments of its compile
// methods. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "constraint/constraint.h"

namespace kestrum::api {

// How much of the constraint is precomputed. The values are the Python
// enumeration's.
enum class Optimization : uint8_t { Auto = 0, FastBuild = 1, Balanced = 2, FastRuntime = 3 };

// When a boundary of a composed constraint fires (None, Tokens, Exact).
using constraint::BoundaryTriggerDetail;

// The parser backend a caller may request. Only native template (table-free)
// constraints may be requested; the LR-table request is refused.
enum class ParserBackend : uint8_t { LrTable = 0, TemplateDfa = 1 };

struct BuildOptions {
  // End-of-sequence token ids, installed on the result after the compile.
  std::vector<uint32_t> end_tokens;
  // Native template parser components requested; every accepted options
  // value has it set.
  bool native_template = true;
  Optimization optimization = Optimization::Auto;
  // Absent counts as None.
  std::optional<BoundaryTriggerDetail> boundary_trigger;

  // TemplateDfa sets native_template and returns the options; LrTable is
  // refused with the Compilation error "LR-BACKED CONSTRAINT REQUEST IS
  // FORBIDDEN: only native template Constraints may be materialized".
  Result<BuildOptions> parser_backend(ParserBackend backend) && {
    if (backend == ParserBackend::LrTable)
      return Error::compilation(
          "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may be "
          "materialized");
    native_template = true;
    return std::move(*this);
  }
};

}  // namespace kestrum::api
