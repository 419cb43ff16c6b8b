#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/awake/awake.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream_media {

/// False only when TOVRIN_NO_KEEP_AWAKE is exactly "1" (none: the variable is unset).
bool keep_display_awake(std::optional<std::string_view> no_keep_awake);
bool keep_display_awake();

/// The window's keep-awake switch: the backend is called, and a line logged, only on a change.
class DisplayAwake {
 public:
  DisplayAwake(std::unique_ptr<os::awake::AwakeBackend> backend, std::string reason, bool enabled,
               std::shared_ptr<spdlog::logger> log = nullptr);
  ~DisplayAwake();
  DisplayAwake(const DisplayAwake&) = delete;
  DisplayAwake& operator=(const DisplayAwake&) = delete;

  void set(bool on);
  bool active() const { return active_; }

 private:
  std::unique_ptr<os::awake::AwakeBackend> backend_;
  std::string reason_;
  bool enabled_;
  bool active_ = false;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace tovrin::stream_media
