/*
 * Hands control of the stream to one watcher and keeps the helper in step. An ask goes to the
 * server and stays open until an answer, a refusal or its timeout. Server frames then set
 * controller_, and an identity in them reaches the helper through tellHelper, which notes it in
 * identity_. The helper's own lines come back through onControlLine and drive the lost and
 * not-in-front flags. While takingBack_ is set, control frames that still name a controller are
 * ignored.
 */
#include "app/stream/live_control.h"

#include <QStringList>

#include "app/diag/logger.h"

namespace tovrin::app {

namespace {
const Logger kLog("stream.live");
}  // namespace

LiveControl::LiveControl(LiveControlDeps deps)
    : d_(std::move(deps)), inFrontTimer_(*d_.timers), controlAskTimer_(*d_.timers) {}

void LiveControl::giveControl(qint64 user) {
  // Left set, this flag would make onStreamControl ignore the server's answer naming the new
  // controller.
  takingBack_ = false;
  controlAsk_ = user;
  controlAskTimer_.start(kControlAskMs, [this] { controlAsk_.reset(); });
  kLog.info(QStringLiteral("give control"));
  d_.send(ClientStreamControl{user});
}

void LiveControl::takeBackControl() {
  // Must be read before the resets below, which empty both values.
  if (controlAsk_ || controller_)
    takingBack_ = true;
  forgetControlAsk();
  controller_.reset();
  kLog.info(QStringLiteral("take back control"));
  d_.send(ClientStreamControl{std::nullopt});
  tellHelper(std::nullopt);
}

void LiveControl::tellHelper(const std::optional<QString>& identity) {
  if (!d_.linked())
    return;
  identity_ = identity;
  controlLost_ = false;
  if (!identity)
    setInFront(std::nullopt);
  d_.toHelper(ToLiveControl{identity});
}

void LiveControl::onStreamControl(const ServerStreamControl& frame) {
  if (takingBack_) {
    if (frame.controller) {
      kLog.fine(QStringLiteral("control: a copy from before the take back, ignored"));
      return;
    }
    takingBack_ = false;
  }
  forgetControlAsk();
  controller_ = frame.controller;
  // A controller without an identity leaves the helper as it is; only a frame with no controller
  // withdraws one.
  if (frame.identity)
    tellHelper(frame.identity);
  else if (!frame.controller && identity_)
    tellHelper(std::nullopt);
  d_.changed();
}

void LiveControl::onReady(const ServerReady& ready, qint64 me) {
  if (!ready.streams)
    return;
  for (const LiveStream& s : *ready.streams) {
    if (s.user != me)
      continue;
    // The take back may have been lost with the socket, so it is sent again and takingBack_ stays
    // set.
    if (takingBack_ && s.controller) {
      kLog.info(QStringLiteral("take back control again: the server still names one"));
      d_.send(ClientStreamControl{std::nullopt});
    } else {
      takingBack_ = false;
      controller_ = s.controller;
    }
  }
}

void LiveControl::onControlLine(const FromLiveControl& line) {
  auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
  kLog.fine(QStringLiteral("control: controller %1, in front %2, sent %3, not in front %4, refused %5, blocked %6, "
                           "released %7")
                .arg(line.controller.value_or(QStringLiteral("none")), b(line.inFront))
                .arg(line.sent)
                .arg(line.notInFront)
                .arg(line.refused)
                .arg(line.blocked)
                .arg(line.released));
  // With no identity handed over, a line without a controller is normal and not a loss.
  const bool lost = !line.controller && identity_.has_value();
  if (lost != controlLost_) {
    kLog.info(lost ? QStringLiteral("control connection lost") : QStringLiteral("control connection back"));
    controlLost_ = lost;
  }
  setInFront(line.controller ? std::optional<bool>(line.inFront) : std::nullopt);
  d_.changed();
}

void LiveControl::setInFront(std::optional<bool> inFront) {
  if (inFront == false) {
    // Repeated false reports don't restart the wait: with reports at 0, 500 and 1000 ms the flag
    // still rises at 2000 ms. True or an empty value cancels it.
    if (!inFrontTimer_.running()) {
      inFrontTimer_.start(kInFrontMs, [this] {
        notInFront_ = true;
        d_.changed();
      });
    }
    return;
  }
  inFrontTimer_.cancel();
  notInFront_ = false;
}

void LiveControl::forgetControlAsk() {
  controlAsk_.reset();
  controlAskTimer_.cancel();
}

std::optional<qint64> LiveControl::refused(const QString& code) {
  static const QStringList codes{"not_live", "not_watching", "not_controllable", "bad_target", "wrong_backend"};
  if (!controlAsk_ || !codes.contains(code))
    return std::nullopt;
  const qint64 asked = *controlAsk_;
  forgetControlAsk();
  kLog.info(QStringLiteral("give control refused: ") + code);
  return asked;
}

void LiveControl::linkLost() {
  forgetControlAsk();
  if (identity_) {
    kLog.info(QStringLiteral("socket lost: control paused until the server answers"));
    tellHelper(std::nullopt);
    d_.changed();
  }
}

void LiveControl::release() {
  if (identity_)
    tellHelper(std::nullopt);
}

// The release comes first, because resetControl clears identity_ and release would then find
// nothing to withdraw from the helper.
void LiveControl::stopControl() {
  release();
  resetControl();
}

void LiveControl::resetControl() {
  controller_.reset();
  identity_.reset();
  controlLost_ = false;
  takingBack_ = false;
  forgetControlAsk();
  setInFront(std::nullopt);
}

void LiveControl::cancelTimers() {
  inFrontTimer_.cancel();
  controlAskTimer_.cancel();
}

}  // namespace tovrin::app
