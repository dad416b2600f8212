#include "glr/leveled_gss.h"

// Every operation of the header is a template over the accumulator type.
