/*
 * Answers capture questions with fixed rules and no process: a quality becomes a capture size, and
 * the probe and sources runs get constant JSON, while other arguments give none.
 */
#include "app/stream/in_app_live.h"

#include <algorithm>
#include <cmath>

namespace tovrin::app {

// The width follows from the already evened height, then loses its own odd pixel: 480 gives
// 853.33, rounded to 853, cut to 852.
CaptureSize headsetCapture(const StreamQuality& quality) {
  std::int64_t height = std::min<std::int64_t>(quality.maxHeight.value_or(1080), 1080);
  height -= height % 2;
  std::int64_t width = std::llround(static_cast<double>(height) * 16.0 / 9.0);
  width -= width % 2;
  return CaptureSize{std::min<std::int64_t>(quality.fps, 30), width, height};
}

std::optional<QString> inAppRunOnce(const QStringList& args) {
  if (args.isEmpty())
    return std::nullopt;
  if (args.first() == QLatin1String("probe")) {
    const Probe p{{VideoCodec::h264}, {VideoCodec::h264}, false};
    return QString::fromStdString(p.toJson().value().dump());
  }
  if (args.first() == QLatin1String("sources")) {
    SourceInfo s;
    s.id = QStringLiteral("screen");
    s.kind = SourceKind::monitor;
    s.title = QStringLiteral("Headset screen");
    s.width = 1920;
    s.height = 1080;
    s.detected = true;
    return QString::fromStdString(SourceList{{s}}.toJson().value().dump());
  }
  return std::nullopt;
}

}  // namespace tovrin::app
