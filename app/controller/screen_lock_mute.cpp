/*
 * Mutes the call's microphone at lock and remembers that in mutedByLock_, which alone lets the
 * following unlock unmute it.
 */
#include "app/controller/screen_lock_mute.h"

namespace tovrin::app {

ScreenLockMute::ScreenLockMute(std::function<bool()> muteOnLock, std::function<LockMicrophone*()> microphone)
    : muteOnLock_(std::move(muteOnLock)), microphone_(std::move(microphone)) {}

void ScreenLockMute::onScreenLock(bool locked) {
  if (locked) {
    mutedByLock_ = false;
    auto* mic = microphone_();
    // A microphone the user had already muted leaves the flag false, so unlock keeps it muted.
    if (muteOnLock_() && mic && mic->inCall() && !mic->muted() && !mic->deafened()) {
      mic->setMuted(true);
      mutedByLock_ = true;
      log_.info(QStringLiteral("screen locked: microphone muted"));
    }
    return;
  }
  if (!mutedByLock_)
    return;
  mutedByLock_ = false;
  // Fetched again because the call may have ended or changed while locked.
  auto* mic = microphone_();
  if (mic && mic->muted() && !mic->deafened()) {
    mic->setMuted(false);
    log_.info(QStringLiteral("screen unlocked: microphone unmuted"));
  }
}

}  // namespace tovrin::app
