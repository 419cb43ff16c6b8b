#pragma once

#include <memory>

#include "app/sound/cue_player.h"

class QSoundEffect;

namespace tovrin::app {

/// A cue voice on Qt Multimedia's low-latency sound effect.
class SoundEffectVoice : public CueVoice {
 public:
  SoundEffectVoice();
  ~SoundEffectVoice() override;
  void play(const QString& path, double volume) override;
  void stop() override;

 private:
  std::unique_ptr<QSoundEffect> effect_;
};

}  // namespace tovrin::app
