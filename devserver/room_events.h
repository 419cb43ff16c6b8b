#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "devserver/store.h"

namespace tovrin::devserver {

/// Where an outside LiveKit server posts its room events (its webhook).
inline constexpr const char* kRoomEventsPath = "/livekit/events";

/// A room event as a LiveKit server sends it: the body, signed by the `Authorization` token with
/// the server's key and secret, whose "sha256" claim is the body's digest. The event when the
/// token is signed with `secret`, names `key`, is within its time (10 s of leeway) and fits the
/// body; nullopt with the reason in `why` otherwise.
std::optional<Json> verifiedRoomEvent(const QByteArray& authorization, const QByteArray& body, const QString& key,
                                      const QByteArray& secret, qint64 nowS, QString* why);

}  // namespace tovrin::devserver
