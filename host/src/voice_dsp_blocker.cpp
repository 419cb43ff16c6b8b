/*
 * A one-time switch that sets the blocked flag unless an environment variable opts out.
 */
#include "host/src/voice_dsp_blocker.h"

#include <QString>

namespace tovrin::host {

void VoiceDspBlocker::Start() {
  if (started_) {
    return;
  }
  started_ = true;
  if (qEnvironmentVariable("TOVRIN_VOICE_DSP") == QLatin1String("1")) {
    return;
  }
  blocked_.exchange(true);
}

}  // namespace tovrin::host
