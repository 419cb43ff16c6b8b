#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/media_types.h"
#include "stream/src/ice.h"
#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/video_sender.h"

namespace tovrin::stream {

/// What the stream room reports to the live session, on the session's thread.
struct LiveRoomEvents {
  std::function<void(const std::string& identity)> participant_connected;
  std::function<void(const std::string& identity)> participant_disconnected;
  std::function<void(std::vector<std::uint8_t> payload, const std::string& topic,
                     const std::optional<std::string>& from)>
      data_received;
  std::function<void(const std::string& reason)> disconnected;
  std::function<void()> reconnecting;
  std::function<void()> reconnected;
};

struct VideoPublishOptions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  media::VideoCodec codec = media::VideoCodec::H264;
  std::uint64_t max_bitrate_bps = 0;
  double max_framerate = 0;
};

struct PublishedVideo {
  std::string track;
  std::shared_ptr<LiveVideoSource> source;
};

/// The stream room as the live session uses it. Every call answers later, on the session's
/// thread, never inside the call; an answer may never come (the session bounds every wait).
class LiveRoom {
 public:
  virtual ~LiveRoom() = default;
  /// `done` gets the room client's error text (which may quote the token), or nothing.
  virtual void connect(const std::string& url, const std::string& token, const IceSettings& ice,
                       std::function<void(std::optional<std::string> error)> done) = 0;
  virtual std::string name() const = 0;
  virtual std::string identity() const = 0;
  /// The track "screen" with still-encoded units.
  virtual void publish_video(const VideoPublishOptions& options,
                             std::function<void(base::Result<PublishedVideo>)> done) = 0;
  /// A 48 kHz stereo source for the game audio, not yet published.
  virtual std::shared_ptr<GameAudioSink> create_audio_source() = 0;
  /// The track "game-audio" on `source`; `done` gets its track id.
  virtual void publish_audio(std::shared_ptr<GameAudioSink> source,
                             std::function<void(base::Result<std::string>)> done) = 0;
  virtual void unpublish(const std::string& track, std::function<void(std::optional<std::string> error)> done) = 0;
  /// A reliable data message to the participant `identity` only; `done` gets an error text or nothing.
  virtual void publish_data(std::vector<std::uint8_t> payload, const std::string& topic, const std::string& identity,
                            std::function<void(std::optional<std::string> error)> done) = 0;
  virtual void close() = 0;
  /// Events go to `events` from the connect on, until `close`.
  virtual void set_events(LiveRoomEvents events) = 0;
};

}  // namespace tovrin::stream
