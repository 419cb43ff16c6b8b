#pragma once

#include <string>
#include <thread>
#include <vector>

namespace tovrin::host {

/// data/libapp.so beside the running program, found before Qt knows the program's folder.
std::string ModulePathBesideProgram();
/// The keyring's library, which the module's first moment opens (its keyring layer loads it at run
/// time, by this name).
inline constexpr const char* kKeyringLibrary = "libsecret-1.so.0";

/// Opens the application module, and the libraries its start opens first, on a thread of their
/// own while Qt starts, with the flags of a load without hints (QLibrary's), so that the later
/// loads find them mapped and relocated. A library that cannot be opened is left to its own load,
/// which says why.
class ModulePreload final {
 public:
  explicit ModulePreload(std::vector<std::string> libraries);
  ~ModulePreload();  // waits for the thread; the libraries stay for the run

  ModulePreload(const ModulePreload&) = delete;
  ModulePreload& operator=(const ModulePreload&) = delete;

 private:
  std::vector<std::string> libraries_;
  std::thread thread_;
};

}  // namespace tovrin::host
