/*
 * Install() reads TOVRIN_COMM_ROLE once and Report() turns the result into a record; before
 * Install(), the report gives no reason.
 */
#include "host/src/audio_role_hook.h"

namespace tovrin::host {

void AudioRoleHook::Install() {
  if (tried_) {
    return;
  }
  tried_ = true;
  skipped_ = qEnvironmentVariable("TOVRIN_COMM_ROLE") == QLatin1String("1");
}

AudioRoleReport AudioRoleHook::Report() const {
  AudioRoleReport report;
  report.skipped = skipped_;
  if (tried_ && !skipped_) {
    report.why = QString::fromLatin1(kNoRoleHere);
  }
  return report;
}

}  // namespace tovrin::host
