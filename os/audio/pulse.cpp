#include "os/audio/pulse.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovrin::os::audio {
namespace {

using base::make_error;

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = true;
  int error = 0;
  void finish(bool success, int err = 0) {
    std::lock_guard lock(m);
    done = true;
    ok = success;
    error = err;
    cv.notify_all();
  }
  bool wait(milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return done; });
  }
};

float volume_of(const pa_cvolume& cv) {
  return static_cast<float>(pa_cvolume_avg(&cv)) / static_cast<float>(PA_VOLUME_NORM);
}

float volume_db_of(const pa_cvolume& cv) {
  const double db = pa_sw_volume_to_dB(pa_cvolume_avg(&cv));
  return std::isfinite(db) && db < 0 ? static_cast<float>(db) : 0.0f;
}

std::string format_of(const pa_sample_spec& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%u Hz %u ch %u bit", s.rate, static_cast<unsigned>(s.channels),
                static_cast<unsigned>(pa_sample_size(&s) * 8));
  return text;
}

std::string prop(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

template <typename Info>
Device device_of(const Info* i, bool capture) {
  Device d;
  d.index = i->index;
  d.id = i->name ? i->name : "";
  d.name = i->description ? i->description : "";
  d.capture = capture;
  d.volume = volume_of(i->volume);
  d.volume_db = volume_db_of(i->volume);
  d.muted = i->mute != 0;
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  d.format = format_of(i->sample_spec);
  const std::string bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
  d.bus = bus == "bluetooth" ? Bus::Bluetooth : bus.empty() ? Bus::Unknown : Bus::Other;
  const std::string profile = prop(i->proplist, "bluetooth.protocol") + prop(i->proplist, "api.bluez5.profile");
  d.hands_free =
      d.bus == Bus::Bluetooth && (profile.find("head") != std::string::npos ||
                                  profile.find("hfp") != std::string::npos || profile.find("hsp") != std::string::npos);
  return d;
}

}  // namespace

struct Pulse::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  Waiter ready;

  ~Impl() {
    if (loop) {
      pa_threaded_mainloop_lock(loop);
      if (ctx) {
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
      }
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  std::string last_error() {
    pa_threaded_mainloop_lock(loop);
    const int e = pa_context_errno(ctx);
    pa_threaded_mainloop_unlock(loop);
    return pa_strerror(e);
  }

  // Starts an operation under the loop's lock and waits for its callback within the limit;
  // a late operation is cancelled, so its callback never touches the waiter afterwards.
  template <typename Start>
  base::Result<void> run(Waiter& w, Start start, const char* what, milliseconds limit = kDefaultLimit) {
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = start(ctx);
    pa_threaded_mainloop_unlock(loop);
    if (op == nullptr) {
      return make_error("pulse", std::string(what) + " (" + last_error() + ")");
    }
    const bool answered = w.wait(limit);
    pa_threaded_mainloop_lock(loop);
    if (!answered) {
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop);
    if (!answered) {
      return make_error("pulse", std::string(what) + " (no answer within " + std::to_string(limit.count()) + " ms)");
    }
    if (!w.ok) {
      return make_error("pulse", std::string(what) + " (" + pa_strerror(w.error) + ")");
    }
    return {};
  }
};

Pulse::Pulse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pulse::~Pulse() = default;

base::Result<std::unique_ptr<Pulse>> Pulse::connect(milliseconds limit) {
  auto impl = std::make_shared<Impl>();
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) {
    return make_error("pulse", "no sound server (no main loop)");
  }
  pa_threaded_mainloop_set_name(impl->loop, "tovrin-pulse");
  impl->ctx = pa_context_new(pa_threaded_mainloop_get_api(impl->loop), "tovrin");
  if (!impl->ctx) {
    return make_error("pulse", "no sound server (no context)");
  }
  pa_context_set_state_callback(
      impl->ctx,
      [](pa_context* c, void* ud) {
        auto* w = static_cast<Waiter*>(ud);
        switch (pa_context_get_state(c)) {
          case PA_CONTEXT_READY:
            w->finish(true);
            break;
          case PA_CONTEXT_FAILED:
          case PA_CONTEXT_TERMINATED:
            w->finish(false, pa_context_errno(c));
            break;
          default:
            break;
        }
      },
      &impl->ready);
  if (pa_threaded_mainloop_start(impl->loop) < 0) {
    return make_error("pulse", "no sound server (main loop did not start)");
  }
  pa_threaded_mainloop_lock(impl->loop);
  const int rc = pa_context_connect(impl->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  pa_threaded_mainloop_unlock(impl->loop);
  if (rc < 0) {
    return make_error("pulse", "no sound server (" + impl->last_error() + ")");
  }
  if (!impl->ready.wait(limit)) {
    return make_error("pulse", "no sound server (no answer within " + std::to_string(limit.count()) + " ms)");
  }
  if (!impl->ready.ok) {
    return make_error("pulse", std::string("no sound server (") + pa_strerror(impl->ready.error) + ")");
  }
  // From here on the state callback must not touch a waiter that has done its job.
  pa_threaded_mainloop_lock(impl->loop);
  pa_context_set_state_callback(impl->ctx, nullptr, nullptr);
  pa_threaded_mainloop_unlock(impl->loop);
  return std::unique_ptr<Pulse>(new Pulse(std::move(impl)));
}

base::Result<Defaults> Pulse::defaults() {
  struct Op {
    Waiter w;
    Defaults d;
  } op;
  auto r = impl_->run(
      op.w,
      [&](pa_context* c) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* ud) {
              auto* o = static_cast<Op*>(ud);
              if (i) {
                o->d.sink = i->default_sink_name ? i->default_sink_name : "";
                o->d.source = i->default_source_name ? i->default_source_name : "";
              }
              o->w.finish(i != nullptr);
            },
            &op);
      },
      "no server information");
  if (!r) {
    return r.error();
  }
  return op.d;
}

namespace {
struct DeviceList {
  Waiter w;
  std::vector<Device> out;
};

template <typename Info>
void collect(pa_context* c, const Info* i, int eol, void* ud) {
  auto* o = static_cast<DeviceList*>(ud);
  if (eol < 0) {
    o->w.finish(false, pa_context_errno(c));
  } else if (eol > 0) {
    o->w.finish(true);
  } else {
    o->out.push_back(device_of(i, std::is_same_v<Info, pa_source_info>));
    if constexpr (std::is_same_v<Info, pa_source_info>) {
      o->out.back().monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      o->out.back().running = i->state == PA_SOURCE_RUNNING;
    } else {
      o->out.back().running = i->state == PA_SINK_RUNNING;
    }
  }
}
}  // namespace

base::Result<std::vector<Device>> Pulse::sinks() {
  DeviceList op;
  auto r = impl_->run(
      op.w, [&](pa_context* c) { return pa_context_get_sink_info_list(c, collect<pa_sink_info>, &op); },
      "no playback device list");
  if (!r) {
    return r.error();
  }
  return std::move(op.out);
}

base::Result<std::vector<Device>> Pulse::sources() {
  DeviceList op;
  auto r = impl_->run(
      op.w, [&](pa_context* c) { return pa_context_get_source_info_list(c, collect<pa_source_info>, &op); },
      "no microphone list");
  if (!r) {
    return r.error();
  }
  return std::move(op.out);
}

base::Result<std::vector<AppStream>> Pulse::sink_inputs() {
  struct Op {
    Waiter w;
    std::vector<AppStream> out;
  } op;
  auto r = impl_->run(
      op.w,
      [&](pa_context* c) {
        return pa_context_get_sink_input_info_list(
            c,
            [](pa_context* ctx, const pa_sink_input_info* i, int eol, void* ud) {
              auto* o = static_cast<Op*>(ud);
              if (eol < 0) {
                o->w.finish(false, pa_context_errno(ctx));
                return;
              }
              if (eol > 0) {
                o->w.finish(true);
                return;
              }
              AppStream s;
              s.index = i->index;
              s.device = i->sink;
              const std::string pid = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
              char* end = nullptr;
              const unsigned long v = std::strtoul(pid.c_str(), &end, 10);
              s.pid = (!pid.empty() && *end == '\0' && v <= 0xFFFFFFFFul) ? static_cast<std::uint32_t>(v) : 0;
              s.process_name = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
              s.corked = i->corked != 0;
              s.volume = volume_of(i->volume);
              s.muted = i->mute != 0;
              o->out.push_back(std::move(s));
            },
            &op);
      },
      "no session list");
  if (!r) {
    return r.error();
  }
  return std::move(op.out);
}

namespace {
struct Found {
  Waiter w;
  std::optional<Device> device;
};
template <typename Info>
void found(pa_context* c, const Info* i, int eol, void* ud) {
  auto* o = static_cast<Found*>(ud);
  if (eol < 0) {
    o->w.finish(false, pa_context_errno(c));
  } else if (eol > 0) {
    o->w.finish(true);
  } else {
    o->device = device_of(i, std::is_same_v<Info, pa_source_info>);
  }
}
void succeeded(pa_context* c, int ok, void* ud) {
  static_cast<Waiter*>(ud)->finish(ok != 0, ok ? 0 : pa_context_errno(c));
}
}  // namespace

base::Result<void> Pulse::set_volume(bool capture, const std::string& id, float volume) {
  Found dev;
  auto r = impl_->run(
      dev.w,
      [&](pa_context* c) {
        return capture ? pa_context_get_source_info_by_name(c, id.c_str(), found<pa_source_info>, &dev)
                       : pa_context_get_sink_info_by_name(c, id.c_str(), found<pa_sink_info>, &dev);
      },
      "no such device");
  if (!r) {
    return r;
  }
  if (!dev.device) {
    return make_error("pulse", "no such device");
  }
  pa_cvolume cv;
  pa_cvolume_set(&cv, dev.device->channels,
                 static_cast<pa_volume_t>(static_cast<double>(volume) * PA_VOLUME_NORM + 0.5));
  Waiter w;
  return impl_->run(
      w,
      [&](pa_context* c) {
        return capture ? pa_context_set_source_volume_by_name(c, id.c_str(), &cv, succeeded, &w)
                       : pa_context_set_sink_volume_by_name(c, id.c_str(), &cv, succeeded, &w);
      },
      "volume not set");
}

base::Result<void> Pulse::set_mute(bool capture, const std::string& id, bool muted) {
  Waiter w;
  return impl_->run(
      w,
      [&](pa_context* c) {
        return capture ? pa_context_set_source_mute_by_name(c, id.c_str(), muted ? 1 : 0, succeeded, &w)
                       : pa_context_set_sink_mute_by_name(c, id.c_str(), muted ? 1 : 0, succeeded, &w);
      },
      "mute not set");
}

namespace {

class PaStream final : public Stream {
 public:
  PaStream(std::shared_ptr<Pulse::Impl> owner, bool playback, std::uint8_t channels, RecordFn rec, PlayFn play,
           StreamErrorFn error)
      : owner_(std::move(owner)),
        playback_(playback),
        channels_(channels == 0 ? 1 : channels),
        rec_(std::move(rec)),
        play_(std::move(play)),
        error_(std::move(error)) {}

  ~PaStream() override {
    pa_threaded_mainloop_lock(loop());
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_threaded_mainloop_unlock(loop());
  }

  base::Result<void> open(const std::string& device, std::uint32_t rate, milliseconds limit);

 private:
  pa_threaded_mainloop* loop() const { return owner_->loop; }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PaStream*>(ud);
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) {
      self->ready_.finish(true);
    } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      if (!self->ready_.done) {
        self->ready_.finish(false, pa_context_errno(pa_stream_get_context(s)));
      } else if (self->error_) {
        self->error_();
      }
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PaStream*>(ud);
    const std::size_t frame_bytes = sizeof(float) * self->channels_;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) {
        break;
      }
      if (data != nullptr && self->rec_) {
        self->rec_(static_cast<const float*>(data), n / frame_bytes);
      }
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<PaStream*>(ud);
    const std::size_t frame_bytes = sizeof(float) * self->channels_;
    // The server may hand out less than it asked for in one buffer: fill until it has it all.
    while (nbytes >= frame_bytes) {
      void* buf = nullptr;
      std::size_t chunk = nbytes;
      if (pa_stream_begin_write(s, &buf, &chunk) < 0 || buf == nullptr || chunk < frame_bytes) {
        return;
      }
      const std::size_t frames = chunk / frame_bytes;
      self->play_(static_cast<float*>(buf), frames);
      if (pa_stream_write(s, buf, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return;
      }
      nbytes -= std::min(nbytes, frames * frame_bytes);
    }
  }

  std::shared_ptr<Pulse::Impl> owner_;
  bool playback_;
  std::uint8_t channels_;
  RecordFn rec_;
  PlayFn play_;
  StreamErrorFn error_;
  pa_stream* stream_ = nullptr;
  Waiter ready_;
};

base::Result<void> PaStream::open(const std::string& device, std::uint32_t rate, milliseconds limit) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels_};
  if (!pa_sample_spec_valid(&spec)) {
    return make_error("pulse", "invalid sample format");
  }
  pa_threaded_mainloop_lock(loop());
  stream_ = pa_stream_new(owner_->ctx, "tovrin", &spec, nullptr);
  int rc = -1;
  if (stream_) {
    pa_stream_set_state_callback(stream_, on_state, this);
    const char* dev = device.empty() ? nullptr : device.c_str();
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults
    if (playback_) {
      pa_stream_set_write_callback(stream_, on_write, this);
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
      attr.prebuf = 0;  // start at once; an underrun plays silence instead of pausing
      rc = pa_stream_connect_playback(stream_, dev, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(stream_, on_read, this);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
      rc = pa_stream_connect_record(stream_, dev, &attr, PA_STREAM_ADJUST_LATENCY);
    }
  }
  const int err = pa_context_errno(owner_->ctx);
  pa_threaded_mainloop_unlock(loop());
  if (rc < 0) {
    return make_error("pulse", pa_strerror(err));
  }
  if (!ready_.wait(limit)) {
    return make_error("pulse", "no answer within " + std::to_string(limit.count()) + " ms");
  }
  if (!ready_.ok) {
    return make_error("pulse", pa_strerror(ready_.error));
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Pulse::record(const std::string& source, std::uint32_t rate,
                                                    std::uint8_t channels, RecordFn data, StreamErrorFn error) {
  auto s = std::make_unique<PaStream>(impl_, false, channels, std::move(data), PlayFn{}, std::move(error));
  auto r = s->open(source, rate, kDefaultLimit);
  if (!r) {
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(s));
}

base::Result<std::unique_ptr<Stream>> Pulse::play(const std::string& sink, std::uint32_t rate, std::uint8_t channels,
                                                  PlayFn data, StreamErrorFn error) {
  auto s = std::make_unique<PaStream>(impl_, true, channels, RecordFn{}, std::move(data), std::move(error));
  auto r = s->open(sink, rate, kDefaultLimit);
  if (!r) {
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace tovrin::os::audio
