/*
 * Owns one QWebSocket until its deferred deletion; each release step checks the pointer first, so
 * closing, disposing and destroying may follow one another or repeat.
 */
#include "room/client/room_connection.h"

namespace tovrin::room {

RoomConnection::RoomConnection() : socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest)) {}

RoomConnection::~RoomConnection() {
  detachAndAbort();
  deleteSocket();
}

void RoomConnection::close() {
  detachAndAbort();
}

void RoomConnection::dispose() {
  deleteSocket();
}

void RoomConnection::detachAndAbort() {
  detachReceivers();
  abortSocket();
}

void RoomConnection::detachReceivers() {
  if (socket_) {
    QObject::disconnect(socket_.data(), nullptr, nullptr, nullptr);
  }
}

void RoomConnection::abortSocket() {
  if (socket_) {
    socket_->abort();
  }
}

void RoomConnection::deleteSocket() {
  if (socket_) {
    // Deletion waits for the event loop; clearing the pointer now turns later calls into no-ops.
    socket_->deleteLater();
    socket_.clear();
  }
}

}  // namespace tovrin::room
