/*
 * Turns camera pictures into VP8 units for a room, and reads the publish sources out of a room
 * token. Each picture reaches onPicture on the capture thread, goes to the own preview, and is
 * encoded only while the track is unmuted and a room is attached to the source's sink;
 * SendToSource posts the result there. encoderMutex_ guards the encoder between that thread and
 * start or stop. The source outlives every start, stop and restart, which is how a publication
 * survives a change of device.
 */
#include "room/client/camera_track.h"

#include <QByteArray>

#include "room/client/room.h"
#include "room/codec/vp8_codec.h"

namespace tovrin::room {
namespace {

// Made on onPicture's stack for a single Encode call, so a bare pointer to the source, which the
// track keeps alive, is enough.
class SendToSource final : public EncodedImageCallback {
 public:
  explicit SendToSource(EncodedVideoSource* source) : source_(source) {}
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    OutgoingMedia m;
    m.payload = QByteArray(reinterpret_cast<const char*>(image.data->data()), static_cast<qsizetype>(image.size));
    m.timestamp = image.rtp_timestamp;
    m.keyframe = image.frame_type == VideoFrameType::Key;
    m.layer = static_cast<std::uint8_t>(image.simulcast_index);
    source_->sink().post(std::move(m));
    return {};
  }

 private:
  EncodedVideoSource* source_;
};

}  // namespace

CameraTrack::CameraTrack(std::shared_ptr<os::camera::Cameras> cameras, os::camera::CaptureSettings settings,
                         QObject* parent)
    : QObject(parent), cameras_(std::move(cameras)), settings_(std::move(settings)) {
  source_ = std::make_shared<EncodedVideoSource>(settings_.width, settings_.height);
}

// The capture callback holds a bare `this`, and frames_ is destroyed before capture_, so capturing
// has to end before the members go.
CameraTrack::~CameraTrack() {
  stop();
}

QString CameraTrack::start() {
  if (capture_) {
    return {};
  }
  {
    // The encoder is ready before the device opens, because the first picture may arrive on the
    // capture thread before open has returned.
    std::lock_guard lock(encoderMutex_);
    encoder_ = std::make_unique<Vp8SimulcastEncoder>();
    VideoCodecSettings s;
    s.codec_type = VideoCodecType::VP8;
    s.width = settings_.width;
    s.height = settings_.height;
    s.max_bitrate_kbps = kCameraMaxBitrateKbps;
    s.max_framerate = static_cast<std::uint32_t>(settings_.fps);
    s.number_of_simulcast_streams = kCameraLayers;
    if (encoder_->InitEncode(&s, {}) != WEBRTC_VIDEO_CODEC_OK) {
      encoder_.reset();
      return QStringLiteral("AbortError: the camera's encoder did not start");
    }
  }
  auto opened = cameras_->open(settings_, [this](const os::camera::I420Frame& picture) { onPicture(picture); });
  if (!opened.capture) {
    const auto failure = opened.failure.value_or(os::camera::CameraFailure{"AbortError", "no capture"});
    return QString::fromStdString(failure.text());
  }
  capture_ = std::move(opened.capture);
  return {};
}

// The planes are copied whole, so they must fit the ones I420Buffer allocates for this width and
// height.
void CameraTrack::onPicture(const os::camera::I420Frame& picture) {
  auto buffer = std::make_shared<I420Buffer>(picture.width, picture.height);
  std::copy(picture.y.begin(), picture.y.end(), buffer->y());
  std::copy(picture.u.begin(), picture.u.end(), buffer->u());
  std::copy(picture.v.begin(), picture.v.end(), buffer->v());
  // Pushed before the muted check, so the own preview goes on while nothing is sent. The encoder
  // reads the same buffer, so it must not be written after this.
  frames_.push(buffer);
  if (muted_.load() || !source_->sink().attached()) {
    return;
  }
  std::lock_guard lock(encoderMutex_);
  // stop may have dropped the encoder while this thread waited for the lock.
  if (!encoder_) {
    return;
  }
  SendToSource send(source_.get());
  encoder_->RegisterEncodeCompleteCallback(&send);
  VideoFrame frame;
  frame.buffer = buffer;
  // Microseconds become ticks of the 90 kHz RTP video clock: 1,000,000 us gives 90,000. The cast
  // keeps the low 32 bits, so the stamp wraps around as RTP stamps do.
  frame.rtp_timestamp = static_cast<std::uint32_t>(picture.timestamp_us * 9 / 100);
  frame.timestamp_us = picture.timestamp_us;
  const std::vector<VideoFrameType> key{VideoFrameType::Key};
  // The request is taken only past the checks above, so one made while muted is left for the first
  // picture that is encoded.
  encoder_->Encode(frame, source_->takeKeyframeRequest() ? &key : nullptr);
  // `send` ends with this function, so the encoder must not keep its address. This relies on
  // Encode delivering its units before it returns.
  encoder_->RegisterEncodeCompleteCallback(nullptr);
}

QCoro::Task<QString> CameraTrack::publish(Room* room) {
  if (!room) {
    co_return QStringLiteral("no room");
  }
  if (!sid_.isEmpty()) {
    co_return QStringLiteral("already published");
  }
  // Both objects may be deleted while the coroutine waits for the room, so each is checked after
  // the wait before it is touched. The stop callback uses the same guard, as the room can hold it
  // longer than the camera lives.
  QPointer<CameraTrack> self(this);
  QPointer<Room> target(room);
  TrackPublishOptions options;
  options.name = QStringLiteral("camera");
  options.source = TrackSource::Camera;
  options.codec = MediaCodec::Vp8;
  options.maxBitrateBps = static_cast<qint64>(kCameraMaxBitrateKbps) * 1000;
  options.maxFramerate = kCameraFps;
  options.simulcast = true;
  // The room stops the camera whenever it lets the track go (dispose, disconnect, removal).
  auto onStop = [self] {
    if (self) {
      self->stop();
    }
  };
  const PublishResult result = co_await room->publishVideo(source_, options, onStop);
  if (!self) {
    co_return QStringLiteral("the camera went away");
  }
  if (!result.error.isEmpty()) {
    co_return result.error;
  }
  if (!target) {
    co_return QStringLiteral("the room went away");
  }
  sid_ = result.sid;
  room_ = target;
  // The room's end is the camera's end: its disconnect (also a final failed reconnect) and its
  // destruction close the device.
  QObject::connect(target, &Room::disconnected, this, &CameraTrack::stop);
  QObject::connect(target, &QObject::destroyed, this, &CameraTrack::stop);
  source_->requestKeyframe();
  co_return QString();
}

QCoro::Task<QString> CameraTrack::unpublish() {
  if (!room_ || sid_.isEmpty()) {
    co_return QString();
  }
  QPointer<Room> room = room_;
  const QString sid = sid_;
  // Cleared before the wait, so a second call returns at once and a new publish is not refused.
  // Dropping the connections keeps the old room's end from stopping a camera that has since moved
  // to another room.
  sid_.clear();
  QObject::disconnect(room_, nullptr, this, nullptr);
  room_.clear();
  co_return co_await room->unpublishTrack(sid);
}

// The capture is stopped outside the lock: if its stop waits for the capture thread, that thread
// may itself be waiting for encoderMutex_ in onPicture.
void CameraTrack::stop() {
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
  std::lock_guard lock(encoderMutex_);
  encoder_.reset();
}

// Creates no encoder and uses the one from start. If the new device does not open, the track stays
// published without a capture, and settings_ already names the new device.
QString CameraTrack::restart(std::string deviceId) {
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
  settings_.device_id = std::move(deviceId);
  auto opened = cameras_->open(settings_, [this](const os::camera::I420Frame& picture) { onPicture(picture); });
  if (!opened.capture) {
    return QString::fromStdString(
        opened.failure.value_or(os::camera::CameraFailure{"AbortError", "no capture"}).text());
  }
  capture_ = std::move(opened.capture);
  source_->requestKeyframe();
  return {};
}

void CameraTrack::setMuted(bool muted) {
  muted_.store(muted);
  if (room_ && !sid_.isEmpty()) {
    room_->setTrackMuted(sid_, muted);
  }
  // No pictures were encoded while muted, so a keyframe lets receivers pick up without older
  // pictures.
  if (!muted) {
    source_->requestKeyframe();
  }
}

bool CameraTrack::capturing() const {
  return capture_ && capture_->running();
}

QStringList token_publish_sources(const QString& token) {
  const QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 3) {
    return {};
  }
  const QByteArray payload =
      QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object test
  // below and gives an empty list.
  const Json claims = Json::parse(payload.toStdString(), nullptr, false);
  QStringList sources;
  if (!claims.is_object() || !claims.contains("video") || !claims["video"].is_object()) {
    return sources;
  }
  const Json& video = claims["video"];
  if (auto it = video.find("canPublishSources"); it != video.end() && it->is_array()) {
    // Entries that are not strings are skipped: ["camera", 3] gives just "camera".
    for (const auto& v : *it) {
      if (v.is_string()) {
        sources << QString::fromStdString(v.get<std::string>());
      }
    }
  }
  return sources;
}

}  // namespace tovrin::room
