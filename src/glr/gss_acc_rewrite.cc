// Accumulator rewriting is templated over the accumulator types and the
// caller's function; everything lives in the header.
#include "glr/gss_acc_rewrite.h"
