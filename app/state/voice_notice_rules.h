#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.h"

namespace tovrin::app {

struct JoinedNotice {
  qint64 user = 0;
  qint64 channel = 0;
  QList<qint64> others;
  bool operator==(const JoinedNotice&) const = default;
  QString toString() const;
};

struct TalkingNotice {
  QList<qint64> users;
  qint64 channel = 0;
  bool operator==(const TalkingNotice&) const = default;
  QString toString() const;
};

using VoiceNotice = std::variant<JoinedNotice, TalkingNotice>;

/// Voice rooms as the notices see them: channel id to members in join order, in the World's order.
using NoticeRooms = QList<std::pair<qint64, QList<qint64>>>;

/// Decides when voice notices are due and remembers what was announced. One per session. Times
/// are monotonic: the 30 s, 60 s and 30 min memories must not jump with the wall clock.
class VoiceNoticeRules {
 public:
  explicit VoiceNoticeRules(const base::Clock& clock) : clock_(clock) {}

  QList<VoiceNotice> onRooms(const NoticeRooms& before, const NoticeRooms& after, bool focused, bool inCall,
                             std::optional<qint64> me);
  QList<VoiceNotice> onReady(const NoticeRooms& rooms, bool focused, bool inCall, std::optional<qint64> me);

 private:
  struct Remembered {
    QList<qint64> users;
    std::int64_t atMs = 0;
  };

  const base::Clock& clock_;
  QHash<qint64, std::int64_t> lastJoinMs_;
  std::optional<std::int64_t> lastTalkingMs_;
  std::optional<std::int64_t> lastReadyMs_;
  QHash<qint64, Remembered> rooms_;
};

/// Limits the new-message ping to one per 3 s. Lives as long as the controller.
class MessagePing {
 public:
  [[nodiscard]] bool admit(std::int64_t monoMs, bool deafened);

 private:
  std::optional<std::int64_t> lastMs_;
};

}  // namespace tovrin::app
