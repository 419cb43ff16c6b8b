// IoWsSocket against a hand-made WebSocket peer on loopback: binary messages are dropped, and a
// peer that stops answering pings is given up on the injected timers.
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "app/net/io_ws_socket.h"
#include "base/fake_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::spinUntil;

// Accepts one upgrade by hand, then only does what the test tells it to.
class HandPeer {
 public:
  HandPeer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this] {
        head += socket->readAll();
        if (upgraded || !head.contains("\r\n\r\n"))
          return;
        QByteArray key;
        for (const QByteArray& line : head.split('\n')) {
          if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(18).trimmed();
        }
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        socket->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n");
        upgraded = true;
      });
    });
  }
  void sendFrame(char opcode, const QByteArray& payload) {
    QByteArray frame;
    frame.append(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.append(static_cast<char>(payload.size()));
    } else {
      frame.append(static_cast<char>(126));
      frame.append(static_cast<char>(payload.size() >> 8));
      frame.append(static_cast<char>(payload.size() & 0xff));
    }
    socket->write(frame + payload);
  }
  QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort())); }

  QTcpServer server;
  QTcpSocket* socket = nullptr;
  QByteArray head;
  bool upgraded = false;
};

TEST(IoWsSocket, DropsBinaryMessagesAndGivesUpOnAPeerThatStopsAnsweringPings) {
  base::FakeTime time;
  HandPeer peer;
  IoWsSocket socket(peer.url(), {{"Authorization", "Bearer t"}}, time);
  bool opened = false;
  QStringList texts;
  std::optional<QString> ended;
  QObject::connect(&socket, &WsSocket::opened, [&] { opened = true; });
  QObject::connect(&socket, &WsSocket::text, [&](const QString& t) { texts.append(t); });
  QObject::connect(&socket, &WsSocket::ended, [&](const QString& type) { ended = type; });
  ASSERT_TRUE(spinUntil([&] { return opened; }));
  EXPECT_TRUE(peer.head.contains("Authorization: Bearer t\r\n"));

  peer.sendFrame(0x2, "\x01\x02");
  peer.sendFrame(0x1, "hello");
  ASSERT_TRUE(spinUntil([&] { return !texts.isEmpty(); }));
  EXPECT_EQ(texts, QStringList{"hello"});

  // The first ping goes out at 15 s; with no pong by the next one, the socket ends.
  time.advance(IoWsSocket::kPingMs);
  spinUntil([&] { return ended.has_value(); }, 200);
  EXPECT_FALSE(ended.has_value());
  time.advance(IoWsSocket::kPingMs);
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "PingTimeout");
}

TEST(IoWsSocket, AMessageOverTheSizeLimitEndsTheSocket) {
  base::FakeTime time;
  HandPeer peer;
  IoWsSocket socket(peer.url(), {}, time, 1000);
  bool opened = false;
  QStringList texts;
  std::optional<QString> ended;
  QObject::connect(&socket, &WsSocket::opened, [&] { opened = true; });
  QObject::connect(&socket, &WsSocket::text, [&](const QString& t) { texts.append(t); });
  QObject::connect(&socket, &WsSocket::ended, [&](const QString& type) { ended = type; });
  ASSERT_TRUE(spinUntil([&] { return opened; }));

  peer.sendFrame(0x1, QByteArray(1000, 'a'));
  ASSERT_TRUE(spinUntil([&] { return texts.size() == 1; }));
  peer.sendFrame(0x1, QByteArray(1001, 'b'));
  ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "FrameTooLarge");
  EXPECT_EQ(texts.size(), 1);
}

TEST(IoWsSocket, RecognisesARefusedUpgradeOnlyByItsStatus) {
  EXPECT_TRUE(IoWsSocket::isUnauthorizedText(
      "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized)."));
  EXPECT_FALSE(IoWsSocket::isUnauthorizedText(
      "QWebSocketPrivate::processHandshake: Unhandled http status code: 403 (Forbidden)."));
  EXPECT_FALSE(IoWsSocket::isUnauthorizedText("Connection refused"));
  EXPECT_FALSE(IoWsSocket::isUnauthorizedText("Unhandled http status code: 4010"));
}

}  // namespace
}  // namespace tovrin::app
