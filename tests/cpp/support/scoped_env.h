// ScopedEnv: sets (or unsets) one environment variable for the lifetime of
// the object and restores the previous state afterwards. Test-only; the
// environment is process-wide, so tests using it must not run in parallel
// threads of one process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestrum::test_support {

class ScopedEnv {
 public:
  // `value` null unsets the variable; the default sets it to "".
  explicit ScopedEnv(const char* name, const char* value = "") : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : ScopedEnv(name, value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kestrum::test_support
