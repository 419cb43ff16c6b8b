/*
 * Logs the helper's name and version with the libopus version, at info level.
 */
#include "stream/src/sessions.h"

#include <opus/opus.h>

#include "stream/src/cli.h"
#include "stream/src/log.h"

namespace tovrin::stream {

void log_version_banner() {
  logger(target::kMain)->info("{} {} libopus={}", kHelperName, kHelperVersion, opus_get_version_string());
}

}  // namespace tovrin::stream
