#pragma once

#include <functional>

#include "app/diag/logger.h"

namespace tovrin::app {

/// The microphone of the current call as the screen lock sees it.
class LockMicrophone {
 public:
  virtual ~LockMicrophone() = default;
  virtual bool inCall() const = 0;  // any phase but idle
  virtual bool muted() const = 0;
  virtual bool deafened() const = 0;
  virtual void setMuted(bool muted) = 0;
};

/// Mutes the microphone while the screen is locked and gives it back at unlock, only when the lock
/// was what muted it. Event-loop thread only.
class ScreenLockMute {
 public:
  /// `muteOnLock` reads the setting; `microphone` gives the call's microphone, or null without one.
  ScreenLockMute(std::function<bool()> muteOnLock, std::function<LockMicrophone*()> microphone);

  void onScreenLock(bool locked);
  bool mutedByLock() const { return mutedByLock_; }

 private:
  std::function<bool()> muteOnLock_;
  std::function<LockMicrophone*()> microphone_;
  Logger log_{"app"};
  bool mutedByLock_ = false;
};

}  // namespace tovrin::app
