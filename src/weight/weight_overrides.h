// Sparse per-state overrides: rebuild a weight with the token sets of a few
// TSIDs (Weight::with_sparse_tsid_overrides) or TSID ranges
// (Weight::with_sparse_tsid_range_overrides_intersection, which also
// intersects the patched weight with a second weight) replaced, in one pass
// instead of one union or difference per TSID. Declared in weight/weight.h.
//
// Contract: override lists ascending, disjoint and below TSID u32::MAX (the
// full weight's sentinel); callers sort them first. An override with an empty
// set removes its TSIDs; an override outside the weight adds them. The full
// weight is never patched.
//
// Threading: any thread; results are interned.
#pragma once

#include "weight/weight.h"
