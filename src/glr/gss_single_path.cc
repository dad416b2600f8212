#include "glr/gss_single_path.h"

// Every operation of the header is a template over the accumulator type.
