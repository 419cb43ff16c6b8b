#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stream/src/live/record/record_stop.h"
#include "stream/src/live_messages.h"

namespace tovrin::stream {

struct LiveLine {
  ToLive message;
};
struct StdinEnded {};
struct AppGone {};
struct CaptureEnded {};
struct EncoderEnded {};
struct CodecChanged {};
struct PublishedGameAudio;
/// The game-audio start task's outcome: the published state or an error text.
struct GameAudioStarted {
  std::uint64_t task = 0;
  std::shared_ptr<PublishedGameAudio> published;
  std::string error;
};

class LiveRecording;
/// The recording start task's outcome: the opened recording, or why the start failed.
struct RecordingOpened {
  std::shared_ptr<LiveRecording> recording;
  RecordStop failure = RecordStop::Folder;
  std::uint32_t seq = 0;
};

/// An encoded look record of the inject thread, for the controller.
struct LookRecord {
  std::vector<std::uint8_t> bytes;
};

/// What every producer of the live helper posts to the session.
using LiveEvent = std::variant<LiveLine, StdinEnded, AppGone, CaptureEnded, EncoderEnded, CodecChanged,
                               GameAudioStarted, RecordingOpened, LookRecord>;

/// What a session ends with: the `ended` reason and whether the application's process is gone.
struct LiveEnd {
  std::string reason;
  bool app_gone = false;
  bool operator==(const LiveEnd&) const = default;
};

/// The end an event means, or none for events the stream goes on after.
std::optional<LiveEnd> end_reason_of(const LiveEvent& event);

}  // namespace tovrin::stream
