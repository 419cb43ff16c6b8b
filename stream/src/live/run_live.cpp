#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <memory>
#include <mutex>

#include "base/qt/qt_time.h"
#include "stream/src/app_pid.h"
#include "stream/src/ice.h"
#include "stream/src/ipc.h"
#include "stream/src/live/live_session.h"
#include "stream/src/live/pipeline_start.h"
#include "stream/src/live/room_client_live_room.h"
#include "stream/src/log.h"
#include "stream/src/sessions.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {
namespace {

// Hands events from any thread to the session on the main loop; after the loop has ended
// nothing more is delivered.
class EventPoster {
 public:
  explicit EventPoster(QObject* context) : context_(context) {}
  bool post(LiveEvent event, const std::function<void(LiveEvent)>& deliver) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) {
      return false;
    }
    QMetaObject::invokeMethod(
        context_, [deliver, event = std::move(event)]() mutable { deliver(std::move(event)); }, Qt::QueuedConnection);
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* context_;
};

void send_ended(const std::string& reason) {
  logger(target::kLive)->info("live: ended reason={}", reason);
  send_from_live(FromLiveState{LiveState::Ended, reason});
}

}  // namespace

void run_live(std::uint32_t app_pid) {
  log_version_banner();
  int argc = 1;
  char name[] = "tovrin-stream";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QObject context;
  base::QtClock clock;
  base::QtTimers timers;

  std::unique_ptr<LiveSession> session;
  std::optional<LiveEnd> end;
  auto poster = std::make_shared<EventPoster>(&context);
  std::function<void(LiveEvent)> deliver = [&session](LiveEvent e) {
    if (session) {
      session->post(std::move(e));
    }
  };
  auto post = [poster, deliver](LiveEvent e) { return poster->post(std::move(e), deliver); };

  LiveSessionDeps deps;
  deps.clock = &clock;
  deps.timers = &timers;
  deps.send = [](const FromLive& m) { send_from_live(m); };
  deps.ice = [] { return ice_servers_from_env(); };
  deps.make_room = [] { return std::make_unique<RoomClientLiveRoom>(); };
  deps.start_pipeline = [post](const SourceId& source, const ToLiveStart& start) {
    return start_pipeline(source, start, [post](LiveEvent e) { post(std::move(e)); });
  };
  session = std::make_unique<LiveSession>(std::move(deps), [&end, &app](LiveEnd e) {
    end = std::move(e);
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });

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
  poster->close();
  session.reset();
  send_ended(end ? end->reason : std::string("stop"));
}

}  // namespace tovrin::stream
