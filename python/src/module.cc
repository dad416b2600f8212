// The CPython extension module _kestrum. Bindings stay thin: they convert
// arguments, release the interpreter lock where work is heavy, and call one
// library function each.

#include <nanobind/nanobind.h>

#include "bind.h"

namespace nb = nanobind;

NB_MODULE(_kestrum, m) {
  m.doc() = "kestrum native extension";
  m.attr("__version__") = "0.1.0";
  nb::list all;
  kestrum::python::bind_vocab(m, all);
  m.attr("__all__") = all;
}
