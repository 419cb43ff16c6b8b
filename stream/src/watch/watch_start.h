#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/channel.h"
#include "base/named_thread.h"
#include "stream/media/decode/decoded_frame.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// Makes the room client hand received video up still encoded, through the pass-through decoder.
/// Must come before the process's first room; when it comes late, warns and answers false.
bool use_passthrough_decoding(spdlog::logger& log);

/// The window's freeze threshold: three frame intervals, never under 150 ms.
std::chrono::microseconds freeze_limit(std::optional<std::chrono::microseconds> interval);

/// Waits up to `limit` for the thread to end, checking every 5 ms. False: it runs on, detached.
bool join_thread_within(base::NamedThread& thread, std::chrono::milliseconds limit);

/// A decoder event with the time it was passed on.
struct TimedDecodeEvent {
  stream_media::DecodeEvent event;
  std::chrono::steady_clock::time_point at;
};

/// Body of "tovrin-video-dec-events": stamps each decoder event and passes it to the window;
/// ends when either side closes.
void decode_event_forwarder(base::Receiver<stream_media::DecodeEvent> events, base::Sender<TimedDecodeEvent> window,
                            const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace tovrin::stream
