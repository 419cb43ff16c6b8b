#pragma once

#include <QPointer>
#include <QWebSocket>

#include "room/client/room_link.h"

namespace tovrin::room {

/// The room server core's own protocol: JSON control frames and binary media frames on the one
/// WebSocket (room/README.md).
class RelayLink final : public RoomLink {
 public:
  explicit RelayLink(Events events) : events_(std::move(events)) {}

  Kind kind() const override { return Kind::Relay; }
  void attach(QWebSocket* socket) override {
    socket_ = socket;
    sendStamps_ = false;
  }
  void onText(const QString& text) override;
  void onBinary(const QByteArray& frame) override;
  void send(const control::ClientMessage& message) override;
  qsizetype sendMedia(const MediaHeader& header, const OutgoingMedia& media) override;
  QList<QPair<QString, QString>> reconnectQuery(bool) const override { return {}; }
  bool canResume() const override { return false; }

 private:
  Events events_;
  QPointer<QWebSocket> socket_;
  // Whether this connection's server takes send stamps: it says so in its join.
  bool sendStamps_ = false;
  // Media frames are written here one after the other; the socket takes a copy of each.
  QByteArray sendFrame_;
};

}  // namespace tovrin::room
