#include "glr/gss_push_pop.h"

#include "base/env.h"

namespace kestrum::glr {

bool partial_segment_pop_enabled() {
  // Presence alone disables, whatever the value (even empty or "0").
  static const bool enabled = !env_present("KESTRUM_DISABLE_PARTIAL_SEGMENT_POP");
  return enabled;
}

}  // namespace kestrum::glr
