#include "host/src/module_preload.h"

#include <QThread>

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace tovrin::host {

std::string ModulePathBesideProgram() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  return (program.parent_path() / "data" / "libapp.so").string();
}

ModulePreload::ModulePreload(std::vector<std::string> libraries) : libraries_(std::move(libraries)) {
  // Qt makes the first thread that asks for its thread data the main one; the libraries' static
  // set-up on the loading thread must never be first.
  (void)QThread::currentThread();
  thread_ = std::thread([this] {
    for (const std::string& library : libraries_) {
      if (library.empty()) {
        continue;
      }
      // Never closed: a library whose own load came first would be unmapped under its threads.
      if (::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL) == nullptr) {
        ::dlerror();  // the later load reads its own reason
      }
    }
  });
}

ModulePreload::~ModulePreload() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace tovrin::host
