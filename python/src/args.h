// Argument binding and conversion for every Python-facing function.
//
// Every method is a vectorcall function (METH_FASTCALL | METH_KEYWORDS):
// `bind_arguments` places the positional and keyword arguments onto the
// declared parameters, with the interpreter's usual texts for a wrong
// number or name of arguments ("Grammar.compile() missing 1 required
// positional argument: 'vocab'"). Conversions then run in parameter order;
// a conversion's own TypeError (exactly that class) is reported as
// "argument '{name}': {reason}", anything else passes unchanged. Integers
// outside u32 raise OverflowError without the argument prefix.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace kestrum::python {

// One function's parameters: `names` lists the positional-or-keyword
// parameters first (the first `required` of them without default), then
// `kwonly` keyword-only ones, all optional.
struct Signature {
  const char* function;  // "Grammar.compile()" or "vocab_stats()"
  std::initializer_list<const char*> names;
  int positional;
  int required;
};

// Fills `out` (one slot per name of `sig`, nullptr when not given).
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out);

// None counts as "not given" for every parameter whose default is None.
inline bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// When the pending Python error is exactly a TypeError, rewrites its text
// to "argument '{name}': {text}".
void prefix_type_error(const char* name);

// Runs `convert()`; a TypeError of exactly that class gets the
// "argument '{name}': " prefix.
template <class F>
auto convert_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    prefix_type_error(name);
    throw;
  }
}

// "'{type}' object cannot be converted to '{kind}'" as a TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* o, std::string_view kind);

// Bare conversions (no argument prefix).
std::uint32_t to_u32(PyObject* o);
std::uint64_t to_u64(PyObject* o);

// Conversions of one named argument.
std::uint32_t u32_arg(const char* name, PyObject* o);
std::uint64_t u64_arg(const char* name, PyObject* o);
std::vector<std::uint32_t> u32_list_arg(const char* name, PyObject* o);
std::string text_arg(const char* name, PyObject* o);
// The bytes of a `bytes` object (subclasses too), borrowed from it.
std::string_view bytes_arg(const char* name, PyObject* o);
bool bool_arg(const char* name, PyObject* o);
PyObject* dict_arg(const char* name, PyObject* o);

// A boxed module class, by its Python name.
template <class T>
T& instance_arg(const char* name, PyObject* o, const char* class_name) {
  if (!is_boxed<T>(o)) {
    convert_argument(name, [&]() -> int { raise_cannot_convert(o, class_name); });
  }
  return unbox<T>(o);
}

// The receiver of a method: the wrong class raises the bare conversion
// error (no argument name).
template <class T>
T& self_arg(PyObject* self, const char* class_name) {
  if (!self || !is_boxed<T>(self)) raise_cannot_convert(self ? self : Py_None, class_name);
  return unbox<T>(self);
}

}  // namespace kestrum::python
