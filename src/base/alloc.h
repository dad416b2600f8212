// Allocation for the library's own long-lived and hot containers.
//
// `Allocator<T>` is a standard allocator served by mimalloc when the build
// enables it (the default) and by operator new otherwise (sanitizer builds,
// so that every allocation is seen). Only containers that name it use
// mimalloc: the allocator of the interpreter and of other extensions is
// never replaced.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#if defined(KESTRUM_USE_MIMALLOC)
#include <mimalloc.h>
#endif

namespace kestrum {

#if defined(KESTRUM_USE_MIMALLOC)
template <class T>
using Allocator = mi_stl_allocator<T>;
#else
template <class T>
using Allocator = std::allocator<T>;
#endif

// A vector whose buffer comes from the library's allocator.
template <class T>
using Vec = std::vector<T, Allocator<T>>;

// Returns freed allocator memory to the system where it can (a no-op without
// mimalloc). `force` also releases memory held by other threads' caches.
void allocator_collect(bool force);

}  // namespace kestrum
