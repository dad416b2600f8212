// The enumeration classes Optimization and BoundaryTriggerDetail.
//
// Values are instances of their class held as class attributes. They
// compare equal to instances of the same class with the same number and to
// plain integers (`Optimization.BALANCED == 2`), define no ordering and no
// hash (a class with equality and no hash is unhashable, so values cannot
// be dictionary keys), and have no `__index__`: an enumeration parameter
// never takes an int, and an int parameter never takes an enumeration.
#include <cstdint>
#include <string>

#include "args.h"
#include "bindings.h"

namespace kestrum::python {
namespace {

struct EnumInfo {
  const char* class_name;
  const char* const* value_names;
  int count;
};

constexpr const char* kOptimizationNames[] = {"AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"};
constexpr const char* kBoundaryNames[] = {"NONE", "TOKENS", "EXACT"};
constexpr EnumInfo kOptimization{"Optimization", kOptimizationNames, 4};
constexpr EnumInfo kBoundary{"BoundaryTriggerDetail", kBoundaryNames, 3};

template <class T>
const EnumInfo& info();
template <>
const EnumInfo& info<OptimizationValue>() { return kOptimization; }
template <>
const EnumInfo& info<BoundaryTriggerValue>() { return kBoundary; }

template <class T>
PyObject* enum_repr(PyObject* self) {
  const EnumInfo& e = info<T>();
  std::uint8_t v = unbox<T>(self).value;
  std::string text = std::string(e.class_name) + "." + e.value_names[v];
  return PyUnicode_FromString(text.c_str());
}

template <class T>
PyObject* enum_int(PyObject* self) {
  return PyLong_FromLong(unbox<T>(self).value);
}

template <class T>
PyObject* enum_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_boxed<T>(a)) Py_RETURN_NOTIMPLEMENTED;
  long long lhs = unbox<T>(a).value;
  bool equal;
  if (is_boxed<T>(b)) {
    equal = lhs == unbox<T>(b).value;
  } else if (PyIndex_Check(b)) {
    PyObject* index = PyNumber_Index(b);
    if (!index) return nullptr;
    int overflow = 0;
    long long rhs = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (rhs == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && rhs == lhs;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

template <class T>
bool register_enum(PyObject* module, const char* qualified, const char* doc) {
  PyType_Slot slots[] = {
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr<T>)},
      {Py_tp_str, reinterpret_cast<void*>(&enum_repr<T>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare<T>)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int<T>)},
      {0, nullptr},
  };
  PyTypeObject* type = make_box_type<T>(qualified, doc, nullptr, nullptr, slots);
  if (!type) return false;
  const EnumInfo& e = info<T>();
  for (int i = 0; i < e.count; ++i) {
    PyObject* v = guarded([&] { return box(T{static_cast<std::uint8_t>(i)}); });
    if (!v) return false;
    int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), e.value_names[i], v);
    Py_DECREF(v);
    if (rc < 0) return false;
  }
  bool ok = add_to_module(module, e.class_name, reinterpret_cast<PyObject*>(type));
  return ok;
}

}  // namespace

bool register_enums(PyObject* module) {
  return register_enum<OptimizationValue>(
             module, "kestrum.Optimization",
             "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged.") &&
         register_enum<BoundaryTriggerValue>(
             module, "kestrum.BoundaryTriggerDetail",
             "Optional boundary-query metadata, built before compile or link returns.");
}

api::Optimization optimization_arg(const char* name, PyObject* o) {
  return static_cast<api::Optimization>(instance_arg<OptimizationValue>(name, o, "Optimization").value);
}

constraint::BoundaryTriggerDetail boundary_trigger_arg(const char* name, PyObject* o) {
  return static_cast<constraint::BoundaryTriggerDetail>(
      instance_arg<BoundaryTriggerValue>(name, o, "BoundaryTriggerDetail").value);
}

}  // namespace kestrum::python
