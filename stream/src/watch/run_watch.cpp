// The watch subcommand: the hello, the worker threads, the window on this thread, the shutdown.
#include <unistd.h>

// Before Qt: its keyword macros (emit, slots) clash with names in these.
#include "stream/media/decode/decode_loop.h"

#include "stream/src/watch/game_sound_output.h"
#include "stream/src/watch/watch_window_state.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSurfaceFormat>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/named_thread.h"
#include "base/qt/qt_time.h"
#include "room/client/room.h"
#include "stream/src/app_pid.h"
#include "stream/src/ipc.h"
#include "stream/src/log.h"
#include "stream/src/sessions.h"
#include "stream/src/thread_names.h"
#include "stream/src/watch/control_script.h"
#include "stream/src/watch/control_sender.h"
#include "stream/src/watch/sync_marks.h"
#include "stream/src/watch/watch_session.h"
#include "stream/src/watch/watch_start.h"
#include "stream/src/watch/watch_window.h"

namespace tovrin::stream {

namespace {

constexpr auto kSessionJoinLimit = std::chrono::milliseconds(1500);
constexpr auto kTeardownLimit = std::chrono::seconds(3);

/// Where the worker threads post the window's messages: queued calls onto the window's thread,
/// until the window is gone.
class WindowPost {
 public:
  void set(WatchWindow* window) {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  template <typename F>
  void post(F call) {
    std::lock_guard lock(mutex_);
    if (window_ != nullptr) {
      WatchWindow* window = window_;
      QMetaObject::invokeMethod(
          window, [window, call = std::move(call)]() mutable { call(*window); }, Qt::QueuedConnection);
    }
  }

 private:
  std::mutex mutex_;
  WatchWindow* window_ = nullptr;
};

// Ends the process if the teardown after the window's close runs late.
void start_exit_guard() {
  (void)spawn_detached(thread_name::kViewerExit, [] {
    std::this_thread::sleep_for(kTeardownLimit);
    logger(target::kWatch)->warn("watch: the teardown took too long; exiting");
    (void)flush_output(std::chrono::seconds(1));
    exit_now(0);
  });
}

}  // namespace

void run_watch(std::uint32_t app_pid) {
  log_version_banner();
  auto log = logger(target::kWatch);
  (void)use_passthrough_decoding(*log);
  // The DTLS certificate and the WebRTC plug-ins are made while the hello is on its way: a first
  // join on a LiveKit server would otherwise wait about 0.6 s for them.
  room::Room::prepareMedia();

  auto [input_tx, input_rx] = base::channel<WatchInput>();
  base::Sender<WatchInput> gone = input_tx;
  watch_app_process(app_pid, AppGoneActions{[gone]() mutable { (void)gone.send(WatchInput(watch_input::AppGone{})); },
                                            false, nullptr});
  auto [hello_tx, hello_rx] = base::channel<HelloOrEnd>(1);
  if (!spawn_detached(thread_name::kWatchStdin, [hello = hello_tx, inputs = input_tx]() mutable {
        LineReader reader(STDIN_FILENO);
        auto wait_log = logger(target::kWatch);
        auto first = dispatch_watch_line([&reader] { return read_to_watch_lines(reader); }, *wait_log);
        const bool got_hello = std::holds_alternative<ToWatchHello>(first);
        (void)hello.send(std::move(first));
        hello.reset();
        if (!got_hello) {
          return;
        }
        while (auto line = read_to_watch_lines(reader)) {
          if (inputs.send(watch_input_from_line(*line)) != base::SendStatus::Sent) {
            return;  // the window is gone
          }
        }
        (void)inputs.send(WatchInput(watch_input::Eof{}));
      })) {
    log->critical("stdin thread: could not start");
    exit_now(1);
  }
  hello_tx.reset();
  input_tx.reset();

  auto first = hello_rx.recv();
  if (!first || std::holds_alternative<std::string>(*first)) {
    const std::string reason = first ? std::get<std::string>(*first) : std::string(close_reason::kEof);
    log->info("watch: closed before hello reason={}", reason);
    send_from_watch(FromWatchClosed{reason});
    return;
  }
  const ToWatchHello hello = std::get<ToWatchHello>(*first);
  const bool cpu = hello.decoder == StreamDecoder::Cpu;
  log->info("watch: hello has_window={} fullscreen={} show_stats={} decoder={}", hello.window.has_value(),
            hello.fullscreen, hello.show_stats, cpu ? "cpu" : "auto");

  // Decoding. The units' queue is bounded: a stalled decoder costs units (counted as gaps), not memory.
  auto [unit_tx, unit_rx] = base::channel<stream_media::ReceivedUnit>(kUnitQueueCapacity);
  auto [decoded_tx, decoded_rx] = base::channel<stream_media::DecodeEvent>();
  auto slot = std::make_shared<stream_media::LatestFrameSlot>();
  auto units_in = std::make_shared<base::Receiver<stream_media::ReceivedUnit>>(std::move(unit_rx));
  auto decoded_out = std::make_shared<base::Sender<stream_media::DecodeEvent>>(std::move(decoded_tx));
  if (!spawn_detached(thread_name::kVideoDec, [units_in, slot, decoded_out, cpu] {
        stream_media::run_decode_loop(std::move(*units_in), slot, std::move(*decoded_out), cpu);
      })) {
    log->critical("decode thread: could not start");
    exit_now(1);
  }

  auto post = std::make_shared<WindowPost>();
  auto [timed_tx, timed_rx] = base::channel<TimedDecodeEvent>();
  auto decoded_in = std::make_shared<base::Receiver<stream_media::DecodeEvent>>(std::move(decoded_rx));
  auto timed_out = std::make_shared<base::Sender<TimedDecodeEvent>>(std::move(timed_tx));
  if (!spawn_detached(thread_name::kVideoDecEvents, [decoded_in, timed_out] {
        decode_event_forwarder(std::move(*decoded_in), std::move(*timed_out),
                               [] { return std::chrono::steady_clock::now(); });
      })) {
    log->critical("decode events thread: could not start");
    exit_now(1);
  }

  // Game sound: a bounded queue, like the units'.
  auto [sound_tx, sound_rx] = base::channel<GameSoundFrame>(kSoundQueueCapacity);
  auto volume = std::make_shared<SoundVolume>(hello.volume);
  auto sound_stats = std::make_shared<SoundStats>();
  std::shared_ptr<SyncMarks> sync_marks;
  if (const char* marks = std::getenv("TOVRIN_DEV_STREAM_SYNC_MARKS"); marks != nullptr && std::string(marks) == "1") {
    sync_marks = std::make_shared<SyncMarks>(log);
    log->info("watch: sync marks on");
  }
  auto sound_in = std::make_shared<base::Receiver<GameSoundFrame>>(std::move(sound_rx));
  if (!spawn_detached(thread_name::kGameSound, [sound_in, volume, sound_stats, sync_marks] {
        run_game_sound(
            std::move(*sound_in), volume, sound_stats,
            [volume, sound_stats] { return open_output_player(volume, sound_stats); },
            [](std::uint64_t id) { close_output_player(id); }, sync_marks);
      })) {
    log->critical("sound thread: could not start");
    exit_now(1);
  }

  // The toolkit comes first: the session's room client needs the application object too.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    log->error("watch: the window failed error={}", "no display");
    send_from_watch(FromWatchClosed{std::string(close_reason::kFailed)});
    (void)flush_output(std::chrono::seconds(1));
    return;
  }
  int argc = 1;
  char name[] = "tovrin-stream";
  char* argv[] = {name, nullptr};
  auto app = std::make_unique<QGuiApplication>(argc, argv);
  // Joined before the application object goes.
  base::NamedThread fonts("watch-fonts", [] { warm_overlay_fonts(); });

  // The session, on its own thread and event loop.
  auto counters = std::make_shared<ReceiveCounters>();
  auto [command_tx, command_rx] = base::channel<SessionCommand>();
  auto control_sender = std::make_shared<ControlSender>(
      [records = command_tx](OutgoingRecord record) mutable {
        return records.try_send(SessionOutgoingRecord{std::move(record.bytes), record.reliable}) ==
               base::SendStatus::Sent;
      },
      ControlSendLog::open_from_env(), [] { return now_micros(); });
  std::optional<ScriptTrigger> script = load_control_script(control_sender);
  auto [event_tx, event_rx] = base::channel<SessionEvent>();
  auto session_inputs = std::make_shared<WatchSessionInputs>(WatchSessionInputs{
      std::move(unit_tx), std::move(sound_tx), hello.url, hello.token, std::move(event_tx), counters});
  auto commands_in = std::make_shared<base::Receiver<SessionCommand>>(std::move(command_rx));
  base::NamedThread net(std::string(thread_name::kWatchNet), [session_inputs, commands_in] {
    QEventLoop loop;
    base::QtTimers timers;
    WatchSession session(std::move(*session_inputs), timers, [] { return std::chrono::steady_clock::now(); });
    QObject::connect(&session, &WatchSession::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // Commands come over a blocking queue: a relay hands each to the session's loop.
    std::thread relay([commands_in, &session] {
      while (auto command = commands_in->recv()) {
        const bool stop = std::holds_alternative<SessionStop>(*command);
        QMetaObject::invokeMethod(
            &session, [&session, c = std::move(*command)] { session.command(c); }, Qt::QueuedConnection);
        if (stop) {
          return;  // the control sender may hold a command sender to the end of the process
        }
      }
      // The queue's end is a stop.
      QMetaObject::invokeMethod(
          &session, [&session] { session.command(SessionStop{}); }, Qt::QueuedConnection);
    });
    auto task = session.run();
    if (!session.ended()) {
      loop.exec();
    }
    // The relay ends once every command sender is gone (the window's and the start-up's).
    relay.join();
  });

  std::optional<std::string> window_error;
  {
    WatchWindowInputs window_inputs{hello.volume,
                                    command_tx,
                                    slot,
                                    counters,
                                    volume,
                                    [](const FromWatch& m) { send_from_watch(m); },
                                    [] { return std::chrono::steady_clock::now(); }};
    window_inputs.control_sender = control_sender;
    window_inputs.script = std::move(script);
    window_inputs.sync_marks = sync_marks;
    window_inputs.place = hello.window;
    window_inputs.fullscreen = hello.fullscreen;
    window_inputs.sound_stats = sound_stats;
    WatchWindow window(
        std::move(window_inputs), hello.streamer, hello.title, hello.show_stats, hello.lang.value_or(UiLang::En),
        [post](std::int16_t dx, std::int16_t dy) { post->post([dx, dy](WatchWindow& w) { w.lookMove(dx, dy); }); });
    QObject::connect(&window, &WatchWindow::closed, app.get(), [&app] {
      start_exit_guard();
      app->exit(0);  // not quit(): that asks the window to close again
    });
    post->set(&window);
    // Each window queue drains on its own thread into queued calls.
    auto inputs_in = std::make_shared<base::Receiver<WatchInput>>(std::move(input_rx));
    (void)spawn_detached("watch-inputs", [inputs_in, post] {
      while (auto item = inputs_in->recv()) {
        post->post([i = std::move(*item)](WatchWindow& w) { w.input(i); });
      }
    });
    auto events_in = std::make_shared<base::Receiver<SessionEvent>>(std::move(event_rx));
    (void)spawn_detached("watch-events", [events_in, post] {
      while (auto item = events_in->recv()) {
        post->post([e = std::move(*item)](WatchWindow& w) { w.sessionEvent(e); });
      }
    });
    auto timed_in = std::make_shared<base::Receiver<TimedDecodeEvent>>(std::move(timed_rx));
    (void)spawn_detached("watch-decoded", [timed_in, post] {
      while (auto item = timed_in->recv()) {
        post->post([e = std::move(*item)](WatchWindow& w) { w.decodeEvent(e.at, e.event); });
      }
    });
    window.show();
    if (!window.isExposed() && window.handle() == nullptr) {
      window_error = "the window could not be created";
    } else {
      app->exec();
    }
    post->set(nullptr);  // the relays drop what still comes
  }

  (void)fonts.join_for(kTeardownLimit);
  control_sender->set_enabled(false);
  control_sender->flush_log();
  if (window_error) {
    log->error("watch: the window failed error={}", *window_error);
    send_from_watch(FromWatchClosed{std::string(close_reason::kFailed)});
  }
  (void)command_tx.try_send(SessionStop{});
  command_tx.reset();
  const bool joined = join_thread_within(net, kSessionJoinLimit);
  if (!joined) {
    log->warn("watch: the session did not end in time");
  }
  (void)flush_output(std::chrono::seconds(1));
  if (!joined) {
    (void)app.release();  // the session thread runs on: the application object stays for it
  }
}

}  // namespace tovrin::stream
