/*
 * Turns voice-room changes, mentions and password-reset requests into desktop notices, cue sounds
 * and a taskbar flash. Voice changes go to the rules, which pick the notices, and each notice then
 * has to pass the settings and permission gates; mentions and resets have gates of their own. The
 * permission is a stored value that only readPermission() refreshes, so that call has to come
 * again once the permission may have changed. sessionEnded() belongs between two sessions, or the
 * rules and reset bookkeeping of the first carry over. Click callbacks hold a QPointer, since a
 * click may come after this object is gone.
 */
#include "app/controller/desktop_notices.h"

#include <QPointer>
#include <QStringList>

namespace tovrin::app {

namespace {

QString hashId(qint64 id) {
  return QLatin1Char('#') + QString::number(id);
}

// Up to two names are given in full. From three on, the first two are named and the rest counted:
// five names give two names and a count of 3.
QString nameList(const AppLocalizations& texts, const QStringList& names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return names[0];
    case 2:
      return texts.text(TextKey::noticeTwoNames, names[0], names[1]);
    default:
      return texts.noticeAndOthers(names.size() - 2, names[0], names[1]);
  }
}

QStringList labels(const QList<qint64>& ids, const std::function<QString(qint64)>& userName) {
  QStringList out;
  for (qint64 id : ids)
    out << userName(id);
  return out;
}

}  // namespace

NoticeRooms roomsOf(const World& world) {
  NoticeRooms rooms;
  world.rooms.forEach([&rooms](qint64 channel, const RoomState& room) { rooms.append({channel, room.members}); });
  return rooms;
}

QString noticeUserLabel(const World& world, qint64 userId) {
  return world.nameOf(userId, hashId(userId));
}

QString noticeChannelLabel(const World& world, qint64 channelId) {
  for (const Channel& c : world.channels) {
    if (c.id == channelId)
      return c.name;
  }
  return hashId(channelId);
}

// The pair is body first, title second, the reverse of the order show() takes them in. Only a join
// with others in the room has a body.
std::pair<QString, QString> noticeText(const AppLocalizations& texts, const VoiceNotice& notice,
                                       const std::function<QString(qint64)>& channelName,
                                       const std::function<QString(qint64)>& userName) {
  if (const auto* joined = std::get_if<JoinedNotice>(&notice)) {
    const QString title = texts.text(TextKey::noticeJoinedTitle, userName(joined->user), channelName(joined->channel));
    if (joined->others.isEmpty())
      return {QString(), title};
    const QString others = nameList(texts, labels(joined->others, userName));
    return {texts.text(TextKey::noticeJoinedWithBody, others), title};
  }
  // Whatever is not a join is taken as talking, and std::get throws on anything else, so a further
  // kind of notice needs its own branch here and in _showNotice.
  const auto& talking = std::get<TalkingNotice>(notice);
  const QString users = nameList(texts, labels(talking.users, userName));
  return {QString(), texts.text(TextKey::noticeTalkingTitle, users, channelName(talking.channel))};
}

DesktopNotices::DesktopNotices(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

// Made on first use and replaced by sessionEnded(), so the reference must not be kept across a
// session's end.
VoiceNoticeRules& DesktopNotices::rules() {
  if (!rules_)
    rules_ = std::make_unique<VoiceNoticeRules>(deps_.clock);
  return *rules_;
}

// Never null: a missing getter or a null world gives the empty one, so callers dereference it
// unchecked.
WorldPtr DesktopNotices::currentWorld() const {
  WorldPtr world = deps_.world ? deps_.world() : nullptr;
  return world ? world : World::empty();
}

SettingsPtr DesktopNotices::settings() const {
  SettingsPtr s = deps_.settings ? deps_.settings() : nullptr;
  return s ? s : AppSettings::defaults();
}

NotifierPermission DesktopNotices::readPermission() {
  // A missing notifier reads as unsupported, which blocked() treats like a denial. The initial
  // unknown does not block.
  permission_ = deps_.notifier ? deps_.notifier->permission() : NotifierPermission::unsupported;
  return permission_;
}

// The permission, the ping's state and the notice counter stay as they are.
void DesktopNotices::sessionEnded() {
  rules_ = std::make_unique<VoiceNoticeRules>(deps_.clock);
  seenResets_.clear();
  lastResetNoticeMs_.clear();
}

void DesktopNotices::_voiceNotices(const NoticeRooms& before, const NoticeRooms& after, bool atReady) {
  const WorldPtr world = currentWorld();
  const std::optional<qint64> me = world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
  const bool focused = deps_.focused();
  const bool inCall = deps_.inCall();
  // At a ready, the rules get only the rooms as they now stand, and the earlier ones are ignored.
  const QList<VoiceNotice> notices =
      atReady ? rules().onReady(after, focused, inCall, me) : rules().onRooms(before, after, focused, inCall, me);
  for (const VoiceNotice& notice : notices)
    _showNotice(notice);
}

void DesktopNotices::_showNotice(const VoiceNotice& notice) {
  const SettingsPtr s = settings();
  // The first gate that applies ends the method, so the order decides which reason the log shows.
  if (s->statusDnd) {
    log_.info(QStringLiteral("voice notice dropped: do not disturb"));
    return;
  }
  if (!s->voiceNotify) {
    log_.info(QStringLiteral("voice notice dropped: setting off"));
    return;
  }
  if (!canShow()) {
    log_.info(QStringLiteral("voice notice dropped: no system notifications here"));
    return;
  }
  if (blocked()) {
    log_.info(QStringLiteral("voice notice dropped: notifications blocked"));
    return;
  }
  const WorldPtr world = currentWorld();
  const auto channelName = [&world](qint64 id) { return noticeChannelLabel(*world, id); };
  const auto userName = [&world](qint64 id) { return noticeUserLabel(*world, id); };
  const auto [body, title] = noticeText(deps_.texts(), notice, channelName, userName);

  const qint64 channel = std::visit([](const auto& n) { return n.channel; }, notice);
  // The counter keeps identifiers apart: the first two notices, both for channel 7, are voice-7-1
  // and voice-7-2.
  const QString identifier = QStringLiteral("voice-%1-%2").arg(channel).arg(++noticeCounter_);
  const SessionGeneration::Ticket ticket = deps_.session.ticket();
  deps_.notifier->show(title, body, identifier, [guard = QPointer(this), ticket] {
    if (!guard)
      return;
    if (guard->show_)
      guard->show_();
    if (ticket.current())
      guard->deps_.notify();
  });
  if (s->voiceNotifySound)
    deps_.playCue(NoticeCue::voiceActivity);

  if (const auto* joined = std::get_if<JoinedNotice>(&notice)) {
    log_.info(QStringLiteral("voice notice: joined ") + userName(joined->user) + QLatin1Char(' ') +
              channelName(channel));
  } else {
    log_.info(QStringLiteral("voice notice: talking ") + QString::number(std::get<TalkingNotice>(notice).users.size()) +
              QLatin1Char(' ') + channelName(channel));
  }
  deps_.notify();
}

void DesktopNotices::_mentioned(const Message& message, MentionKind kind) {
  const SettingsPtr s = settings();
  if (s->statusDnd) {
    log_.info(QStringLiteral("mention notice dropped: do not disturb"));
    return;
  }
  if (!s->mentionNotify) {
    log_.info(QStringLiteral("mention notice dropped: setting off"));
    return;
  }
  // With the window focused, a mention makes at most a sound. This comes before the permission
  // gates, so the sound also works where notices are blocked.
  if (deps_.focused()) {
    if (ping_.admit(deps_.clock.monotonic_ms(), deps_.deafened()))
      deps_.playCue(NoticeCue::message);
    return;
  }
  if (!canShow()) {
    log_.info(QStringLiteral("mention notice dropped: no system notifications here"));
    return;
  }
  if (blocked()) {
    log_.info(QStringLiteral("mention notice dropped: notifications blocked"));
    return;
  }
  const WorldPtr world = currentWorld();
  const QString channel = noticeChannelLabel(*world, message.channelId);
  const std::optional<QString> author = world->nicknames.value(message.authorId);
  const auto [body, title] = mentionNoticeText(deps_.texts(), message, kind, channel, author);
  const QString identifier = QStringLiteral("mention-%1-%2").arg(message.channelId).arg(message.id);
  const SessionGeneration::Ticket ticket = deps_.session.ticket();
  // Copied out because the message is only a reference and may be gone by the time of the click.
  const qint64 channelId = message.channelId;
  deps_.notifier->show(title, body, identifier, [guard = QPointer(this), ticket, channelId] {
    if (!guard)
      return;
    if (guard->show_)
      guard->show_();
    if (ticket.current()) {
      guard->deps_.openChannel(channelId);
      guard->deps_.notify();
    }
  });
  log_.info(QStringLiteral("mention notice: ") + message.author + QLatin1Char(' ') + channel);
  deps_.notify();
}

void DesktopNotices::_alert() {
  if (deps_.focused() || settings()->statusDnd)
    return;
  // The same ping_ also serves focused mentions, so both share its state. A refused ping does not
  // stop the flash below.
  if (ping_.admit(deps_.clock.monotonic_ms(), deps_.deafened()))
    deps_.playCue(NoticeCue::message);
  if (settings()->flashTaskbar && flash_)
    flash_();
}

void DesktopNotices::_resetNotices() {
  const QList<PasswordResetInfo> requests = currentWorld()->passwordResets;
  QList<PasswordResetInfo> fresh;
  QSet<QString> seen;
  for (const PasswordResetInfo& r : requests) {
    if (!seenResets_.contains(r.id))
      fresh.append(r);
    seen.insert(r.id);
  }
  // Stored before the early returns, so a request that arrives while the window is focused gets no
  // notice later. Ids no longer listed are forgotten: with a and b seen, a list of b and c makes c
  // fresh and leaves b and c.
  seenResets_ = std::move(seen);
  if (fresh.isEmpty() || deps_.focused())
    return;
  if (!canShow() || blocked()) {
    log_.info(QStringLiteral("reset notice dropped: no notifications here"));
    return;
  }
  const std::int64_t now = deps_.clock.monotonic_ms();
  for (const PasswordResetInfo& r : fresh) {
    const auto last = lastResetNoticeMs_.constFind(r.username);
    // The gap counts per username from the last notice shown. After one at 10,000 ms, a new
    // request at 69,999 is skipped and one at 70,000 is shown; a skipped request does not restart
    // the gap.
    if (last != lastResetNoticeMs_.constEnd() && now - *last < kResetNoticeGapMs)
      continue;
    lastResetNoticeMs_.insert(r.username, now);
    deps_.notifier->show(deps_.texts().text(TextKey::resetNoticeTitle, r.username), QString(),
                         QStringLiteral("reset-") + r.username, [guard = QPointer(this)] {
                           if (guard && guard->show_)
                             guard->show_();
                         });
    log_.info(QStringLiteral("reset notice: ") + r.username);
  }
}

}  // namespace tovrin::app
