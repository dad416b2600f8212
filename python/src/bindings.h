// The C++ values behind the module's classes, and one registration
// function per area. Registration adds the classes and functions to their
// module in the published order; each returns false with a Python error set
// on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "api/build_options.h"
#include "api/grammar.h"
#include "constraint/constraint.h"
#include "constraint/constraint_state.h"
#include "vocab/exact_token.h"
#include "vocab/vocab.h"

namespace kestrum::python {

// Python `Vocab`: the library vocabulary plus the end-of-generation ids of
// a llama.cpp model (empty for the dictionary constructors).
struct PyVocab {
  std::vector<std::uint32_t> llama_cpp_end_token_ids;
  Vocab vocab;
};

// Enumeration values (one byte each, the Python classes' numbers).
struct OptimizationValue {
  std::uint8_t value;
};
struct BoundaryTriggerValue {
  std::uint8_t value;
};

// Python `Grammar`: the source and the bindings made so far, replayed into
// a library description (in name order) whenever one is needed.
struct PyGrammar;
using PyBindingValue = std::variant<std::shared_ptr<const PyGrammar>, ExactToken, ExactTokens>;
struct PyGrammar {
  api::SourceKind kind;
  std::shared_ptr<const std::string> source;
  std::map<std::string, PyBindingValue> bindings;
};

// Python `Constraint`: the shared compiled record and its largest original
// token id (0 when it has no token), which sizes boolean masks.
struct PyConstraint {
  std::shared_ptr<const constraint::Constraint> constraint;
  std::uint32_t max_original_token_id = 0;
};

// One sequence's state with the reference that keeps its constraint alive;
// created and dropped as a unit (the state refers to the constraint by
// plain pointer).
struct OwnedState {
  std::shared_ptr<const constraint::Constraint> constraint;
  constraint::ConstraintState state;
};

// Python `ConstraintState`.
struct PyState {
  std::unique_ptr<OwnedState> owned;
  std::uint32_t max_original_token_id = 0;
};

// Wraps a compiled constraint into a new Python `Constraint`.
PyObject* wrap_constraint(constraint::Constraint compiled);

// Enumeration helpers (enums.cc).
bool register_enums(PyObject* module);
api::Optimization optimization_arg(const char* name, PyObject* o);
constraint::BoundaryTriggerDetail boundary_trigger_arg(const char* name, PyObject* o);

bool register_grammar(PyObject* module);
bool register_exact_tokens(PyObject* module);
bool register_vocab(PyObject* module);
bool register_constraint(PyObject* module);
bool register_internal_vocab_functions(PyObject* internal);
// Published _internal entries whose library functions exist (listed in its __all__).
bool register_internal_grammar_functions(PyObject* internal);

// Mask buffers (mask_buffers.cc).
bool init_numpy();
// Fills the caller's `bitmask` array through `fill` after the array checks:
// kind, dimension, element type, writability, no other writer, contiguity,
// then at least `needed` words. `fill` gets every word of the array.
void fill_bitmask_arg(PyObject* bitmask, std::uint32_t needed,
                      absl::FunctionRef<void(std::span<std::uint32_t>)> fill);
// The element count of a boolean mask: `max_id` + 1 when `size` is absent,
// `size` when it exceeds `max_id`, else ValueError.
std::uint64_t resolved_mask_size(std::uint32_t max_id, std::optional<std::uint64_t> size);
// A new bool array of `size` elements from the words (bits past the words
// read as false).
PyObject* words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t size);

// Adds `name` to the module's `__all__` (creating the list) and binds `obj`
// under it; steals nothing.
bool add_to_module(PyObject* module, const char* name, PyObject* obj);

}  // namespace kestrum::python
