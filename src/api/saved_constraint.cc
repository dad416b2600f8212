// Save and load entries of the library surface.
#include "api/saved_constraint.h"

namespace kestrum::api {

Result<std::vector<std::uint8_t>> save_constraint(const constraint::Constraint& c,
                                                  bool external_vocab) {
  (void)c;
  (void)external_vocab;
  // TODO: write the saved constraint once the artifact writer lands.
  return Error::serialization("saving constraints is not available in this build yet");
}

Result<constraint::Constraint> load_constraint(std::span<const std::uint8_t> bytes,
                                               const std::optional<Vocab>& vocab) {
  (void)bytes;
  (void)vocab;
  // TODO: read the saved constraint (and bind it to `vocab` with
  // bind_vocab_exact) once the artifact reader lands.
  return Error::serialization("loading constraints is not available in this build yet");
}

}  // namespace kestrum::api
