/*
 * Holds the process-wide decoder factory: a maker can be set or replaced until the first request
 * runs it, and the result is then shared by later callers.
 */
#include "room/codec/media_engine.h"

#include <mutex>

namespace tovrin::room {
namespace {

// One engine per process, as a real-time room client has one runtime.
struct Engine {
  std::mutex mutex;
  bool made = false;
  VideoDecoderFactoryMaker maker;
  std::shared_ptr<VideoDecoderFactory> decoders;
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

bool set_video_decoder_factory(VideoDecoderFactoryMaker maker) {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  if (e.made) {
    return false;
  }
  e.maker = std::move(maker);
  return true;
}

std::shared_ptr<VideoDecoderFactory> media_engine_video_decoders() {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  if (!e.made) {
    e.made = true;
    if (e.maker) {
      // Runs under the lock, so a maker must not call back into these functions.
      e.decoders = e.maker();
    }
  }
  return e.decoders;
}

}  // namespace tovrin::room
