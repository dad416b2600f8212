// Constraint and ConstraintState.
//
// A Constraint object shares the immutable compiled record; every state
// started from it holds a further reference, so a state keeps working after
// the last Constraint object is gone. Saving and loading run without the
// interpreter lock; every other method keeps it for its whole run, so calls
// on one state from several Python threads are serialised by it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/compile.h"
#include "api/constraint_io.h"
#include "api/saved_constraint.h"
#include "api/state_ops.h"
#include "args.h"
#include "bindings.h"

namespace kestrum::python {
namespace {

using constraint::Constraint;

PyObject* new_state(std::shared_ptr<const Constraint> c, std::uint32_t max_id) {
  auto owned = std::make_unique<OwnedState>(OwnedState{c, c->start()});
  return box(PyState{std::move(owned), max_id});
}

// ---- Constraint

PyObject* save_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyConstraint& c = self_arg<PyConstraint>(self, "Constraint");
    static const Signature sig{"Constraint.save()", {"external_vocab"}, 0, 0};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    const bool external_vocab = a[0] ? bool_arg("external_vocab", a[0]) : false;
    std::shared_ptr<const Constraint> record = c.constraint;
    std::optional<Result<std::vector<std::uint8_t>>> saved;
    {
      GilRelease unlocked;
      saved.emplace(api::save_constraint(*record, external_vocab));
    }
    if (!saved->ok()) raise_api_error(saved->error());
    const std::vector<std::uint8_t>& bytes = saved->value();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* load_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    static const Signature sig{"Constraint.load()", {"data", "vocab"}, 2, 1};
    PyObject* a[2];
    bind_arguments(sig, args, nargs, kw, a);
    std::string_view data = bytes_arg("data", a[0]);
    std::optional<Vocab> vocab;
    if (!absent(a[1])) vocab = instance_arg<PyVocab>("vocab", a[1], "Vocab").vocab;
    std::vector<std::uint8_t> owned(data.begin(), data.end());
    std::optional<Result<Constraint>> loaded;
    {
      GilRelease unlocked;
      loaded.emplace(api::load_constraint_for_vocab(std::move(owned), vocab ? &*vocab : nullptr));
    }
    if (!loaded->ok()) raise_api_error(loaded->error());
    return wrap_constraint(std::move(*loaded).value());
  });
}

PyObject* start_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyConstraint& c = self_arg<PyConstraint>(self, "Constraint");
    static const Signature sig{"Constraint.start()", {}, 0, 0};
    bind_arguments(sig, args, nargs, kw, nullptr);
    return new_state(c.constraint, c.max_original_token_id);
  });
}

PyObject* mask_len_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyConstraint& c = self_arg<PyConstraint>(self, "Constraint");
    static const Signature sig{"Constraint.mask_len()", {}, 0, 0};
    bind_arguments(sig, args, nargs, kw, nullptr);
    return PyLong_FromUnsignedLong(c.constraint->mask_len());
  });
}

PyMethodDef constraint_methods[] = {
    {"save", KESTRUM_FASTCALL(save_fn), KESTRUM_FASTCALL_FLAGS,
     "save($self, *, external_vocab=False)\n--\n\n"
     "Serialize the compiled body and final termination policy as bytes.\n\n"
     "external_vocab=False embeds the vocabulary. With external_vocab=True,\n"
     "loading requires the exact same vocabulary mapping, not just its size."},
    {"load", KESTRUM_FASTCALL(load_fn), KESTRUM_FASTCALL_FLAGS | METH_STATIC,
     "load(data, vocab=None)\n--\n\n"},
    {"start", KESTRUM_FASTCALL(start_fn), KESTRUM_FASTCALL_FLAGS, "start($self)\n--\n\n"},
    {"mask_len", KESTRUM_FASTCALL(mask_len_fn), KESTRUM_FASTCALL_FLAGS,
     "mask_len($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ConstraintState

PyObject* clone_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.clone()", {}, 0, 0};
    bind_arguments(sig, args, nargs, kw, nullptr);
    const std::shared_ptr<const Constraint>& c = s.owned->constraint;
    auto owned = std::make_unique<OwnedState>(OwnedState{c, c->start()});
    api::copy_snapshot_from(owned->state, s.owned->state);
    return box(PyState{std::move(owned), s.max_original_token_id});
  });
}

void fill_words(const PyState& s, std::span<std::uint32_t> words) {
  Result<void> r = s.owned->state.fill_mask(words);
  if (!r.ok()) raise_api_error(r.error());
}

PyObject* mask_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.mask()", {"size"}, 1, 0};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::optional<std::uint64_t> size;
    if (!absent(a[0])) size = u64_arg("size", a[0]);
    const std::uint64_t count = resolved_mask_size(s.max_original_token_id, size);
    // Words past the mask length are zero by the fill's contract, so only
    // the mask's own words are filled; the rest of the count reads false.
    std::vector<std::uint32_t> words(s.owned->constraint->mask_len(), 0);
    fill_words(s, words);
    return words_to_bool_array(words, count);
  });
}

PyObject* fill_mask_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.fill_mask()", {"bitmask"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    fill_bitmask_arg(a[0], s.owned->constraint->mask_len(),
                     [&](std::span<std::uint32_t> words) { fill_words(s, words); });
    return none();
  });
}

PyObject* commit_token_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.commit_token()", {"token_id"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    const std::uint32_t token = u32_arg("token_id", a[0]);
    Result<void> r = s.owned->state.commit_token(token);
    if (!r.ok()) raise_api_error(r.error());
    return none();
  });
}

PyObject* commit_bytes_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.commit_bytes()", {"data"}, 1, 1};
    PyObject* a[1];
    bind_arguments(sig, args, nargs, kw, a);
    std::string_view data = bytes_arg("data", a[0]);
    Result<void> r = s.owned->state.commit_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!r.ok()) raise_api_error(r.error());
    return none();
  });
}

template <bool (*Query)(const constraint::ConstraintState&)>
PyObject* bool_query(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kw) {
  return guarded([&] {
    const PyState& s = self_arg<PyState>(self, "ConstraintState");
    const Signature sig{function, {}, 0, 0};
    bind_arguments(sig, args, nargs, kw, nullptr);
    return py_bool(Query(s.owned->state));
  });
}

bool rejected(const constraint::ConstraintState& s) { return s.is_rejected(); }
bool accepting(const constraint::ConstraintState& s) { return s.is_accepting(); }

PyObject* is_rejected_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return bool_query<rejected>("ConstraintState.is_rejected()", self, args, nargs, kw);
}

PyObject* is_accepting_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return bool_query<accepting>("ConstraintState.is_accepting()", self, args, nargs, kw);
}

PyObject* forced_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&] {
    const PyState& s = self_arg<PyState>(self, "ConstraintState");
    static const Signature sig{"ConstraintState.forced()", {}, 0, 0};
    bind_arguments(sig, args, nargs, kw, nullptr);
    std::vector<std::uint32_t> ids = s.owned->state.forced();
    return u32_list(ids.data(), ids.size()).release();
  });
}

PyMethodDef state_methods[] = {
    {"clone", KESTRUM_FASTCALL(clone_fn), KESTRUM_FASTCALL_FLAGS,
     "clone($self)\n--\n\nCopy this sequence's exact parser state without sharing mutable state."},
    {"mask", KESTRUM_FASTCALL(mask_fn), KESTRUM_FASTCALL_FLAGS, "mask($self, size=None)\n--\n\n"},
    {"fill_mask", KESTRUM_FASTCALL(fill_mask_fn), KESTRUM_FASTCALL_FLAGS,
     "fill_mask($self, bitmask)\n--\n\n"},
    {"commit_token", KESTRUM_FASTCALL(commit_token_fn), KESTRUM_FASTCALL_FLAGS,
     "commit_token($self, token_id)\n--\n\n"},
    {"commit_bytes", KESTRUM_FASTCALL(commit_bytes_fn), KESTRUM_FASTCALL_FLAGS,
     "commit_bytes($self, data)\n--\n\n"},
    {"is_rejected", KESTRUM_FASTCALL(is_rejected_fn), KESTRUM_FASTCALL_FLAGS,
     "is_rejected($self)\n--\n\n"},
    {"forced", KESTRUM_FASTCALL(forced_fn), KESTRUM_FASTCALL_FLAGS, "forced($self)\n--\n\n"},
    {"is_accepting", KESTRUM_FASTCALL(is_accepting_fn), KESTRUM_FASTCALL_FLAGS,
     "is_accepting($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* wrap_constraint(Constraint compiled) {
  auto shared = std::make_shared<const Constraint>(std::move(compiled));
  const std::uint32_t max_id = api::max_original_token_id(*shared).value_or(0);
  return box(PyConstraint{std::move(shared), max_id});
}

bool register_constraint(PyObject* module) {
  PyTypeObject* c = make_box_type<PyConstraint>(
      "Constraint", "Compiled grammar constraint. Immutable, thread-safe.", constraint_methods,
      nullptr);
  if (!c || !add_to_module(module, "Constraint", reinterpret_cast<PyObject*>(c))) return false;
  PyTypeObject* s = make_box_type<PyState>("ConstraintState", "Mutable per-sequence parse state.",
                                           state_methods, nullptr);
  return s && add_to_module(module, "ConstraintState", reinterpret_cast<PyObject*>(s));
}

}  // namespace kestrum::python
