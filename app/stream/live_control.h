#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/proto/client_msg.h"
#include "app/proto/helper_answers.h"
#include "app/proto/live_frames.h"
#include "app/proto/server_msg.h"
#include "base/clock.h"
#include "base/timer.h"

namespace tovrin::app {

/// What the control side of a live stream is given by its live controller.
struct LiveControlDeps {
  std::function<bool(const ClientMsg&)> send;
  /// Whether the live helper's link is up, and a line to it.
  std::function<bool()> linked;
  std::function<void(const ToLive&)> toHelper;
  std::function<void()> changed;
  base::Timers* timers = nullptr;
};

/// Handing game control of the user's live stream to one watcher: the ask and its refusal, the
/// server's word on who controls, taking it back, and telling the helper whose input to take.
/// The live controller decides when a step applies (its stream running, not shut down). Event
/// loop only.
class LiveControl {
 public:
  static constexpr std::int64_t kInFrontMs = 2000;
  static constexpr std::int64_t kControlAskMs = 10000;

  explicit LiveControl(LiveControlDeps deps);

  std::optional<qint64> controller() const { return controller_; }
  bool lost() const { return controlLost_; }
  bool notInFront() const { return notInFront_; }
  /// Something to take back: a controller, one the helper was told of, or an ask open.
  bool held() const { return controller_ || identity_ || controlAsk_; }

  void giveControl(qint64 user);
  void takeBackControl();
  void onStreamControl(const ServerStreamControl& frame);
  void onReady(const ServerReady& ready, qint64 me);
  void onControlLine(const FromLiveControl& line);
  /// The watcher asked for, when `code` refuses the open ask.
  std::optional<qint64> refused(const QString& code);
  void forgetControlAsk();
  /// The socket went: the helper takes no one's input until the server answers again.
  void linkLost();
  /// The helper takes no one's input any more.
  void release();
  /// release, then forget everything.
  void stopControl();
  void resetControl();
  void cancelTimers();

 private:
  void tellHelper(const std::optional<QString>& identity);
  void setInFront(std::optional<bool> inFront);

  LiveControlDeps d_;
  std::optional<qint64> controller_;
  bool notInFront_ = false;
  base::Timer inFrontTimer_;
  bool controlLost_ = false;
  std::optional<QString> identity_;
  std::optional<qint64> controlAsk_;
  base::Timer controlAskTimer_;
  bool takingBack_ = false;
};

}  // namespace tovrin::app
