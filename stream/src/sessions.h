#pragma once

#include <cstdint>
#include <variant>

#include "stream/src/live_messages.h"
#include "stream/src/watch_messages.h"

namespace tovrin::stream {

/// Items of the live session's event queue.
struct LiveInputEof {};
struct LiveInputAppGone {};
struct LiveInputCaptureClosed {};
using LiveInput = std::variant<ToLive, LiveInputEof, LiveInputAppGone, LiveInputCaptureClosed>;

/// The live and watch subcommands; each returns once its session has ended.
void run_live(std::uint32_t app_pid);
void run_watch(std::uint32_t app_pid);

/// The version banner, with the Opus library's own version text.
void log_version_banner();

}  // namespace tovrin::stream
