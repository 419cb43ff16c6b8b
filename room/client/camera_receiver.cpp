/*
 * Turns a remote track's encoded VP8 frames into pictures. The publication's encodedFrame signal
 * drives onFrame(), which holds back frames the decoder should not see, decodes the others and
 * pushes the resulting picture into frames_. A failed decode asks the publication for a keyframe.
 * stats() adds the frames held back here to the decoder's own drop counts.
 */
#include "room/client/camera_receiver.h"

#include "room/client/monotonic.h"
#include "room/codec/vp8_codec.h"

namespace tovrin::room {
namespace {

constexpr int kBlankMaxSide = 16;

class KeepPicture final : public DecodedImageCallback {
 public:
  std::shared_ptr<I420Buffer> picture;
  void Decoded(VideoFrame& frame, std::optional<std::int32_t>, std::optional<std::uint8_t>) override {
    picture = frame.buffer ? frame.buffer->ToI420() : nullptr;
  }
};

}  // namespace

CameraReceiver::CameraReceiver(RemoteTrackPublication* publication, QObject* parent)
    : QObject(parent), publication_(publication), decoder_(std::make_unique<Vp8Decoder>()) {
  VideoDecoderSettings settings;
  settings.codec_type = VideoCodecType::VP8;
  settings.max_width = 1920;
  settings.max_height = 1080;
  decoder_->Configure(settings);
  if (publication) {
    QObject::connect(publication, &RemoteTrackPublication::encodedFrame, this, &CameraReceiver::onFrame);
  }
}

CameraReceiver::~CameraReceiver() = default;

void CameraReceiver::onFrame(const ReceivedEncodedFrame& frame) {
  if (frame.codec != MediaCodec::Vp8 || !frame.data) {
    ++skippedBeforeDecoder_;
    return;
  }
  // A media server ends a track with a few tiny blank keyframes (LiveKit's are 8x8): a viewer
  // keeps the last real picture and its size, and the decoder its state.
  if (frame.keyframe) {
    const auto size = vp8_keyframe_size(frame.data->data(), frame.data->size());
    // Only keyframes change this, so delta frames after a blank one are skipped too. An 8x8
    // keyframe sets it and a 640x360 one clears it; a keyframe whose size cannot be read counts as
    // real and goes to the decoder.
    blank_ = size && size->first <= kBlankMaxSide && size->second <= kBlankMaxSide;
  }
  if (blank_) {
    ++skippedBeforeDecoder_;
    return;
  }
  EncodedImage image;
  image.data = frame.data;
  image.size = frame.data->size();
  image.rtp_timestamp = frame.timestamp;
  image.frame_type = frame.keyframe ? VideoFrameType::Key : VideoFrameType::Delta;
  KeepPicture keep;
  decoder_->RegisterDecodeCompleteCallback(&keep);
  // After a gap the delta frames no longer fit: wait for the keyframe the room asks for.
  const int result =
      frame.afterGap && !frame.keyframe ? WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME : decoder_->Decode(image, 0);
  // `keep` lives on this stack frame, so the decoder must let go of it before any return below.
  decoder_->RegisterDecodeCompleteCallback(nullptr);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    // This frame never reached the decoder, so it is counted here, and no second keyframe request
    // is sent.
    if (frame.afterGap && !frame.keyframe) {
      ++skippedBeforeDecoder_;
    } else if (publication_) {
      // Counts requests made, not failed decodes: once the publication is gone, nothing is asked
      // for or counted.
      ++pli_;
      publication_->requestKeyframe();
    }
    return;
  }
  if (!keep.picture) {
    return;
  }
  width_ = keep.picture->width();
  height_ = keep.picture->height();
  const qint64 now = monotonic_us();
  decodedAtUs_.push_back(now);
  // Leaves only the decodes of the last 1,000,000 us, so the queue's length is the frame rate.
  while (!decodedAtUs_.empty() && decodedAtUs_.front() < now - 1000000) {
    decodedAtUs_.pop_front();
  }
  frames_.push(std::move(keep.picture));
}

QVariantMap CameraReceiver::stats() const {
  QVariantMap s;
  s.insert(QStringLiteral("framesDecoded"), static_cast<qulonglong>(decoder_->decoded()));
  s.insert(
      QStringLiteral("framesDropped"),
      static_cast<qulonglong>(decoder_->droppedOversize() + decoder_->droppedUndecodable() + skippedBeforeDecoder_));
  s.insert(QStringLiteral("pliCount"), static_cast<qulonglong>(pli_));
  s.insert(QStringLiteral("framesPerSecond"), static_cast<double>(decodedAtUs_.size()));
  if (width_ > 0) {
    s.insert(QStringLiteral("frameWidth"), width_);
    s.insert(QStringLiteral("frameHeight"), height_);
  }
  s.insert(QStringLiteral("decoderImplementation"), decoder_->ImplementationName().c_str());
  return s;
}

quint64 CameraReceiver::droppedOversize() const {
  return decoder_->droppedOversize();
}

quint64 CameraReceiver::droppedUndecodable() const {
  return decoder_->droppedUndecodable();
}

}  // namespace tovrin::room
