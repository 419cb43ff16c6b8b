/*
 * Turns voice-room changes and reconnects into notices, and stays silent while the user is
 * focused, in a call or sitting in one of the rooms. onRooms compares two room lists and reports
 * newcomers; onReady looks at one full list and reports rooms where at least two others talk. Both
 * write the announced members to rooms_, which each reads to avoid repeats. onReady also stamps
 * lastReadyMs_, so it has to run before the onRooms calls whose repeats it should quieten.
 */
#include "app/state/voice_notice_rules.h"

#include <QSet>
#include <QStringList>

namespace tovrin::app {

namespace {

constexpr std::int64_t kJustReadyMs = 30'000;
constexpr std::int64_t kJoinGapMs = 60'000;
constexpr std::int64_t kTalkingGapMs = 60'000;
constexpr std::int64_t kRoomMemoryMs = 1'800'000;

QString idList(const QList<qint64>& ids) {
  QStringList parts;
  for (auto id : ids)
    parts << QString::number(id);
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

bool meInAny(const NoticeRooms& rooms, std::optional<qint64> me) {
  if (!me)
    return false;
  for (const auto& [channel, members] : rooms) {
    if (members.contains(*me))
      return true;
  }
  return false;
}

const QList<qint64>* roomOf(const NoticeRooms& rooms, qint64 channel) {
  for (const auto& [id, members] : rooms) {
    if (id == channel)
      return &members;
  }
  return nullptr;
}

}  // namespace

QString JoinedNotice::toString() const {
  return QStringLiteral("JoinedNotice(%1, %2, others %3)").arg(user).arg(channel).arg(idList(others));
}

QString TalkingNotice::toString() const {
  return QStringLiteral("TalkingNotice(%1, %2)").arg(idList(users)).arg(channel);
}

QList<VoiceNotice> VoiceNoticeRules::onRooms(const NoticeRooms& before, const NoticeRooms& after, bool focused,
                                             bool inCall, std::optional<qint64> me) {
  QList<VoiceNotice> out;
  if (focused || inCall || meInAny(after, me))
    return out;
  const auto now = clock_.monotonic_ms();
  const bool justReady = lastReadyMs_ && now - *lastReadyMs_ < kJustReadyMs;
  for (const auto& [channel, members] : after) {
    const auto* was = roomOf(before, channel);
    for (const auto user : members) {
      if ((me && user == *me) || (was && was->contains(user)))
        continue;
      if (justReady) {
        // Right after a reconnect, people we already announced in this room are not news.
        const auto it = rooms_.constFind(channel);
        if (it != rooms_.constEnd() && it->users.contains(user) && now - it->atMs < kRoomMemoryMs)
          continue;
      }
      const auto last = lastJoinMs_.constFind(user);
      // The gap is per user, not per room, so hopping between rooms within 60 s gives one notice.
      // A suppressed join does not restart it.
      if (last != lastJoinMs_.constEnd() && now - *last < kJoinGapMs)
        continue;
      lastJoinMs_.insert(user, now);
      // Remembers the whole room, not just this user. Shortly after a ready, a second newcomer to
      // the same room then counts as announced and shows up in the first notice's others.
      rooms_.insert(channel, Remembered{members, now});
      QList<qint64> others;
      for (const auto other : members) {
        if (other != user)
          others << other;
      }
      out << JoinedNotice{user, channel, others};
    }
  }
  return out;
}

QList<VoiceNotice> VoiceNoticeRules::onReady(const NoticeRooms& rooms, bool focused, bool inCall,
                                             std::optional<qint64> me) {
  QList<VoiceNotice> out;
  const auto now = clock_.monotonic_ms();
  // Stamped before the early returns, so the 30 s after a ready count even when nothing is
  // announced.
  lastReadyMs_ = now;
  if (focused || inCall || meInAny(rooms, me))
    return out;
  if (lastTalkingMs_ && now - *lastTalkingMs_ < kTalkingGapMs)
    return out;
  for (const auto& [channel, members] : rooms) {
    QList<qint64> users;
    for (const auto user : members) {
      if ((!me || user != *me) && !users.contains(user))
        users << user;
    }
    if (users.size() < 2)
      continue;
    const auto it = rooms_.constFind(channel);
    // Compared as sets: {3, 5} and {5, 3} are the same company, whatever the join order.
    if (it != rooms_.constEnd() &&
        QSet<qint64>(it->users.begin(), it->users.end()) == QSet<qint64>(users.begin(), users.end()) &&
        now - it->atMs < kRoomMemoryMs)
      continue;
    rooms_.insert(channel, Remembered{users, now});
    out << TalkingNotice{users, channel};
  }
  if (!out.isEmpty())
    lastTalkingMs_ = now;
  return out;
}

bool MessagePing::admit(std::int64_t monoMs, bool deafened) {
  if (deafened)
    return false;
  if (lastMs_ && monoMs - *lastMs_ < 3'000)
    return false;
  // Moves on admitted pings only: at 0, 2,000 and 3,000 ms the answers are yes, no, yes.
  lastMs_ = monoMs;
  return true;
}

}  // namespace tovrin::app
