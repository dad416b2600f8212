// NumPy mask buffers: the checks on a caller's int32 array, the process-wide
// tracker of arrays lent out for writing, and boolean masks.
//
// A caller's buffer is used in place as u32 words (the same 32 bits, so a
// word whose bit 31 is set reads back negative). The array is borrowed for
// writing for the duration of one call only: the borrow is recorded in one
// process-wide table keyed by the memory's owner and byte range, refused
// when it overlaps a live one, and released on every path.
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "args.h"
#include "bindings.h"

namespace kestrum::python {
namespace {

PyArray_Descr* g_int32 = nullptr;
PyObject* g_numpy_bool = nullptr;

// The live write borrows: owner object (the end of the array's base chain)
// and byte range. A handful at most at any time.
struct Borrow {
  PyObject* owner;
  const char* begin;
  const char* end;
};

class BorrowTable {
 public:
  // False when [begin, end) of `owner` overlaps a live borrow.
  bool acquire(const Borrow& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Borrow& live : live_)
      if (live.owner == b.owner && live.begin < b.end && b.begin < live.end) return false;
    live_.push_back(b);
    return true;
  }
  void release(const Borrow& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if (it->owner == b.owner && it->begin == b.begin && it->end == b.end) {
        live_.erase(std::next(it).base());
        return;
      }
  }
  std::size_t live_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Borrow> live_;
};

BorrowTable& borrows() {
  static BorrowTable* table = new BorrowTable();  // lives until the process ends
  return *table;
}

PyObject* memory_owner(PyArrayObject* a) {
  PyObject* o = reinterpret_cast<PyObject*>(a);
  while (PyArray_Check(o)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(o));
    if (!base) break;
    o = base;
  }
  return o;
}

// An exclusive write borrow of one array, released by the destructor.
class WriteBorrow {
 public:
  explicit WriteBorrow(PyArrayObject* a) {
    const char* data = static_cast<const char*>(PyArray_DATA(a));
    const npy_intp n = PyArray_SIZE(a);
    const npy_intp stride = n > 0 ? PyArray_STRIDE(a, 0) : 0;
    const char* lo = data;
    const char* hi = data;
    if (n > 0) {
      const char* last = data + stride * (n - 1);
      lo = std::min(data, last);
      hi = std::max(data, last) + PyArray_ITEMSIZE(a);
    }
    b_ = Borrow{memory_owner(a), lo, hi == lo ? lo + 1 : hi};
    held_ = borrows().acquire(b_);
  }
  ~WriteBorrow() {
    if (held_) borrows().release(b_);
  }
  WriteBorrow(const WriteBorrow&) = delete;
  WriteBorrow& operator=(const WriteBorrow&) = delete;
  bool held() const { return held_; }

 private:
  Borrow b_{};
  bool held_ = false;
};

// The array behind a `bitmask` argument: a NumPy array of one dimension
// whose element type is equivalent to int32, writable.
PyArrayObject* bitmask_array(PyObject* o) {
  return convert_argument("bitmask", [&] {
    if (!PyArray_Check(o)) raise_cannot_convert(o, "numpy.ndarray[int32]");
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != 1)
      raise_type_error("expected a one-dimensional array, got " + std::to_string(PyArray_NDIM(a)) +
                       " dimensions");
    if (!PyArray_EquivTypes(PyArray_DESCR(a), g_int32)) {
      Ref dtype = Ref::checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
      const char* name = PyUnicode_AsUTF8(dtype.get());
      raise_type_error(std::string("expected an int32 array, got dtype ") + (name ? name : "?"));
    }
    return a;
  });
}

}  // namespace

bool is_numpy_bool(PyObject* o) {
  return g_numpy_bool && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_numpy_bool));
}

bool init_numpy() {
  if (g_int32) return true;
  if (_import_array() < 0) return false;
  g_int32 = PyArray_DescrFromType(NPY_INT32);
  if (!g_int32) return false;
  g_numpy_bool = reinterpret_cast<PyObject*>(&PyBoolArrType_Type);
  // Warm-up: one write borrow of a fresh array loads the borrow table too.
  npy_intp one = 1;
  PyObject* warm = PyArray_ZEROS(1, &one, NPY_INT32, 0);
  if (!warm) return false;
  { WriteBorrow b(reinterpret_cast<PyArrayObject*>(warm)); }
  Py_DECREF(warm);
  return true;
}

std::size_t live_write_borrows() { return borrows().live_count(); }

void fill_bitmask_arg(PyObject* bitmask, std::uint32_t needed,
                      absl::FunctionRef<void(std::span<std::uint32_t>)> fill) {
  PyArrayObject* a = bitmask_array(bitmask);
  if (!PyArray_ISWRITEABLE(a)) raise_value_error("bitmask array is read-only");
  WriteBorrow borrow(a);
  if (!borrow.held()) raise(PyExc_RuntimeError, "bitmask array is already borrowed for writing");
  if (!PyArray_IS_C_CONTIGUOUS(a) && !PyArray_IS_F_CONTIGUOUS(a))
    raise_value_error("Array must be contiguous: elements are " +
                      std::to_string(PyArray_STRIDE(a, 0)) + " bytes apart, not 4");
  if (!PyArray_DATA(a)) raise_value_error("Array must be contiguous: the array has no data");
  const npy_intp n = PyArray_SIZE(a);
  if (n < static_cast<npy_intp>(needed))
    raise_value_error("mask needs at least " + std::to_string(needed) + " packed words");
  fill(std::span<std::uint32_t>(static_cast<std::uint32_t*>(PyArray_DATA(a)),
                                static_cast<std::size_t>(n)));
}

std::uint64_t resolved_mask_size(std::uint32_t max_id, std::optional<std::uint64_t> size) {
  if (!size) return static_cast<std::uint64_t>(max_id) + 1;
  if (*size > max_id) return *size;
  raise_value_error("mask size " + std::to_string(*size) +
                    " is smaller than the constraint token range " +
                    std::to_string(static_cast<std::uint64_t>(max_id) + 1));
}

PyObject* words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
    PyErr_NoMemory();
    raise_current();
  }
  npy_intp dims = static_cast<npy_intp>(size);
  Ref array = Ref::checked(PyArray_ZEROS(1, &dims, NPY_BOOL, 0));
  auto* out = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  const std::uint64_t whole = std::min<std::uint64_t>(words.size(), size / 32);
  for (std::uint64_t w = 0; w < whole; ++w) {
    std::uint32_t bits = words[w];
    if (!bits) continue;
    for (int b = 0; b < 32; ++b) out[w * 32 + b] = (bits >> b) & 1u;
  }
  const std::uint64_t rest = size % 32;
  if (rest && size / 32 < words.size()) {
    const std::uint32_t bits = words[size / 32];
    for (std::uint64_t b = 0; b < rest; ++b) out[(size / 32) * 32 + b] = (bits >> b) & 1u;
  }
  return array.release();
}

}  // namespace kestrum::python
