// The Grammar class: an immutable grammar description (source language,
// source text, bindings by name) that compiles into a Constraint.
//
// Bindings are kept on the Python side and replayed into a library
// description, in name order, whenever one is needed (to validate a new
// binding, and before every compile). The compile itself runs without the
// interpreter lock, on copies: the library description, the vocabulary
// handle (shared data) and the options.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/compile.h"
#include "api/grammar_def_compile.h"
#include "json_schema_doc/json_value.h"
#include "json_schema/shape.h"
#include "args.h"
#include "bindings.h"

namespace kestrum::python {
namespace {

Result<api::Grammar> to_library_grammar(const PyGrammar& g) {
  api::Grammar out(g.kind, *g.source);
  for (const auto& [name, value] : g.bindings) {
    Result<api::Grammar> next = std::visit(
        [&, &name = name](const auto& v) -> Result<api::Grammar> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::shared_ptr<const PyGrammar>>) {
            KESTRUM_TRY(api::Grammar child, to_library_grammar(*v));
            return out.bind(name, std::move(child));
          } else {
            return out.bind(name, v);
          }
        },
        value);
    if (!next.ok()) return std::move(next).error();
    out = std::move(next).value();
  }
  return out;
}

// Build options from the compile keywords; the parser backend is always the
// native template one here.
api::BuildOptions options(std::vector<std::uint32_t> end_tokens,
                          std::optional<api::Optimization> optimization) {
  api::BuildOptions o;
  o.end_tokens = std::move(end_tokens);
  o.optimization = optimization.value_or(api::Optimization::Auto);
  Result<api::BuildOptions> with_backend =
      std::move(o).parser_backend(api::ParserBackend::TemplateDfa);
  if (!with_backend.ok()) raise_value_error(with_backend.error().message());
  return std::move(with_backend).value();
}

PyObject* from_source(api::SourceKind kind, const char* function, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kw) {
  const Signature sig{function, {"source"}, 1, 1};
  PyObject* a[1];
  bind_arguments(sig, args, nargs, kw, a);
  std::string source = text_arg("source", a[0]);
  return box(PyGrammar{kind, std::make_shared<const std::string>(std::move(source)), {}});
}

PyObject* from_ebnf_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] { return from_source(api::SourceKind::Ebnf, "Grammar.from_ebnf()", args, nargs, kw); });
}
PyObject* from_lark_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] { return from_source(api::SourceKind::Lark, "Grammar.from_lark()", args, nargs, kw); });
}
PyObject* from_kesg_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] { return from_source(api::SourceKind::Kesg, "Grammar.from_kesg()", args, nargs, kw); });
}

// A `str` is the schema text; any other object is serialised by the
// interpreter's `json.dumps`, whose exceptions propagate unchanged.
PyObject* from_json_schema_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"Grammar.from_json_schema()", {"schema"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::string source;
    if (PyUnicode_Check(a[0])) {
      source = text_arg("schema", a[0]);
    } else {
      Ref json = Ref::checked(PyImport_ImportModule("json"));
      Ref dumps = Ref::checked(PyObject_GetAttrString(json.get(), "dumps"));
      Ref text = Ref::checked(PyObject_CallOneArg(dumps.get(), a[0]));
      source = text_arg("schema", text.get());
    }
    return box(PyGrammar{api::SourceKind::JsonSchema,
                         std::make_shared<const std::string>(std::move(source)), {}});
  });
}

PyObject* bind_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyGrammar& g = self_arg<PyGrammar>(self, "Grammar");
    static const Signature sig{"Grammar.bind()", {"name", "value"}, 2, 2};
    PyObject* a[2];
    bind_arguments(sig, args, nargs, kw, a);
    std::string name = text_arg("name", a[0]);
    // Checked before the value is looked at.
    if (g.bindings.count(name))
      raise_value_error("external " + debug_quote(name) + " was bound more than once");
    PyBindingValue value;
    if (is_boxed<PyGrammar>(a[1])) {
      value = std::make_shared<const PyGrammar>(unbox<PyGrammar>(a[1]));
    } else if (is_boxed<ExactToken>(a[1])) {
      value = unbox<ExactToken>(a[1]);
    } else if (is_boxed<ExactTokens>(a[1])) {
      value = unbox<ExactTokens>(a[1]);
    } else {
      raise_type_error("Grammar.bind accepts Grammar, ExactToken, or ExactTokens");
    }
    PyGrammar copy = g;
    copy.bindings.emplace(std::move(name), std::move(value));
    Result<api::Grammar> check = to_library_grammar(copy);
    if (!check.ok()) raise_api_error(check.error());
    return box(std::move(copy));
  });
}

PyObject* compile_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyGrammar& g = self_arg<PyGrammar>(self, "Grammar");
    static const Signature sig{
        "Grammar.compile()", {"vocab", "end_tokens", "optimization", "boundary_trigger"}, 1, 1};
    PyObject* a[4];
    bind_arguments(sig, args, nargs, kw, a);
    const PyVocab& vocab = instance_arg<PyVocab>("vocab", a[0], "Vocab");
    std::vector<std::uint32_t> end_tokens;
    if (!absent(a[1])) end_tokens = u32_list_arg("end_tokens", a[1]);
    std::optional<api::Optimization> optimization;
    if (!absent(a[2])) optimization = optimization_arg("optimization", a[2]);
    std::optional<constraint::BoundaryTriggerDetail> trigger;
    if (!absent(a[3])) trigger = boundary_trigger_arg("boundary_trigger", a[3]);

    api::BuildOptions opts = options(std::move(end_tokens), optimization);
    opts.boundary_trigger = trigger;
    Result<api::Grammar> description = to_library_grammar(g);
    if (!description.ok()) raise_api_error(description.error());
    Vocab vocab_copy = vocab.vocab;
    std::optional<Result<constraint::Constraint>> compiled;
    {
      GilRelease unlocked;
      compiled.emplace(api::compile_with(description.value(), vocab_copy, std::move(opts)));
    }
    if (!compiled->ok()) raise_api_error(compiled->error());
    return wrap_constraint(std::move(*compiled).value());
  });
}

PyMethodDef grammar_methods[] = {
    {"from_ebnf", KESTRUM_FASTCALL(from_ebnf_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "from_ebnf(source)\n--\n\nCreate a grammar from EBNF source text."},
    {"from_json_schema", KESTRUM_FASTCALL(from_json_schema_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "from_json_schema(schema)\n--\n\nCreate a grammar from JSON Schema text or a JSON-serializable object."},
    {"from_lark", KESTRUM_FASTCALL(from_lark_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "from_lark(source)\n--\n\nCreate a grammar from Lark source text."},
    {"from_kesg", KESTRUM_FASTCALL(from_kesg_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "from_kesg(source)\n--\n\nCreate a grammar from native KESG source text."},
    {"bind", KESTRUM_FASTCALL(bind_fn), KESTRUM_FASTCALL_FLAGS,
     "bind($self, name, value)\n--\n\nReturn a new description with one declared slot bound. "
     "No compilation occurs."},
    {"compile", KESTRUM_FASTCALL(compile_fn), KESTRUM_FASTCALL_FLAGS,
     "compile($self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)\n--\n\n"
     "Compile a closed, immediately runnable constraint for this vocabulary.\n\n"
     "end_tokens are reserved generation controls, allowed only at acceptance.\n"
     "Their policy is not inherited when the result is later embedded as a child."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* compile_grammar_def_json_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"compile_grammar_def_json()", {"grammar_def_json", "vocab"}, 2, 2};
    PyObject* a[2];
    bind_arguments(sig, args, nargs, kw, a);
    std::string text = text_arg("grammar_def_json", a[0]);
    const Vocab& vocab = instance_arg<PyVocab>("vocab", a[1], "Vocab").vocab;
    // Tooling entry: the whole compile keeps the interpreter lock.
    Result<constraint::Constraint> compiled = api::compile_grammar_def_json(text, vocab);
    if (!compiled.ok()) raise_api_error(compiled.error());
    return wrap_constraint(std::move(compiled).value());
  });
}

// Size and shape figures of a schema document for a caller's build policy;
// the reader's own text is the whole error message.
PyObject* auto_json_schema_shape_counts_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"auto_json_schema_shape_counts()", {"schema"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::string text = text_arg("schema", a[0]);
    Result<json_schema::JsonValue> doc = json_schema::parse_json(text);
    if (!doc.ok()) raise_value_error(doc.error().message());
    const json_schema::ShapeCounts counts = json_schema::auto_json_schema_shape_counts(doc.value());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(counts.size()));
    if (list == nullptr) return list;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      PyObject* n = PyLong_FromUnsignedLongLong(counts[i]);
      if (n == nullptr) {
        Py_DECREF(list);
        return static_cast<PyObject*>(nullptr);
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), n);
    }
    return list;
  });
}

// The KESG text of the grammar a schema lowers to (for reading what a
// schema became); library errors with their display text.
PyObject* dump_json_schema_grammar_kesg_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"dump_json_schema_grammar_kesg()", {"schema_json"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::string text = text_arg("schema_json", a[0]);
    Result<std::string> kesg = json_schema::dump_json_schema_grammar_kesg(text);
    if (!kesg.ok()) raise_api_error(kesg.error());
    const std::string& out = kesg.value();
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

PyMethodDef internal_grammar_functions[] = {
    {"dump_json_schema_grammar_kesg", KESTRUM_FASTCALL(dump_json_schema_grammar_kesg_fn),
     KESTRUM_FASTCALL_FLAGS, "dump_json_schema_grammar_kesg(schema_json)\n--\n\n"},
    {"compile_grammar_def_json", KESTRUM_FASTCALL(compile_grammar_def_json_fn),
     KESTRUM_FASTCALL_FLAGS, "compile_grammar_def_json(grammar_def_json, vocab)\n--\n\n"},
    {"auto_json_schema_shape_counts", KESTRUM_FASTCALL(auto_json_schema_shape_counts_fn),
     KESTRUM_FASTCALL_FLAGS,
     "auto_json_schema_shape_counts(schema)\n--\n\n"
     "Return the exact source-shape counts used by Python AutoConstraint policy.\n\n"
     "The walk mirrors Marlo's two semantics-preserving JSON-Schema normalizations\n"
     "without allocating normalized copies: ignored legacy `$ref` siblings are\n"
     "omitted, and an empty `properties` object next to non-empty\n"
     "`patternProperties` is skipped.  Keeping this native avoids making the auto\n"
     "selector's build tail proportional to a Python object-tree traversal."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_internal_grammar_functions(PyObject* internal) {
  for (PyMethodDef* def = internal_grammar_functions; def->ml_name; ++def) {
    Ref f(PyCFunction_NewEx(def, internal, nullptr));
    if (!f || !add_to_module(internal, def->ml_name, f.get())) return false;
  }
  return true;
}

bool register_grammar(PyObject* module) {
  PyTypeObject* t = make_box_type<PyGrammar>(
      "kestrum.Grammar",
      "Immutable grammar description with source-grammar or exact-token bindings.\n\n"
      "bind returns another description. compile produces a complete runnable\n"
      "Constraint; compile_unlinked intentionally preserves unresolved slots.",
      grammar_methods, nullptr);
  return t && add_to_module(module, "Grammar", reinterpret_cast<PyObject*>(t));
}

}  // namespace kestrum::python
