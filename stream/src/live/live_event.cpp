/*
 * Decides which events end a stream and with what reason. A vanished application reads "stop" like
 * an ordinary stop line, and app_gone alone tells them apart; other lines and a codec change yield
 * nothing.
 */
#include "stream/src/live/live_event.h"

namespace tovrin::stream {

std::optional<LiveEnd> end_reason_of(const LiveEvent& event) {
  if (const auto* line = std::get_if<LiveLine>(&event)) {
    if (std::holds_alternative<ToLiveStop>(line->message)) {
      return LiveEnd{"stop", false};
    }
    return std::nullopt;
  }
  if (std::holds_alternative<StdinEnded>(event)) {
    return LiveEnd{"stop", false};
  }
  if (std::holds_alternative<AppGone>(event)) {
    return LiveEnd{"stop", true};
  }
  if (std::holds_alternative<CaptureEnded>(event)) {
    return LiveEnd{"source_ended", false};
  }
  if (std::holds_alternative<EncoderEnded>(event)) {
    return LiveEnd{"failed: the video encoder stopped", false};
  }
  return std::nullopt;
}

}  // namespace tovrin::stream
