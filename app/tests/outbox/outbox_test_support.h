/*
 * Drives one SendOutbox with no network and no real timers. The callbacks handed to it record what
 * it asks for in plain vectors and answer from queues that a test fills beforehand, and server
 * frames go in through onServer(). Delays run on the fake clock, so nothing scripted with a delay
 * completes until a test advances the time. A test therefore scripts its uploads and pages first,
 * then changes the link or the time, and last reads the recorded frames, notices and log lines.
 */
#pragma once

// A fake link, REST client and clock around one SendOutbox.

#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <variant>
#include <vector>

#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/outbox/send_outbox.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app::testing {

/// Records the "chat.outbox" lines as "LEVEL text".
class OutboxLog {
 public:
  // The level is lowered to fine because a normal confirmation is logged at FINE and would
  // otherwise not be recorded.
  OutboxLog() {
    LogRoot::instance().setLevel(LogLevel::fine);
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == "chat.outbox") {
        lines.push_back(QString::fromUtf8(logLevelName(r.level)) + " " + r.message);
      }
    });
  }
  // The listener captures `this`, so it has to be cancelled before the object goes. The log root
  // is shared by the whole process, so the level is set back to info for later tests.
  ~OutboxLog() {
    LogRoot::instance().cancel(id_);
    LogRoot::instance().setLevel(LogLevel::info);
  }
  // Matches the whole line including its level; containing() looks for a part of it.
  int count(const QString& line) const { return static_cast<int>(lines.count(line)); }
  int containing(const QString& part) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
  }
  QStringList lines;

 private:
  LogRoot::Subscription id_ = 0;
};

struct UploadStep {
  std::int64_t afterMs = 0;
  std::variant<Attachment, ApiException> result;
};

struct Page {
  std::int64_t afterMs = 0;
  std::optional<HistoryResponse> page;  // none: the read fails
};

// The callbacks capture `this`, so a rig has to stay where it was built. The clock, the scripts
// and the log are declared before the outbox and so are destroyed after it.
struct OutboxRig {
  base::FakeTime time;
  bool linkUp = false;
  std::vector<ClientMsg> written;
  std::vector<QString> reconnects;
  int rejected = 0;
  std::deque<UploadStep> uploads;
  std::map<qint64, std::deque<Page>> pages;
  std::vector<qint64> historyReads;
  OutboxLog log;
  std::unique_ptr<SendOutbox> outbox;
  std::vector<OutboxNotice> notices;

  static constexpr qint64 kMe = 7;

  OutboxRig() {
    OutboxDeps deps;
    // A frame offered while the link is down is turned away with false and not recorded, so
    // `written` holds accepted frames only.
    deps.send = [this](const ClientMsg& f) {
      if (!linkUp) {
        return false;
      }
      written.push_back(f);
      return true;
    };
    deps.linkState = [this] { return QString(linkUp ? "ready" : "waiting"); };
    deps.reconnectNow = [this](const QString& why) { reconnects.push_back(why); };
    deps.sessionRejected = [this](const std::optional<QString>&) { ++rejected; };
    deps.upload = [this](const QByteArray&, const QString&, const QString&) { return fakeUpload(); };
    deps.fetchHistory = [this](qint64 ch, std::optional<qint64>, std::optional<int>) { return fakeHistory(ch); };
    outbox = std::make_unique<SendOutbox>(std::move(deps), time, time);
    QObject::connect(outbox.get(), &SendOutbox::notice, [this](OutboxNotice n) { notices.push_back(n); });
  }

  // With nothing scripted the upload fails at once as a network error. The step is copied before
  // the wait, so a test may change the queue meanwhile.
  QCoro::Task<Attachment> fakeUpload() {
    UploadStep step = uploads.empty() ? UploadStep{0, ApiException(0, "network", "none scripted")} : uploads.front();
    if (!uploads.empty()) {
      uploads.pop_front();
    }
    co_await base::delay(time, step.afterMs);
    if (const auto* e = std::get_if<ApiException>(&step.result)) {
      throw *e;
    }
    co_return std::get<Attachment>(step.result);
  }

  QCoro::Task<HistoryResponse> fakeHistory(qint64 channel) {
    // Recorded before the wait, so a read that later fails or is abandoned still counts.
    historyReads.push_back(channel);
    auto& queue = pages[channel];
    // An unscripted channel answers at once with a default response and does not fail.
    Page p = queue.empty() ? Page{0, HistoryResponse{}} : queue.front();
    if (!queue.empty()) {
      queue.pop_front();
    }
    co_await base::delay(time, p.afterMs);
    if (!p.page) {
      throw ApiException(0, "network", "history failed");
    }
    co_return *p.page;
  }

  // Running the due timers lets a pass whose pages have no delay finish inside this call. Version
  // 3 gives a link without receipts.
  void ready(qint64 protoVersion = 4) {
    linkUp = true;
    ServerReady r;
    r.protoVersion = protoVersion;
    r.me = User{kMe, "me"};
    outbox->onServer(ServerMsg(r));
    time.run_due();
  }
  // The outbox is not told; it notices when a send returns false or the next ready arrives.
  void drop() { linkUp = false; }
  void frame(const ServerMsg& f) { outbox->onServer(f); }
  void pong(std::int64_t id) { frame(ServerMsg(ServerPong{id})); }
  void error(const QString& code) { frame(ServerMsg(ServerError{code, "no"})); }
  // With the default author this confirms an own message; another author makes it mere traffic
  // that shows a live link.
  void echo(qint64 id, qint64 channel, const QString& text, qint64 author = kMe) {
    frame(ServerMsg(ServerMsgNew{message(id, channel, text, author)}));
  }
  static Message message(qint64 id, qint64 channel, const QString& text, qint64 author = kMe) {
    Message m;
    m.id = id;
    m.channelId = channel;
    m.authorId = author;
    m.content = text;
    return m;
  }
  static ClientMsgSend msg(qint64 channel, const QString& text) { return ClientMsgSend{channel, text, {}, {}}; }

  std::shared_ptr<const OutboxItem> submit(qint64 channel, const QString& text, std::optional<qint64> after = 100) {
    return outbox->submit(msg(channel, text), after);
  }

  /// The tags and contents written, e.g. "msg_send:a", "ping:2147483648".
  QStringList wire() const {
    QStringList out;
    for (const ClientMsg& f : written) {
      if (const auto* s = f.as<ClientMsgSend>()) {
        out << "msg_send:" + s->content;
      } else if (const auto* p = f.as<ClientPing>()) {
        out << QString("ping:%1").arg(p->id);
      } else {
        out << f.tag();
      }
    }
    return out;
  }
  // Searches from the newest frame back. Without a ping it gives 0, which is below the outbox's id
  // range, so a pong with it settles nothing.
  std::int64_t lastPing() const {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      if (const auto* p = it->as<ClientPing>()) {
        return p->id;
      }
    }
    return 0;
  }
};

}  // namespace tovrin::app::testing
