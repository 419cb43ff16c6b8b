/*
 * Holds the plain helpers of the transport contract, which turn identities, enums and events into
 * ids and names, and the event stream itself. An emitted event is paired with the ids of the
 * listeners present at that moment and posted to the event loop. On a later turn, delivery looks
 * each id up again and calls those that remain.
 */
#include "app/voice/voice_transport.h"

#include <QMetaObject>
#include <QRegularExpression>

#include <vector>

namespace tovrin::app {

std::optional<std::int64_t> userOfIdentity(const QString& identity) {
  // Anchored to the whole text: "$" alone would also take a trailing newline.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("u(\\d+)")));
  const auto match = pattern.match(identity);
  if (!match.hasMatch()) {
    return std::nullopt;
  }
  bool ok = false;
  const qlonglong id = match.captured(1).toLongLong(&ok, 10);
  // Digits alone do not ensure a fit: "u42" gives 42, but "u9223372036854775808" matches the
  // pattern, overflows 64 signed bits and gives none.
  if (!ok) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(id);
}

const char* disconnectKindName(DisconnectKind kind) {
  switch (kind) {
    case DisconnectKind::duplicateIdentity:
      return "duplicateIdentity";
    case DisconnectKind::lost:
      return "lost";
    case DisconnectKind::removed:
      return "removed";
    case DisconnectKind::left:
      return "left";
  }
  return "lost";
}

const char* cameraProblemName(CameraProblem problem) {
  switch (problem) {
    case CameraProblem::notFound:
      return "notFound";
    case CameraProblem::refused:
      return "refused";
    case CameraProblem::busy:
      return "busy";
    case CameraProblem::failed:
      return "failed";
    case CameraProblem::notAllowed:
      return "notAllowed";
  }
  return "failed";
}

CameraUnavailable::CameraUnavailable(CameraProblem problem)
    : std::runtime_error(std::string("CameraUnavailable(") + cameraProblemName(problem) + ")"), problem_(problem) {}

QString CameraUnavailable::toString() const {
  return QString::fromUtf8(what());
}

QString transportEventName(const TransportEvent& event) {
  // Indexed by the variant's position, so the order must match the alternatives of TransportEvent:
  // TransportDisconnected is index 5 in both. Adding or moving an alternative means changing this
  // list too.
  static const char* const names[] = {"OwnCameraChanged",     "FriendLinksChanged",    "CamerasChanged",
                                      "RemotesChanged",       "SpeakersChanged",       "TransportDisconnected",
                                      "TransportReconnected", "TransportReconnecting", "TransportConnected"};
  return QString::fromLatin1(names[event.index()]);
}

TransportEvents::TransportEvents(QObject* parent) : QObject(parent) {}

TransportEvents::Subscription TransportEvents::subscribe(Listener listener) {
  // Ids count up and are not reused, so an id cancelled while an event is queued cannot match a
  // listener added later.
  const auto id = nextId_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void TransportEvents::cancel(Subscription subscription) {
  listeners_.erase(subscription);
}

void TransportEvents::emitEvent(TransportEvent event) {
  // Takes ids rather than the listeners themselves: late subscribers miss this event, and a cancel
  // before delivery still counts.
  std::vector<Subscription> to;
  to.reserve(listeners_.size());
  for (const auto& [id, listener] : listeners_) {
    to.push_back(id);
  }
  // Queued on this object, so the posts keep emission order and die with the stream.
  QMetaObject::invokeMethod(
      this, [this, to = std::move(to), event = std::move(event)] { deliver(to, event); }, Qt::QueuedConnection);
}

void TransportEvents::deliver(const std::vector<Subscription>& to, const TransportEvent& event) {
  // Ids come in ascending order from the map, so listeners run in the order they subscribed. If
  // listener 1 cancels listener 2 during the call, the fresh lookup skips 2 for this same event.
  for (const auto id : to) {
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) {
      continue;
    }
    // A listener may cancel itself or others while it runs: hold it.
    const auto listener = it->second;
    (*listener)(event);
  }
}

}  // namespace tovrin::app
