#pragma once

#include <optional>

#include <QString>

#include "app/copy/failure.h"
#include "app/copy/user_line.h"

namespace tovrin::app {

/// Why a recording stopped, by its wire name ("folder", "disk_full", ...); none when the
/// user or the end of the stream stopped it.
std::optional<UserLine> recordStopLine(const QString& reason);

/// Why one's own stream ended, from the helper's end reason and the encoder in use
/// (its wire name, e.g. "x264"); none for a missing reason or "stop".
std::optional<UserLine> liveEndLine(const std::optional<QString>& reason, const QString& encoder);

/// An error line from the stream helper while going live.
UserLine liveHelperErrorLine(const QString& message);

/// Microphone failures reported by phone and browser builds.
enum class MicFailure { android, browserNone, browserBlocked };
UserLine micLine(MicFailure failure);
/// A microphone failure by the native library's English message.
UserLine micLine(const QString& nativeMessage);

/// A push-to-talk hook failure by its message.
UserLine pttLine(const QString& message);

/// A failed test sound.
UserLine testSoundLine(const Failure& failure);

/// A voice note that could not be played.
UserLine voiceNotePlayLine(const Failure& failure);

}  // namespace tovrin::app
