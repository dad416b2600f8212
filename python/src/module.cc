// The CPython extension module _kestrum. Bindings stay thin: they convert
// arguments, release the interpreter lock where the work is heavy (compile,
// save, load), and call one library function each.
//
// Import prepares the process (allocator purge mode, the NumPy interface
// and the array-borrow table, the optional certification pool), then adds
// the public classes, the `_internal` tooling submodule and `__all__`.
#include <Python.h>

#include <cstdlib>

#include "bindings.h"
#include "support.h"

#if defined(KESTRUM_USE_MIMALLOC)
#include <mimalloc.h>
#endif

namespace kestrum::python {

bool add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Ref fresh(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all, key.get()) < 0) return false;
  return PyDict_SetItem(dict, key.get(), obj) == 0;
}

namespace {

// Purged allocator memory is reset rather than decommitted unless the
// environment says otherwise (either variable present, whatever its value).
void set_allocator_purge_mode() {
  if (std::getenv("MIMALLOC_PURGE_DECOMMITS") || std::getenv("MIMALLOC_RESET_DECOMMITS")) return;
#if defined(KESTRUM_USE_MIMALLOC) && MI_MALLOC_VERSION >= 210
  mi_option_set(mi_option_purge_decommits, 0);
#endif
  // Older allocators have no purge mode to choose; they keep their own.
}

// TODO: warm the dedicated certification pool once it exists (it starts its
// workers at import when configured); until then there is nothing to start.
void warm_ti_pool() {}

PyModuleDef internal_def = {
    PyModuleDef_HEAD_INIT, "_internal", "Unstable internal API.", -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

bool add_internal_module(PyObject* module) {
  Ref internal(PyModule_Create(&internal_def));
  if (!internal) return false;
  // The published tooling table fills in as its library functions land;
  // the module-level __all__ exists from the start.
  Ref all(PyList_New(0));
  if (!all || PyModule_AddObject(internal.get(), "__all__", all.get()) < 0) return false;
  all.release();
  if (!register_internal_grammar_functions(internal.get()) ||
      !register_internal_vocab_functions(internal.get()))
    return false;
  return add_to_module(module, "_internal", internal.get());
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kestrum", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

PyObject* init_module() {
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  // The library keeps process-wide state; one interpreter owns it.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "kestrum can only be imported by the main interpreter of a process");
    return nullptr;
  }
  set_allocator_purge_mode();
  if (!init_numpy()) return nullptr;
  warm_ti_pool();
  if (!init_panic_exception()) return nullptr;

  Ref m(PyModule_Create(&module_def));
  if (!m) return nullptr;
  if (!register_grammar(m.get()) || !register_exact_tokens(m.get()) ||
      !register_enums(m.get()) || !register_vocab(m.get()) || !register_constraint(m.get()) ||
      !add_internal_module(m.get()))
    return nullptr;
  static const char* const kAll[] = {"Grammar",   "UnlinkedConstraint", "ExactToken",
                                     "ExactTokens", "Optimization",     "BoundaryTriggerDetail",
                                     "Vocab",     "Constraint",         "ConstraintState",
                                     "_internal"};
  Ref all(PyList_New(0));
  if (!all) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());
  for (const char* name : kAll) {
    // A class still waiting for its library layer is left out.
    if (!PyDict_GetItemString(dict, name)) continue;
    Ref s(PyUnicode_FromString(name));
    if (!s || PyList_Append(all.get(), s.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(dict, "__all__", all.get()) < 0) return nullptr;
  if (PyModule_AddStringConstant(m.get(), "__version__", "0.1.0") < 0) return nullptr;
  g_module = m.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace kestrum::python

PyMODINIT_FUNC PyInit__kestrum() {
  return kestrum::python::guarded([] { return kestrum::python::init_module(); });
}
