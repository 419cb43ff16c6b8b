#include "tovrin-client/src/audio/sound_output.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <vector>

namespace tovrin::client {

namespace {

// A playback stream with its own PulseAudio thread; its write callback is the device callback.
class PulseOutput final : public HeldStream {
 public:
  PulseOutput(std::shared_ptr<SoundRing> ring, float volume) : volume_(volume) { reader_.ring = std::move(ring); }
  ~PulseOutput() override {
    if (loop_ == nullptr) {
      return;
    }
    pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  std::optional<AudioError> open(const std::string& name) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return AudioError::device("PulseAudio: no main loop");
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovrin-stream");
    pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return AudioError::device(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context_)));
    }
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return AudioError::device("PulseAudio: the main loop did not start");
    }
    while (true) {
      const pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) {
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(s)) {
        const std::string why = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return s == PA_CONTEXT_FAILED ? std::optional(AudioError{AudioError::Kind::NoOutputDevice, {}, 0, false})
                                      : std::optional(AudioError::device("PulseAudio: " + why));
      }
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(context_, name.c_str(), &spec, nullptr);
    pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
    pa_stream_set_state_callback(stream_, &PulseOutput::on_stream_state, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    while (true) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) {
        break;
      }
      if (!PA_STREAM_IS_GOOD(s)) {
        const std::string why = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return AudioError::device("PulseAudio playback: " + why);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return std::nullopt;
  }

 private:
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
  }
  // The device callback: the buffer comes from PulseAudio, so nothing is allocated here.
  static void on_write(pa_stream* s, std::size_t bytes, void* p) {
    auto* self = static_cast<PulseOutput*>(p);
    void* data = nullptr;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) {
      return;
    }
    std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
    fill_sound_output(out, self->reader_, self->volume_);
    pa_stream_write(s, data, out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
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
