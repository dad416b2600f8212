// Vocab, ExactToken and ExactTokens, and the vocabulary figures of the
// _internal submodule.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "bindings.h"
#include "vocab/vocab_prefix_tree.h"

namespace kestrum::python {
namespace {

std::vector<std::uint8_t> copy_bytes(PyObject* b) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b));
  return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(b));
}

// Walks the dictionary's items in iteration order (over a snapshot, so that
// an id's __index__ cannot disturb the walk); `key_is_id` says which side
// is the id. An id's own conversion error passes unchanged.
Vocab vocab_from_dict(PyObject* dict, bool key_is_id) {
  Ref items = Ref::checked(PyDict_Items(dict));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::vector<Vocab::Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    if (key_is_id) {
      std::uint32_t id = to_u32(key);
      if (!PyBytes_Check(value)) raise_value_error("vocab values must be Python bytes");
      pairs.emplace_back(id, copy_bytes(value));
    } else {
      if (!PyBytes_Check(key)) raise_value_error("vocab keys must be Python bytes");
      std::vector<std::uint8_t> bytes = copy_bytes(key);
      pairs.emplace_back(to_u32(value), std::move(bytes));
    }
  }
  return Vocab::create(std::move(pairs));
}

PyObject* vocab_from_dict_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"Vocab.from_dict()", {"token_to_id"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    PyObject* d = dict_arg("token_to_id", a[0]);
    return box(PyVocab{{}, vocab_from_dict(d, /*key_is_id=*/false)});
  });
}

PyObject* vocab_from_id_to_bytes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"Vocab.from_id_to_bytes()", {"id_to_bytes"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    PyObject* d = dict_arg("id_to_bytes", a[0]);
    return box(PyVocab{{}, vocab_from_dict(d, /*key_is_id=*/true)});
  });
}

PyObject* vocab_token_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    PyVocab& v = self_arg<PyVocab>(self, "Vocab");
    static const Signature sig{"Vocab.token()", {"id"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::uint32_t id = u32_arg("id", a[0]);
    auto r = v.vocab.token(id);
    if (!r.ok()) raise_value_error(r.error().display());
    return box(std::move(r).value());
  });
}

PyObject* vocab_tokens_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    PyVocab& v = self_arg<PyVocab>(self, "Vocab");
    static const Signature sig{"Vocab.tokens()", {"ids"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::vector<std::uint32_t> ids = u32_list_arg("ids", a[0]);
    auto r = v.vocab.tokens(std::move(ids));
    if (!r.ok()) raise_value_error(r.error().display());
    return box(std::move(r).value());
  });
}

PyObject* vocab_end_ids_get(PyObject* self, void*) {
  return guarded([&] {
    const auto& ids = self_arg<PyVocab>(self, "Vocab").llama_cpp_end_token_ids;
    return u32_list(ids.data(), ids.size()).release();
  });
}

Py_ssize_t vocab_len(PyObject* self) {
  return static_cast<Py_ssize_t>(unbox<PyVocab>(self).vocab.size());
}

PyMethodDef vocab_methods[] = {
    {"from_dict", KESTRUM_FASTCALL(vocab_from_dict_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "from_dict(token_to_id)\n--\n\n"},
    {"from_id_to_bytes", KESTRUM_FASTCALL(vocab_from_id_to_bytes_fn),
     KESTRUM_FASTCALL_FLAGS | METH_STATIC, "from_id_to_bytes(id_to_bytes)\n--\n\n"},
    {"token", KESTRUM_FASTCALL(vocab_token_fn), KESTRUM_FASTCALL_FLAGS,
     "token($self, id)\n--\n\nResolve one exact token, preserving this complete vocabulary "
     "identity."},
    {"tokens", KESTRUM_FASTCALL(vocab_tokens_fn), KESTRUM_FASTCALL_FLAGS,
     "tokens($self, ids)\n--\n\nResolve a nonempty set of distinct exact token IDs."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef vocab_getset[] = {
    {"llama_cpp_end_token_ids", vocab_end_ids_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* exact_token_id_get(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(unbox<ExactToken>(self).id());
}

PyObject* exact_tokens_ids_get(PyObject* self, void*) {
  return guarded([&] {
    const auto& ids = unbox<ExactTokens>(self).ids();
    return u32_list(ids.data(), ids.size()).release();
  });
}

PyGetSetDef exact_token_getset[] = {
    {"id", exact_token_id_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef exact_tokens_getset[] = {
    {"ids", exact_tokens_ids_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _internal: figures of a vocabulary and of its byte prefix tree.

Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = Ref::checked(PyDict_New());
  for (const auto& [key, value] : items) {
    Ref v(value);
    if (!v) raise_current();
    if (PyDict_SetItemString(d.get(), key, v.get()) < 0) raise_current();
  }
  return d;
}

PyObject* u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* vocab_stats_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"vocab_stats()", {"vocab"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    const Vocab& vocab = instance_arg<PyVocab>("vocab", a[0], "Vocab").vocab;
    return dict_of({
                       {"token_count", u64(vocab.size())},
                       {"exact_only_count", u64(vocab.exact_only_token_ids().size())},
                       {"total_bytes", u64(vocab.entries().total_bytes())},
                       {"max_token_byte_len", u64(vocab.max_token_byte_len())},
                       {"max_token_id", u64(vocab.max_token_id())},
                       {"relevant_byte_count", u64(vocab.relevant_bytes()->size())},
                       {"compiler_cache_entries", u64(vocab.compiler_cache_entry_count())},
                   })
        .release();
  });
}

PyObject* vocab_prefix_tree_stats_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"vocab_prefix_tree_stats()", {"vocab"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    Vocab vocab = instance_arg<PyVocab>("vocab", a[0], "Vocab").vocab;  // shared copy
    auto start = std::chrono::steady_clock::now();
    VocabPrefixTree tree = vocab_prefix_tree_of(vocab);
    auto end = std::chrono::steady_clock::now();
    const double build_ms = std::chrono::duration<double, std::milli>(end - start).count();
    VocabPrefixTreeStats s = tree.stats();
    return dict_of({
                       {"node_count", u64(s.node_count)},
                       {"token_node_count", u64(s.token_node_count)},
                       {"leaf_count", u64(s.leaf_count)},
                       {"max_node_depth", u64(s.max_node_depth)},
                       {"max_prefix_length", u64(s.max_prefix_length)},
                       {"edge_bytes", u64(s.edge_bytes)},
                       {"range_count", u64(s.range_count)},
                       {"memory_bytes", u64(s.memory_bytes)},
                       {"build_ms", PyFloat_FromDouble(build_ms)},
                   })
        .release();
  });
}

PyMethodDef internal_vocab_functions[] = {
    {"vocab_stats", KESTRUM_FASTCALL(vocab_stats_fn), KESTRUM_FASTCALL_FLAGS,
     "vocab_stats(vocab)\n--\n\nToken count, byte total and other figures of a vocabulary."},
    {"vocab_prefix_tree_stats", KESTRUM_FASTCALL(vocab_prefix_tree_stats_fn),
     KESTRUM_FASTCALL_FLAGS,
     "vocab_prefix_tree_stats(vocab)\n--\n\nBuilds the vocabulary's byte prefix tree and "
     "returns its figures and build time."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_exact_tokens(PyObject* module) {
  PyTypeObject* t = make_box_type<ExactToken>(
      "kestrum.ExactToken", "One exact model token, retaining its complete vocabulary identity.",
      nullptr, exact_token_getset);
  if (!t || !add_to_module(module, "ExactToken", reinterpret_cast<PyObject*>(t))) return false;
  PyTypeObject* ts = make_box_type<ExactTokens>(
      "kestrum.ExactTokens",
      "A nonempty set of exact model tokens, retaining its vocabulary identity.", nullptr,
      exact_tokens_getset);
  return ts && add_to_module(module, "ExactTokens", reinterpret_cast<PyObject*>(ts));
}

bool register_vocab(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(&vocab_len)},
      {0, nullptr},
  };
  PyTypeObject* t = make_box_type<PyVocab>("Vocab", nullptr, vocab_methods, vocab_getset, slots);
  return t && add_to_module(module, "Vocab", reinterpret_cast<PyObject*>(t));
}

bool register_internal_vocab_functions(PyObject* internal) {
  for (PyMethodDef* def = internal_vocab_functions; def->ml_name; ++def) {
    // Repository tooling beside the published table: attributes only, not
    // listed in the submodule's __all__.
    PyObject* f = PyCFunction_NewEx(def, internal, nullptr);
    if (!f || PyModule_AddObject(internal, def->ml_name, f) < 0) {
      Py_XDECREF(f);
      return false;
    }
  }
  return true;
}

}  // namespace kestrum::python
