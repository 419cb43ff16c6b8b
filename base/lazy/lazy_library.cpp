#include "lazy_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tovrin::base::lazy {
namespace {

static_assert(sizeof(void*) == 8, "the stubs are x86-64 only");
static_assert(offsetof(Library, soname) == 0 && offsetof(Library, names) == 8 && offsetof(Library, slots) == 16 &&
                  offsetof(Library, count) == 24 && offsetof(Library, handle) == 32 && sizeof(Library) == 40,
              "the layout the generated assembly writes");

// One lock for every library of this module: opens are rare, and a library's constructors never
// call back into our stubs.
std::mutex open_mutex;

[[noreturn]] void fail(const char* what, const char* name, const char* soname, const char* error) {
  // Nothing sensible can be returned to a caller that wants this function: say which one, and stop.
  if (name) {
    std::fprintf(stderr, "tovrin: cannot %s %s in %s: %s\n", what, name, soname, error ? error : "unknown error");
  } else {
    std::fprintf(stderr, "tovrin: cannot %s %s: %s\n", what, soname, error ? error : "unknown error");
  }
  std::abort();
}

void* open_library(Library& library) {
  std::atomic_ref<void*> handle(library.handle);
  if (void* h = handle.load(std::memory_order_acquire)) {
    return h;
  }
  std::lock_guard lock(open_mutex);
  if (void* h = handle.load(std::memory_order_relaxed)) {
    return h;
  }
  void* h = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fail("load", nullptr, library.soname, dlerror());
  }
  handle.store(h, std::memory_order_release);
  return h;
}

}  // namespace
}  // namespace tovrin::base::lazy

void* tovrin_lazy_resolve(tovrin::base::lazy::Library* library, std::size_t index) noexcept {
  using namespace tovrin::base::lazy;
  if (index >= library->count) {
    fail("resolve", "an unknown slot", library->soname, "index out of range");
  }
  void* handle = open_library(*library);
  const char* name = library->names[index];
  dlerror();  // a null from dlsym is only a failure when it leaves a message
  void* address = dlsym(handle, name);
  if (!address) {
    if (const char* error = dlerror()) {
      fail("find", name, library->soname, error);
    }
    fail("find", name, library->soname, "the symbol's address is null");
  }
  // Racing first calls store the same address; a stub sees either its entry or the function.
  std::atomic_ref<void*>(library->slots[index]).store(address, std::memory_order_release);
  return address;
}
