#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/controller/session_services.h"
#include "app/stream/asks.h"
#include "app/stream/helper.h"
#include "app/stream/live.h"
#include "app/stream/watch.h"
#include "base/clock.h"

namespace tovrin::app {

/// What the call of the same session tells the stream session. Read at call time.
struct StreamCall {
  /// The call's voice channel while in a call (joining included), else none.
  std::function<std::optional<qint64>()> channel;
  /// Connected or resuming.
  std::function<bool()> inVoice;
  std::function<bool()> transmitting;
  std::function<void()> playFriendLive;
  /// No call controller tells of changes: they are looked for after every server frame.
  bool fromWorld = false;
};

/// What start-up hands the stream session beside the controller's own functions.
struct StreamSessionExtras {
  HelperLauncher* launcher = nullptr;  // none: no streaming
  qint64 pid = 0;
  bool inAppLive = false;
  WatchOpener opener;  // none: the helper watch over the launcher
  AllowForeground allowForeground;
  std::function<std::optional<QString>()> defaultRecordFolder;
  StreamCall call;
  const base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
};

/// Streaming for one signed-in session: the asks, the live and the watch controller, the server
/// frames routed to them in their order, and the call's changes. Event loop only.
class StreamSession final : public SessionStreams {
 public:
  StreamSession(StreamSessionDeps deps, StreamSessionExtras extras);
  ~StreamSession() override;

  void onServer(const ServerMsg& frame) override;
  QCoro::Task<void> close() override;
  void linkLost() override;
  void probeChanged() override;
  void updateSettings(const StreamSettings& settings) override;
  void languageChanged() override;
  std::function<void()> takeBackControl() override;

  /// The call changed (phase or channel).
  void callChanged();

  LiveController& live() override { return *live_; }
  WatchController& watch() override { return *watch_; }
  StreamAsks& asks() { return *asks_; }

 private:
  std::optional<qint64> myId() const;
  void route(const ServerMsg& frame);
  void expired(std::int64_t streamer, bool socketReplaced);
  UiLang lang() const;

  StreamSessionDeps d_;
  StreamSessionExtras x_;
  std::unique_ptr<StreamAsks> asks_;
  std::unique_ptr<LiveController> live_;
  std::unique_ptr<WatchController> watch_;
  std::optional<qint64> lastChannel_;
  bool lastInVoice_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// The factory start-up gives the controller: a stream session over these extras.
StreamSessionFactory streamSessionFactory(std::function<StreamSessionExtras(const StreamSessionDeps&)> extras);

}  // namespace tovrin::app
