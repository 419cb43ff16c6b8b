#pragma once

// The headset's in-app live stream. Off on this platform (`inAppLive` is false on Linux), so
// only the switch points' pure answers exist; the remote live process is never made.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "app/proto/live_frames.h"

namespace tovrin::app {

struct CaptureSize {
  std::int64_t fps = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

/// Height from `max_height` (1080 when none, at most 1080, even), width 16:9 (even), at most 30 fps.
CaptureSize headsetCapture(const StreamQuality& quality);

/// What the in-app launcher's one-shot runs answer: the fixed probe and the one headset source.
std::optional<QString> inAppRunOnce(const QStringList& args);

}  // namespace tovrin::app
