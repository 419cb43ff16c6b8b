#pragma once

#include <functional>
#include <string_view>

namespace tovrin::native {

enum class LogLevel { Debug, Info, Warn, Error };

inline constexpr std::string_view kLogBridge = "tovrin_app_native::bridge";
inline constexpr std::string_view kLogStrongFfi = "tovrin_app_native::capture::ffi::strong";
inline constexpr std::string_view kLogStrongWorker = "tovrin_app_native::capture::strong_worker";

/// The library's own small logger: standard error (info and above) unless a sink is set, which
/// then receives every line. Never called on an audio thread.
void log(LogLevel level, std::string_view target, std::string_view message);

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
void set_log_sink(LogSink sink);

}  // namespace tovrin::native
