// The result forms of the commit engine: success or the text of a refused
// commit (`CommitResult`), the three outcomes of the end-token step, and the
// fixed texts the engine reports.
//
// Engine functions answer with the bare text; the public commits of
// `ConstraintState` wrap it into `Error::state` ("Constraint state error: "
// and the text). Plain values.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kestrum::constraint {

inline constexpr const char* kCommitRejected = "commit rejected: no valid parser states remain";
inline constexpr const char* kRecursiveResetRoutingFailed = "recursive tokenizer reset routing failed";
inline constexpr const char* kSequenceTerminated = "sequence has already terminated";

// Success, or the text of a failed commit.
class [[nodiscard]] CommitResult {
 public:
  static CommitResult success() { return CommitResult(); }
  static CommitResult failure(std::string text) { return CommitResult(std::move(text)); }
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The failure text; empty on success.
  const std::string& error() const {
    static const std::string none;
    return error_ ? *error_ : none;
  }

 private:
  CommitResult() = default;
  explicit CommitResult(std::string text) : error_(std::move(text)) {}
  std::optional<std::string> error_;
};

// The end-token step: the id was an end token and was handled (the commit
// is done), the id is no end token (the ordinary commit follows), or the
// step refused the commit with a text.
struct EndTokenOutcome {
  enum class Kind : unsigned char { Handled, NotEndToken, Error };
  Kind kind = Kind::NotEndToken;
  std::string error;
  static EndTokenOutcome handled() { return {Kind::Handled, {}}; }
  static EndTokenOutcome not_end_token() { return {Kind::NotEndToken, {}}; }
  static EndTokenOutcome failure(std::string text) { return {Kind::Error, std::move(text)}; }
};

}  // namespace kestrum::constraint
