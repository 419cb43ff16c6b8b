#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

namespace tovrin::app {

/// Full screen for the stream picture: none on the desktop.
class Fullscreen : public QObject {
  Q_OBJECT

 public:
  bool supported() const { return false; }
  bool active() const { return false; }
  void setVideo(const void* /*track*/) {}
  void exit() {}

 signals:
  void activeChanged();
};

/// Picture-in-picture: never on the desktop.
class PictureInPicture : public QObject {
  Q_OBJECT

 public:
  bool active() const { return false; }

 signals:
  void activeChanged();
};

// Web push lives beside the push options (app/controller/push_manager.h: `NoWebPush` on the desktop).

/// Keeping the screen on while a stream plays: the desktop leaves it to the system.
class KeepAwake {
 public:
  void keepOn() {}
  void letSleep() {}
};

/// The call "moveToBack" on the platform host's "tovrin/app" channel: true when it was done.
using MoveToBackCall = std::function<QCoro::Task<bool>()>;

/// A failure leaves the application as it was, with one warning; it is never closed.
QCoro::Task<void> moveAppToBack(MoveToBackCall call);

/// Whether the system back gesture is taken over (phones with `systemBack`); off, the views get
/// the back key as usual. The gesture pops a local history entry first, then moves to the back.
class BackToBackground {
 public:
  using PopLocal = std::function<bool()>;  // true when a local entry was popped
  BackToBackground(bool enabled, MoveToBackCall moveToBack, PopLocal popLocal)
      : enabled_(enabled), moveToBack_(std::move(moveToBack)), popLocal_(std::move(popLocal)) {}
  bool enabled() const { return enabled_; }
  /// True when the gesture was handled here.
  bool onBack();

 private:
  bool enabled_;
  MoveToBackCall moveToBack_;
  PopLocal popLocal_;
};

}  // namespace tovrin::app
