// The binding layer's common ground: owned references, raising Python
// exceptions from C++, the guard every entry point runs inside, and boxed
// C++ values as Python objects.
//
// Conventions of every Python-facing function here:
//  - C++ code raises a Python exception by setting it and throwing
//    `PythonError` (the `raise_*` helpers do both); the guard turns that
//    back into a NULL return.
//  - A library `Error` becomes ValueError with its display text, nothing
//    added or removed.
//  - Any other C++ exception that escapes is an internal failure: the
//    guard raises it as `PanicException` (derived from BaseException, so a
//    plain `except Exception` does not swallow a library bug) and the
//    process goes on.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/invariant.h"

namespace kestrum::python {

// Thrown with a Python exception already set.
struct PythonError {};

[[noreturn]] inline void raise_current() { throw PythonError{}; }
[[noreturn]] void raise(PyObject* type, std::string_view text);
[[noreturn]] inline void raise_type_error(std::string_view text) { raise(PyExc_TypeError, text); }
[[noreturn]] inline void raise_value_error(std::string_view text) { raise(PyExc_ValueError, text); }
// The single conversion of a library error: ValueError with its display text.
[[noreturn]] void raise_api_error(const Error& error);

// The exception class of internal failures that escape a call.
PyObject* panic_exception_type();
// Creates the class once; false with a Python error set on failure.
bool init_panic_exception();

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  // Takes a new reference from a C API call; NULL means a Python error.
  static Ref checked(PyObject* owned) {
    if (!owned) raise_current();
    return Ref(owned);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Runs `body` (returning a new reference) and maps every C++ exception to a
// Python one; never lets an exception cross into the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const InternalInvariantViolation&) {
    // An unwinding payload that no catching compile entry covered.
    PyErr_SetString(panic_exception_type(),
                    "internal invariant failure outside a compile entry point");
  } catch (const CompilationResourceLimit&) {
    PyErr_SetString(panic_exception_type(),
                    "compilation resource limit outside a compile entry point");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception_type(), e.what());
  } catch (...) {
    PyErr_SetString(panic_exception_type(), "unknown internal failure");
  }
  if (!PyErr_Occurred()) PyErr_SetString(panic_exception_type(), "internal failure");
  return nullptr;
}

// Releases the interpreter lock for the scope; takes it back on every exit,
// exceptions included, before anything touches Python again. Code inside
// calls no interpreter function and changes no reference count.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* py_bool(bool v) { return PyBool_FromLong(v); }
Ref u32_list(const std::uint32_t* ids, std::size_t n);

// The qualified name of an object's type, as argument errors quote it.
std::string type_name(PyObject* o);

// ---------------------------------------------------------------------------
// C++ values boxed in Python objects. Each boxed C++ type T has one Python
// type, created once at import (`make_box_type`), reachable as
// `BoxType<T>::type`. Instances are immutable from Python: no constructor
// (calling the class raises "No constructor defined for {name}"), no
// attributes of their own.

template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

template <class T>
struct BoxType {
  static inline PyTypeObject* type = nullptr;
};

PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class T>
void box_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Box<T>*>(self)->value.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Creates the type of T from `spec` (name, doc, methods, properties, extra
// slots; basicsize, dealloc and the refusing constructor are filled here).
template <class T>
PyTypeObject* make_box_type(const char* name, const char* doc, PyMethodDef* methods,
                            PyGetSetDef* getset, PyType_Slot* extra = nullptr) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<T>)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (getset) slots.push_back({Py_tp_getset, getset});
  for (PyType_Slot* s = extra; s && s->slot; ++s) slots.push_back(*s);
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, static_cast<int>(sizeof(Box<T>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) return nullptr;
  BoxType<T>::type = reinterpret_cast<PyTypeObject*>(t);
  return BoxType<T>::type;
}

template <class T>
bool is_boxed(PyObject* o) {
  return PyObject_TypeCheck(o, BoxType<T>::type);
}

template <class T>
T& unbox(PyObject* o) {
  return reinterpret_cast<Box<T>*>(o)->value;
}

// A new Python object holding `value`.
template <class T>
PyObject* box(T value) {
  PyTypeObject* tp = BoxType<T>::type;
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) raise_current();
  new (&reinterpret_cast<Box<T>*>(o)->value) T(std::move(value));
  return o;
}

}  // namespace kestrum::python

// A vectorcall-style method or function for a PyMethodDef entry.
#define KESTRUM_FASTCALL(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
#define KESTRUM_FASTCALL_FLAGS (METH_FASTCALL | METH_KEYWORDS)
