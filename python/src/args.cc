// Argument binding and conversions.
#include "args.h"

#include <string>

namespace kestrum::python {
namespace {

std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void raise_missing(const Signature& sig, const std::vector<const char*>& names,
                                const char* kind) {
  std::string text = std::string(sig.function) + " missing " + std::to_string(names.size()) +
                     " required " + kind + (names.size() == 1 ? " argument: " : " arguments: ") +
                     quoted_names(names);
  raise_type_error(text);
}

}  // namespace

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const int total = static_cast<int>(sig.names.size());
  for (int i = 0; i < total; ++i) out[i] = nullptr;
  if (nargs > sig.positional) {
    std::string text = std::string(sig.function) + " takes ";
    if (sig.required != sig.positional)
      text += "from " + std::to_string(sig.required) + " to ";
    text += std::to_string(sig.positional) + " positional arguments but " +
            std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise_type_error(text);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int index = -1;
    int i = 0;
    for (const char* name : sig.names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
        index = i;
        break;
      }
      ++i;
    }
    const char* key_text = PyUnicode_AsUTF8(key);
    if (!key_text) raise_current();
    if (index < 0)
      raise_type_error(std::string(sig.function) + " got an unexpected keyword argument '" +
                       key_text + "'");
    if (out[index])
      raise_type_error(std::string(sig.function) + " got multiple values for argument '" +
                       key_text + "'");
    out[index] = args[nargs + k];
  }
  std::vector<const char*> missing;
  int i = 0;
  for (const char* name : sig.names) {
    if (i < sig.required && !out[i]) missing.push_back(name);
    ++i;
  }
  if (!missing.empty()) raise_missing(sig, missing, "positional");
}

void prefix_type_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (!utf8) {
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  std::string message = std::string("argument '") + name + "': " + utf8;
  Py_DECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

void raise_cannot_convert(PyObject* o, std::string_view kind) {
  raise_type_error("'" + type_name(o) + "' object cannot be converted to '" + std::string(kind) +
                   "'");
}

namespace {

// `o` as an int through __index__, split into the three ranges the
// conversions care about. Beyond 64 bits the interpreter's OverflowError.
std::uint64_t to_unsigned(PyObject* o, std::uint64_t max) {
  Ref index = Ref::checked(PyNumber_Index(o));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) raise_current();
  if (overflow < 0 || (overflow == 0 && v < 0))
    raise(PyExc_OverflowError, "number too small to fit in target type");
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(index.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
  }
  if (u > max) raise(PyExc_OverflowError, "number too large to fit in target type");
  return u;
}

}  // namespace

std::uint32_t to_u32(PyObject* o) { return static_cast<std::uint32_t>(to_unsigned(o, UINT32_MAX)); }
std::uint64_t to_u64(PyObject* o) { return to_unsigned(o, UINT64_MAX); }

std::uint32_t u32_arg(const char* name, PyObject* o) {
  return convert_argument(name, [&] { return to_u32(o); });
}

std::uint64_t u64_arg(const char* name, PyObject* o) {
  return convert_argument(name, [&] { return to_u64(o); });
}

std::vector<std::uint32_t> u32_list_arg(const char* name, PyObject* o) {
  return convert_argument(name, [&] {
    if (PyUnicode_Check(o)) raise_type_error("a str cannot be taken as a list of token IDs");
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
    std::vector<std::uint32_t> out;
    Ref it = Ref::checked(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref owned(item);
      out.push_back(to_u32(item));
    }
    if (PyErr_Occurred()) raise_current();
    return out;
  });
}

std::string text_arg(const char* name, PyObject* o) {
  if (!PyUnicode_Check(o)) convert_argument(name, [&]() -> int { raise_cannot_convert(o, "str"); });
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) raise_current();  // UnicodeEncodeError, unprefixed
  return std::string(s, static_cast<std::size_t>(n));
}

std::string_view bytes_arg(const char* name, PyObject* o) {
  if (!PyBytes_Check(o)) convert_argument(name, [&]() -> int { raise_cannot_convert(o, "bytes"); });
  return std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

bool is_numpy_bool(PyObject* o);  // mask_buffers.cc

bool bool_arg(const char* name, PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) raise_current();
    return t != 0;
  }
  convert_argument(name, [&]() -> int { raise_cannot_convert(o, "bool"); });
  return false;
}

PyObject* dict_arg(const char* name, PyObject* o) {
  if (!PyDict_Check(o)) convert_argument(name, [&]() -> int { raise_cannot_convert(o, "dict"); });
  return o;
}

}  // namespace kestrum::python
