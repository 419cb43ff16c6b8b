/*
 * Runs one live session from start to end on a Qt event loop of its own. It wires the session's
 * dependencies, then lets a stdin thread, the app watcher, the pipeline and the workers send their
 * results to the loop through one poster, so the session is only touched there. The loop runs
 * until the session reports its end. The teardown order matters: poster, session, workers, and
 * last the ended message.
 */
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include <memory>

#include "base/qt/qt_time.h"
#include "os/windows/desktop.h"
#include "stream/media/encode/mf_encoder.h"
#include "stream/src/app_pid.h"
#include "stream/src/ice.h"
#include "stream/src/ipc.h"
#include "stream/src/live/game_audio_feed.h"
#include "stream/src/live/live_session.h"
#include "stream/src/live/pipeline_start.h"
#include "stream/src/live/room_client_live_room.h"
#include "stream/src/live/worker_pool.h"
#include "stream/src/log.h"
#include "stream/src/sessions.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

// The closing message of a run, sent after the session and its workers have been dealt with.
void send_ended(const std::string& reason) {
  logger(target::kLive)->info("live: ended reason={}", reason);
  send_from_live(FromLiveState{LiveState::Ended, reason});
}

}  // namespace

void run_live(std::uint32_t app_pid) {
  log_version_banner();
  // QCoreApplication keeps referring to argc and argv, so these locals are declared before it and
  // live longer.
  int argc = 1;
  char name[] = "tovrin-stream";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QObject context;
  // The session gets bare pointers to the clock and the timers, so both are declared ahead of it.
  base::QtClock clock;
  base::QtTimers timers;

  std::unique_ptr<LiveSession> session;
  std::optional<LiveEnd> end;
  auto poster = std::make_shared<LoopPoster>(&context);
  // Runs on the loop. An event that finds no session, before it is made or after it is reset, is
  // dropped.
  std::function<void(LiveEvent)> deliver = [&session](LiveEvent e) {
    if (session) {
      session->post(std::move(e));
    }
  };
  // Callable from other threads. The result tells whether the poster took the event, which the
  // stdin thread uses to know when to stop. The inner lambda is mutable so that the event can be
  // moved on, not copied.
  auto post = [poster, deliver](LiveEvent e) {
    return poster->post([deliver, e = std::move(e)]() mutable { deliver(std::move(e)); });
  };

  auto epoch = std::make_shared<MarksEpoch>();  // the picture's and the tone's marks share it
  LiveSessionDeps deps;
  deps.clock = &clock;
  deps.timers = &timers;
  deps.send = [](const FromLive& m) { send_from_live(m); };
  deps.ice = [] { return ice_servers_from_env(); };
  deps.make_room = [] { return std::make_unique<RoomClientLiveRoom>(); };
  deps.start_pipeline = [post, epoch](const SourceId& source, const ToLiveStart& start) {
    return start_pipeline(
        source, start, [post](LiveEvent e) { post(std::move(e)); }, epoch);
  };
  // The two runtime workers; they answer on this loop while the session lives. A task that
  // finishes later has nobody to answer.
  auto workers = std::make_unique<QThreadPool>();
  workers->setMaxThreadCount(2);
  // The pool is captured as a bare pointer, so it must outlive the session that holds this
  // function; below it is given up only after the session is reset. `done` is posted after `work`
  // returns, so it can rely on the results.
  deps.run_blocking = [pool = workers.get(), poster](std::function<void()> work, std::function<void()> done) {
    pool->start([work = std::move(work), done = std::move(done), poster] {
      work();
      poster->post(done);
    });
  };
  // Chooses whose sound goes with the picture; nullopt means there is none to feed. A monitor goes
  // with the app's pid, a window with the pid of its owner, and of the test sources only Sync has
  // sound.
  deps.feed_kind = [app_pid](const SourceId& source) -> std::optional<FeedKind> {
    if (std::holds_alternative<MonitorSource>(source)) {
      return FeedKind::from_tag(1, app_pid);
    }
    if (const auto* test = std::get_if<TestSource>(&source)) {
      return test->variant == TestVariant::Sync ? FeedKind::from_tag(2, 0) : std::nullopt;
    }
    // std::get throws for any other alternative, so a new kind of source needs its own branch
    // above this line.
    const auto handle = static_cast<std::uint64_t>(std::get<WindowSource>(source).handle);
    auto desktop = os::open_x11_desktop();
    if (!desktop) {
      return std::nullopt;
    }
    for (const auto& w : desktop->list_windows()) {
      // A window listed without a pid cannot be tied to a process and counts as not found.
      if (w.handle == handle && w.pid != 0) {
        return FeedKind::from_tag(0, w.pid);
      }
    }
    return std::nullopt;
  };
  deps.start_feed = [epoch](const FeedKind& kind, std::shared_ptr<GameAudioSink> sink) {
    const bool pacing = audio_pacing_on(std::getenv("TOVRIN_NO_AUDIO_PACING"));
    logger("tovrin_stream::live::audio")->info("live: game audio pacing pacing={}", pacing ? "on" : "off");
    return start_stream_audio(kind, std::move(sink), pacing, *epoch);
  };
  deps.open_recording = system_open_recording(app_pid);
  deps.wait_for_retires = [](std::int64_t limit_ms) {
    return stream_media::wait_for_encoder_retires(std::chrono::milliseconds(limit_ms));
  };
  // The quit is queued because this runs inside the session's own code, which must return before
  // the session is destroyed. It also works if the end comes before exec(), when a direct quit
  // would have no effect.
  session = std::make_unique<LiveSession>(std::move(deps), [&end, &app](LiveEnd e) {
    end = std::move(e);
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });

  // Nobody joins this thread, since it may sit in a blocking read when the session ends. The end
  // of input is passed on as an event of its own.
  spawn_detached(thread_name::kLiveStdin, [post] {
    LineReader reader(STDIN_FILENO);
    while (auto message = read_to_live_lines(reader)) {
      if (!post(LiveLine{std::move(*message)})) {
        return;  // the session has ended
      }
    }
    post(StdinEnded{});
  });
  watch_app_process(app_pid, AppGoneActions{[post] { post(AppGone{}); }, true, nullptr});

  app.exec();
  // Closing the poster first means that no late event or worker answer reaches a session that is
  // being taken down.
  poster->close();
  session.reset();
  const bool app_gone = end && end->app_gone;
  // When the app has gone there is no wait for the workers at all; otherwise they get up to
  // kWorkersLimitMs.
  if (!shut_down_workers(std::move(workers), app_gone ? 0 : kWorkersLimitMs)) {
    logger(target::kLive)->warn("live: background tasks still ran at the end; left to the exit app_gone={}", app_gone);
  }
  // `end` stays empty if the loop was left without a report from the session; the reason is then
  // "stop".
  send_ended(end ? end->reason : std::string("stop"));
}

}  // namespace tovrin::stream
