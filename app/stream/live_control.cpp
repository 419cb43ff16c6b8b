// The game-control side of the live controller: handing control to one watcher, following the
// server's word on who controls, and telling the helper whose input to take.
#include "app/copy/error_lines.h"
#include "app/diag/logger.h"
#include "app/stream/live.h"

namespace tovrin::app {

namespace {
const Logger kLog("stream.live");
}  // namespace

bool LiveController::controlOffered() const {
  const WorldPtr w = d_.world();
  return !closed_ && !d_.inAppLive && d_.launcher && link_ && phase_ == LivePhase::live && !resuming_ && w &&
         w->streamControl && source_ && source_->kind == SourceKind::window;
}

QList<qint64> LiveController::viewers() const {
  const auto me = myId();
  if (phase_ == LivePhase::idle || !me)
    return {};
  const WorldPtr w = d_.world();
  const LiveStreamInfo* mine = w ? w->streams.find(*me) : nullptr;
  return mine ? mine->viewers : QList<qint64>{};
}

std::optional<qint64> LiveController::controller() const {
  return running() ? controller_ : std::nullopt;
}

bool LiveController::canGiveControl(qint64 user) const {
  const auto me = myId();
  return controlOffered() && me && user != *me && viewers().contains(user);
}

void LiveController::giveControl(qint64 user) {
  if (!canGiveControl(user))
    return;
  takingBack_ = false;
  controlAsk_ = user;
  startTimer(controlAskTimer_, kControlAskMs, [this] { controlAsk_.reset(); });
  notice_.reset();
  kLog.info(QStringLiteral("give control"));
  d_.send(ClientStreamControl{user});
  notify();
}

void LiveController::takeBackControl() {
  if (closed_ || !running() || (!controller_ && !identity_ && !controlAsk_))
    return;
  if (controlAsk_ || controller_)
    takingBack_ = true;
  forgetControlAsk();
  controller_.reset();
  kLog.info(QStringLiteral("take back control"));
  d_.send(ClientStreamControl{std::nullopt});
  tellHelper(std::nullopt);
  notify();
}

void LiveController::tellHelper(const std::optional<QString>& identity) {
  if (!link_)
    return;
  identity_ = identity;
  controlLost_ = false;
  if (!identity)
    setInFront(std::nullopt);
  sendToHelper(ToLiveControl{identity});
}

void LiveController::onStreamControl(const ServerStreamControl& frame) {
  if (!running())
    return;
  if (takingBack_) {
    if (frame.controller) {
      kLog.fine(QStringLiteral("control: a copy from before the take back, ignored"));
      return;
    }
    takingBack_ = false;
  }
  forgetControlAsk();
  controller_ = frame.controller;
  if (frame.identity)
    tellHelper(frame.identity);
  else if (!frame.controller && identity_)
    tellHelper(std::nullopt);
  notify();
}

void LiveController::controlOnReady(const ServerReady& ready) {
  const auto me = myId();
  if (!ready.streams || !me || !running())
    return;
  for (const LiveStream& s : *ready.streams) {
    if (s.user != *me)
      continue;
    if (takingBack_ && s.controller) {
      kLog.info(QStringLiteral("take back control again: the server still names one"));
      d_.send(ClientStreamControl{std::nullopt});
    } else {
      takingBack_ = false;
      controller_ = s.controller;
    }
  }
}

void LiveController::onControlLine(const FromLiveControl& line) {
  auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
  kLog.fine(QStringLiteral("control: controller %1, in front %2, sent %3, not in front %4, refused %5, blocked %6, "
                           "released %7")
                .arg(line.controller.value_or(QStringLiteral("none")), b(line.inFront))
                .arg(line.sent)
                .arg(line.notInFront)
                .arg(line.refused)
                .arg(line.blocked)
                .arg(line.released));
  const bool lost = !line.controller && identity_.has_value();
  if (lost != controlLost_) {
    kLog.info(lost ? QStringLiteral("control connection lost") : QStringLiteral("control connection back"));
    controlLost_ = lost;
  }
  setInFront(line.controller ? std::optional<bool>(line.inFront) : std::nullopt);
  notify();
}

void LiveController::setInFront(std::optional<bool> inFront) {
  if (inFront == false) {
    if (!inFrontTimer_.id) {
      startTimer(inFrontTimer_, kInFrontMs, [this] {
        notInFront_ = true;
        notify();
      });
    }
    return;
  }
  cancel(inFrontTimer_);
  notInFront_ = false;
}

void LiveController::forgetControlAsk() {
  controlAsk_.reset();
  cancel(controlAskTimer_);
}

bool LiveController::onControlRefused(const QString& code) {
  static const QStringList codes{"not_live", "not_watching", "not_controllable", "bad_target", "wrong_backend"};
  if (closed_ || !controlAsk_ || !codes.contains(code))
    return false;
  const qint64 asked = *controlAsk_;
  forgetControlAsk();
  kLog.info(QStringLiteral("give control refused: ") + code);
  const WorldPtr w = d_.world();
  notice_ = controlRefusalLine(code, w ? w->nameOf(asked) : QString());
  notify();
  return true;
}

void LiveController::stopControl() {
  if (identity_)
    tellHelper(std::nullopt);
  resetControl();
}

void LiveController::resetControl() {
  controller_.reset();
  identity_.reset();
  controlLost_ = false;
  takingBack_ = false;
  forgetControlAsk();
  setInFront(std::nullopt);
}

}  // namespace tovrin::app
