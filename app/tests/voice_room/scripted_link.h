/*
 * Lets a test drive the voice room without a server or audio hardware. The test fills in a
 * ScriptedLink, hands it to the room through the link factory, runs the room's coroutines with
 * start() and calls drain() so that queued resumptions happen. A held step waits on a HeldOp in
 * held until the test ends it with succeed() or fail(), and needs another drain() afterwards. The
 * link and ScriptedRender write to one journal, which gives a common order of calls; the test owns
 * it and must keep it alive longer than both. EventLog watches the other side, the events the room
 * sends out.
 */
#pragma once

// A room the test scripts: who is in it, what the microphone does, what statistics say, and
// connect or publish steps it holds until the test lets them go. Every call is recorded as a
// line of text, in order, together with the voice room's render-hook calls.

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/tests/voice/fake_transport.h"
#include "app/voice/chain_clients.h"
#include "app/voice/livekit_voice_room.h"
#include "app/voice/voice_room_link.h"
#include "base/fake_time.h"

namespace tovrin::app::testing {

// The script is read at the moment of each call, so a test may change it between calls, or while a
// step is held. Plain getters, devices() and micSenderStats() leave no journal line and cannot be
// counted there.
class ScriptedLink : public VoiceRoomLink {
 public:
  explicit ScriptedLink(QStringList* journal) : journal_(journal) {}

  // The script.
  bool holdConnect = false;
  // Takes precedence over holdConnect: connect throws before it would wait, and no local
  // participant appears.
  std::optional<std::string> connectError;
  /// A disconnect while connect is held fails the connect with the room client's own error.
  bool disconnectInterruptsConnect = false;
  bool holdPublish = false;
  std::optional<std::string> publishError;
  // Only marks the signal connection as gone in the middle of the publish. The publish itself
  // still succeeds unless publishError is set too.
  bool dropDuringPublish = false;
  bool signalGone = false;
  QString identity = QStringLiteral("u1");
  QString sid = QStringLiteral("PA_me");
  QStringList sources;
  QList<LinkRemote> remoteList;
  std::map<QString, QList<LinkPublication>> pubs;
  QStringList speakers;
  std::optional<MicTrack> mic;
  QVariant outputReply;
  QList<LinkDevice> listed;
  // A track without an entry answers nullopt, which is different from an entry with an empty list
  // of reports.
  std::map<QString, std::vector<StatsReport>> stats;  // by track sid
  bool holdStats = false;
  std::optional<std::vector<StatsReport>> senderStats;
  std::map<QString, double> volumes;  // by identity
  bool disposed = false;
  // Connect, publish and statistics steps share this list in the order they began to wait.
  // Finished steps are not removed, so back() is the newest one, not necessarily one still
  // waiting.
  std::vector<std::shared_ptr<HeldOp>> held;

  void tell(const LinkEvent& event) {
    if (listener_) {
      listener_(event);
    }
  }
  bool listening() const { return static_cast<bool>(listener_); }
  // Builds the ids from the identity: u7 becomes participant PA_u7 with track TR_u7, and that
  // track id is the key to use in stats. Without a microphone the participant is listed but has no
  // publications.
  void addRemote(const QString& who, bool withMic = true, const QString& name = {}) {
    remoteList.push_back({who, QStringLiteral("PA_") + who, name.isEmpty() ? who : name});
    if (withMic) {
      pubs[who] = {LinkPublication{who, QStringLiteral("TR_") + who, QStringLiteral("microphone"), true, true,
                                   QStringLiteral("TR_") + who}};
    }
  }

  void setListener(Listener listener) override { listener_ = std::move(listener); }
  QCoro::Task<void> connect(QString, QString token) override {
    note(QStringLiteral("connect ") + token);
    if (connectError) {
      throw RoomClientError(*connectError);
    }
    if (holdConnect) {
      auto op = std::make_shared<HeldOp>();
      held.push_back(op);
      // Kept as a weak pointer: held owns the step, and disconnect() only needs to find it while
      // it exists.
      connectOp_ = op;
      co_await op->wait();
    }
    connected_ = true;
  }
  QCoro::Task<void> disconnect() override {
    note(QStringLiteral("disconnect"));
    // Only a connect that is still waiting can be interrupted; a step already ended must not be
    // ended a second time.
    if (auto op = connectOp_.lock(); op && !op->done()) {
      if (disconnectInterruptsConnect) {
        op->fail("left the room");
      }
    }
    co_return;
  }
  QCoro::Task<void> dispose() override {
    note(QStringLiteral("dispose"));
    disposed = true;
    co_return;
  }
  bool signalDisconnected() const override { return signalGone; }
  // Turns true when connect succeeds; disconnect() and dispose() leave it set.
  bool hasLocalParticipant() const override { return connected_; }
  QString localIdentity() const override { return identity; }
  QString localSid() const override { return sid; }
  QStringList canPublishSources() const override { return sources; }
  QList<LinkRemote> remotes() const override { return remoteList; }
  QList<LinkPublication> publications(const QString& who) const override {
    const auto it = pubs.find(who);
    return it == pubs.end() ? QList<LinkPublication>() : it->second;
  }
  QStringList activeSpeakers() const override { return speakers; }
  QCoro::Task<void> setSubscribed(QString who, QString track, bool on) override {
    note(QStringLiteral("subscribe %1 %2 %3").arg(who, track, on ? "on" : "off"));
    co_return;
  }

  std::optional<MicTrack> micTrack() const override { return mic; }
  // The order is wait, drop, error, microphone. A publish that fails leaves mic as it was, and one
  // that is held shows no microphone until it is released.
  QCoro::Task<void> publishMicMuted(MicCapture capture) override {
    note(QStringLiteral("publish mic echo=%1 ns=%2 device=%3")
             .arg(capture.echoCancellation)
             .arg(capture.noiseSuppression)
             .arg(capture.deviceId.value_or(QStringLiteral("none"))));
    if (holdPublish) {
      auto op = std::make_shared<HeldOp>();
      held.push_back(op);
      co_await op->wait();
    }
    if (dropDuringPublish) {
      signalGone = true;
    }
    if (publishError) {
      throw RoomClientError(*publishError);
    }
    // The new track starts muted, so the room has to call setMicMuted(false) before it counts as
    // open.
    mic = MicTrack{true, capture};
  }
  QCoro::Task<void> setMicMuted(bool muted) override {
    note(muted ? QStringLiteral("mute mic") : QStringLiteral("unmute mic"));
    if (mic) {
      mic->muted = muted;
    }
    co_return;
  }
  // Changes the same state as storeMicCapture(); the journal text is what tells a restart from
  // settings that were merely stored.
  QCoro::Task<void> restartMic(MicCapture capture) override {
    note(QStringLiteral("restart mic echo=%1 device=%2")
             .arg(capture.echoCancellation)
             .arg(capture.deviceId.value_or(QStringLiteral("none"))));
    if (mic) {
      mic->capture = capture;
    }
    co_return;
  }
  void storeMicCapture(MicCapture capture) override {
    note(QStringLiteral("store mic echo=%1 device=%2")
             .arg(capture.echoCancellation)
             .arg(capture.deviceId.value_or(QStringLiteral("none"))));
    if (mic) {
      mic->capture = capture;
    }
  }
  QCoro::Task<void> switchMicDevice(QString id) override {
    note(QStringLiteral("switch mic ") + id);
    if (mic) {
      // Only the device changes; the echo and noise settings of the running capture stay.
      mic->capture.deviceId = id;
    }
    co_return;
  }
  // QCoro moves what co_return names: hand out copies, never the script itself.
  QCoro::Task<QList<LinkDevice>> devices(QString) override {
    QList<LinkDevice> copy = listed;
    co_return copy;
  }
  void selectInput(LinkDevice device) override { note(QStringLiteral("select input ") + device.deviceId); }
  QCoro::Task<void> setOutput(LinkDevice device) override {
    note(QStringLiteral("output ") + device.deviceId);
    co_return;
  }
  QCoro::Task<QVariant> selectOutputBeforeConnect(QString id) override {
    note(QStringLiteral("output before ") + id);
    QVariant copy = outputReply;
    co_return copy;
  }
  // The journal rounds to three decimals, so 0.50119 reads 0.501. Compare exact values through
  // volumes, which keeps the last one for each identity.
  QCoro::Task<void> setVolume(QString who, QString, double volume) override {
    note(QStringLiteral("volume %1 %2").arg(who).arg(volume, 0, 'f', 3));
    volumes[who] = volume;
    co_return;
  }
  // The call is noted before it waits, so a test sees who was asked while the answer is held. The
  // reports are looked up after the release and include changes made in the meantime.
  QCoro::Task<std::optional<std::vector<StatsReport>>> receiverStats(QString who, QString track) override {
    note(QStringLiteral("stats ") + who);
    if (holdStats) {
      auto op = std::make_shared<HeldOp>();
      held.push_back(op);
      co_await op->wait();
    }
    const auto it = stats.find(track);
    if (it == stats.end()) {
      co_return std::nullopt;
    }
    std::vector<StatsReport> copy = it->second;
    co_return copy;
  }
  QCoro::Task<std::optional<std::vector<StatsReport>>> micSenderStats() override {
    std::optional<std::vector<StatsReport>> copy = senderStats;
    co_return copy;
  }

 private:
  void note(const QString& line) {
    // A link may be made without a journal; ScriptedRender has no such check and needs one.
    if (journal_) {
      journal_->append(line);
    }
  }
  QStringList* journal_;
  Listener listener_;
  bool connected_ = false;
  std::weak_ptr<HeldOp> connectOp_;
};

/// The render hook as the mix limiter sees it: a state the test sets, configure calls journaled.
class ScriptedRender : public RenderChain {
 public:
  explicit ScriptedRender(QStringList* journal) : RenderChain(unbound()), journal_(journal) {}
  std::optional<RenderChainState> next;
  void configure(bool enabled, double boostDb) override {
    journal_->append(QStringLiteral("render %1 %2").arg(enabled ? "on" : "off").arg(boostDb));
  }
  std::optional<RenderChainState> state() override { return next; }

 private:
  static NativeLib& unbound() {
    static NativeLib lib(QStringLiteral("/nonexistent/libtovrin_app_native.so"));
    return lib;
  }
  QStringList* journal_;
};

/// Lets every queued event and resumption run.
inline void drain() {
  // A resumed coroutine may queue the next event, so one turn is not enough for a chain of steps.
  // The fake clock does not move here: timers need advance() first.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
  }
}

/// Records every transport event by its kind name, in order.
struct EventLog {
  explicit EventLog(TransportEvents& events) {
    // The handler holds a pointer to this object and is not unsubscribed, so the log must stay in
    // place, neither moved nor destroyed, as long as events can come.
    events.subscribe([this](const TransportEvent& e) {
      names << transportEventName(e);
      all.push_back(e);
    });
  }
  QStringList names;
  std::vector<TransportEvent> all;
};

/// Runs a task to its end (the test's event loop turning), keeping its failure text.
struct Outcome {
  bool done = false;
  std::optional<std::string> error;
};
inline std::shared_ptr<Outcome> start(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome>();
  // The lambda captures nothing and takes the task and the outcome as parameters, which are kept
  // in the coroutine's frame. Captures would vanish with the temporary lambda when start()
  // returns, while the task may still be waiting.
  [](QCoro::Task<void> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const std::exception& e) {
      o->error = e.what();
    }
    // Set after a failure as well, so success means done with no error; done alone only says that
    // the task has ended.
    o->done = true;
  }(std::move(task), out);
  return out;
}

}  // namespace tovrin::app::testing
