/*
 * Keeps state_ in step with the platform's autostart entry. Both paths act first and then read the
 * entry back, so state_ holds what the platform reports and not what was asked for. Any failure
 * empties state_, and listeners are notified either way; with no Autostart object nothing happens
 * at all.
 */
#include "app/controller/controller_autostart.h"

#include "app/platform/autostart.h"

namespace tovrin::app {

namespace {

QString said(const base::Error& e) {
  return QString::fromStdString(e.code) + QLatin1Char(' ') + QString::fromStdString(e.message);
}

}  // namespace

QCoro::Task<void> ControllerAutostart::heal() {
  Autostart* io = deps_.io();
  if (!io)
    co_return;
  const SettingsPtr s = deps_.settings();
  std::optional<base::Error> failure;
  if (s->runAtStartup) {
    const auto healed = io->heal(s->startInTray);
    if (!healed)
      failure = healed.error();
    else if (healed.value())
      log_.info(QStringLiteral("autostart command rewritten for this exe"));
  }
  if (!failure) {
    // The command is read only to see that it can be; its value isn't used, but a failure here
    // makes the state unknown.
    const auto command = io->command();
    const auto enabled = io->enabled();
    if (!command)
      failure = command.error();
    else if (!enabled)
      failure = enabled.error();
    else
      state_ = enabled.value();
  }
  if (failure) {
    state_.reset();
    // Warns for the first failure only, while write() has a flag of its own, so one kind of
    // failure doesn't silence the other.
    if (!healWarned_) {
      healWarned_ = true;
      log_.warning(QStringLiteral("autostart not healed: ") + said(*failure));
    }
  }
  deps_.notify();
}

void ControllerAutostart::write(const std::function<base::Result<void>(Autostart&)>& job) {
  Autostart* io = deps_.io();
  if (!io)
    return;
  std::optional<base::Error> failure;
  // The entry is read back only if the job succeeded, so the job's own error is the one logged.
  if (auto done = job(*io); !done) {
    failure = done.error();
  } else if (const auto enabled = io->enabled(); !enabled) {
    failure = enabled.error();
  } else {
    state_ = enabled.value();
  }
  if (failure) {
    state_.reset();
    if (!writeWarned_) {
      writeWarned_ = true;
      log_.warning(QStringLiteral("autostart not written: ") + said(*failure));
    }
  }
  deps_.notify();
}

}  // namespace tovrin::app
