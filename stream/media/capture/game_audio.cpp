/*
 * Records the playback streams that a process-tree test picks out, mixes them on one monotonic
 * frame clock and sends the mix out as blocks. start_game_audio() starts a thread and waits for
 * its one answer. The thread connects to PulseAudio, whose callbacks then open a recording stream
 * for a wanted sink input and add its samples to a ring. The thread's loop takes the finished part
 * of the ring about every 10 ms, frames it and sends it. Callbacks and loop share the ring under
 * the connection's lock.
 */
#include "stream/media/capture/game_audio.h"

#include <pulse/pulseaudio.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "base/named_thread.h"
#include "os/audio/connection.h"
#include "stream/media/capture/captured_frame.h"

namespace tovrin::stream_media {

std::string LoopbackTarget::to_string() const {
  return (mode == Mode::Process ? "Process(" : "AllBut(") + std::to_string(pid) + ")";
}

// The odd multiplier keeps different nanoseconds at different positions after the cut to 32 bits:
// 2 ns gives 5308871522 - 4294967296 = 1013904226. A time before 1970 gives 0.
std::uint32_t start_position_from_wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_nsec) * 2654435761u);
}

namespace {

// Takes the second field after the command name: 42 (a) b) S 7 gives 7. A process that has gone
// leaves the text empty, which ends as nullopt.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  char state = 0;
  unsigned long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(ppid);
}

constexpr std::int64_t kRingFrames = 96000;     // 2 s of mix
constexpr std::int64_t kMixDelayFrames = 2880;  // 60 ms for late packets to land

// 1 ms is 10,000 ticks or 48 frames, so 100,000 ticks give 480.
std::int64_t frame_index(std::int64_t since_100ns) {
  return since_100ns * 48 / 10'000;
}

}  // namespace

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  // The links are read one by one from live processes, so the walk is bounded. With 300 under 200
  // under 100, root 200 matches on the second pass.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) {
      return true;
    }
    auto parent = parent_of(pid);
    if (!parent) {
      return false;
    }
    pid = *parent;
  }
  return pid == root;
}

// Owned by both the handle and the thread, so a thread left behind after a timeout can still read
// its stop flag.
struct GameAudioCapture::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
};

namespace {

// Everything the PulseAudio thread touches; guarded by the threaded main loop's lock.
struct Capture {
  struct Monitor {
    pa_stream* stream = nullptr;
    std::int64_t next_index = -1;
  };

  LoopbackTarget target;
  std::unique_ptr<os::audio::Connection> conn;
  pa_context* context = nullptr;
  std::map<std::uint32_t, Monitor> monitors;  // by sink input
  // Capture time of frame index 0; it must be set before a callback can add samples.
  std::int64_t anchor_100ns = 0;
  // First frame not yet taken. The ring covers emitted up to emitted + kRingFrames - 1, each at
  // its index modulo the length.
  std::int64_t emitted = 0;
  std::vector<float> ring = std::vector<float>(static_cast<std::size_t>(kRingFrames) * 2, 0.0f);
  bool listed = false;

  ~Capture() {
    if (!conn) {
      return;
    }
    {
      // The lock refers to the connection, so its scope must end before conn.reset().
      os::audio::Connection::Lock lock(*conn);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      for (auto& [idx, m] : monitors) {
        os::audio::Connection::close_stream(m.stream);
      }
    }
    // Before the members go: pending lookups hold `this`, and the connection's end cancels them.
    conn.reset();
  }

  // A missing or malformed process id counts as outside the tree: Process mode leaves such a
  // stream out, AllBut takes it in.
  bool wanted(const pa_sink_input_info* info) const {
    const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    std::optional<std::uint32_t> pid;
    if (pid_text != nullptr) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(pid_text, &end, 10);
      if (end != pid_text && *end == '\0') {
        pid = static_cast<std::uint32_t>(v);
      }
    }
    const bool inside = pid && in_process_tree(*pid, target.pid);
    return target.mode == LoopbackTarget::Mode::Process ? inside : !inside;
  }

  // Places a packet so that it ends now, then moves it to the stream's previous end if the two
  // differ by under 960 frames (20 ms). With next_index 4800, 480 frames arriving at index 5400
  // would start at 4920 and are put at 4800. A larger gap starts again from the clock.
  void add_samples(Monitor& m, const float* data, std::size_t values) {
    const auto n = static_cast<std::int64_t>(values / 2);
    const std::int64_t end = frame_index(qpc_now_100ns() - anchor_100ns);
    std::int64_t start = end - n;
    if (m.next_index >= 0 && std::llabs(start - m.next_index) < 960) {
      start = m.next_index;  // keep a stream's packets end to end
    }
    m.next_index = start + n;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t f = start + i;
      // Outside this window a frame would land in the slot of another one. The first test also
      // keeps negative indices, possible just after the anchor, out of the modulo.
      if (f < emitted || f >= emitted + kRingFrames) {
        continue;
      }
      const auto slot = static_cast<std::size_t>(f % kRingFrames) * 2;
      ring[slot] += data[2 * i];
      ring[slot + 1] += data[2 * i + 1];
    }
  }

  // The mix up to 60 ms ago, as (samples, capture time of the first).
  std::optional<std::pair<std::vector<float>, std::uint64_t>> take_mix() {
    const std::int64_t target_index = frame_index(qpc_now_100ns() - anchor_100ns) - kMixDelayFrames;
    if (target_index <= emitted) {
      return std::nullopt;
    }
    const std::int64_t n = std::min<std::int64_t>(target_index - emitted, kRingFrames / 2);
    std::vector<float> out(static_cast<std::size_t>(n) * 2);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto slot = static_cast<std::size_t>((emitted + i) % kRingFrames) * 2;
      out[2 * i] = ring[slot];
      out[2 * i + 1] = ring[slot + 1];
      // The slot is zeroed because frame f + 96000 will be summed into it. Where no stream wrote,
      // the zeros go out as silence.
      ring[slot] = ring[slot + 1] = 0.0f;
    }
    // Inverse of frame_index(): 480 emitted frames lie 100,000 ticks after the anchor.
    const auto time = static_cast<std::uint64_t>(anchor_100ns + emitted * 10'000 / 48);
    emitted += n;
    return std::make_pair(std::move(out), time);
  }

  static void on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<Capture*>(p);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // An empty buffer (0 bytes) must not be dropped, so it ends the loop. A hole (null data with a
    // size) adds no samples but must be dropped.
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      const std::uint32_t idx = pa_stream_get_monitor_stream(s);
      auto it = self->monitors.find(idx);
      if (data != nullptr && it != self->monitors.end()) {
        self->add_samples(it->second, static_cast<const float*>(data), bytes / sizeof(float));
      }
      pa_stream_drop(s);
    }
  }

  struct SinkLookup {
    Capture* self;
    std::uint32_t sink_input;
  };

  // Called for the sink and then once more with eol set, on success or error; the lookup is freed
  // only at that last call.
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto* lookup = static_cast<SinkLookup*>(p);
    if (eol != 0 || info == nullptr) {
      if (eol != 0) {
        delete lookup;
      }
      return;
    }
    Capture* self = lookup->self;
    // Two events for one sink input can start two lookups before the first stream exists, so the
    // test in on_sink_input() is repeated.
    if (self->monitors.count(lookup->sink_input) != 0) {
      return;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* s = pa_stream_new(self->context, "game audio", &spec, nullptr);
    if (s == nullptr) {
      return;
    }
    // Must precede the connect: it narrows the sink's monitor to this sink input, and on_read()
    // finds its entry by the same index.
    pa_stream_set_monitor_stream(s, lookup->sink_input);
    pa_stream_set_read_callback(s, &Capture::on_read, self);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    if (pa_stream_connect_record(s, info->monitor_source_name, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
      pa_stream_unref(s);
      return;
    }
    self->monitors[lookup->sink_input] = Monitor{s, -1};
    spdlog::debug("game audio: recording a stream sink_input={} source={}", lookup->sink_input,
                  info->monitor_source_name);
  }

  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* p) {
    auto* self = static_cast<Capture*>(p);
    if (eol != 0) {
      self->listed = true;
      self->conn->signal();
      return;
    }
    if (info == nullptr || self->monitors.count(info->index) != 0) {
      return;
    }
    if (!self->wanted(info)) {
      spdlog::debug("game audio: a stream of another process left out sink_input={}", info->index);
      return;
    }
    // Freed by on_sink(), or here when no operation was started and so no callback follows.
    auto* lookup = new SinkLookup{self, info->index};
    if (pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &Capture::on_sink, lookup)) {
      pa_operation_unref(op);
    } else {
      delete lookup;
    }
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* p) {
    auto* self = static_cast<Capture*>(p);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      return;
    }
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (auto it = self->monitors.find(idx); it != self->monitors.end()) {
        os::audio::Connection::close_stream(it->second.stream);
        self->monitors.erase(it);
      }
      return;
    }
    if (pa_operation* op = pa_context_get_sink_input_info(c, idx, &Capture::on_sink_input, self)) {
      pa_operation_unref(op);
    }
  }

  // Connects and lists the sink inputs; an error text on failure.
  std::optional<std::string> open() {
    // Under start_game_audio's 5 s, so the thread answers with its own reason.
    auto connected = os::audio::Connection::connect("tovrin-stream game audio", {}, std::chrono::milliseconds(4000));
    if (!connected) {
      return "game audio: PulseAudio: " + connected.error().message;
    }
    conn = std::move(connected).value();
    context = conn->context();
    os::audio::Connection::Lock lock(*conn);
    anchor_100ns = qpc_now_100ns();
    // Subscribing before listing leaves no gap for a stream that starts in between; one reported
    // by both is caught by the monitors test.
    pa_context_set_subscribe_callback(context, &Capture::on_event, this);
    if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    if (pa_operation* op = pa_context_get_sink_input_info_list(context, &Capture::on_sink_input, this)) {
      pa_operation_unref(op);
    }
    pa_context* c = context;
    if (!conn->wait_until([this, c] { return listed || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); },
                          std::chrono::milliseconds(1000))) {
      return std::string("game audio: PulseAudio: the stream list did not come in time");
    }
    return std::nullopt;
  }
};

// Sends one reply, empty for success, and mixes only if that reply could be delivered.
void run_game_audio(std::shared_ptr<GameAudioCapture::Shared> shared, base::OneShotSender<std::string> reply,
                    base::Sender<bool> done, base::Sender<GameAudioFrame> frames, LoopbackTarget target) {
  {
    // This scope closes the streams and the connection before done is sent, so stop() can take
    // done as the sign that cleanup is over.
    Capture capture;
    capture.target = target;
    if (auto error = capture.open()) {
      reply.send(*error);
    } else if (reply.send(std::string())) {
      AudioFramer framer(start_position_from_wall_clock());
      std::vector<GameAudioFrame> blocks;
      while (!shared->stop.load()) {
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return shared->stop.load(); });
        }
        std::optional<std::pair<std::vector<float>, std::uint64_t>> mix;
        {
          // Only the copy out of the ring is locked; framing and sending run unlocked, so a slow
          // receiver does not hold up the PulseAudio callbacks.
          os::audio::Connection::Lock lock(*capture.conn);
          mix = capture.take_mix();
        }
        if (!mix) {
          continue;
        }
        framer.push(mix->first, mix->second, blocks);
        for (auto& b : blocks) {
          if (frames.send(b) != base::SendStatus::Sent) {
            shared->stop = true;  // the receiver is gone
            break;
          }
        }
        blocks.clear();
      }
    }
  }
  frames.reset();
  done.send(true);
}

}  // namespace

base::Result<std::unique_ptr<GameAudioCapture>> start_game_audio(const LoopbackTarget& target,
                                                                 base::Sender<GameAudioFrame> frames) {
  std::unique_ptr<GameAudioCapture> capture(new GameAudioCapture());
  capture->shared_ = std::make_shared<GameAudioCapture::Shared>();
  auto [reply_tx, reply_rx] = base::oneshot<std::string>();
  auto [done_tx, done_rx] = base::channel<bool>();
  capture->done_ = std::move(done_rx);
  try {
    // Thread bodies must be copyable; the channel ends travel in a shared box.
    struct Ends {
      base::OneShotSender<std::string> reply;
      base::Sender<bool> done;
      base::Sender<GameAudioFrame> frames;
    };
    auto ends = std::make_shared<Ends>(Ends{std::move(reply_tx), std::move(done_tx), std::move(frames)});
    // The thread takes the shared state and a copy of target, not the handle, so it can outlive
    // both the handle and the caller's reference.
    capture->thread_ = base::NamedThread("tovrin-game-audio", [shared = capture->shared_, ends, target] {
      try {
        run_game_audio(shared, std::move(ends->reply), std::move(ends->done), std::move(ends->frames), target);
      } catch (const std::exception& e) {
        spdlog::error("game audio thread failed error={}", e.what());
      }
    });
  } catch (const std::exception& e) {
    return base::make_error("game_audio", fmt::format("game audio thread: {}", e.what()));
  }
  auto answer = reply_rx.recv_for(std::chrono::seconds(5));
  if (answer.status == base::RecvStatus::Item) {
    if (answer.item->empty()) {
      return capture;
    }
    capture->thread_.join_for();
    return base::make_error("game_audio", *answer.item);
  }
  // If open() still succeeds later, the set flag keeps the mixing loop from running.
  capture->shared_->stop = true;
  capture->thread_.join_for(std::chrono::milliseconds(0));  // left to end by itself
  return base::make_error("game_audio", "game audio: the device did not answer within five seconds");
}

void GameAudioCapture::stop(std::chrono::milliseconds limit) {
  if (!thread_.running()) {
    return;
  }
  shared_->stop = true;
  shared_->wake.notify_all();
  // The wait is capped at one second: a limit of 200 ms waits 200 ms, one of 5 s waits 1 s. The
  // thread sends done last, so the join after it is short.
  if (done_.recv_for(std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(1))).status ==
      base::RecvStatus::Item) {
    thread_.join_for();
  } else {
    spdlog::warn("the game audio thread did not stop within a second");
    thread_.join_for(std::chrono::milliseconds(0));  // left to end by itself
  }
}

GameAudioCapture::~GameAudioCapture() {
  stop();
}

void stop_game_audio(std::unique_ptr<GameAudioCapture> capture, std::chrono::milliseconds limit) {
  if (capture) {
    capture->stop(limit);
  }
}

}  // namespace tovrin::stream_media
