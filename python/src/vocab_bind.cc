// Bindings of the vocabulary types: Vocab, ExactToken, ExactTokens, and the
// vocabulary statistics of the _internal submodule.
//
// Arguments are taken as plain handles and converted here so that refusals
// carry the module's texts ("argument 'id': ...", "number too large to fit in
// target type") rather than the binding library's generic overload error.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bind.h"
#include "vocab/exact_token.h"
#include "vocab/vocab.h"
#include "vocab/vocab_prefix_tree.h"

namespace nb = nanobind;

namespace kestrum::python {
namespace {

// Raised with a Python error already set.
[[noreturn]] void throw_python_error() { throw nb::python_error(); }

[[noreturn]] void throw_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

[[noreturn]] void throw_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw_python_error();
}

std::string py_type_name(nb::handle h) {
  return Py_TYPE(h.ptr())->tp_name;
}

// "'list' object cannot be converted to 'dict'"
std::string cannot_convert(nb::handle h, const char* kind) {
  return "'" + py_type_name(h) + "' object cannot be converted to '" + kind + "'";
}

// Converts an integer-like object to a u32. Non-integers raise the
// interpreter's own TypeError; out-of-range values an OverflowError.
std::uint32_t to_u32(nb::handle h) {
  PyObject* index = PyNumber_Index(h.ptr());
  if (!index) throw_python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    Py_DECREF(index);
    throw_python_error();
  }
  if (overflow > 0) {
    // Within 64 unsigned bits it is merely too large for a u32; beyond that
    // the interpreter reports its own overflow.
    unsigned long long u = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      throw_python_error();
    }
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    throw_python_error();
  }
  Py_DECREF(index);
  if (overflow < 0 || v < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    throw_python_error();
  }
  if (v > static_cast<long long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    throw_python_error();
  }
  return static_cast<std::uint32_t>(v);
}

// Runs a conversion of argument `name`; a TypeError of exactly that class
// gets the "argument '{name}': " prefix, anything else passes unchanged.
template <class F>
auto convert_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (nb::python_error& e) {
    if (e.type().is(PyExc_TypeError)) {
      std::string text = std::string("argument '") + name + "': " +
                         nb::str(e.value()).c_str();
      PyErr_SetString(PyExc_TypeError, text.c_str());
      throw_python_error();
    }
    throw;
  }
}

std::uint32_t u32_argument(const char* name, nb::handle h) {
  return convert_argument(name, [&] { return to_u32(h); });
}

std::vector<std::uint32_t> u32_list_argument(const char* name, nb::handle h) {
  return convert_argument(name, [&] {
    if (PyUnicode_Check(h.ptr())) {
      throw_type_error("a str is not a sequence of token IDs");
    }
    if (!PySequence_Check(h.ptr())) {
      throw_type_error(cannot_convert(h, "Sequence[int]"));
    }
    std::vector<std::uint32_t> out;
    nb::object it = nb::steal(PyObject_GetIter(h.ptr()));
    if (!it.is_valid()) throw_python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
      nb::object owned = nb::steal(item);
      out.push_back(to_u32(owned));
    }
    if (PyErr_Occurred()) throw_python_error();
    return out;
  });
}

PyObject* dict_argument(const char* name, nb::handle h) {
  if (!PyDict_Check(h.ptr())) {
    throw_type_error(std::string("argument '") + name + "': " +
                     cannot_convert(h, "dict"));
  }
  return h.ptr();
}

std::vector<std::uint8_t> copy_bytes(PyObject* b) {
  const char* data = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  return std::vector<std::uint8_t>(data, data + n);
}

// Walks a dict in iteration order; `key_is_id` says which side is the id.
// The items are copied into a list of owned (key, value) tuples first: an
// id's `__index__` is user code that may change or clear the dict, which
// would free borrowed items and break a walk over the dict itself.
Vocab vocab_from_dict(PyObject* dict, bool key_is_id) {
  nb::object items = nb::steal(PyDict_Items(dict));
  if (!items.is_valid()) throw_python_error();
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<Vocab::Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The list owns the tuple and the tuple its two items; nothing else
    // holds the list, so user code cannot change either.
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (key_is_id) {
      std::uint32_t id = to_u32(key);
      if (!PyBytes_Check(value)) throw_value_error("vocab values must be Python bytes");
      pairs.emplace_back(id, copy_bytes(value));
    } else {
      if (!PyBytes_Check(key)) throw_value_error("vocab keys must be Python bytes");
      std::vector<std::uint8_t> bytes = copy_bytes(key);
      pairs.emplace_back(to_u32(value), std::move(bytes));
    }
  }
  return Vocab::create(std::move(pairs));
}

// The Python-side vocabulary: the library value plus the end-of-generation
// ids of a llama.cpp model (empty for the dictionary constructors).
struct PyVocab {
  std::vector<std::uint32_t> llama_cpp_end_token_ids;
  Vocab vocab;
};

[[noreturn]] void no_constructor(const char* cls) {
  throw_type_error(std::string("No constructor defined for ") + cls);
}

nb::dict vocab_stats(const PyVocab& v) {
  const Vocab& vocab = v.vocab;
  nb::dict d;
  d["token_count"] = vocab.size();
  d["exact_only_count"] = vocab.exact_only_token_ids().size();
  d["total_bytes"] = vocab.entries().total_bytes();
  d["max_token_byte_len"] = vocab.max_token_byte_len();
  d["max_token_id"] = vocab.max_token_id();
  d["relevant_byte_count"] = vocab.relevant_bytes()->size();
  d["compiler_cache_entries"] = vocab.compiler_cache_entry_count();
  return d;
}

nb::dict vocab_prefix_tree_stats(const PyVocab& v) {
  Vocab vocab = v.vocab;  // shared copy; the build reads nothing of Python
  VocabPrefixTreeStats s;
  double build_ms = 0;
  {
    nb::gil_scoped_release release;
    auto start = std::chrono::steady_clock::now();
    VocabPrefixTree tree = vocab_prefix_tree_of(vocab);
    auto end = std::chrono::steady_clock::now();
    build_ms = std::chrono::duration<double, std::milli>(end - start).count();
    s = tree.stats();
  }
  nb::dict d;
  d["node_count"] = s.node_count;
  d["token_node_count"] = s.token_node_count;
  d["leaf_count"] = s.leaf_count;
  d["max_node_depth"] = s.max_node_depth;
  d["max_prefix_length"] = s.max_prefix_length;
  d["edge_bytes"] = s.edge_bytes;
  d["range_count"] = s.range_count;
  d["memory_bytes"] = s.memory_bytes;
  d["build_ms"] = build_ms;
  return d;
}

}  // namespace

void bind_vocab(nb::module_& m, nb::list& all) {
  nb::class_<ExactToken> exact_token(
      m, "ExactToken", "One exact model token, retaining its complete vocabulary identity.");
  exact_token.def("__init__", [](ExactToken*, nb::args, nb::kwargs) {
    no_constructor("ExactToken");
  });
  exact_token.def_prop_ro("id", [](const ExactToken& t) { return t.id(); });

  nb::class_<ExactTokens> exact_tokens(
      m, "ExactTokens",
      "A nonempty set of exact model tokens, retaining its vocabulary identity.");
  exact_tokens.def("__init__", [](ExactTokens*, nb::args, nb::kwargs) {
    no_constructor("ExactTokens");
  });
  exact_tokens.def_prop_ro("ids", [](const ExactTokens& t) {
    nb::list out;
    for (std::uint32_t id : t.ids()) out.append(id);
    return out;
  });

  nb::class_<PyVocab> vocab(m, "Vocab");
  vocab.def("__init__", [](PyVocab*, nb::args, nb::kwargs) { no_constructor("Vocab"); });
  vocab.def_static(
      "from_dict",
      [](nb::handle token_to_id) {
        PyObject* d = dict_argument("token_to_id", token_to_id);
        return PyVocab{{}, vocab_from_dict(d, /*key_is_id=*/false)};
      },
      nb::arg("token_to_id"));
  vocab.def_static(
      "from_id_to_bytes",
      [](nb::handle id_to_bytes) {
        PyObject* d = dict_argument("id_to_bytes", id_to_bytes);
        return PyVocab{{}, vocab_from_dict(d, /*key_is_id=*/true)};
      },
      nb::arg("id_to_bytes"));
  vocab.def(
      "token",
      [](const PyVocab& self, nb::handle id) {
        std::uint32_t token_id = u32_argument("id", id);
        auto r = self.vocab.token(token_id);
        if (!r.ok()) throw_value_error(r.error().display());
        return std::move(r).value();
      },
      nb::arg("id"),
      "Resolve one exact token, preserving this complete vocabulary identity.");
  vocab.def(
      "tokens",
      [](const PyVocab& self, nb::handle ids) {
        std::vector<std::uint32_t> list = u32_list_argument("ids", ids);
        auto r = self.vocab.tokens(std::move(list));
        if (!r.ok()) throw_value_error(r.error().display());
        return std::move(r).value();
      },
      nb::arg("ids"), "Resolve a nonempty set of distinct exact token IDs.");
  vocab.def_prop_ro("llama_cpp_end_token_ids", [](const PyVocab& self) {
    nb::list out;
    for (std::uint32_t id : self.llama_cpp_end_token_ids) out.append(id);
    return out;
  });
  vocab.def("__len__", [](const PyVocab& self) { return self.vocab.size(); });

  exact_token.attr("__module__") = "kestrum";
  exact_tokens.attr("__module__") = "kestrum";
  all.append("ExactToken");
  all.append("ExactTokens");
  all.append("Vocab");

  // Tooling: figures about a vocabulary and its prefix tree.
  nb::module_ internal = m.def_submodule(
      "_internal",
      "Unstable internal API for Marlo and repository tooling. No compatibility "
      "guarantees.");
  internal.def("vocab_stats", &vocab_stats, nb::arg("vocab"));
  internal.def("vocab_prefix_tree_stats", &vocab_prefix_tree_stats,
               nb::arg("vocab"));
  if (PySequence_Contains(all.ptr(), nb::str("_internal").ptr()) == 0) {
    all.append("_internal");
  }
}

}  // namespace kestrum::python
