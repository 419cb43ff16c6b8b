#pragma once

// Fakes of the two transport interfaces: they record every call as a line of text, and a test
// either lets connect finish at once or holds it and finishes it by hand.

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/voice/livekit_transport.h"
#include "app/voice/voice_room_link.h"
#include "app/voice/voice_transport.h"

namespace tovrin::app::testing {

/// An operation a test finishes by hand, with success or with an error text.
class HeldOp {
 public:
  QCoro::Task<void> wait() { return waitOn(state_); }
  void succeed() { finish(std::nullopt); }
  void fail(std::string error) { finish(std::move(error)); }
  bool done() const { return state_->done; }

 private:
  struct State {
    bool done = false;
    std::optional<std::string> error;
    std::vector<std::coroutine_handle<>> waiters;
  };
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  void finish(std::optional<std::string> error) {
    if (state_->done) {
      return;
    }
    state_->done = true;
    state_->error = std::move(error);
    auto waiters = std::exchange(state_->waiters, {});
    for (auto h : waiters) {
      h.resume();
    }
  }
  static QCoro::Task<void> waitOn(std::shared_ptr<State> state) {
    Awaiter awaiter{state};
    co_await awaiter;
    if (state->error) {
      throw std::runtime_error(*state->error);
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// The camera operations both transports offer, noted in `calls`.
template <typename Transport>
class FakeCameraOps : public Transport {
 public:
  QStringList calls;

  QCoro::Task<void> setCameraEnabled(bool on, std::optional<QString> deviceId) override {
    calls << QStringLiteral("camera %1 %2").arg(on ? "on" : "off", deviceId.value_or(QStringLiteral("-")));
    co_return;
  }
  std::optional<bool> cameraAllowed() const override { return true; }
  void setCameraHidden(std::int64_t userId, bool hidden) override {
    calls << QStringLiteral("cameraHidden %1 %2").arg(userId).arg(hidden);
  }
  void setCamerasSubscribed(bool subscribed) override {
    calls << QStringLiteral("camerasSubscribed %1").arg(subscribed);
  }
  QCoro::Task<void> setCameraPaused(bool paused) override {
    calls << QStringLiteral("cameraPaused %1").arg(paused);
    co_return;
  }
  void setCameraQuality(std::int64_t userId, CameraQuality quality) override {
    calls << QStringLiteral("cameraQuality %1 %2").arg(userId).arg(static_cast<int>(quality));
  }
};

/// The room side as the call controller sees it. Connect mirrors the real rules: a later connect
/// or a disconnect fails a held one with "connect cancelled"; only an up room emits `left`.
class FakeVoiceTransport : public FakeCameraOps<VoiceTransport> {
 public:
  /// When set, connect waits on a `HeldOp` the test finishes (see `held`).
  bool holdConnect = false;
  /// When set, connect fails at once with this text.
  std::optional<std::string> connectError;
  std::optional<std::string> micError;
  std::set<std::int64_t> remotes;
  std::vector<std::shared_ptr<HeldOp>> held;
  bool up = false;
  /// Off: a held connect may still succeed after a disconnect (a room client that ignores it).
  bool disconnectCancels = true;
  /// When set, disconnect drops the room and then waits on a `HeldOp` in `heldDisconnects`.
  bool holdDisconnect = false;
  std::vector<std::shared_ptr<HeldOp>> heldDisconnects;

  QCoro::Task<void> connect(QString url, QString token) override {
    calls << QStringLiteral("connect %1 %2").arg(url, token);
    cancelHeld();
    dropRoom();
    const auto attempt = ++attempts_;
    if (connectError) {
      throw RoomClientError(*connectError);  // as the room client fails
    }
    if (holdConnect) {
      auto op = std::make_shared<HeldOp>();
      held.push_back(op);
      co_await op->wait();
      if (attempt != attempts_) {
        throw std::runtime_error("connect cancelled");
      }
    }
    events_.emitEvent(RemotesChanged{remotes});
    events_.emitEvent(CamerasChanged{});
    events_.emitEvent(TransportConnected{});
    up = true;
  }

  QCoro::Task<void> disconnect() override {
    calls << QStringLiteral("disconnect");
    if (disconnectCancels) {
      ++attempts_;
      cancelHeld();
    }
    dropRoom();
    if (holdDisconnect) {
      auto op = std::make_shared<HeldOp>();
      heldDisconnects.push_back(op);
      co_await op->wait();
    }
  }

  QCoro::Task<void> setMicEnabled(bool enabled) override {
    calls << QStringLiteral("mic %1").arg(enabled ? "on" : "off");
    if (micError) {
      throw std::runtime_error(*micError);
    }
    co_return;
  }
  void setPlaybackEnabled(bool enabled) override { calls << QStringLiteral("playback %1").arg(enabled ? "on" : "off"); }
  QCoro::Task<void> ensureSubscribed() override {
    calls << QStringLiteral("ensureSubscribed");
    co_return;
  }
  void setSenderLevels(std::map<std::int64_t, int> levels) override {
    QStringList parts;
    for (const auto& [user, value] : levels) {
      parts << QStringLiteral("%1=%2").arg(user).arg(value);
    }
    calls << QStringLiteral("senderLevels %1").arg(parts.join(','));
  }

  TransportEvents& events() override { return events_; }

  /// The room side reports something (delivered on a later event-loop turn).
  void emitEvent(TransportEvent event) {
    if (std::holds_alternative<TransportDisconnected>(event)) {
      up = false;
    }
    events_.emitEvent(std::move(event));
  }
  /// Calls whose text starts with `prefix`.
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& c : calls) {
      n += c.startsWith(prefix) ? 1 : 0;
    }
    return n;
  }

 private:
  void cancelHeld() {
    auto pending = std::exchange(held, {});
    for (auto& op : pending) {
      op->fail("connect cancelled");
    }
  }
  void dropRoom() {
    if (up) {
      up = false;
      events_.emitEvent(TransportDisconnected{DisconnectKind::left});
    }
  }

  std::uint64_t attempts_ = 0;
  TransportEvents events_;
};

/// The room transport as the voice session sees it; connect succeeds at once unless held.
class FakeLiveKitTransport : public FakeCameraOps<LiveKitTransport> {
 public:
  bool holdConnect = false;
  std::optional<std::string> connectError;
  std::vector<std::shared_ptr<HeldOp>> held;
  std::map<std::int64_t, LevelMemory> memory;
  std::optional<Json> outputSelection;
  bool up = false;

  QCoro::Task<void> connect(QString url, QString token, std::optional<QString> inputDevice,
                            std::optional<QString> outputDevice) override {
    calls << QStringLiteral("connect %1 %2 in=%3 out=%4")
                 .arg(url, token, inputDevice.value_or(QStringLiteral("-")),
                      outputDevice.value_or(QStringLiteral("-")));
    const auto attempt = ++attempts_;
    if (connectError) {
      throw std::runtime_error(*connectError);
    }
    if (holdConnect) {
      auto op = std::make_shared<HeldOp>();
      held.push_back(op);
      co_await op->wait();
      if (attempt != attempts_) {
        throw std::runtime_error("connect cancelled");
      }
    }
    events_.emitEvent(RemotesChanged{});
    events_.emitEvent(CamerasChanged{});
    events_.emitEvent(TransportConnected{});
    up = true;
  }
  QCoro::Task<void> disconnect() override {
    calls << QStringLiteral("disconnect");
    ++attempts_;
    for (auto& op : std::exchange(held, {})) {
      op->fail("connect cancelled");
    }
    if (up) {
      up = false;
      events_.emitEvent(TransportDisconnected{DisconnectKind::left});
    }
    co_return;
  }
  TransportEvents& events() override { return events_; }
  QCoro::Task<void> ensureSubscribed() override {
    calls << QStringLiteral("ensureSubscribed");
    co_return;
  }
  QCoro::Task<void> setMicEnabled(bool on) override {
    calls << QStringLiteral("mic %1").arg(on ? "on" : "off");
    co_return;
  }
  QCoro::Task<void> setEchoCancellation(bool on) override {
    calls << QStringLiteral("echo %1").arg(on ? "on" : "off");
    co_return;
  }
  QCoro::Task<void> setInputDevice(std::optional<QString> deviceId) override {
    calls << QStringLiteral("input %1").arg(deviceId.value_or(QStringLiteral("-")));
    co_return;
  }
  QCoro::Task<void> setOutputDevice(std::optional<QString> deviceId) override {
    calls << QStringLiteral("output %1").arg(deviceId.value_or(QStringLiteral("-")));
    co_return;
  }
  void setPlaybackEnabled(bool on) override { calls << QStringLiteral("playback %1").arg(on ? "on" : "off"); }
  std::optional<Json> lastOutputSelection() const override { return outputSelection; }
  void setVolume(std::int64_t userId, double volume) override {
    calls << QStringLiteral("volume %1 %2").arg(userId).arg(volume);
  }
  void setLevelling(bool on) override { calls << QStringLiteral("levelling %1").arg(on ? "on" : "off"); }
  void setSenderLevels(std::map<std::int64_t, int> levels) override {
    QStringList parts;
    for (const auto& [user, value] : levels) {
      parts << QStringLiteral("%1=%2").arg(user).arg(value);
    }
    calls << QStringLiteral("senderLevels %1").arg(parts.join(','));
  }
  void seedLevels(std::map<std::int64_t, LevelMemory> levels) override {
    calls << QStringLiteral("seedLevels %1").arg(levels.size());
  }
  std::map<std::int64_t, LevelMemory> levelMemory() const override { return memory; }

  void emitEvent(TransportEvent event) { events_.emitEvent(std::move(event)); }
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& c : calls) {
      n += c.startsWith(prefix) ? 1 : 0;
    }
    return n;
  }

 private:
  std::uint64_t attempts_ = 0;
  TransportEvents events_;
};

}  // namespace tovrin::app::testing
