// Bindings of the vocabulary types.
#include "bind.h"

namespace kestrum::python {

void bind_vocab(nanobind::module_& m, nanobind::list& all) {
  (void)m;
  (void)all;
}

}  // namespace kestrum::python
