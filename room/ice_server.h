#pragma once

#include <QString>
#include <QStringList>

namespace tovrin::room {

/// One ICE server as a room's server hands it out: its URLs ("stun:", "turn:", "turns:") and the
/// credentials for the TURN ones.
struct IceServer {
  QStringList urls;
  QString username;
  QString credential;
};

}  // namespace tovrin::room
