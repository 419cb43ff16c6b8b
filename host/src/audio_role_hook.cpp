#include "host/src/audio_role_hook.h"

#include <QString>

namespace tovrin::host {

void AudioRoleHook::Install() {
  if (installed_.load() || skipped_) {
    return;
  }
  if (qEnvironmentVariable("TOVRIN_COMM_ROLE") == QLatin1String("1")) {
    skipped_ = true;
    return;
  }
  installed_.exchange(true);
}

AudioRoleReport AudioRoleHook::Report() {
  AudioRoleReport report;
  report.installed = installed_.load();
  report.skipped = skipped_;
  return report;
}

}  // namespace tovrin::host
