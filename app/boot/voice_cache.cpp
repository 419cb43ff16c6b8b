#include "app/boot/voice_cache.h"

#include <filesystem>
#include <system_error>

namespace tovrin::app {

void clearVoiceCache(const QString& dataDir) {
  const std::filesystem::path folder = std::filesystem::path(dataDir.toStdString()) / "voice-cache";
  std::error_code ec;
  // remove_all removes a symbolic link as a link, at the top and inside.
  std::filesystem::remove_all(folder, ec);
}

}  // namespace tovrin::app
