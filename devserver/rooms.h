#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QWebSocketServer>

#include <optional>

#include "room/server/room_server.h"

class QTcpSocket;

namespace tovrin::devserver {

/// The media rooms of the local server: the room server core on "/rtc" of the same port, and
/// the control commands that mint tokens and shape links for tests.
class Rooms : public QObject {
  Q_OBJECT
 public:
  /// An empty secret gets a random one: the server mints every token itself.
  Rooms(QString key, QByteArray secret, QObject* parent = nullptr);

  /// Takes an upgrade request for "/rtc"; the room server checks the token.
  void upgrade(QTcpSocket* socket);

  /// Mints a token for `identity` in `room`. `role` is "viewer" (subscribe only), "publisher"
  /// (publish only) or anything else for both.
  QString mintToken(const QString& room, const QString& identity, const QString& role) const;
  /// Signs `claims` with this server's key name and a validity window from now.
  QString mintToken(room::TokenClaims claims) const;
  /// Mints a token with exactly these grants.
  QString mintGrants(const QString& room, const QString& identity, bool publish, bool subscribe,
                     bool publishData) const;
  /// Seconds from now that the tokens minted from here on are valid for (an hour unless set).
  void setTokenLife(qint64 seconds) { tokenLife_ = seconds; }

  /// "room-token ROOM IDENTITY [ROLE]" answers the token; "room-remove ROOM IDENTITY",
  /// "room-delete ROOM", "room-shape ROOM IDENTITY KBPS LOSS% DELAYMS" act. nullopt: not a room
  /// command or malformed; otherwise the text to answer (possibly empty).
  std::optional<QString> control(const QStringList& words);

  room::RoomServer& server() { return server_; }
  /// The key name and secret the tokens are signed with; an outside server signs its events so.
  const QString& key() const { return key_; }
  const QByteArray& secret() const { return secret_; }

 private:
  QString key_;
  QByteArray secret_;
  qint64 tokenLife_ = 3600;
  room::RoomServer server_;
  QWebSocketServer ws_;
};

}  // namespace tovrin::devserver
