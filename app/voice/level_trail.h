#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

#include "app/platform/audio_default.h"

namespace tovrin::app {

/// The level trail of the sessions that make sound: a summary every tenth snapshot, and between
/// summaries a line for each listed session whose level moved by 10 dB or more.
class LevelTrail {
 public:
  explicit LevelTrail(std::int64_t appPid) : appPid_(appPid) {}
  QStringList feed(const MixerSnapshot& snapshot);

 private:
  std::int64_t appPid_;
  std::int64_t feeds_ = 0;
  std::vector<QString> order_;        // keys in the order first written
  std::map<QString, double> lastDb_;  // key -> level last written
  std::map<QString, QString> sessionNames_;
};

}  // namespace tovrin::app
