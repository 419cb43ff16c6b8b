/*
 * Helpers around starting to watch: they choose pass-through video decoding, work out the freeze
 * threshold, wait a bounded time for a thread and time-stamp decoder events for the window.
 */
#include "stream/src/watch/watch_start.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "stream/media/passthrough/video_decoder_factory.h"

namespace tovrin::stream {

bool use_passthrough_decoding(spdlog::logger& log) {
  stream_media::MediaGlue glue;
  if (!glue.set_video_decode_mode(stream_media::VideoDecodeMode::Passthrough)) {
    log.warn("watch: the LiveKit runtime came first; the SDK would decode video");
    return false;
  }
  return true;
}

// At 60 fps three intervals are 50 ms, so the 150 ms floor holds; at 10 fps they give 300 ms.
std::chrono::microseconds freeze_limit(std::optional<std::chrono::microseconds> interval) {
  constexpr std::chrono::microseconds kFloor = std::chrono::milliseconds(150);
  if (!interval) {
    return kFloor;
  }
  return std::max(kFloor, *interval * 3);
}

bool join_thread_within(base::NamedThread& thread, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!thread.finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread.join_for(std::chrono::milliseconds(0));  // detaches, with its log line
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This join can add up to 1000 ms beyond `limit`, and its result is the answer.
  return thread.join_for(std::chrono::milliseconds(1000));
}

void decode_event_forwarder(base::Receiver<stream_media::DecodeEvent> events, base::Sender<TimedDecodeEvent> window,
                            const std::function<std::chrono::steady_clock::time_point()>& now) {
  // The stamp is taken after recv returns, so time spent queued counts in it.
  while (auto event = events.recv()) {
    if (window.send(TimedDecodeEvent{std::move(*event), now()}) == base::SendStatus::Closed) {
      return;
    }
  }
}

}  // namespace tovrin::stream
