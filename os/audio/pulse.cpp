/*
 * Lists and controls sound devices and application streams, and opens record, playback and meter
 * streams, all over one shared connection. Queries start an operation and block until its
 * callback, on the loop's thread, has filled a struct on the caller's stack. Audio streams work
 * the other way: once opened, their callbacks run on the loop's thread until the stream object is
 * destroyed. Data shared between the threads is guarded by the loop's lock. A stream object handed
 * out also holds the connection, so it may outlive the Pulse that made it.
 */
#include "os/audio/pulse.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tovrin::os::audio {
namespace {

using base::make_error;

// Filled by an operation's callback on the loop's thread, read under the loop's lock.
struct Waiter {
  bool done = false;
  bool ok = true;
  int error = 0;
  void finish(bool success, int err = 0) {
    done = true;
    ok = success;
    error = err;
  }
};

// 1.0 is the nominal level and amplified devices give more: an average of 32768 over
// PA_VOLUME_NORM, 65536, gives 0.5.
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

// A null list, a missing key and a value that isn't text all give an empty string, so callers
// can't tell them apart.
std::string prop(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Sink and source infos share these field names, so one template serves both. The strings belong
// to libpulse and last only for the callback, hence the copies. The running and monitor fields
// differ by type and are filled in by collect.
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
  d.latency_us = i->latency;
  const std::string bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
  // An absent bus property stays Unknown, while a named one such as "usb" becomes Other.
  d.bus = bus == "bluetooth" ? Bus::Bluetooth : bus.empty() ? Bus::Unknown : Bus::Other;
  // Either key may hold the profile, so both are joined and searched: "headset-head-unit" matches
  // on "head", "a2dp-sink" on nothing. The bus test below keeps other devices from counting as
  // hands-free.
  const std::string profile = prop(i->proplist, "bluetooth.protocol") + prop(i->proplist, "api.bluez5.profile");
  d.hands_free =
      d.bus == Bus::Bluetooth && (profile.find("head") != std::string::npos ||
                                  profile.find("hfp") != std::string::npos || profile.find("hsp") != std::string::npos);
  return d;
}

}  // namespace

struct Pulse::Impl {
  std::unique_ptr<Connection> conn;

  // Starts an operation under the loop's lock and waits for it within the limit; a late
  // operation is cancelled, so its callback never touches the waiter afterwards.
  template <typename Start>
  base::Result<void> run(Waiter& w, Start start, const char* what, milliseconds limit = kDefaultLimit) {
    // Held from the start of the request until the result is read; wait gives it up only while
    // sleeping, which is when the callback can fill the waiter.
    Connection::Lock lock(*conn);
    pa_operation* op = start(conn->context());
    // A null operation means the request was not sent, so there is nothing to wait for and the
    // reason is in the context.
    if (op == nullptr) {
      return make_error("pulse", std::string(what) + " (" + pa_strerror(pa_context_errno(conn->context())) + ")");
    }
    if (!conn->wait(op, limit)) {
      return make_error("pulse", std::string(what) + " (no answer within " + std::to_string(limit.count()) + " ms)");
    }
    // w.ok starts out true and means nothing until finish has run, so done is tested first.
    if (!w.done) {
      return make_error("pulse", std::string(what) + " (no answer)");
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
  auto conn = Connection::connect("tovrin", {}, limit);
  if (!conn) {
    return conn.error();
  }
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(conn).value();
  return std::unique_ptr<Pulse>(new Pulse(std::move(impl)));
}

base::Result<Defaults> Pulse::defaults() {
  // Lives on the stack although a callback writes to it: run returns only once the operation is
  // done or cancelled, so no late write can reach it. The lambda given to libpulse captures
  // nothing, as a C callback must, and gets this struct through ud.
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

// Called once per device with eol at 0, then once more with eol above 0 at the end of the list, or
// below 0 on an error. Only with eol at 0 does i point to a device.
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
      // A sink's monitor appears among the sources; a real microphone has PA_INVALID_INDEX here.
      o->out.back().monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      o->out.back().running = i->state == PA_SOURCE_RUNNING;
    } else {
      o->out.back().running = i->state == PA_SINK_RUNNING;
      o->out.back().monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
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
              // "1234" gives 1234; "12a" stops at the letter and gives 0, as do an empty text and
              // a value above 32 bits. The empty text needs its own test because strtoul then
              // leaves end on the terminator, just as after a full number.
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
  // Stays empty when the lookup ends without an item; set_volume tests for that after run has
  // succeeded.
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
  // Two requests: the first finds the device's channel count, which the volume structure needs,
  // and the second sets the level. A device removed in between makes the second fail.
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
  // The cast truncates, so 0.5 is added to round: 0.3 becomes 19661.3 and then 19661, where the
  // plain product 19660.8 would give 19660. All channels get this one level, so a left-right
  // balance is lost.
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
  // The factories below set just one of rec, play and timed. Zero channels becomes one, so that
  // the frame size the callbacks divide by is never zero.
  PaStream(std::shared_ptr<Pulse::Impl> owner, bool playback, std::uint8_t channels, RecordFn rec, PlayFn play,
           StreamErrorFn error, TimedRecordFn timed = {})
      : owner_(std::move(owner)),
        playback_(playback),
        channels_(channels == 0 ? 1 : channels),
        rec_(std::move(rec)),
        timed_(std::move(timed)),
        play_(std::move(play)),
        error_(std::move(error)) {}

  ~PaStream() override {
    // Under the lock, close_stream stops the callbacks before the members they use are destroyed.
    // stream_ is still null when open failed early, which close_stream accepts.
    Connection::Lock lock(conn());
    Connection::close_stream(stream_);
  }

  base::Result<void> open(const std::string& device, std::uint32_t rate, Follow follow, milliseconds limit);

 private:
  Connection& conn() const { return *owner_->conn; }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PaStream*>(ud);
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) {
      self->ready_ = true;
    } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      // A failure before the stream was ready is returned by open, so the error callback is kept
      // for a stream lost later. The ended_ test keeps a terminated state that follows a failed
      // one from reporting twice.
      if (self->ready_ && !self->ended_ && self->error_) {
        self->error_();
      }
      self->ended_ = true;
    }
    self->conn().signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PaStream*>(ud);
    const std::size_t frame_bytes = sizeof(float) * self->channels_;
    // The oldest unread frame was captured `latency` ago; later packets follow it.
    std::int64_t first_us = 0;
    if (self->timed_) {
      pa_usec_t latency = 0;
      int negative = 0;
      const auto now =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      // Until timing data has arrived the latency call fails; the unread backlog then stands in
      // for it, for example 480 frames at 48000 Hz for 10 ms.
      if (pa_stream_get_latency(s, &latency, &negative) < 0) {
        latency = pa_bytes_to_usec(pa_stream_readable_size(s), pa_stream_get_sample_spec(s));
      }
      first_us = now - (negative ? 0 : static_cast<std::int64_t>(latency));
    }
    std::uint64_t frames_before = 0;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Zero bytes means the buffer is empty, and then nothing may be dropped.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) {
        break;
      }
      const std::size_t frames = n / frame_bytes;
      // A null data pointer with a size is a hole. Here it is skipped, so a plain recording gets
      // shorter, while the timed callback below is told of it.
      if (data != nullptr && self->rec_) {
        self->rec_(static_cast<const float*>(data), frames);
      }
      if (self->timed_) {
        // Multiplying before dividing keeps the precision: 960 frames at 48000 Hz put the next
        // packet 20000 us after the first. Holes count in frames_before too, so later times stay
        // right.
        const auto at = first_us + static_cast<std::int64_t>(frames_before * 1'000'000 / self->rate_);
        if (data != nullptr) {
          self->timed_(static_cast<const float*>(data), frames, at);
        } else {
          self->timed_(nullptr, frames, at);  // a hole: that many frames of silence
        }
      }
      frames_before += frames;
      // Needed after a hole as well as after data, or the next peek would return the same
      // fragment.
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
      // Only whole frames are written, so a rest smaller than one frame ends the loop.
      nbytes -= std::min(nbytes, frames * frame_bytes);
    }
  }

  // Declared first and so destroyed last: the connection stays until the other members are gone.
  std::shared_ptr<Pulse::Impl> owner_;
  bool playback_;
  std::uint8_t channels_;
  RecordFn rec_;
  TimedRecordFn timed_;
  PlayFn play_;
  std::uint32_t rate_ = 48000;
  StreamErrorFn error_;
  pa_stream* stream_ = nullptr;
  // Written on the loop's thread, read under the lock.
  bool ready_ = false;
  bool ended_ = false;
};

// The lock is held throughout, so this stream's callbacks can start running only inside
// wait_until. On an error the half-opened stream stays in stream_, and the factory that called
// this destroys the object, which closes it.
base::Result<void> PaStream::open(const std::string& device, std::uint32_t rate, Follow follow, milliseconds limit) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels_};
  // Refuses a rate of 0 too, which on_read would otherwise divide by.
  if (!pa_sample_spec_valid(&spec)) {
    return make_error("pulse", "invalid sample format");
  }
  rate_ = rate;
  Connection::Lock lock(conn());
  stream_ = pa_stream_new(conn().context(), "tovrin", &spec, nullptr);
  if (!stream_) {
    return make_error("pulse", pa_strerror(pa_context_errno(conn().context())));
  }
  pa_stream_set_state_callback(stream_, on_state, this);
  const char* dev = device.empty() ? nullptr : device.c_str();
  auto flags = PA_STREAM_ADJUST_LATENCY;
  // on_read asks for the latency on each call; these flags keep timing data coming and interpolate
  // between updates.
  if (timed_) {
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  }
  // Without a name there is no chosen device to stay on, so the server may still move the stream.
  if (follow == Follow::Chosen && dev != nullptr) {
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  }
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);  // server defaults
  int rc = -1;
  if (playback_) {
    pa_stream_set_write_callback(stream_, on_write, this);
    // 50 ms: at 48000 Hz in stereo that is 2400 frames of 8 bytes, 19200 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
    attr.prebuf = 0;  // start at once; an underrun plays silence instead of pausing
    rc = pa_stream_connect_playback(stream_, dev, &attr, flags, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(stream_, on_read, this);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    rc = pa_stream_connect_record(stream_, dev, &attr, flags);
  }
  if (rc < 0) {
    return make_error("pulse", pa_strerror(pa_context_errno(conn().context())));
  }
  // ended_ is tested too, so a refused device fails at once instead of using up the limit.
  if (!conn().wait_until([this] { return ready_ || ended_; }, limit)) {
    return make_error("pulse", "no answer within " + std::to_string(limit.count()) + " ms");
  }
  if (!ready_) {
    return make_error("pulse", pa_strerror(pa_context_errno(conn().context())));
  }
  return {};
}

// One meter: a record stream with the server's peak detection, one value per 10 ms.
struct Meter {
  pa_stream* stream = nullptr;
  float peak = 0;  // written on the loop's thread, read under the lock

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<Meter*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) {
        break;
      }
      if (data != nullptr) {
        const auto* v = static_cast<const float*>(data);
        for (std::size_t i = 0; i < n / sizeof(float); ++i) {
          // Keeps the highest value since the stream opened; nothing resets it, so one Meter
          // serves one window.
          self->peak = std::max(self->peak, std::fabs(v[i]));
        }
      }
      pa_stream_drop(s);
    }
  }
};

}  // namespace

base::Result<std::unique_ptr<Stream>> Pulse::record(const std::string& source, std::uint32_t rate,
                                                    std::uint8_t channels, RecordFn data, StreamErrorFn error,
                                                    Follow follow) {
  auto s = std::make_unique<PaStream>(impl_, false, channels, std::move(data), PlayFn{}, std::move(error));
  auto r = s->open(source, rate, follow, kDefaultLimit);
  if (!r) {
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(s));
}

base::Result<std::unique_ptr<Stream>> Pulse::record_timed(const std::string& source, std::uint32_t rate,
                                                          std::uint8_t channels, TimedRecordFn data,
                                                          StreamErrorFn error, Follow follow) {
  // Passing the callback as timed, with rec empty, also makes open ask for timing data and on_read
  // work out the times.
  auto s = std::make_unique<PaStream>(impl_, false, channels, RecordFn{}, PlayFn{}, std::move(error), std::move(data));
  auto r = s->open(source, rate, follow, kDefaultLimit);
  if (!r) {
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(s));
}

base::Result<std::unique_ptr<Stream>> Pulse::play(const std::string& sink, std::uint32_t rate, std::uint8_t channels,
                                                  PlayFn data, StreamErrorFn error, Follow follow) {
  auto s = std::make_unique<PaStream>(impl_, true, channels, RecordFn{}, std::move(data), std::move(error));
  auto r = s->open(sink, rate, follow, kDefaultLimit);
  if (!r) {
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(s));
}

std::vector<float> Pulse::peaks(const std::vector<PeakTarget>& targets, milliseconds window) {
  // Sized once and never grown, because the streams' callbacks hold pointers to its elements.
  std::vector<Meter> meters(targets.size());
  Connection& conn = *impl_->conn;
  {
    Connection::Lock lock(conn);
    // At 100 Hz mono one sample covers 10 ms, so a 200 ms window yields about 20 values at most;
    // the fragment size of one float below asks for each as soon as it is there.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 100, 1};
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = sizeof(float);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      pa_stream* s = pa_stream_new(conn.context(), "tovrin peak", &spec, nullptr);
      if (!s) {
        // A target that can't be opened keeps a null stream and a peak of 0, so the results stay
        // in the order of targets.
        continue;
      }
      // Narrows the recording to one application's stream; it has to be set before connecting.
      if (targets[i].sink_input != kNoSinkInput && pa_stream_set_monitor_stream(s, targets[i].sink_input) < 0) {
        pa_stream_unref(s);
        continue;
      }
      pa_stream_set_read_callback(s, Meter::on_read, &meters[i]);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE |
                                                        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
      const char* dev = targets[i].source.empty() ? nullptr : targets[i].source.c_str();
      if (pa_stream_connect_record(s, dev, &attr, flags) < 0) {
        Connection::close_stream(s);
        continue;
      }
      meters[i].stream = s;
    }
  }
  // All meters listen at once, so the cost is one window whatever the number of targets.
  std::this_thread::sleep_for(window);
  std::vector<float> out(targets.size(), 0.0f);
  Connection::Lock lock(conn);
  for (std::size_t i = 0; i < meters.size(); ++i) {
    // Closed before the vector goes out of scope, since the callbacks write into it.
    Connection::close_stream(meters[i].stream);
    out[i] = std::min(meters[i].peak, 1.0f);
  }
  return out;
}

}  // namespace tovrin::os::audio
