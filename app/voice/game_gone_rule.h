#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/voice/game_cut_rule.h"

namespace tovrin::app {

/// After a restart for a cut game: whether the game plays in the mix again (the fifth such
/// feed within 60 s).
class GameGoneRule {
 public:
  GameGoneRule(std::int64_t appPid, QString game) : appPid_(appPid), game_(std::move(game)) {}
  bool feed(const MixerSnapshot& snapshot, const std::optional<QString>& speakerId, std::int64_t atMs,
            std::optional<bool> speakerMuted);

 private:
  std::int64_t appPid_;
  QString game_;
  std::vector<std::int64_t> times_;
};

}  // namespace tovrin::app
