/*
 * Plays sound from a shared ring through a PulseAudio stream that has its own server connection.
 * open_sound_output() runs a job through AudioOwner which creates the stream object, opens it and
 * hands it over under a new id. From then on PulseAudio drives the flow: whenever it wants data,
 * the write callback fills its buffer from the ring. Stream calls outside the callbacks are made
 * with the connection's lock held.
 */
#include "tovrin-client/src/audio/sound_output.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <vector>

#include "os/audio/connection.h"

namespace tovrin::client {

namespace {

// A playback stream with its own connection to the sound server; its write callback is the
// device callback.
class PulseOutput final : public HeldStream {
 public:
  PulseOutput(std::shared_ptr<SoundRing> ring, float volume) : volume_(volume) { reader_.ring = std::move(ring); }
  ~PulseOutput() override {
    if (conn_) {
      // The lock ends with this block, before the member conn_ is destroyed, so it never refers to
      // a connection that is gone.
      os::audio::Connection::Lock lock(*conn_);
      os::audio::Connection::close_stream(stream_);
    }
  }

  std::optional<AudioError> open(const std::string& name) {
    auto connected = os::audio::Connection::connect("tovrin-stream");
    if (!connected) {
      // With no sound server there is nothing to play on, so this is reported as a missing output
      // device and not as a device failure.
      if (connected.error().code == "no_server") {
        return AudioError{AudioError::Kind::NoOutputDevice, {}, 0, false};
      }
      return AudioError::device("PulseAudio: " + connected.error().message);
    }
    conn_ = std::move(connected).value();
    os::audio::Connection::Lock lock(*conn_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(conn_->context(), name.c_str(), &spec, nullptr);
    if (stream_ == nullptr) {
      return AudioError::device(std::string("PulseAudio playback: ") + pa_strerror(pa_context_errno(conn_->context())));
    }
    // Both callbacks are set before the stream connects, so no state change or first request for
    // data can be missed.
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_stream_set_state_callback(stream_, &PulseOutput::on_stream_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // One frame is 2 floats, 8 bytes, so 40 ms at 48 kHz is 1920 frames or 15360 bytes, and the 10
    // ms below is 3840 bytes. Fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The default sink: the server may move the stream when the default changes.
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      return AudioError::device(std::string("PulseAudio playback: ") + pa_strerror(pa_context_errno(conn_->context())));
    }
    pa_stream* s = stream_;
    const bool settled = conn_->wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
    // The state is looked at before the wait's result, so a stream that became ready right at the
    // time limit still counts as open.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      return std::nullopt;
    }
    if (!settled) {
      return AudioError::device("PulseAudio playback: no answer in time");
    }
    return AudioError::device(std::string("PulseAudio playback: ") + pa_strerror(pa_context_errno(conn_->context())));
  }

 private:
  // Wakes the wait in open(), which then tests the stream's state again.
  static void on_stream_state(pa_stream*, void* self) { static_cast<PulseOutput*>(self)->conn_->signal(); }
  // The device callback: the buffer comes from PulseAudio, so nothing is allocated here.
  static void on_write(pa_stream* s, std::size_t bytes, void* p) {
    auto* self = static_cast<PulseOutput*>(p);
    void* data = nullptr;
    // This call may change bytes to the room it really offers, so the span below has to be built
    // from the value after it.
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) {
      return;
    }
    std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
    fill_sound_output(out, self->reader_, self->volume_);
    pa_stream_write(s, data, out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::unique_ptr<os::audio::Connection> conn_;
  pa_stream* stream_ = nullptr;
  SoundReader reader_;
  float volume_;
};

}  // namespace

AudioResult<std::uint64_t> open_sound_output(std::shared_ptr<SoundRing> ring, float volume, std::string stream_name) {
  auto result = AudioOwner::run_job([ring = std::move(ring), volume, name = std::move(stream_name)]() mutable {
    auto output = std::make_unique<PulseOutput>(std::move(ring), volume);
    if (auto error = output->open(name)) {
      return AudioResult<std::uint64_t>(*error);
    }
    // An id is taken only once the stream is open. On an error the output is destroyed inside the
    // job, which closes whatever was opened.
    const std::uint64_t id = AudioOwner::next_stream_id();
    AudioOwner::hold(id, std::move(output));
    return AudioResult<std::uint64_t>(id);
  });
  if (auto* error = std::get_if<AudioError>(&result)) {
    return *error;
  }
  return std::get<0>(result);
}

}  // namespace tovrin::client
