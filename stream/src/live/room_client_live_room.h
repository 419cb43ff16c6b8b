#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

#include "room/client/room.h"
#include "stream/media/passthrough/encoded_video_frame_buffer.h"
#include "stream/src/live/live_room.h"

namespace tovrin::stream {

/// The stream room over the room client, on the thread of the Qt loop that owns it.
class RoomClientLiveRoom final : public QObject, public LiveRoom {
 public:
  RoomClientLiveRoom();
  ~RoomClientLiveRoom() override;

  void connect(const std::string& url, const std::string& token, const IceSettings& ice,
               std::function<void(std::optional<std::string> error)> done) override;
  std::string name() const override { return room_->name().toStdString(); }
  std::string identity() const override { return room_->localIdentity().toStdString(); }
  void publish_video(const VideoPublishOptions& options,
                     std::function<void(base::Result<PublishedVideo>)> done) override;
  std::shared_ptr<GameAudioSink> create_audio_source() override;
  void publish_audio(std::shared_ptr<GameAudioSink> source,
                     std::function<void(base::Result<std::string>)> done) override;
  void unpublish(const std::string& track, std::function<void(std::optional<std::string> error)> done) override;
  void publish_data(std::vector<std::uint8_t> payload, const std::string& topic, const std::string& identity,
                    std::function<void(std::optional<std::string> error)> done) override;
  void close() override;
  void set_events(LiveRoomEvents events) override;

 private:
  // Once a second the published video's statistics go to its sender, which judges the link by them.
  void watch_link(const QString& track, std::shared_ptr<LinkReportSlot> slot);

  std::unique_ptr<room::Room> room_;
  LiveRoomEvents events_;
  QTimer link_timer_;
  QString video_track_;
  std::shared_ptr<LinkReportSlot> video_link_;
  std::vector<QCoro::Task<>> tasks_;
};

class RoomVideoSource;
/// A room source for the track "screen" whose units go through the glue's encoder factory,
/// pinned to the pre-encoded backend, on their way to the wire.
std::shared_ptr<RoomVideoSource> passthrough_video_source(const VideoPublishOptions& options);

/// The room client's audio source, as the game-audio feed fills it.
class RoomAudioSink final : public GameAudioSink {
 public:
  explicit RoomAudioSink(std::shared_ptr<room::AudioSource> source) : source_(std::move(source)) {}
  std::optional<std::string> capture_audio_frame(std::span<const std::int16_t, 960> values) override;
  const std::shared_ptr<room::AudioSource>& source() const { return source_; }

 private:
  std::shared_ptr<room::AudioSource> source_;
};

/// The room client's encoded video source, as the video sender feeds it. Key-frame requests come
/// from the room and from the pass-through encoder (`encoder_keyframe`, shared with its buffers).
/// The room's requests reach the hook as the room makes them, on the room's thread.
class RoomVideoSource final : public LiveVideoSource {
 public:
  RoomVideoSource(std::shared_ptr<room::EncodedVideoSource> source,
                  std::shared_ptr<stream_media::KeyframeFlag> keyframe,
                  std::shared_ptr<stream_media::EncodedRateControlState> rates);
  ~RoomVideoSource() override;
  RoomVideoSource(const RoomVideoSource&) = delete;
  RoomVideoSource& operator=(const RoomVideoSource&) = delete;

  bool capture_encoded_frame(const media::EncodedUnit& unit, std::int64_t timestamp_us, std::uint32_t width,
                             std::uint32_t height) override;
  bool take_keyframe_request() override;
  void set_keyframe_hook(std::function<void()> hook) override;
  std::optional<std::uint64_t> take_rate_update() override;
  std::optional<LinkReport> take_link_report() override { return link_->take(); }
  const std::shared_ptr<room::EncodedVideoSource>& room_source() const { return source_; }
  const std::shared_ptr<LinkReportSlot>& link_reports() const { return link_; }

 private:
  std::shared_ptr<room::EncodedVideoSource> source_;
  std::shared_ptr<stream_media::KeyframeFlag> encoder_keyframe_;
  // Shared with the units' buffers; without a pass-through encoder the room's target is read.
  std::shared_ptr<stream_media::EncodedRateControlState> rates_;
  std::int64_t last_bps_ = 0;  // the sender's thread only
  std::shared_ptr<LinkReportSlot> link_ = std::make_shared<LinkReportSlot>();
};

}  // namespace tovrin::stream
