#pragma once

// The link figures of the friends' microphones and the voice statistics log: what changed
// between two readings of a received (or the own) microphone, and the codec a report names.

#include <QString>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/diag/logger.h"
#include "app/voice/link_trouble.h"
#include "app/voice/voice_room_link.h"

namespace tovrin::app {

/// One reading: total audio energy, total samples duration (s), concealed samples, samples received.
struct RxCounters {
  double energy = 0;
  double duration = 0;
  double concealed = 0;
  double samples = 0;
  bool operator==(const RxCounters&) const = default;
};

struct RxWindow {
  double concealedPct = 0;
  double levelDb = -120;
};

/// The interval between two readings; none counts as zero.
RxWindow rxWindow(const std::optional<RxCounters>& previous, const RxCounters& current);

/// The codec of the first report of `type` that names one, in lower case ("opus"), or "?".
QString codecOf(const std::vector<StatsReport>& reports, const QString& type);

/// The value as a real when it is a number, else 0.
double statNum(const QVariantMap& values, const QString& key);

/// A number as the log prints it: fixed decimals, "NaN" for not a number.
QString fixed(double value, int decimals);

/// Control characters of outside text shown as "\xNN", so a name cannot forge log lines.
QString escapeControls(const QString& text);

/// What the "voice rx" line tells of a friend besides the readings.
struct RxLogInputs {
  /// The levelled gain the friend's voice plays at.
  std::function<double(std::int64_t user)> gainOf;
  /// The level the friend's client reported, if any.
  std::function<std::optional<int>(std::int64_t user)> reportedLevel;
  std::function<bool()> levelling;
};

/// The readings of one voice room's microphones, each counted from the reading before: the
/// friends' link figures and the "voice rx"/"voice tx" lines. Event-loop thread.
class VoiceLinkStats {
 public:
  explicit VoiceLinkStats(RxLogInputs inputs) : inputs_(std::move(inputs)) {}
  ~VoiceLinkStats() { alive_.reset(); }
  VoiceLinkStats(const VoiceLinkStats&) = delete;
  VoiceLinkStats& operator=(const VoiceLinkStats&) = delete;

  /// Every friend's link over the last interval; none when the room stopped being live
  /// meanwhile. A reading taken once the room is no longer `current` is dropped.
  QCoro::Task<std::optional<std::map<std::int64_t, FriendLink>>> linkPass(std::shared_ptr<VoiceRoomLink> room,
                                                                          std::function<bool()> current,
                                                                          std::function<bool()> live);
  /// Logs one "voice rx" line per received microphone and one "voice tx" line.
  QCoro::Task<void> logPass(std::shared_ptr<VoiceRoomLink> room);
  /// Forgets the readings (the room is gone).
  void clear();

 private:
  RxLogInputs inputs_;
  Logger log_{"voice.lk"};
  std::map<QString, LinkCounters> linkCounters_;
  std::map<QString, RxCounters> rxCounters_;
  // Lets passes that outlive the statistics see that they are gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin::app
