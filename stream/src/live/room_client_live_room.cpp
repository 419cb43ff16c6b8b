/*
 * Turns the room client's coroutines and Qt signals into the plain callbacks of LiveRoom. A
 * request builds its options, starts one of the await coroutines and keeps the task in tasks_;
 * when the room answers, the coroutine hands the result to `done`, unless the object has gone by
 * then. Signals go the other way, through the handlers in events_. Published video runs through a
 * source that wraps already encoded units for a pass-through encoder, and after a successful
 * publish a timer moves the room's statistics into that source's link slot.
 */
#include "stream/src/live/room_client_live_room.h"

#include <cstdlib>

#include "room/codec/sdp_video_format.h"
#include "stream/media/passthrough/video_encoder_factory.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

// The coroutine outlives the call that started it, so its parameters come by value: a reference to
// the caller's strings would dangle after the first suspension. `room` is used only before that
// point.
QCoro::Task<> await_connect(QPointer<QObject> guard, room::Room* room, QString url, QString token,
                            room::RoomOptions options, std::function<void(std::optional<std::string>)> done) {
  const QString error = co_await room->connect(std::move(url), std::move(token), options);
  // The QPointer turns null once the owning object is destroyed. `done` is then never called, so a
  // caller must not wait for an answer after it lets the room go.
  if (!guard) {
    co_return;
  }
  // The room reports failure as text, and an empty text is success, which becomes nullopt.
  done(error.isEmpty() ? std::nullopt : std::optional<std::string>(error.toStdString()));
}

// The coroutine holds the source while the room works on the publish, so the caller needs no copy
// of its own. On failure the source is released with the coroutine; on success it moves on to the
// caller.
QCoro::Task<> await_publish(QPointer<QObject> guard, room::Room* room, std::shared_ptr<RoomVideoSource> source,
                            room::TrackPublishOptions options, std::function<void(base::Result<PublishedVideo>)> done) {
  auto publishing = room->publishVideo(source->room_source(), options);
  const room::PublishResult result = co_await publishing;
  if (!guard) {
    co_return;
  }
  // The error decides; `sid` is read only after it is known to be empty.
  if (!result.error.isEmpty()) {
    done(base::make_error("publish", result.error.toStdString()));
    co_return;
  }
  done(PublishedVideo{result.sid.toStdString(), std::move(source)});
}

// Works like await_publish, but answers with the track's sid alone, since the caller already has
// the sink around this source.
QCoro::Task<> await_publish_audio(QPointer<QObject> guard, room::Room* room, std::shared_ptr<room::AudioSource> source,
                                  room::TrackPublishOptions options,
                                  std::function<void(base::Result<std::string>)> done) {
  const room::PublishResult result = co_await room->publishAudio(source, options);
  if (!guard) {
    co_return;
  }
  if (!result.error.isEmpty()) {
    done(base::make_error("publish", result.error.toStdString()));
    co_return;
  }
  done(result.sid.toStdString());
}

// The answer is the error text if there is one, and nullopt when the track is gone.
QCoro::Task<> await_unpublish(QPointer<QObject> guard, room::Room* room, QString sid,
                              std::function<void(std::optional<std::string>)> done) {
  const QString error = co_await room->unpublishTrack(std::move(sid));
  if (!guard) {
    co_return;
  }
  done(error.isEmpty() ? std::nullopt : std::optional<std::string>(error.toStdString()));
}

// The payload is owned here as well, because the caller's bytes are gone by the time the room
// answers. The single recipient is passed as a list of one.
QCoro::Task<> await_publish_data(QPointer<QObject> guard, room::Room* room, QByteArray payload, QString topic,
                                 QString identity, std::function<void(std::optional<std::string>)> done) {
  auto publishing = room->publishData(std::move(payload), std::move(topic), true, QStringList{std::move(identity)});
  const QString error = co_await publishing;
  if (!guard) {
    co_return;
  }
  done(error.isEmpty() ? std::nullopt : std::optional<std::string>(error.toStdString()));
}

}  // namespace

// The timer is only set up here; watch_link starts it once there is a video track to report on.
// Each connection names `this` as its context, so Qt drops it with the object. Handlers are tested
// before each call because events_ starts out empty and set_events may fill only some of them.
RoomClientLiveRoom::RoomClientLiveRoom() : room_(std::make_unique<room::Room>()) {
  link_timer_.setInterval(1000);
  QObject::connect(&link_timer_, &QTimer::timeout, this, [this] {
    // Statistics that give no report leave the slot as it was. video_link_ needs no null check:
    // the timer runs only after watch_link has set it.
    if (const auto report = link_report_from(room_->stats(video_track_))) {
      video_link_->put(*report);
    }
  });
  QObject::connect(room_.get(), &room::Room::participantConnected, this, [this](room::RemoteParticipant* p) {
    if (events_.participant_connected) {
      events_.participant_connected(p->identity().toStdString());
    }
  });
  QObject::connect(room_.get(), &room::Room::participantDisconnected, this, [this](room::RemoteParticipant* p) {
    if (events_.participant_disconnected) {
      events_.participant_disconnected(p->identity().toStdString());
    }
  });
  QObject::connect(room_.get(), &room::Room::dataReceived, this,
                   [this](const QByteArray& payload, const QString& topic, const QString& from) {
                     // The payload is copied into a vector of its own, and an empty sender
                     // identity becomes nullopt, so a handler can tell an unnamed sender from a
                     // named one.
                     if (events_.data_received) {
                       events_.data_received(
                           std::vector<std::uint8_t>(payload.begin(), payload.end()), topic.toStdString(),
                           from.isEmpty() ? std::nullopt : std::optional<std::string>(from.toStdString()));
                     }
                   });
  QObject::connect(room_.get(), &room::Room::disconnected, this, [this](room::DisconnectReason reason) {
    if (events_.disconnected) {
      // The reason travels as the enum's number in decimal, so a reason with the value 2 arrives
      // as "2". Text that is matched elsewhere would change if the enum were renumbered.
      events_.disconnected(std::to_string(static_cast<int>(reason)));
    }
  });
  QObject::connect(room_.get(), &room::Room::reconnecting, this, [this] {
    if (events_.reconnecting) {
      events_.reconnecting();
    }
  });
  QObject::connect(room_.get(), &room::Room::reconnected, this, [this] {
    if (events_.reconnected) {
      events_.reconnected();
    }
  });
}

// The handlers go before any member does. The members then follow in reverse order of declaration,
// which leaves room_, the first declared, for last.
RoomClientLiveRoom::~RoomClientLiveRoom() {
  events_ = {};
}

// Replaces the whole set: a handler missing from the new one is off, not kept from before.
void RoomClientLiveRoom::set_events(LiveRoomEvents events) {
  events_ = std::move(events);
}

void RoomClientLiveRoom::connect(const std::string& url, const std::string& token, const IceSettings& ice,
                                 std::function<void(std::optional<std::string>)> done) {
  room::RoomOptions options;
  // Tracks of other participants are not subscribed to on their own; this side publishes.
  options.autoSubscribe = false;
  options.relayOnly = ice.relay_only;
  // Without a server list the options keep their own default. Otherwise each entry becomes one
  // IceServer with a single URL and its own credentials.
  if (ice.servers) {
    for (const auto& s : *ice.servers) {
      options.iceServers.append(room::IceServer{
          {QString::fromStdString(s.url)}, QString::fromStdString(s.username), QString::fromStdString(s.password)});
    }
  }
  // The task is stored so that it stays owned while it is suspended. Finished tasks remain in
  // tasks_ until the sweep in publish_data.
  tasks_.push_back(await_connect(QPointer<QObject>(this), room_.get(), QString::fromStdString(url),
                                 QString::fromStdString(token), options, std::move(done)));
}

// The source is built before anything is asked of the room, and `done` is wrapped so that link
// reports start before the caller hears of the success.
void RoomClientLiveRoom::publish_video(const VideoPublishOptions& o,
                                       std::function<void(base::Result<PublishedVideo>)> done) {
  auto source = passthrough_video_source(o);
  room::TrackPublishOptions options;
  options.name = QStringLiteral("screen");
  options.source = room::TrackSource::ScreenShare;
  // Whatever is not AV1 is published as H.264. passthrough_video_source makes the same choice from
  // the same field, and the two must agree, or the track would announce a codec its units do not
  // have.
  options.codec = o.codec == media::VideoCodec::Av1 ? room::MediaCodec::Av1 : room::MediaCodec::H264;
  options.maxBitrateBps = static_cast<qint64>(o.max_bitrate_bps);
  options.maxFramerate = o.max_framerate;
  options.simulcast = false;
  // The slot is taken from the source here, because the source itself is moved away below.
  // Capturing `this` relies on await_publish, which does not call back once the object is gone.
  auto watched = [this, slot = source->link_reports(), done = std::move(done)](base::Result<PublishedVideo> r) {
    // A failed publish leaves the timer and the watched track alone. The track id is read before
    // `r` is moved into `done`.
    if (r) {
      watch_link(QString::fromStdString(r.value().track), slot);
    }
    done(std::move(r));
  };
  tasks_.push_back(await_publish(QPointer<QObject>(this), room_.get(), std::move(source), options, std::move(watched)));
}

// The 960 values are both channels together, so the room is told 480 per channel. At the 48000 Hz
// of create_audio_source that is 10 ms of sound.
std::optional<std::string> RoomAudioSink::capture_audio_frame(std::span<const std::int16_t, 960> values) {
  if (!source_->captureFrame(values.data(), 480)) {
    return std::string("the audio source refused the frame");
  }
  return std::nullopt;
}

std::shared_ptr<GameAudioSink> RoomClientLiveRoom::create_audio_source() {
  // Game sound, not speech: no discontinuous transmission.
  return std::make_shared<RoomAudioSink>(
      std::make_shared<room::AudioSource>(48000, 2, 128000, room::AudioSource::Application::Audio, false));
}

void RoomClientLiveRoom::publish_audio(std::shared_ptr<GameAudioSink> sink,
                                       std::function<void(base::Result<std::string>)> done) {
  // Only a RoomAudioSink carries a source this room can publish. A null sink or one of another
  // kind fails the cast and is answered at once, before this call returns.
  auto* ours = dynamic_cast<RoomAudioSink*>(sink.get());
  if (ours == nullptr) {
    done(base::make_error("publish", "not an audio source of this room"));
    return;
  }
  room::TrackPublishOptions options;
  options.name = QStringLiteral("game-audio");
  options.source = room::TrackSource::ScreenShareAudio;
  options.codec = room::MediaCodec::Opus;
  // The same 128000 that create_audio_source gives the source; change both together.
  options.maxBitrateBps = 128000;
  tasks_.push_back(await_publish_audio(QPointer<QObject>(this), room_.get(), ours->source(), options, std::move(done)));
}

// The reports stop when the removal is asked for, not when it succeeds, so a failed unpublish
// leaves the video without them. Removing another track, such as the game audio, does not touch
// the timer.
void RoomClientLiveRoom::unpublish(const std::string& track, std::function<void(std::optional<std::string>)> done) {
  if (QString::fromStdString(track) == video_track_) {
    link_timer_.stop();
  }
  tasks_.push_back(
      await_unpublish(QPointer<QObject>(this), room_.get(), QString::fromStdString(track), std::move(done)));
}

void RoomClientLiveRoom::publish_data(std::vector<std::uint8_t> payload, const std::string& topic,
                                      const std::string& identity,
                                      std::function<void(std::optional<std::string>)> done) {
  // This constructor copies the bytes, so the vector may go when the call returns.
  QByteArray bytes(reinterpret_cast<const char*>(payload.data()), static_cast<qsizetype>(payload.size()));
  // A look record goes out every second while a window hides the pointer: finished sends go.
  std::erase_if(tasks_, [](const QCoro::Task<>& task) { return task.isReady(); });
  // Added after the sweep, so this task stays until a later send even if it finishes at once. The
  // sweep is the one place where tasks_ shrinks, and it clears finished connects and publishes
  // too.
  tasks_.push_back(await_publish_data(QPointer<QObject>(this), room_.get(), std::move(bytes),
                                      QString::fromStdString(topic), QString::fromStdString(identity),
                                      std::move(done)));
}

// The timer stops first, so no statistics are asked of a room that is disconnecting. The handlers
// stay set, and signals raised on the way down still reach them.
void RoomClientLiveRoom::close() {
  link_timer_.stop();
  room_->disconnect();
}

// A later video replaces the track and the slot together, so reports never reach an earlier
// source. Starting a running QTimer begins its interval anew: the first report comes a full second
// after this.
void RoomClientLiveRoom::watch_link(const QString& track, std::shared_ptr<LinkReportSlot> slot) {
  video_track_ = track;
  video_link_ = std::move(slot);
  link_timer_.start();
}

// Prepares an encoder pinned to the pre-encoded backend and gives it to the room's source along
// with a function that wraps each unit. If no such encoder can be had, the source is still
// returned, but without the shared keyframe flag and rate state.
std::shared_ptr<RoomVideoSource> passthrough_video_source(const VideoPublishOptions& o) {
  const int width = static_cast<int>(o.width);
  const int height = static_cast<int>(o.height);
  auto room_source = std::make_shared<room::EncodedVideoSource>(width, height);
  const bool av1 = o.codec == media::VideoCodec::Av1;
  const char* preferred = std::getenv("LIVEKIT_PREFERRED_HW_ENCODER");
  // The encoder keeps using its factory: the wrapper holds it for the encoder's life.
  auto factory = std::make_shared<stream_media::VideoEncoderFactory>(
      room::make_builtin_video_encoder_factory(), preferred ? std::optional<std::string>(preferred) : std::nullopt);
  // The still-encoded units go to the pass-through encoder and never to a real one: the format is
  // pinned to the pre-encoded backend, so the factory's adapter takes its encoder from there.
  const room::SdpVideoFormat plain =
      av1 ? room::SdpVideoFormat{"AV1", {{"profile", "0"}}, {"L1T1"}} : room::h264_format("42e0", "1");
  const auto pinned = stream_media::add_encoder_backend(plain, stream_media::VideoEncoderBackend::Preencoded);
  auto encoder = factory->Create(room::Environment{}, pinned);
  if (!encoder) {
    // This build has no built-in AV1 encoder, so the factory lists no AV1 format: the backend
    // registry serves the pass-through encoder on its own.
    encoder = factory->internal().Create(room::Environment{}, pinned);
  }
  room::VideoCodecSettings settings;
  settings.codec_type = av1 ? room::VideoCodecType::AV1 : room::VideoCodecType::H264;
  settings.width = width;
  settings.height = height;
  // Whole kilobits, rounded down: 6500500 bit/s becomes 6500. The start rate is set to the same
  // figure, so the encoder's first target is already the maximum.
  settings.max_bitrate_kbps = static_cast<std::uint32_t>(o.max_bitrate_bps / 1000);
  settings.start_bitrate_kbps = settings.max_bitrate_kbps;
  settings.max_framerate = static_cast<std::uint32_t>(o.max_framerate);
  settings.number_of_simulcast_streams = 1;
  // Both nulls are part of the contract: RoomVideoSource then takes key-frame requests from the
  // room alone and polls the room's own target bitrate.
  if (!encoder || encoder->InitEncode(&settings, room::EncoderSettings{}) != room::WEBRTC_VIDEO_CODEC_OK) {
    logger(target::kLive)->warn("live: no pass-through encoder; units go to the wire as they are");
    return std::make_shared<RoomVideoSource>(std::move(room_source), nullptr, nullptr);
  }
  const auto kind = av1 ? stream_media::EncodedCodecKind::AV1 : stream_media::EncodedCodecKind::H264;
  // The flag and the rate state have two users: every buffer made below carries them to the
  // encoder, and the returned RoomVideoSource reads what was left in them.
  auto keyframe = std::make_shared<stream_media::KeyframeFlag>(false);
  auto rates = std::make_shared<stream_media::EncodedRateControlState>();
  auto next_frame_id = std::make_shared<std::uint64_t>(0);  // the feeding thread's only
  static std::atomic<std::uint64_t> sources{0};
  // The counter is shared by the whole process, so the first source gets 1, the next 2, and units
  // of two sources never carry the same pair of numbers.
  const std::uint64_t source_id = ++sources;
  // The function copies the shared pointers, which keeps the flag, the rates and the frame counter
  // alive as long as the source can call it. The factory is moved in for the same reason.
  room_source->setEncoder(
      std::move(encoder),
      [=, factory = std::move(factory)](const media::EncodedUnit& unit) {
        auto buffer = std::make_shared<stream_media::EncodedVideoFrameBuffer>(
            width, height, kind,
            unit.keyframe ? stream_media::EncodedFrameType::Key : stream_media::EncodedFrameType::Delta, unit.data,
            keyframe, rates);
        // Frames count 0, 1, 2 and so on within one source. The counter sits behind a pointer
        // because the lambda's own captures are const.
        buffer->stamp(source_id, (*next_frame_id)++);
        return buffer;
      },
      o.max_framerate);
  // Moving the two pointers is fine at this point, as the function above already has its copies.
  return std::make_shared<RoomVideoSource>(std::move(room_source), std::move(keyframe), std::move(rates));
}

// `keyframe` and `rates` may be null, which is how a source without a pass-through encoder is
// made; `source` must not be, since the methods use it unchecked.
RoomVideoSource::RoomVideoSource(std::shared_ptr<room::EncodedVideoSource> source,
                                 std::shared_ptr<stream_media::KeyframeFlag> keyframe,
                                 std::shared_ptr<stream_media::EncodedRateControlState> rates)
    : source_(std::move(source)), encoder_keyframe_(std::move(keyframe)), rates_(std::move(rates)) {}

// The room's source is shared and can outlive this object, so the hook is cleared here; otherwise
// a later request could call into something already destroyed.
RoomVideoSource::~RoomVideoSource() {
  source_->setKeyframeHook(nullptr);
}

// Only the room's requests arrive through the hook. Those of the pass-through encoder just raise
// the flag and wait for take_keyframe_request.
void RoomVideoSource::set_keyframe_hook(std::function<void()> hook) {
  source_->setKeyframeHook(std::move(hook));
}

// Both places are read before the results are joined. With the calls inside the `||`, a request
// from the room would leave the encoder's flag standing and cause a second key frame later. The
// exchange reads and clears in one step, so a request raised meanwhile is not lost.
bool RoomVideoSource::take_keyframe_request() {
  const bool room = source_->takeKeyframeRequest();
  const bool encoder = encoder_keyframe_ && encoder_keyframe_->exchange(false);
  return room || encoder;
}

// The size arguments are ignored: the room's source got its width and height when it was built.
bool RoomVideoSource::capture_encoded_frame(const media::EncodedUnit& unit, std::int64_t timestamp_us, std::uint32_t,
                                            std::uint32_t) {
  return source_->captureEncodedFrame(unit, timestamp_us);
}

// Gives a target once and then nothing until there is a new one, so the caller can poll it freely.
std::optional<std::uint64_t> RoomVideoSource::take_rate_update() {
  if (rates_) {
    // The room's targets as the pass-through encoder stored them on a unit.
    const stream_media::RateUpdate update = rates_->take_rate_update();
    return update.pending ? std::optional<std::uint64_t>(update.target_bps) : std::nullopt;
  }
  const auto bps = source_->targetBitrateBps();
  // Zero or less means there is no target yet. Polls that see 4000000, 4000000 and 3000000 return
  // the first, nothing, and then the last.
  if (bps <= 0 || bps == last_bps_) {
    return std::nullopt;
  }
  last_bps_ = bps;
  return static_cast<std::uint64_t>(bps);
}

}  // namespace tovrin::stream
