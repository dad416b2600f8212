// Subset and disjointness tests of weights: Weight::is_subset and
// Weight::is_disjoint (declared in weight/weight.h).
//
// Both answer the empty and full operands first (the full weight is a
// sentinel whose stored pair is not its content), then walk both maps once,
// forward only, and stop at the first witness. They build no set, touch no
// memo or interner and never fail. Read-only: any thread.
#pragma once

#include "weight/weight.h"
