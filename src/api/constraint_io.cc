#include "api/constraint_io.h"

namespace kestrum::api {

Result<std::vector<std::uint8_t>> save_constraint(const constraint::Constraint& c, bool external_vocab) {
  return external_vocab ? artifact::save_without_vocab(c) : artifact::save(c);
}

Result<constraint::Constraint> load_constraint(std::span<const std::uint8_t> bytes, const Vocab* vocab) {
  return artifact::load_with_vocab_policy(bytes, vocab);
}

Result<constraint::Constraint> load_constraint(std::vector<std::uint8_t>&& bytes, const Vocab* vocab) {
  return artifact::load_with_vocab_policy(std::move(bytes), vocab);
}

}  // namespace kestrum::api
