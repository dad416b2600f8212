// Registration functions of the binding, one per area; each adds its class
// names to the module's __all__ list.
#pragma once

#include <nanobind/nanobind.h>

namespace kestrum::python {

void bind_vocab(nanobind::module_& m, nanobind::list& all);

}  // namespace kestrum::python
