#include "api/saved_constraint.h"

#include <utility>

#include "api/constraint_io.h"

namespace kestrum::api {

Result<constraint::Constraint> load_constraint_for_vocab(std::vector<std::uint8_t>&& bytes,
                                                         const Vocab* vocab) {
  KESTRUM_TRY(constraint::Constraint c, load_constraint(std::move(bytes), vocab));
  if (vocab) {
    // The binder's own failure text, reported as a serialization error like
    // every other load failure.
    Result<void> bound = c.bind_vocab_exact(*vocab);
    if (!bound.ok()) return Error::serialization(bound.error().message());
  }
  return c;
}

}  // namespace kestrum::api
