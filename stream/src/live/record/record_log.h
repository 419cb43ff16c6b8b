#pragma once

#include <spdlog/spdlog.h>

namespace tovrin::stream {

/// The recording's logger: the helper's "tovrin_stream::live" target when the helper made it,
/// else the process's default logger (tests, tools).
inline spdlog::logger& record_log() {
  auto live = spdlog::get("tovrin_stream::live");
  return live ? *live : *spdlog::default_logger_raw();
}

}  // namespace tovrin::stream
