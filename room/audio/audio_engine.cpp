#include "room/audio/audio_engine.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace tovrin::room::audio {

namespace {
constexpr std::uint32_t kFrameBytes = kFrameSamples * sizeof(std::int16_t);
// The speaker's queue at the server: 5 ms on a machine that keeps up, doubled at each underflow
// up to 80 ms on one that does not.
constexpr std::uint32_t kPlayQueueFirst = kFrameBytes / 2;
constexpr std::uint32_t kPlayQueueMost = kFrameBytes * 8;
const pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSampleRate, 1};

}  // namespace

AudioEngine::AudioEngine(AudioEngineConfig config, FrameSink sink)
    : config_(std::move(config)), sink_(std::move(sink)), capture_(config_.hooks), mixer_(config_.hooks) {
  capture_.setOptions(config_.capture);
  playQueue_.store(kPlayQueueFirst);
}

base::Result<std::unique_ptr<AudioEngine>> AudioEngine::start(AudioEngineConfig config, FrameSink sink) {
  std::unique_ptr<AudioEngine> self(new AudioEngine(std::move(config), std::move(sink)));
  auto loop = PulseLoop::connect(self->config_.appName, self->config_.server, kPulseLimit);
  if (!loop) {
    return loop.error();
  }
  self->loop_ = std::move(loop).value();
  self->encoder_ = base::NamedThread("tovrin-audio-enc", [e = self.get()] { e->encodeLoop(); });
  PulseLoop::Lock lock(*self->loop_);
  if (auto r = self->openStream(DeviceMoved::Side::Input, self->config_.inputDevice, true); !r) {
    return r.error();
  }
  if (auto r = self->openStream(DeviceMoved::Side::Output, self->config_.outputDevice, true); !r) {
    return r.error();
  }
  return self;
}

AudioEngine::~AudioEngine() {
  if (loop_) {
    PulseLoop::Lock lock(*loop_);
    stopping_ = true;
    closeStream(DeviceMoved::Side::Input);
    closeStream(DeviceMoved::Side::Output);
  }
  stopEncoder_.store(true);
  wake_.fetch_add(1);
  wake_.notify_one();
  if (encoder_.running()) {
    encoder_.join_for();
  }
  loop_.reset();
}

base::Result<void> AudioEngine::openStream(DeviceMoved::Side side, const std::optional<std::string>& device,
                                           bool wait) {
  const bool input = side == DeviceMoved::Side::Input;
  pa_stream* s = pa_stream_new(loop_->context(), input ? "microphone" : "voices", &kSpec, nullptr);
  if (!s) {
    return base::make_error("pulse", "stream not created");
  }
  slot(side).stream = s;
  pa_stream_set_state_callback(
      s, [](pa_stream* st, void* self) { static_cast<AudioEngine*>(self)->onState(st); }, this);
  pa_stream_set_moved_callback(
      s, [](pa_stream* st, void* self) { static_cast<AudioEngine*>(self)->onMoved(st); }, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  // Recorded in quarters of a frame: a frame goes on as soon as its last sample is in, not when
  // a fragment that straddles two frames has filled.
  attr.fragsize = kFrameBytes / 4;
  // 5 ms queued at the server, topped up every 2.5 ms: what a voice waits at the speaker end
  // beyond the mix, and it plays without gaps on this kind of machine (see the mouth-to-ear
  // benchmark). The mix stays in 10 ms frames; the server takes them in quarters. A busy machine
  // wakes this thread or the server's later than that, and the server plays silence for every
  // moment the queue is empty: the queue then grows (`onUnderflow`).
  attr.tlength = input ? kFrameBytes / 2 : playQueue_.load(std::memory_order_relaxed);
  attr.minreq = attr.tlength / 2;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
  const char* name = device ? device->c_str() : nullptr;
  int rc = 0;
  if (input) {
    recordPos_ = 0;
    pa_stream_set_read_callback(
        s, [](pa_stream* st, std::size_t n, void* self) { static_cast<AudioEngine*>(self)->onRead(st, n); }, this);
    rc = pa_stream_connect_record(s, name, &attr, flags);
  } else {
    pa_stream_set_write_callback(
        s, [](pa_stream* st, std::size_t n, void* self) { static_cast<AudioEngine*>(self)->onWrite(st, n); }, this);
    pa_stream_set_underflow_callback(
        s, [](pa_stream* st, void* self) { static_cast<AudioEngine*>(self)->onUnderflow(st); }, this);
    rc = pa_stream_connect_playback(s, name, &attr, flags, nullptr, nullptr);
  }
  if (rc < 0) {
    closeStream(side);
    return base::make_error("pulse",
                            std::string("stream not connected: ") + pa_strerror(pa_context_errno(loop_->context())));
  }
  if (!wait) {
    return {};
  }
  const bool settled = loop_->wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, kPulseLimit);
  if (pa_stream_get_state(s) == PA_STREAM_READY) {
    return {};
  }
  const std::string why = settled ? pa_strerror(pa_context_errno(loop_->context()))
                                  : "no answer within " + std::to_string(kPulseLimit.count()) + " ms";
  closeStream(side);
  return base::make_error("pulse", std::string(input ? "microphone" : "speaker") + " not opened: " + why);
}

void AudioEngine::closeStream(DeviceMoved::Side side) {
  StreamSlot& sl = slot(side);
  if (!sl.stream) {
    return;
  }
  pa_stream_set_state_callback(sl.stream, nullptr, nullptr);
  pa_stream_set_moved_callback(sl.stream, nullptr, nullptr);
  pa_stream_set_read_callback(sl.stream, nullptr, nullptr);
  pa_stream_set_write_callback(sl.stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(sl.stream, nullptr, nullptr);
  pa_stream_disconnect(sl.stream);
  pa_stream_unref(sl.stream);
  sl = StreamSlot{};
}

void AudioEngine::onState(pa_stream* s) {
  loop_->signal();
  const pa_stream_state_t state = pa_stream_get_state(s);
  const DeviceMoved::Side side = s == record_.stream ? DeviceMoved::Side::Input : DeviceMoved::Side::Output;
  if (s != record_.stream && s != playback_.stream) {
    return;
  }
  if (state == PA_STREAM_READY) {
    slot(side).ready = true;
    if (slot(side).announceWhenReady) {
      slot(side).announceWhenReady = false;
      announce(side, s);
    }
    return;
  }
  if (PA_STREAM_IS_GOOD(state) || stopping_ || !slot(side).ready) {
    return;  // a stream that never ran is the opener's failure to report
  }
  // The device went away under the stream: carry on with the system default. Done from the
  // loop's next turn, since a stream must not be freed inside its own callback.
  struct Reopen {
    AudioEngine* engine;
    DeviceMoved::Side side;
    pa_stream* failed;
  };
  auto* job = new Reopen{this, side, s};
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_->loop()),
      [](pa_mainloop_api*, void* userdata) {
        std::unique_ptr<Reopen> r(static_cast<Reopen*>(userdata));
        AudioEngine* e = r->engine;
        if (e->stopping_ || e->slot(r->side).stream != r->failed) {
          return;  // stopped, or already replaced by a switch
        }
        e->closeStream(r->side);
        if (e->openStream(r->side, std::nullopt, false)) {
          e->slot(r->side).announceWhenReady = true;
        }
      },
      job);
}

void AudioEngine::onMoved(pa_stream* s) {
  if (s == record_.stream) {
    announce(DeviceMoved::Side::Input, s);
  } else if (s == playback_.stream) {
    announce(DeviceMoved::Side::Output, s);
  }
}

void AudioEngine::onUnderflow(pa_stream* s) {
  underflows_.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t queue = playQueue_.load(std::memory_order_relaxed);
  if (s != playback_.stream || queue >= kPlayQueueMost) {
    return;
  }
  const std::uint32_t grown = std::min(queue * 2, kPlayQueueMost);
  playQueue_.store(grown, std::memory_order_relaxed);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = grown;
  attr.minreq = grown / 2;
  if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void AudioEngine::announce(DeviceMoved::Side side, pa_stream* s) {
  const char* name = pa_stream_get_device_name(s);
  DeviceMoved moved{side, name ? name : ""};
  std::lock_guard guard(listenerMutex_);
  if (listener_) {
    listener_(moved);
  }
}

void AudioEngine::setSink(FrameSink sink) {
  std::lock_guard guard(sinkMutex_);
  sink_ = std::move(sink);
}

void AudioEngine::setMoveListener(MoveListener listener) {
  std::lock_guard guard(listenerMutex_);
  listener_ = std::move(listener);
}

void AudioEngine::onRead(pa_stream* s, std::size_t) {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) {
      return;
    }
    if (data) {
      const auto* in = static_cast<const std::int16_t*>(data);
      std::size_t samples = bytes / sizeof(std::int16_t);
      while (samples > 0) {
        const std::size_t take = std::min(samples, kFrameSamples - recordPos_);
        std::memcpy(recordFrame_ + recordPos_, in, take * sizeof(std::int16_t));
        recordPos_ += take;
        in += take;
        samples -= take;
        if (recordPos_ == kFrameSamples) {
          recordPos_ = 0;
          capture_.process(recordFrame_);
          captured_.fetch_add(1, std::memory_order_relaxed);
          if (!muted_.load(std::memory_order_relaxed) && toEncoder_.push(recordFrame_, kFrameSamples)) {
            wake_.fetch_add(1, std::memory_order_release);
            wake_.notify_one();
          }
        }
      }
    }
    // A hole (no data) is skipped: the frame timeline continues with what comes next.
    pa_stream_drop(s);
  }
}

void AudioEngine::onWrite(pa_stream* s, std::size_t bytes) {
  while (bytes >= sizeof(std::int16_t)) {
    void* data = nullptr;
    std::size_t room = bytes;
    if (pa_stream_begin_write(s, &data, &room) < 0 || !data || room < sizeof(std::int16_t)) {
      return;
    }
    room = std::min(room, bytes);
    auto* out = static_cast<std::int16_t*>(data);
    const std::size_t samples = room / sizeof(std::int16_t);
    for (std::size_t i = 0; i < samples;) {
      // A voice that can start now does not wait for the silent frame still being written to
      // end: the rest of that frame is dropped, which no one hears.
      if (playPos_ == kFrameSamples || (playSilent_ && mixer_.ready())) {
        playSilent_ = !mixer_.render(playFrame_) &&
                      std::all_of(playFrame_, playFrame_ + kFrameSamples, [](std::int16_t v) { return v == 0; });
        playPos_ = 0;
      }
      const std::size_t take = std::min(samples - i, kFrameSamples - playPos_);
      std::memcpy(out + i, playFrame_ + playPos_, take * sizeof(std::int16_t));
      // The echo canceller's reference is what was written, so a dropped rest is not in it.
      capture_.played(playFrame_ + playPos_, take);
      playPos_ += take;
      i += take;
    }
    pa_stream_write(s, data, samples * sizeof(std::int16_t), nullptr, 0, PA_SEEK_RELATIVE);
    bytes -= samples * sizeof(std::int16_t);
  }
}

void AudioEngine::encodeLoop() {
  std::int16_t frame[kFrameSamples];
  std::uint32_t seen = 0;
  while (!stopEncoder_.load()) {
    wake_.wait(seen, std::memory_order_acquire);
    seen = wake_.load(std::memory_order_acquire);
    while (!stopEncoder_.load() && toEncoder_.pop(frame, kFrameSamples) == kFrameSamples) {
      std::lock_guard guard(sinkMutex_);
      if (sink_) {
        sink_(frame, kFrameSamples);
      }
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

base::Result<void> AudioEngine::setInputDevice(std::optional<std::string> deviceId) {
  PulseLoop::Lock lock(*loop_);
  closeStream(DeviceMoved::Side::Input);
  config_.inputDevice = deviceId;
  auto r = openStream(DeviceMoved::Side::Input, deviceId, true);
  if (!r && deviceId) {
    (void)openStream(DeviceMoved::Side::Input, std::nullopt, true);
  }
  return r;
}

base::Result<void> AudioEngine::setOutputDevice(std::optional<std::string> deviceId) {
  PulseLoop::Lock lock(*loop_);
  closeStream(DeviceMoved::Side::Output);
  config_.outputDevice = deviceId;
  auto r = openStream(DeviceMoved::Side::Output, deviceId, true);
  if (!r && deviceId) {
    (void)openStream(DeviceMoved::Side::Output, std::nullopt, true);
  }
  return r;
}

std::string AudioEngine::inputDevice() const {
  PulseLoop::Lock lock(*loop_);
  const char* name = record_.stream ? pa_stream_get_device_name(record_.stream) : nullptr;
  return name ? name : "";
}

std::string AudioEngine::outputDevice() const {
  PulseLoop::Lock lock(*loop_);
  const char* name = playback_.stream ? pa_stream_get_device_name(playback_.stream) : nullptr;
  return name ? name : "";
}

AudioEngine::Counters AudioEngine::counters() const {
  Counters c;
  c.captured = captured_.load();
  c.sent = sent_.load();
  c.sendDropped = toEncoder_.dropped();
  c.rendered = mixer_.frames();
  c.underflows = underflows_.load(std::memory_order_relaxed);
  c.playQueueUs =
      std::int64_t{playQueue_.load(std::memory_order_relaxed)} / sizeof(std::int16_t) * 1000000 / kSampleRate;
  return c;
}

}  // namespace tovrin::room::audio
