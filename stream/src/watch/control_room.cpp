#include "stream/src/watch/control_room.h"

#include <spdlog/spdlog.h>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <set>

namespace tovrin::stream {

namespace {

constexpr int kDrainLimitMs = 300;
constexpr int kBufferedPollMs = 5;

std::string text(const QString& s) {
  return s.toStdString();
}

/// Everything a connection needs, kept alive by the connection and its publisher alike, so a
/// left connection can finish sending after the link has let go of it.
struct ControlRoom : std::enable_shared_from_this<ControlRoom> {
  std::unique_ptr<room::Room> room;
  std::string to;
  std::shared_ptr<std::atomic<std::uint64_t>> unexpected;
  std::shared_ptr<spdlog::logger> log;
  std::deque<OutgoingRecord> queued;
  bool publishing = false;
  bool leaving = false;
  bool done = false;
  std::uint64_t published = 0;
  std::uint64_t failed = 0;
  std::set<std::string> reported;
  std::function<void()> idle;  // told when the publisher has nothing left
  // The drain limit runs on the session's timers, so that a test's clock decides when it is over.
  base::Timers* timers = nullptr;
  std::optional<base::TimerId> drain_timer;
  bool draining = false;  // a leave gives the data channel time to empty
  bool drain_over = false;

  QCoro::Task<> publish() {
    auto self = shared_from_this();
    publishing = true;
    while (!done && !queued.empty()) {
      OutgoingRecord record = std::move(queued.front());
      queued.pop_front();
      QByteArray payload(reinterpret_cast<const char*>(record.bytes.data()), static_cast<int>(record.bytes.size()));
      auto sending = room->publishData(payload, QStringLiteral("control"), record.reliable,
                                       QStringList{QString::fromStdString(to)});
      const QString error = co_await std::move(sending);
      if (done) {
        break;  // the answer of a room already let go (or destroyed): the summary is written
      }
      if (error.isEmpty()) {
        ++published;
      } else {
        ++failed;
        const std::string kind = error_kind(text(error));
        if (reported.insert(kind).second) {
          log->warn("watch: a control record was not published kind={}", kind);
        }
      }
    }
    publishing = false;
    if (idle) {
      idle();
    }
    if (leaving) {
      close_when_sent();
    }
  }

  bool sent_all() const { return !room || room->dataBuffered() == 0; }

  /// Starts the drain limit; `over` runs when it passes.
  void start_drain(std::function<void()> over) {
    draining = true;
    std::weak_ptr<ControlRoom> weak = shared_from_this();
    drain_timer = timers->start(kDrainLimitMs, [weak, over = std::move(over)] {
      if (auto s = weak.lock()) {
        s->drain_timer.reset();
        s->drain_over = true;
        over();
      }
    });
  }

  /// What was handed over goes out before the room closes, for at most the drain limit: a
  /// leave drops what the data channel still holds.
  void close_when_sent() {
    if (done) {
      return;
    }
    if (sent_all() || !draining || drain_over) {
      finish(true);
      return;
    }
    std::weak_ptr<ControlRoom> weak = shared_from_this();
    QTimer::singleShot(kBufferedPollMs, [weak] {
      if (auto s = weak.lock()) {
        s->close_when_sent();
      }
    });
  }

  /// The queue is over: the summary, then the room goes (closed or only dropped).
  void finish(bool close) {
    if (done) {
      return;
    }
    done = true;
    queued.clear();
    if (drain_timer) {
      timers->cancel(*drain_timer);
      drain_timer.reset();
    }
    log->info("watch: control records published={} failed={} unexpected={}", published, failed, unexpected->load());
    if (room) {
      QObject::disconnect(room.get(), nullptr, nullptr, nullptr);
      if (close) {
        room->disconnect();
      }
      room.release()->deleteLater();  // not inside its own signal
    }
  }
};

class RoomControlConnection : public ControlRoomConnection {
 public:
  explicit RoomControlConnection(std::shared_ptr<ControlRoom> state) : state_(std::move(state)) {}
  ~RoomControlConnection() override {
    if (!state_->leaving) {
      abandon();
    }
  }

  std::string identity() const override { return state_->room ? text(state_->room->localIdentity()) : std::string(); }

  void queue(OutgoingRecord record) override {
    if (state_->done || state_->leaving) {
      return;
    }
    state_->queued.push_back(std::move(record));
    if (!state_->publishing) {
      auto task = state_->publish();
      (void)task;
    }
  }

  void leave() override {
    if (state_->leaving || state_->done) {
      return;
    }
    state_->leaving = true;
    // Queued records get a moment to go out; then the room closes anyway.
    std::weak_ptr<ControlRoom> weak = state_;
    state_->start_drain([weak] {
      if (auto s = weak.lock()) {
        s->finish(true);
      }
    });
    if (!state_->publishing) {
      state_->close_when_sent();
    }
  }

  void leave_now() override {
    if (state_->leaving || state_->done) {
      return;
    }
    state_->leaving = true;
    if (state_->publishing || !state_->sent_all()) {
      // The records in flight get their answers and leave the data channel, for at most the
      // drain limit.
      QEventLoop drain;
      state_->start_drain([&drain] { drain.quit(); });
      state_->idle = [this, &drain] {
        if (state_->sent_all()) {
          drain.quit();
        }
      };
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &drain, [this, &drain] {
        if (!state_->publishing && state_->sent_all()) {
          drain.quit();
        }
      });
      poll.start(kBufferedPollMs);
      if (!state_->drain_over) {
        drain.exec(QEventLoop::ExcludeUserInputEvents);
      }
      state_->idle = nullptr;
    }
    state_->finish(true);
  }

  void abandon() override {
    state_->leaving = true;
    state_->finish(false);
  }

 private:
  std::shared_ptr<ControlRoom> state_;
};

}  // namespace

std::string error_kind(const std::string& error) {
  const auto end = error.find_first_of(" ({");
  return error.substr(0, end);
}

std::unique_ptr<ControlRoomConnection> make_control_room_connection(
    std::unique_ptr<room::Room> room, std::string to, std::shared_ptr<std::atomic<std::uint64_t>> unexpected,
    ControlRoomEvents events, std::shared_ptr<spdlog::logger> log, base::Timers& timers, QObject* owner) {
  auto state = std::make_shared<ControlRoom>();
  state->timers = &timers;
  room::Room* r = room.get();
  r->setParent(owner);
  state->room = std::move(room);
  state->to = std::move(to);
  state->unexpected = std::move(unexpected);
  state->log = std::move(log);
  QObject::connect(r, &room::Room::dataReceived, r,
                   [data = events.data](const QByteArray& payload, const QString& topic, const QString& from) {
                     if (!data) {
                       return;
                     }
                     std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
                     const std::optional<std::string> sender =
                         from.isEmpty() ? std::nullopt : std::optional<std::string>(text(from));
                     data(bytes, text(topic), sender);
                   });
  QObject::connect(r, &room::Room::disconnected, r, [gone = events.disconnected](room::DisconnectReason reason) {
    if (gone) {
      gone(text(room::reason_name(reason)));
    }
  });
  // Leaving or abandoning the room cuts these connections first; so this only comes when the room
  // was destroyed by someone else, and the pointer to it is no longer ours to delete.
  std::weak_ptr<ControlRoom> weak = state;
  QObject::connect(r, &QObject::destroyed, [weak, ended = events.ended] {
    if (auto s = weak.lock()) {
      (void)s->room.release();
      s->finish(false);
    }
    if (ended) {
      ended();
    }
  });
  return std::make_unique<RoomControlConnection>(std::move(state));
}

}  // namespace tovrin::stream
