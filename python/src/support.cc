// Raising helpers, the panic exception class and the boxed-type constructor.
#include "support.h"

#include <string>

namespace kestrum::python {
namespace {
PyObject* g_panic_exception = nullptr;
}  // namespace

void raise(PyObject* type, std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s) {
    PyErr_SetObject(type, s);
    Py_DECREF(s);
  }
  raise_current();
}

void raise_api_error(const Error& error) { raise(PyExc_ValueError, error.display()); }

bool init_panic_exception() {
  if (g_panic_exception) return true;
  g_panic_exception = PyErr_NewExceptionWithDoc(
      "kestrum.PanicException",
      "An internal failure of the native library that escaped a call.", PyExc_BaseException,
      nullptr);
  return g_panic_exception != nullptr;
}

PyObject* panic_exception_type() {
  return g_panic_exception ? g_panic_exception : PyExc_SystemError;
}

Ref u32_list(const std::uint32_t* ids, std::size_t n) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* v = PyLong_FromUnsignedLong(ids[i]);
    if (!v) raise_current();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

std::string type_name(PyObject* o) {
  PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
  if (q && PyUnicode_Check(q)) {
    const char* s = PyUnicode_AsUTF8(q);
    if (s) {
      std::string out(s);
      Py_DECREF(q);
      return out;
    }
  }
  Py_XDECREF(q);
  PyErr_Clear();
  return Py_TYPE(o)->tp_name;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = type->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + name).c_str());
  return nullptr;
}

}  // namespace kestrum::python
