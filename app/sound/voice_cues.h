#pragma once

#include <QCoro/QCoroTask>

#include <memory>

#include "app/sound/cue_player.h"
#include "app/sound/cues.h"

namespace tovrin::app {

/// The cue player as a voice session uses it.
class VoiceCues {
 public:
  virtual ~VoiceCues() = default;
  virtual void play(Cue cue) = 0;
  virtual void setVolume(double volume) = 0;
  virtual QCoro::Task<void> dispose() = 0;
};

/// The cue player of the application-data folder.
class CuePlayerCues : public VoiceCues {
 public:
  explicit CuePlayerCues(std::unique_ptr<CuePlayer> player) : player_(std::move(player)) {}
  void play(Cue cue) override { player_->play(cue); }
  void setVolume(double volume) override { player_->setVolume(volume); }
  QCoro::Task<void> dispose() override { return player_->dispose(); }

 private:
  std::unique_ptr<CuePlayer> player_;
};

}  // namespace tovrin::app
