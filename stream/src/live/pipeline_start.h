#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "stream/src/live/live_event.h"
#include "stream/src/live/live_pipeline.h"
#include "stream/src/live/marks_tone.h"
#include "stream/src/sources.h"

namespace tovrin::stream {

/// Runs `start`, which starts one of the stream's threads. A thread the system cannot start is an
/// error "<what><the system's reason>" for the start to report, never an exception.
template <typename Start>
auto start_thread(const char* what, Start&& start) -> base::Result<decltype(start())> {
  try {
    return start();
  } catch (const std::system_error& e) {
    return base::make_error("thread", what + std::string(e.what()));
  }
}

/// Starts capture, the encoder thread "tovrin-video-enc", the capture events thread and the
/// video sender "tovrin-stream-pump" for one stream. `post` may be called from any thread.
base::Result<LivePipeline> start_pipeline(const SourceId& source, const ToLiveStart& start,
                                          std::function<void(LiveEvent)> post,
                                          std::shared_ptr<const MarksEpoch> epoch = std::make_shared<MarksEpoch>());

}  // namespace tovrin::stream
