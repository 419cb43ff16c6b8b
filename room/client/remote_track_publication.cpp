#include "room/client/remote_track_publication.h"

#include <opus.h>

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "room/client/monotonic.h"
#include "room/client/room.h"

namespace tovrin::room {

namespace {

// Whether an Opus packet carries the encoder's low-rate copy of the frame before it: in a SILK or
// hybrid packet of one frame, the flag that follows the speech flags of its 20 ms pieces at the
// start of the range-coded data (RFC 6716, 4.2.3), one set of flags per channel.
bool opusPacketHasRedundancy(const char* packet, qsizetype size) {
  if (size < 2) {
    return false;
  }
  const auto toc = static_cast<unsigned char>(packet[0]);
  const int config = toc >> 3;
  if (config >= 16 || (toc & 3) != 0) {
    return false;  // CELT has no such copy; packets of several frames are not read here
  }
  static constexpr int kPieces[] = {1, 1, 2, 3};  // 10, 20, 40, 60 ms of SILK
  const int pieces = config < 12 ? kPieces[config & 3] : 1;
  const auto first = static_cast<unsigned char>(packet[1]);
  const bool stereo = (toc & 0x4) != 0;
  return ((first >> (7 - pieces)) & 1) != 0 || (stereo && ((first >> (6 - 2 * pieces)) & 1) != 0);
}

}  // namespace

// The engine's decoder hands its frames back inside `Decode`, so the unit being decoded is the
// one the frame came from.
class RemoteTrackPublication::DecoderOutput final : public DecodedImageCallback {
 public:
  explicit DecoderOutput(RemoteTrackPublication& owner) : owner_(owner) {}
  void Decoded(VideoFrame& frame, std::optional<std::int32_t>, std::optional<std::uint8_t>) override {
    owner_.countEmitted(arrivalUs);
    emit owner_.videoFrame(ReceivedVideoFrame{frame, owner_.decoderCodec_, afterGap});
  }
  bool afterGap = false;
  qint64 arrivalUs = 0;

 private:
  RemoteTrackPublication& owner_;
};

namespace {

// A receiver waiting for a keyframe asks again this often: above LiveKit's one PLI a second, so
// a request is seldom dropped for coming too soon, and a frozen picture waits at most this long
// for a lost request to be made again.
constexpr qint64 kKeyframeAskAgainUs = 1'100'000;

const char* format_name(MediaCodec codec) {
  switch (codec) {
    case MediaCodec::H264:
      return "H264";
    case MediaCodec::Av1:
      return "AV1";
    case MediaCodec::Vp8:
      return "VP8";
    case MediaCodec::Opus:
    case MediaCodec::Raw:
      break;
  }
  return "raw";
}

}  // namespace

RemoteTrackPublication::RemoteTrackPublication(Room* room, TrackInfo info, QObject* parent)
    : QObject(parent), room_(room), info_(std::move(info)) {}

RemoteTrackPublication::~RemoteTrackPublication() {
  resetMedia();
}

void RemoteTrackPublication::resetMedia() {
  if (decoder_) {
    opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
  }
  if (videoDecoder_) {
    videoDecoder_->Release();
    videoDecoder_.reset();
  }
  decoderOutput_.reset();
  lastSequence_.reset();
  inGap_ = false;
}

void RemoteTrackPublication::setSubscribed(bool on) {
  wantSubscribed_ = on;
  room_->sendControl(control::Subscribe{info_.sid, on, on ? layer_ : std::nullopt});
}

void RemoteTrackPublication::setVideoLayer(int layer) {
  if (info_.kind != TrackKind::Video || layer_ == layer) {
    return;
  }
  layer_ = layer;
  if (wantSubscribed_ || subscribed_) {
    room_->sendControl(control::Subscribe{info_.sid, true, layer_});
  }
}

void RemoteTrackPublication::requestKeyframe() {
  if (info_.kind == TrackKind::Video && subscribed_) {
    ++keyframeRequests_;
    keyframeAskedUs_ = monotonic_us();
    room_->sendControl(control::KeyframeRequest{info_.sid});
  }
}

void RemoteTrackPublication::receive(const MediaHeader& h, const QByteArray& frame) {
  if (!subscribed_) {
    return;
  }
  const qsizetype payloadSize = frame.size() - static_cast<qsizetype>(MediaHeader::kSize);
  const char* payload = frame.constData() + MediaHeader::kSize;
  ++packets_;
  bytes_ += static_cast<quint64>(payloadSize);
  bool gap = false;
  std::uint32_t missed = 0;
  if (lastSequence_) {
    const auto expected = static_cast<std::uint32_t>(*lastSequence_ + 1);
    const auto ahead = static_cast<std::int32_t>(h.sequence - expected);
    if (ahead < 0) {
      return;  // late or repeated: already past it
    }
    if (ahead > 0) {
      gap = true;
      missed = static_cast<std::uint32_t>(ahead);
      lost_ += static_cast<quint64>(ahead);
    }
  }
  lastSequence_ = h.sequence;

  // Interarrival jitter as receivers of real-time media compute it.
  const qint64 arrival = monotonic_us();
  const double clockRate = info_.kind == TrackKind::Video ? 90000.0 : 48000.0;
  if (lastArrivalUs_ >= 0) {
    const double transit = static_cast<double>(arrival - lastArrivalUs_) / 1e6 -
                           static_cast<double>(static_cast<std::int32_t>(h.timestamp - lastTimestamp_)) / clockRate;
    jitter_ += (std::abs(transit) - jitter_) / 16.0;
  }
  lastArrivalUs_ = arrival;
  lastTimestamp_ = h.timestamp;

  if (info_.kind == TrackKind::Video) {
    ++frames_;
    if (h.keyframe()) {
      ++keyframes_;
      inGap_ = false;
    } else if (gap && !inGap_) {
      inGap_ = true;
      requestKeyframe();  // a gap begins: the sender should start again from a keyframe
    } else if (inGap_ && arrival - keyframeAskedUs_ >= kKeyframeAskAgainUs) {
      // Still no keyframe: the request or its answer was lost, or a media server let it go
      // (LiveKit passes on one a second).
      requestKeyframe();
    }
    // The one copy of the unit: out of the socket's message into a buffer that is shared from here on.
    if (spare_ && spare_.use_count() == 1) {
      // The last holder let go, perhaps on another thread: its reads come before this write.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      spare_ = std::make_shared<std::vector<std::uint8_t>>();
    }
    spare_->assign(reinterpret_cast<const std::uint8_t*>(payload),
                   reinterpret_cast<const std::uint8_t*>(payload) + payloadSize);
    media::SharedBytes data = spare_;
    const bool afterGap = inGap_ && !h.keyframe();
    if (room_->decoders_) {
      decode(h, std::move(data), afterGap, arrival);
      return;
    }
    ReceivedEncodedFrame out;
    out.data = std::move(data);
    out.timestamp = h.timestamp;
    out.codec = h.codec;
    out.keyframe = h.keyframe();
    out.afterGap = afterGap;
    out.width = info_.width;
    out.height = info_.height;
    countEmitted(arrival);
    emit encodedFrame(out);
    return;
  }

  if (h.codec != MediaCodec::Opus) {
    return;
  }
  constexpr int kRate = 48000;
  constexpr int kChannels = 2;
  if (!decoder_) {
    int err = 0;
    decoder_ = opus_decoder_create(kRate, kChannels, &err);
    if (err != OPUS_OK) {
      decoder_ = nullptr;
      return;
    }
  }
  constexpr int kMaxFrame = kRate * 120 / 1000;
  PcmFrame pcm;
  pcm.sampleRate = kRate;
  pcm.channels = kChannels;
  if (gap) {
    // Stand in for what was lost in this gap, up to the pause that ends a talk spurt at playout,
    // so playout keeps the sender's timeline; the frame just before this packet is rebuilt from
    // the copy it carries, when it carries one.
    const int spurtGap = kRate * 15 / 100 / std::max(lastFrameSamples_, 1) + 1;
    const int missing = static_cast<int>(std::min<std::uint32_t>(missed, static_cast<std::uint32_t>(spurtGap)));
    const bool redundant = opusPacketHasRedundancy(payload, payloadSize);
    for (int i = 0; i < missing; ++i) {
      const bool rebuilt = redundant && i == missing - 1;
      pcm.standIn = !rebuilt;
      pcm.samples.resize(kMaxFrame * kChannels);
      const int n = rebuilt
                        ? opus_decode(decoder_, reinterpret_cast<const unsigned char*>(payload),
                                      static_cast<opus_int32>(payloadSize), pcm.samples.data(), lastFrameSamples_, 1)
                        : opus_decode(decoder_, nullptr, 0, pcm.samples.data(), lastFrameSamples_, 0);
      if (n > 0) {
        pcm.samples.resize(n * kChannels);
        pcm.samplesPerChannel = n;
        ++frames_;
        countAudio(pcm, !rebuilt);
        emit pcmFrame(pcm);
      }
    }
  }
  pcm.standIn = false;
  pcm.samples.resize(kMaxFrame * kChannels);
  const int n = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(payload),
                            static_cast<opus_int32>(payloadSize), pcm.samples.data(), kMaxFrame, 0);
  if (n <= 0) {
    return;
  }
  pcm.samples.resize(n * kChannels);
  pcm.samplesPerChannel = n;
  lastFrameSamples_ = n;
  ++frames_;
  countAudio(pcm, false);
  countEmitted(arrival);
  emit pcmFrame(pcm);
}

void RemoteTrackPublication::decode(const MediaHeader& h, media::SharedBytes data, bool afterGap, qint64 arrivalUs) {
  if (!decoderOutput_) {
    // Made once per subscription; a codec the engine has no decoder for stays without one.
    decoderOutput_ = std::make_unique<DecoderOutput>(*this);
    decoderCodec_ = h.codec;
    videoDecoder_ = room_->decoders_->Create(Environment{}, SdpVideoFormat{format_name(h.codec), {}, {}});
    if (videoDecoder_) {
      VideoDecoderSettings settings;
      settings.max_width = info_.width;
      settings.max_height = info_.height;
      videoDecoder_->Configure(settings);
      videoDecoder_->RegisterDecodeCompleteCallback(decoderOutput_.get());
    }
  }
  if (!videoDecoder_ || h.codec != decoderCodec_) {
    return;
  }
  EncodedImage image;
  image.size = data->size();
  image.data = std::move(data);
  image.encoded_width = static_cast<std::uint32_t>(std::max(info_.width, 0));
  image.encoded_height = static_cast<std::uint32_t>(std::max(info_.height, 0));
  image.rtp_timestamp = h.timestamp;
  image.frame_type = h.keyframe() ? VideoFrameType::Key : VideoFrameType::Delta;
  decoderOutput_->afterGap = afterGap;
  decoderOutput_->arrivalUs = arrivalUs;
  QPointer<RemoteTrackPublication> alive(this);
  const int result = videoDecoder_->Decode(image, false, 0);
  // A receiver of the frame may have let the track go inside the call.
  if (alive && result == WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME) {
    requestKeyframe();
  }
}

void RemoteTrackPublication::countEmitted(qint64 arrivalUs) {
  ++emitted_;
  bufferDelayS_ += static_cast<double>(std::max<qint64>(monotonic_us() - arrivalUs, 0)) / 1e6;
}

void RemoteTrackPublication::countAudio(const PcmFrame& pcm, bool concealed) {
  double sum = 0;
  for (const std::int16_t v : pcm.samples) {
    sum += static_cast<double>(v) * v;
  }
  const double rms = pcm.samples.isEmpty() ? 0.0 : std::sqrt(sum / static_cast<double>(pcm.samples.size())) / 32768.0;
  const double seconds = static_cast<double>(pcm.samplesPerChannel) / pcm.sampleRate;
  audioLevel_ = rms;
  audioEnergy_ += rms * rms * seconds;
  samplesDuration_ += seconds;
  samplesReceived_ += static_cast<quint64>(pcm.samplesPerChannel);
  if (concealed) {
    concealedSamples_ += static_cast<quint64>(pcm.samplesPerChannel);
  }
}
}  // namespace tovrin::room
