/*
 * Maps microphone levels to a bar, confirms clipping from repeated loud readings, and plays the
 * speaker test tone through the native library. The tone's samples are rendered at the first play
 * and reused by that player.
 */
#include "app/sound/mic_levels.h"

#include <algorithm>
#include <cmath>

#include "app/bridge/native_lib.h"
#include "app/platform/native_openers.h"
#include "app/sound/cues.h"

namespace tovrin::app {

double meterFill(double levelDb) {
  // Checked first because std::clamp would pass a NaN through.
  if (std::isnan(levelDb)) {
    return 0;
  }
  return std::clamp((levelDb + 60.0) / 60.0, 0.0, 1.0);
}

bool ClipDetector::note(std::int64_t timeMs, double levelDb) {
  if (levelDb >= -0.5) {
    loud_.push_back(timeMs);
    // Loud readings at 0, 400, 800, 1200 and 1600 ms confirm clipping at 1600. Without another
    // confirmation it still stands at 6600 and is cleared by the first reading after that.
    std::erase_if(loud_, [&](std::int64_t t) { return timeMs - t > 2000; });
    if (loud_.size() >= 5) {
      confirmed_ = timeMs;
    }
  }
  if (confirmed_ && timeMs - *confirmed_ > 5000) {
    confirmed_.reset();
    loud_.clear();
  }
  return confirmed_.has_value();
}

QCoro::Task<void> NativeTestTonePlayer::play(std::optional<QString> deviceId, std::optional<QString> label) {
  if (!pcm_) {
    pcm_ = std::make_shared<const std::vector<std::int16_t>>(renderTestTonePcm());
  }
  std::optional<QString> refused;
  try {
    auto playing = lib_.testTonePlay(deviceId, label, *pcm_);
    co_await std::move(playing);
  } catch (const NativeFailure& e) {
    refused = QString::fromUtf8(e.what());
  }
  if (refused) {
    throw TestToneFailure(*refused);
  }
}

// Answers a null pointer where no tone can be played, so callers must test it.
QCoro::Task<std::shared_ptr<TestTonePlayer>> platformTestTone(NativeOpeners& openers) {
  if (!openers.capabilities().nativeHealth) {
    co_return std::shared_ptr<TestTonePlayer>();
  }
  auto present = openers.nativePresent();
  const bool bound = co_await std::move(present);
  if (!bound) {
    co_return std::shared_ptr<TestTonePlayer>();
  }
  co_return std::make_shared<NativeTestTonePlayer>(openers.lib());
}

}  // namespace tovrin::app
