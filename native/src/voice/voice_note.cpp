/*
 * Turns 48 kHz mono samples into a finished Ogg Opus note, and such a file back into a WAV.
 * Recording passes each 480-sample frame through the denoiser, libopus and the Ogg writer while
 * collecting one peak per packet for the waveform bars; the tone source drives this from a clock.
 * Decoding walks the packets, trims both ends and builds its bars from the decoded peaks. An
 * encoder is finished once, since finishing gives up its codec, denoiser and writer.
 */
#include "native/src/voice/voice_note.h"

#include "native/src/voice/le_bytes.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

namespace tovrin::native::voice {
namespace {

base::Error opus_error(int code) {
  return base::make_error("opus", opus_strerror(code));
}

// Mixes the low 32 bits of the seconds with the nanoseconds within the second, so notes started in
// the same second normally get different serials. A clock before 1970 gives 1.
std::uint32_t serial_from_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return 1;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return static_cast<std::uint32_t>(secs.count()) ^ static_cast<std::uint32_t>(nanos);
}

}  // namespace

std::mutex& opus_lock() {
  static std::mutex m;
  return m;
}

// Each output blends two neighbours at a fractional input position, and the unread tail stays in
// pending_ so that chunk borders leave no gap. At 24000 Hz step_ is 0.5: input 0, 1, 2 gives 0,
// 0.5, 1, 1.5, then the 2 waits with position_ back at 0.
void LinearResampler::process(std::span<const float> input, std::vector<float>& output) {
  if (step_ == 1.0) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  pending_.insert(pending_.end(), input.begin(), input.end());
  while (static_cast<double>(pending_.size()) > position_ + 1) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const double t = position_ - static_cast<double>(i);
    output.push_back(static_cast<float>((1 - t) * pending_[i] + t * pending_[i + 1]));
    position_ += step_;
  }
  // With a step above 1 the position can pass the end of pending_; the min drops only what is
  // there and leaves the rest of the jump in position_ for the next call.
  const std::size_t k = std::min(pending_.size(), static_cast<std::size_t>(std::floor(position_)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  position_ -= static_cast<double>(k);
}

base::Result<std::unique_ptr<VoiceNoteEncoder>> VoiceNoteEncoder::create() {
  std::unique_ptr<VoiceNoteEncoder> enc(new VoiceNoteEncoder());
  int err = OPUS_OK;
  {
    std::lock_guard lock(opus_lock());
    enc->opus_ = media::make_opus_encoder(48000, 1, OPUS_APPLICATION_VOIP, &err);
    if (enc->opus_ != nullptr && err == OPUS_OK) {
      err = opus_encoder_ctl(enc->opus_.get(), OPUS_SET_BITRATE(32000));
    }
  }
  if (enc->opus_ == nullptr || err != OPUS_OK) {
    return opus_error(err);
  }
  opus_int32 lookahead = 0;
  int q = OPUS_OK;
  {
    std::lock_guard lock(opus_lock());
    q = opus_encoder_ctl(enc->opus_.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  }
  // The writer takes the pre-skip as 16 bits, so a failed query or a look-ahead outside that range
  // falls back to 312 samples (6.5 ms).
  enc->pre_skip_ = (q == OPUS_OK && lookahead >= 0 && lookahead < 65536) ? static_cast<std::uint16_t>(lookahead) : 312;
  enc->denoise_ = std::make_unique<StandardFilter>();
  enc->ogg_.emplace(serial_from_clock(), enc->pre_skip_);
  enc->peaks_.reserve(kMaxPackets);
  return enc;
}

// Releases the codec here because member destruction would do it without the lock. After finish()
// the handle is already null and the lock is not taken.
VoiceNoteEncoder::~VoiceNoteEncoder() {
  if (opus_ != nullptr) {
    std::lock_guard lock(opus_lock());
    opus_.reset();
  }
}

// The level is taken from the raw input, the bar peak from the denoised output. A short frame is
// filled up with zeros, and samples past 480 are ignored.
base::Result<std::optional<float>> VoiceNoteEncoder::push(std::span<const float> frame) {
  auto& in = denoise_->input();
  auto& out = denoise_->output();
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const float s = i < frame.size() ? frame[i] : 0.0f;
    level_ = std::max(level_, std::fabs(s));
    in[i] = s * 32768.0f;
  }
  denoise_->process(in.data(), out.data());
  float peak = 0;
  for (float& s : out) {
    s = std::clamp(s / 32768.0f, -1.0f, 1.0f);
    peak = std::max(peak, std::fabs(s));
  }
  opus_int32 len = 0;
  {
    std::lock_guard lock(opus_lock());
    len = opus_encode_float(opus_.get(), out.data(), static_cast<int>(kFrameSize), packet_.data(),
                            static_cast<opus_int32>(packet_.size()));
  }
  if (len < 0) {
    return opus_error(len);
  }
  ogg_->add_packet(std::span(packet_.data(), static_cast<std::size_t>(len)), kFrameSize);
  ++packets_;
  peaks_.push_back(peak);
  // Five 10 ms packets make one level per 50 ms, the maximum over them. The 1e-6 floor keeps log10
  // off zero, so silence reads as -120 dB.
  if (peaks_.size() % 5 == 0) {
    const float db = 20.0f * std::log10(std::max(level_, 1e-6f));
    level_ = 0;
    return std::optional<float>(db);
  }
  return std::optional<float>();
}

FinishedNote VoiceNoteEncoder::finish() {
  FinishedNote note;
  note.duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(packets_ * 10, 4294967295u));
  note.waveform = waveform_bars(peaks_);
  // Counts the real packets only: 100 packets with a pre-skip of 312 end at 312 + 48000 = 48312.
  // The silence pushed below changes neither packets_ nor peaks_, so duration and bars stay those
  // of the recording.
  const std::uint64_t end_granule = pre_skip_ + packets_ * kFrameSize;
  if (packets_ > 0) {
    // The encoder holds its look-ahead back: push silence through until the last real sample is
    // in a packet; the last page's granule then trims the padding off again.
    std::array<float, kFrameSize> silence{};
    for (std::size_t pushed = 0; pushed < pre_skip_; pushed += kFrameSize) {
      opus_int32 len = 0;
      {
        std::lock_guard lock(opus_lock());
        len = opus_encode_float(opus_.get(), silence.data(), static_cast<int>(kFrameSize), packet_.data(),
                                static_cast<opus_int32>(packet_.size()));
      }
      if (len < 0) {
        break;
      }
      ogg_->add_packet(std::span(packet_.data(), static_cast<std::size_t>(len)), kFrameSize);
    }
  }
  note.ogg = std::move(*ogg_).finish(end_granule);
  ogg_.reset();
  {
    std::lock_guard lock(opus_lock());
    opus_.reset();
  }
  denoise_.reset();
  return note;
}

Pace Pace::real() {
  return Pace{[] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
              },
              [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }};
}

// Encodes a sine at a quarter of full scale, so the posted levels sit near -12 dB. A cancel or a
// closed level stream discards the note; a finish or the packet limit returns it.
SourceOutcome record_tone(double frequency, const RecordingState& state, const LevelFn& level, const Pace& pace) {
  auto created = VoiceNoteEncoder::create();
  if (!created) {
    return created.error().message;
  }
  auto& enc = *created.value();
  const float step = static_cast<float>(frequency * 2.0 * std::numbers::pi / 48000.0);
  constexpr float kTwoPi = static_cast<float>(2.0 * std::numbers::pi);
  float phase = 0;
  std::array<float, kFrameSize> frame{};
  const std::int64_t start = pace.now_ms();
  while (true) {
    const std::uint8_t s = state.load(std::memory_order_acquire);
    if (s == 2) {
      return std::monostate{};
    }
    if (s == 1 || enc.packets() >= kMaxPackets) {
      return enc.finish();
    }
    // The due count follows from elapsed time, not from the number of naps: after 35 ms three
    // packets are due, so a late wake-up is caught up in one pass.
    const auto due = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (pace.now_ms() - start) / 10));
    while (enc.packets() < due && enc.packets() < kMaxPackets) {
      for (float& x : frame) {
        x = 0.25f * std::sin(phase);
        // Wrapping the phase keeps the float small, so its precision does not decay over a long
        // tone.
        phase = std::fmod(phase + step, kTwoPi);
      }
      auto pushed = enc.push(frame);
      if (!pushed) {
        return pushed.error().message;
      }
      if (pushed.value() && !level(*pushed.value())) {
        return std::monostate{};
      }
    }
    pace.nap();
  }
}

// The prefix is case-sensitive. "tone: 880 " gives 880, while an empty, partly numeric or
// non-finite rest, such as "tone:88x", gives 440.
std::optional<double> tone_frequency(const std::optional<std::string>& microphone) {
  if (!microphone || microphone->size() < 5 || microphone->compare(0, 5, "tone:") != 0) {
    return std::nullopt;
  }
  std::string rest = microphone->substr(5);
  const auto first = rest.find_first_not_of(" \t\r\n\f\v");
  const auto last = rest.find_last_not_of(" \t\r\n\f\v");
  rest = first == std::string::npos ? std::string() : rest.substr(first, last - first + 1);
  if (rest.empty()) {
    return 440.0;
  }
  char* end = nullptr;
  const double f = std::strtod(rest.c_str(), &end);
  if (end != rest.c_str() + rest.size() || !std::isfinite(f)) {
    return 440.0;
  }
  return f;
}

base::Result<DecodedNote> decode_voice_note(std::span<const std::uint8_t> file) {
  auto read = read_ogg_opus(file);
  if (auto* e = std::get_if<OggError>(&read)) {
    return base::make_error("ogg", "cannot play: " + std::string(to_string(*e)));
  }
  const auto& stream = std::get<OggOpusStream>(read);
  if (stream.channels != 1) {
    return base::make_error("ogg", "cannot play: not a mono voice message");
  }
  // A few bytes of packets can claim hours of audio: nothing longer than a recording can be is
  // decoded.
  if (stream.total_samples > kMaxDecodedSamples) {
    return base::make_error("ogg", "cannot play: the voice message is longer than 120 seconds");
  }
  int err = OPUS_OK;
  media::OpusDecoderHandle decoder;
  {
    std::lock_guard lock(opus_lock());
    decoder = media::make_opus_decoder(48000, 1, &err);
  }
  if (decoder == nullptr || err != OPUS_OK) {
    return opus_error(err);
  }
  OpusDecoder* dec = decoder.get();
  // Released under the lock on every way out.
  struct Release {
    media::OpusDecoderHandle& d;
    ~Release() {
      std::lock_guard lock(opus_lock());
      d.reset();
    }
  } release{decoder};

  std::vector<std::int16_t> samples;
  samples.reserve(static_cast<std::size_t>(stream.total_samples));
  std::vector<float> peaks;
  std::vector<float> frame(5760);
  std::uint64_t skip = stream.pre_skip;
  std::uint64_t left = stream.total_samples;
  for (const auto& packet : stream.packets) {
    if (left == 0) {
      break;
    }
    int got = 0;
    {
      std::lock_guard lock(opus_lock());
      got = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(packet.size()), frame.data(), 5760, 0);
    }
    if (got < 0) {
      return base::make_error("ogg", "cannot play: not a Tovrin voice message");
    }
    const auto g = static_cast<std::uint64_t>(got);
    // skip and left run down across packets: with a pre-skip of 312 the first 480-sample packet
    // drops 312 and keeps 168, and the next keeps all 480 unless fewer are left.
    const std::uint64_t dropped = std::min(g, skip);
    const std::uint64_t kept = std::min(left, g - dropped);
    // A packet that lies wholly in the pre-skip adds no peak, so it puts no bar at the front.
    if (g > skip) {
      float peak = 0;
      for (std::uint64_t i = 0; i < kept; ++i) {
        const float v = std::clamp(frame[dropped + i], -1.0f, 1.0f);
        peak = std::max(peak, std::fabs(v));
        samples.push_back(static_cast<std::int16_t>(v * 32767.0f));
      }
      peaks.push_back(peak);
    }
    skip -= dropped;
    left -= kept;
  }

  DecodedNote out;
  const auto n = static_cast<std::uint32_t>(samples.size());
  out.wav.reserve(44 + 2 * samples.size());
  put_text(out.wav, "RIFF");
  // The size of all that follows this field: 36 header bytes plus two bytes per sample. The
  // total_samples limit keeps 2 * n far inside 32 bits.
  put_u32(out.wav, 36 + 2 * n);
  put_text(out.wav, "WAVE");
  put_text(out.wav, "fmt ");
  put_u32(out.wav, 16);
  put_u16(out.wav, 1);
  put_u16(out.wav, 1);
  put_u32(out.wav, 48000);
  put_u32(out.wav, 96000);
  put_u16(out.wav, 2);
  put_u16(out.wav, 16);
  put_text(out.wav, "data");
  put_u32(out.wav, 2 * n);
  for (std::int16_t s : samples) {
    put_u16(out.wav, static_cast<std::uint16_t>(s));
  }
  const std::uint64_t ms = stream.total_samples * 1000 / 48000;
  out.duration_ms = ms > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(ms);
  out.waveform = waveform_bars(peaks);
  return out;
}

}  // namespace tovrin::native::voice
