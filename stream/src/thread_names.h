#pragma once

#include <functional>
#include <string_view>

namespace tovrin::stream {

/// Every thread the helper names.
namespace thread_name {
inline constexpr std::string_view kIpcWriter = "ipc-writer";
inline constexpr std::string_view kLiveStdin = "live-stdin";
inline constexpr std::string_view kWatchStdin = "watch-stdin";
inline constexpr std::string_view kAppPid = "app-pid";
inline constexpr std::string_view kViewerExit = "tovrin-viewer-exit";
inline constexpr std::string_view kInject = "tovrin-inject";
inline constexpr std::string_view kVideoEnc = "tovrin-video-enc";
inline constexpr std::string_view kCaptureEvents = "tovrin-capture-events";
inline constexpr std::string_view kStreamPump = "tovrin-stream-pump";
inline constexpr std::string_view kRecMic = "tovrin-rec-mic";
inline constexpr std::string_view kStreamNoise = "tovrin-stream-noise";
inline constexpr std::string_view kStreamMarks = "tovrin-stream-marks";
inline constexpr std::string_view kThumbnail = "thumbnail";
inline constexpr std::string_view kVideoDec = "tovrin-video-dec";
inline constexpr std::string_view kVideoDecEvents = "tovrin-video-dec-events";
inline constexpr std::string_view kGameSound = "tovrin-game-snd";
inline constexpr std::string_view kWatchNet = "tovrin-watch-net";
}  // namespace thread_name

/// Starts a named thread nobody joins (it may block in a read until the process ends). The body
/// runs inside a catch-all. False when the thread could not be started.
bool spawn_detached(std::string_view name, std::function<void()> body);

}  // namespace tovrin::stream
