#include "base/invariant.h"

#include <unistd.h>

#include <cerrno>

namespace kestrum {

void fail_internal_invariant(std::string message) {
  throw InternalInvariantViolation{std::move(message)};
}
void fail_internal_invariant(std::string_view message) {
  throw InternalInvariantViolation{std::string(message)};
}
void fail_internal_invariant(const char* message) {
  throw InternalInvariantViolation{std::string(message)};
}

void fail_compilation(std::string message) { throw CompilationRefusal{std::move(message)}; }

void fail_compilation_resource_limit(std::string message) {
  throw CompilationResourceLimit{std::move(message)};
}
void fail_compilation_resource_limit(std::string_view message) {
  throw CompilationResourceLimit{std::string(message)};
}
void fail_compilation_resource_limit(const char* message) {
  throw CompilationResourceLimit{std::string(message)};
}

void fail_internal(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  throw InternalFailure(std::string(message));
}

}  // namespace kestrum
