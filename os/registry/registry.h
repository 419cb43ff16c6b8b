#pragma once

// A small file-backed stand-in for the per-user registry: values under key paths, kept in one
// JSON file ("registry.json") in the data folder, rewritten through "registry.json.tmp" and one
// rename, with a file lock around every read-modify-write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovrin::os::registry {

using Bytes = std::vector<std::uint8_t>;

enum class Root { CurrentUser, LocalMachine };
enum class Type { String, Binary, Dword };

/// Outcome of a read: the key is missing, the value is missing, the value has another type, or
/// the bytes.
struct ReadValue {
  enum class Kind { NoKey, NoValue, OtherType, Found } kind = Kind::NoKey;
  Bytes data;
};

class Registry {
 public:
  /// Writes to the "Tovrin" values of the Run and approval keys are mirrored to the desktop's
  /// autostart entry in `autostart_folder` (default_autostart_folder() when none).
  explicit Registry(std::filesystem::path folder, std::optional<std::filesystem::path> autostart_folder = std::nullopt);
  /// TOVRIN_APP_DATA when set and not empty, else tovrin-app under APPDATA, else
  /// $HOME/.config/tovrin-app.
  static std::filesystem::path default_folder();

  /// Errors carry the operation word ("open key", "read value") and the system's text.
  base::Result<ReadValue> read(Root root, const std::string& key, const std::string& name, Type type) const;
  /// Creates the key when missing. Only the current user's values can be written.
  base::Result<void> write(const std::string& key, const std::string& name, Type type, const Bytes& data);
  /// Removes the value; a missing key or value is success. `key_found` tells which it was.
  base::Result<void> remove(const std::string& key, const std::string& name, bool* key_found = nullptr);

  const std::filesystem::path& file() const { return file_; }

  /// How long a read or write waits for another holder of the store's lock before it fails.
  static constexpr std::chrono::milliseconds kLockWait{30'000};
  void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path autostart_folder_;
  std::chrono::milliseconds lock_wait_ = kLockWait;
};

}  // namespace tovrin::os::registry
