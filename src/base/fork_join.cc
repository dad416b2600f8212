// fork_join is a header-only template; this unit keeps the header compiled
// on its own.
#include "base/fork_join.h"
