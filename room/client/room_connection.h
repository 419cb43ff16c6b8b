#pragma once

#include <QPointer>
#include <QWebSocket>

#include <functional>
#include <memory>

namespace tovrin::room {

/// One connection of a room to its server. A room asks its factory for a new one at every
/// (re)connect and, when it lets one go, calls `close` and then `dispose`; a connection whose
/// release must happen once makes the second call a no-op. Lives on the room's thread.
class RoomConnection {
 public:
  RoomConnection();
  virtual ~RoomConnection();
  RoomConnection(const RoomConnection&) = delete;
  RoomConnection& operator=(const RoomConnection&) = delete;

  QWebSocket* socket() const { return socket_.data(); }

  /// Stops the connection: no signal of the socket reaches anyone after this.
  virtual void close();
  /// Frees the socket.
  virtual void dispose();

 protected:
  /// The socket's receivers are cut off first, so nothing of a closing connection reaches the
  /// room; then the socket is aborted.
  void detachAndAbort();
  void detachReceivers();
  void abortSocket();
  void deleteSocket();

 private:
  QPointer<QWebSocket> socket_;
};

using RoomConnectionFactory = std::function<std::unique_ptr<RoomConnection>()>;

}  // namespace tovrin::room
