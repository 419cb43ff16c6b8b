#pragma once

#include <cstddef>

// The runtime behind tovrin_lazy_library() (cmake/TovrinLazyLibs.cmake): the generated stubs
// call tovrin_lazy_resolve at the first call of each function, which opens the library, finds
// the function and patches the stub's slot so that later calls jump straight to it.

namespace tovrin::base::lazy {

/// One per stubbed library, laid out by the generated assembly; the field order and sizes are
/// part of that contract (checked in lazy_library.cpp).
struct Library {
  const char* soname;
  const char* const* names;  // the stubbed functions, by slot index
  void** slots;              // what each stub jumps through: its resolver entry, then the real function
  std::size_t count;
  void* handle;  // null until opened
};

}  // namespace tovrin::base::lazy

/// Opens the library at the first call, patches slot `index` and returns the function's address.
/// A library or function that cannot be found aborts with a line on standard error.
/// Hidden: each module carrying stubs has its own copy.
extern "C" __attribute__((visibility("hidden"))) void* tovrin_lazy_resolve(tovrin::base::lazy::Library* library,
                                                                           std::size_t index) noexcept;
