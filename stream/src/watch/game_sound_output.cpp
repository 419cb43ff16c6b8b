#include "stream/src/watch/game_sound_output.h"

#include <pulse/pulseaudio.h>

#include "os/audio/connection.h"
#include "tovrin-client/src/audio/audio_owner.h"

namespace tovrin::stream {

namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::uint64_t kRingFrames = 24000;  // 500 ms
constexpr std::uint64_t kPrimeFrames = 960;   // 20 ms

class GameOutputStream final : public client::HeldStream {
 public:
  GameOutputStream(std::shared_ptr<client::SoundRing> ring, std::shared_ptr<SoundVolume> volume,
                   std::shared_ptr<SoundStats> stats)
      : volume_(std::move(volume)), stats_(std::move(stats)) {
    reader_.ring = std::move(ring);
  }
  ~GameOutputStream() override {
    if (conn_) {
      os::audio::Connection::Lock lock(*conn_);
      os::audio::Connection::close_stream(stream_);
    }
  }
  GameOutputStream(const GameOutputStream&) = delete;
  GameOutputStream& operator=(const GameOutputStream&) = delete;

  std::optional<std::string> open() {
    auto connected = os::audio::Connection::connect("tovrin-stream");
    if (!connected) {
      return connected.error().code == "no_server" ? std::string("no output device")
                                                   : "output config: " + connected.error().message;
    }
    conn_ = std::move(connected).value();
    os::audio::Connection::Lock lock(*conn_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, kChannels};
    stream_ = pa_stream_new(conn_->context(), "game sound", &spec, nullptr);
    if (stream_ == nullptr) {
      return failure("could not open the output: ");
    }
    pa_stream_set_write_callback(stream_, &GameOutputStream::on_write, this);
    pa_stream_set_state_callback(stream_, &GameOutputStream::on_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      return failure("output play: ");
    }
    pa_stream* s = stream_;
    conn_->wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return failure("output play: ");
    }
    return std::nullopt;
  }

 private:
  std::string failure(const char* prefix) const {
    return prefix + std::string(pa_strerror(pa_context_errno(conn_->context())));
  }

  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<GameOutputStream*>(p);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->stats_->output_errors.fetch_add(1);
    }
    self->conn_->signal();
  }

  // The device callback: PulseAudio's own buffer, no allocation, no wait. A buffer can be
  // shorter than the request; the rest must be written too, or no further request comes.
  static void on_write(pa_stream* s, std::size_t requested, void* p) {
    auto* self = static_cast<GameOutputStream*>(p);
    while (requested >= sizeof(float) * kChannels) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr || bytes < sizeof(float) * kChannels) {
        self->stats_->output_errors.fetch_add(1);
        return;
      }
      bytes -= bytes % (sizeof(float) * kChannels);
      std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
      const std::uint64_t copied = client::fill_sound_output(out, self->reader_, self->volume_->gain());
      if (copied < out.size() && self->stats_->played.load() != 0) {
        self->stats_->underruns.fetch_add(1);
      }
      if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        self->stats_->output_errors.fetch_add(1);
        return;
      }
      requested -= std::min(requested, bytes);
    }
  }

  std::unique_ptr<os::audio::Connection> conn_;
  pa_stream* stream_ = nullptr;
  client::SoundReader reader_;
  std::shared_ptr<SoundVolume> volume_;
  std::shared_ptr<SoundStats> stats_;
};

}  // namespace

std::variant<GameOutput, std::string> open_output_player(std::shared_ptr<SoundVolume> volume,
                                                         std::shared_ptr<SoundStats> stats) {
  using Answer = std::variant<GameOutput, std::string>;
  auto result = client::AudioOwner::run_job([volume = std::move(volume), stats = std::move(stats)]() mutable {
    auto ring = std::make_shared<client::SoundRing>(kChannels * kRingFrames);
    ring->write_position = kChannels * kPrimeFrames;  // 20 ms of silence first
    auto output = std::make_unique<GameOutputStream>(ring, std::move(volume), std::move(stats));
    if (auto error = output->open()) {
      return Answer(*error);
    }
    const std::uint64_t id = client::AudioOwner::next_stream_id();
    client::AudioOwner::hold(id, std::move(output));
    return Answer(GameOutput{ring, kChannels, id});
  });
  if (auto* error = std::get_if<client::AudioError>(&result)) {
    return error->to_string();
  }
  return std::get<0>(std::move(result));
}

void close_output_player(std::uint64_t id) {
  client::release_held_stream(id);
}

}  // namespace tovrin::stream
