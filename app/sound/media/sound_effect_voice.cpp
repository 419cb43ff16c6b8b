/*
 * Wraps one QSoundEffect as a cue voice: play loads a local file, sets the volume and starts it
 * without waiting for the end.
 */
#include "app/sound/media/sound_effect_voice.h"

#include <QSoundEffect>
#include <QUrl>

namespace tovrin::app {

SoundEffectVoice::SoundEffectVoice() : effect_(std::make_unique<QSoundEffect>()) {}
SoundEffectVoice::~SoundEffectVoice() = default;

void SoundEffectVoice::play(const QString& path, double volume) {
  effect_->setSource(QUrl::fromLocalFile(path));
  effect_->setVolume(static_cast<float>(volume));
  effect_->play();
}

void SoundEffectVoice::stop() {
  effect_->stop();
}

}  // namespace tovrin::app
