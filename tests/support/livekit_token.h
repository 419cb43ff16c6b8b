#pragma once

// A participant's token for a real livekit-server: it may join the one room, publish, subscribe
// and send data, for an hour (and from a few seconds ago, for the server's clock).

#include <QDateTime>
#include <QString>

#include "room/token.h"
#include "tests/support/livekit_server.h"

namespace tovrin::testing {

inline QString joinToken(const LiveKitServer& server, const QString& room, const QString& identity) {
  room::TokenClaims c;
  c.issuer = server.key();
  c.identity = identity;
  c.name = identity;
  c.notBefore = QDateTime::currentSecsSinceEpoch() - 5;
  c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
  c.video.room = room;
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  return room::mint_token(c, server.secret());
}

}  // namespace tovrin::testing
