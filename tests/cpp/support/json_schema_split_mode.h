// ScopedSplitMode: pins the calling thread's unanchored pattern split mode
// for a scope and restores the previous override afterwards, also when an
// assertion leaves the test early.
#pragma once

#include <optional>

#include "json_schema_string/string_split.h"

namespace kestrum::test_support {

class ScopedSplitMode {
 public:
  explicit ScopedSplitMode(json_schema::UnanchoredPatternSplitMode mode)
      : old_(json_schema::unanchored_pattern_split_mode_override()) {
    json_schema::set_unanchored_pattern_split_mode_override(mode);
  }
  ~ScopedSplitMode() { json_schema::set_unanchored_pattern_split_mode_override(old_); }
  ScopedSplitMode(const ScopedSplitMode&) = delete;
  ScopedSplitMode& operator=(const ScopedSplitMode&) = delete;

 private:
  std::optional<json_schema::UnanchoredPatternSplitMode> old_;
};

}  // namespace kestrum::test_support
