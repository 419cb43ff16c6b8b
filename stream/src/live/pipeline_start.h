#pragma once

#include <functional>

#include "base/result.h"
#include "stream/src/live/live_event.h"
#include "stream/src/live/live_pipeline.h"
#include "stream/src/live/marks_tone.h"
#include "stream/src/sources.h"

namespace tovrin::stream {

/// Starts capture, the encoder thread "tovrin-video-enc", the capture events thread and the
/// video sender "tovrin-stream-pump" for one stream. `post` may be called from any thread.
base::Result<LivePipeline> start_pipeline(const SourceId& source, const ToLiveStart& start,
                                          std::function<void(LiveEvent)> post,
                                          std::shared_ptr<const MarksEpoch> epoch = std::make_shared<MarksEpoch>());

}  // namespace tovrin::stream
