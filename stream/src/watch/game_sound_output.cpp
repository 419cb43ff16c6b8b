/*
 * Plays the game-sound ring through PulseAudio. open_output_player runs a job on the audio owner
 * that asks the server for the default sink's channel count, then tries stereo and, if refused,
 * that count. An attempt builds a ring and a GameOutputStream that reads it; on success the owner
 * holds the stream under an id, and the caller gets the ring and the id. From then on the caller
 * fills the ring, on_write drains it, and close_output_player releases the stream by its id.
 */
#include "stream/src/watch/game_sound_output.h"

#include <pulse/pulseaudio.h>

#include "os/audio/connection.h"
#include "stream/media/audio/audio_owner.h"

namespace tovrin::stream {

namespace {

constexpr std::uint32_t kStereo = 2;
constexpr std::uint64_t kRingFrames = 24000;  // 500 ms
constexpr std::uint64_t kPrimeFrames = 960;   // 20 ms

// The callbacks receive a plain pointer to this object, so it must stay at one address while the
// stream exists. That is why it cannot be copied and lives behind a unique_ptr.
class GameOutputStream final : public stream_media::HeldStream {
 public:
  GameOutputStream(std::uint32_t channels, std::shared_ptr<stream_media::SoundRing> ring,
                   std::shared_ptr<SoundVolume> volume, std::shared_ptr<SoundStats> stats)
      : channels_(channels), volume_(std::move(volume)), stats_(std::move(stats)) {
    reader_.ring = std::move(ring);
  }
  ~GameOutputStream() override {
    if (conn_) {
      // The stream is closed under the lock and before the members go, since its callbacks use
      // them.
      os::audio::Connection::Lock lock(*conn_);
      os::audio::Connection::close_stream(stream_);
    }
  }
  GameOutputStream(const GameOutputStream&) = delete;
  GameOutputStream& operator=(const GameOutputStream&) = delete;

  /// The stream on a connection of its own; a refusal is the platform's text, "output play: "
  /// first when the start failed.
  std::optional<std::string> open(std::unique_ptr<os::audio::Connection> conn) {
    conn_ = std::move(conn);
    os::audio::Connection::Lock lock(*conn_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(channels_)};
    stream_ = pa_stream_new(conn_->context(), "game sound", &spec, nullptr);
    if (stream_ == nullptr) {
      return failure("");
    }
    // Both callbacks are set before connecting, so no state change or write request can come
    // without a receiver.
    pa_stream_set_write_callback(stream_, &GameOutputStream::on_write, this);
    pa_stream_set_state_callback(stream_, &GameOutputStream::on_state, this);
    pa_buffer_attr attr{};
    // An all-ones value leaves the field to the server. For stereo floats, tlength is 960 * 8 =
    // 7680 bytes and minreq half of that.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      return failure("output play: ");
    }
    pa_stream* s = stream_;
    // Connecting only starts the process. on_state signals on a state change, which lets this wait
    // look again until the stream is ready or has failed.
    conn_->wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return failure("output play: ");
    }
    return std::nullopt;
  }

 private:
  std::string failure(const char* prefix) const {
    // This is the context's latest error, so it must be read before another call on the context
    // can replace it.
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
    const std::size_t frame = sizeof(float) * self->channels_;
    // If a request for 7680 bytes gets a 4096-byte buffer, the loop goes round again for the other
    // 3584.
    while (requested >= frame) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr || bytes < frame) {
        self->stats_->output_errors.fetch_add(1);
        return;
      }
      // Whole frames only: a partial one would shift the channels of everything after it.
      bytes -= bytes % frame;
      std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
      const std::uint64_t copied = stream_media::fill_sound_output(out, self->reader_, self->volume_->gain());
      // Until a first frame has been queued, a short fill belongs to the start and is not an
      // underrun.
      if (copied < out.size() && self->stats_->played.load() != 0) {
        self->stats_->underruns.fetch_add(1);
      }
      if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        self->stats_->output_errors.fetch_add(1);
        return;
      }
      // The minimum keeps the unsigned count from wrapping when the buffer was larger than the
      // request.
      requested -= std::min(requested, bytes);
    }
  }

  std::uint32_t channels_;
  std::unique_ptr<os::audio::Connection> conn_;
  pa_stream* stream_ = nullptr;
  stream_media::SoundReader reader_;
  std::shared_ptr<SoundVolume> volume_;
  std::shared_ptr<SoundStats> stats_;
};

// The default sink's channel count; none when the server does not say.
std::optional<std::uint32_t> default_channels(os::audio::Connection& conn) {
  // The callbacks write into this local object, so both queries must be finished before the
  // function returns.
  struct Ask {
    os::audio::Connection* conn;
    std::optional<std::string> sink;
    std::optional<std::uint32_t> channels;
    bool done = false;
  } ask{&conn, std::nullopt, std::nullopt, false};
  os::audio::Connection::Lock lock(conn);
  const auto wait = [&](pa_operation* op) {
    if (op == nullptr) {
      return;
    }
    // An operation can be cancelled without its callback, so its state is checked as well as the
    // flag.
    conn.wait_until([&] { return ask.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
  };
  wait(pa_context_get_server_info(
      conn.context(),
      [](pa_context*, const pa_server_info* info, void* p) {
        auto* a = static_cast<Ask*>(p);
        if (info != nullptr && info->default_sink_name != nullptr) {
          // The name is copied because the server info is valid only during the callback.
          a->sink = info->default_sink_name;
        }
        a->done = true;
        a->conn->signal();
      },
      &ask));
  if (!ask.sink) {
    return std::nullopt;
  }
  // Without this reset the second wait would end at once on the first query's answer.
  ask.done = false;
  wait(pa_context_get_sink_info_by_name(
      conn.context(), ask.sink->c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* a = static_cast<Ask*>(p);
        if (eol == 0 && info != nullptr) {
          a->channels = info->sample_spec.channels;
        }
        // The sink arrives with eol 0 and a further call with a nonzero eol ends the list; an
        // unknown sink brings just the latter, leaving channels empty.
        if (eol != 0) {
          a->done = true;
          a->conn->signal();
        }
      },
      &ask));
  return ask.channels;
}

}  // namespace

std::variant<std::uint32_t, std::string> open_with_channels(const OutputOpener& open,
                                                            std::optional<std::uint32_t> device_default) {
  std::optional<std::string> last;
  // A default of 6 gives the attempts 2, then 6. With a default of 2 or none the second round is
  // skipped, because last already holds the stereo refusal.
  for (const std::uint32_t channels : {kStereo, device_default.value_or(kStereo)}) {
    if (channels == 0 || (channels == kStereo && last)) {
      continue;  // stereo was tried already
    }
    auto refused = open(channels);
    if (!refused) {
      return channels;
    }
    last = std::move(refused);
  }
  return "could not open the output: " + last.value_or("");
}

std::variant<GameOutput, std::string> open_output_player(std::shared_ptr<SoundVolume> volume,
                                                         std::shared_ptr<SoundStats> stats) {
  using Answer = std::variant<GameOutput, std::string>;
  auto result = stream_media::AudioOwner::run_job([volume = std::move(volume), stats = std::move(stats)]() mutable {
    auto probe = os::audio::Connection::connect("tovrin-stream");
    if (!probe) {
      return Answer(probe.error().code == "no_server" ? std::string("no output device")
                                                      : "output config: " + probe.error().message);
    }
    const auto device_default = default_channels(*probe.value());
    std::shared_ptr<stream_media::SoundRing> ring;
    std::unique_ptr<GameOutputStream> output;
    std::unique_ptr<os::audio::Connection> spare = std::move(probe).value();
    const auto opened = open_with_channels(
        [&](std::uint32_t channels) -> std::optional<std::string> {
          // The connection used for probing serves the first attempt and is moved away there; a
          // second attempt has to connect anew.
          auto conn = spare ? std::move(spare) : nullptr;
          if (!conn) {
            auto again = os::audio::Connection::connect("tovrin-stream");
            if (!again) {
              return again.error().message;
            }
            conn = std::move(again).value();
          }
          ring = std::make_shared<stream_media::SoundRing>(channels * kRingFrames);
          // Starting the write position ahead makes the ring count as partly filled: 1920 of 48000
          // samples in stereo.
          ring->write_position = channels * kPrimeFrames;  // 20 ms of silence first
          output = std::make_unique<GameOutputStream>(channels, ring, volume, stats);
          auto refused = output->open(std::move(conn));
          if (refused) {
            // This closes the refused stream and its connection before another attempt starts.
            output.reset();
          }
          return refused;
        },
        device_default);
    if (const auto* error = std::get_if<std::string>(&opened)) {
      return Answer(*error);
    }
    const std::uint64_t id = stream_media::AudioOwner::next_stream_id();
    // The owner now keeps the stream alive, while the ring is shared between the stream's reader
    // and the GameOutput returned below.
    stream_media::AudioOwner::hold(id, std::move(output));
    return Answer(GameOutput{ring, std::get<std::uint32_t>(opened), id});
  });
  // An AudioError comes from running the job; a failure to open the output travels as text inside
  // the Answer.
  if (auto* error = std::get_if<stream_media::AudioError>(&result)) {
    return error->to_string();
  }
  return std::get<0>(std::move(result));
}

void close_output_player(std::uint64_t id) {
  stream_media::release_held_stream(id);
}

}  // namespace tovrin::stream
