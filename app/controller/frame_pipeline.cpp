/*
 * Carries one server frame through the FrameSteps calls and keeps exceptions from reaching the
 * caller. Whether the message is known and who is in which room are read first, because
 * applyToWorld may change both; the later steps act on the updated world. A ready frame also
 * resets notices, starts services and ends with afterReady. No frame state is kept between calls,
 * so a throw costs only the remaining steps of that frame.
 */
#include "app/controller/frame_pipeline.h"

#include <QSet>

#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

QSet<qint64> asSet(const QList<qint64>& ids) {
  return QSet<qint64>(ids.begin(), ids.end());
}

}  // namespace

bool FramePipeline::roomsDiffer(const NoticeRooms& before, const NoticeRooms& after) {
  // Most frames leave the rooms alone and the steps hand back the very same list: no need to
  // compare the members.
  if (before.constData() == after.constData() && before.size() == after.size())
    return false;
  if (before.size() != after.size())
    return true;
  // Sizes are equal here, so with each channel listed once it is enough to look up the new
  // channels in the old list. Members compare as sets: {5: [1, 2]} and {5: [2, 1]} do not differ.
  for (const auto& [channel, members] : after) {
    const auto it = std::find_if(before.begin(), before.end(), [&](const auto& r) { return r.first == channel; });
    if (it == before.end() || asSet(it->second) != asSet(members))
      return true;
  }
  return false;
}

void FramePipeline::handle(const ServerMsg& frame) {
  try {
    run(frame);
  } catch (const std::exception& e) {
    log_.warning(QStringLiteral("frame ") + frame.tag() + QStringLiteral(" not handled: ") + typeName(typeid(e)) +
                 QLatin1Char(' ') + errorDetailCore(e));
  } catch (...) {
    log_.warning(QStringLiteral("frame ") + frame.tag() + QStringLiteral(" not handled"));
  }
}

void FramePipeline::run(const ServerMsg& frame) {
  const auto* ready = frame.as<ServerReady>();

  std::optional<Message> fresh;
  // Asked before applyToWorld, which could make this very message known; a message seen before
  // leaves fresh empty and causes no unread, alert or mention.
  if (const auto* m = frame.as<ServerMsgNew>(); m && !steps_.known(m->payload))
    fresh = m->payload;

  const NoticeRooms before = steps_.rooms();
  steps_.applyToWorld(frame);
  steps_.sharedMutes(frame);

  // Notices are a nicety: their failure must not cost the outbox, typing or unread steps.
  try {
    const NoticeRooms after = steps_.rooms();
    if (ready)
      steps_.voiceNotices({}, after, true);
    else if (roomsDiffer(before, after))
      steps_.voiceNotices(before, after, false);
  } catch (const std::exception& e) {
    log_.warning(QStringLiteral("voice notices failed: ") + typeName(typeid(e)) + QLatin1Char(' ') +
                 QString::fromUtf8(e.what()));
  }

  steps_.outbox(frame);
  if (ready || frame.is<ServerPasswordResets>())
    steps_.resetNotices();
  if (ready)
    steps_.readyServices(*ready);

  if (const auto* t = frame.as<ServerTyping>()) {
    const auto me = steps_.myId();
    // While the own id is unknown every mark is recorded; afterwards the user's own typing is left
    // out.
    if (!me || t->user != *me)
      steps_.recordTyping(t->channelId, t->user);
  } else if (const auto* p = frame.as<ServerPresence>(); p && !p->online) {
    steps_.userOffline(p->user.id);
  }

  if (fresh) {
    steps_.authorSent(fresh->channelId, fresh->authorId);
    const auto kind = steps_.mentionFor(*fresh);
    if (steps_.newUnread(*fresh, kind.has_value())) {
      // A mention alerts even in a muted channel; the mention step is skipped only while that very
      // channel is shown and focused.
      if (kind || !steps_.channelMuted(fresh->channelId))
        steps_.alert();
      if (kind && !(steps_.focused() && steps_.shownChannel() == fresh->channelId))
        steps_.mentioned(*fresh, *kind);
    }
  }

  steps_.sessions(frame);
  if (const auto* e = frame.as<ServerError>())
    steps_.serverError(*e);
  if (ready)
    steps_.afterReady();
}

}  // namespace tovrin::app
