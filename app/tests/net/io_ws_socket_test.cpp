// The WebSocket sockets against a hand-made peer on loopback: binary messages are dropped, a peer
// that stops answering pings is given up on the injected timers, refusals and ends are told apart.
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/net/io_ws_socket.h"
#include "app/net/plain_ws_socket.h"
#include "base/fake_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::spinUntil;

// Accepts one upgrade by hand (or answers it with `status`), then only does what the test tells
// it to; keeps the client's frames, unmasked, in `received`.
class HandPeer {
 public:
  // Port 0 lets the system choose a free port, which `url()` reads back. `status` is captured by
  // value because the handlers run long after the constructor has returned.
  explicit HandPeer(QByteArray status = "101 Switching Protocols") {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this, status] {
      socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this, status] {
        // The same signal serves both phases: bytes go to `head` until the blank line ends the
        // request, and to `in` once the upgrade is done. A request may come in several pieces, so
        // nothing is answered before that blank line.
        if (upgraded) {
          in += socket->readAll();
          readFrames();
          return;
        }
        head += socket->readAll();
        if (!head.contains("\r\n\r\n"))
          return;
        if (!status.startsWith("101")) {
          socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        QByteArray key;
        for (const QByteArray& line : head.split('\n')) {
          // Header names ignore case, so the line is lowered for the comparison, but the key is
          // cut from the original line because base64 does depend on case. The name with its colon
          // is 18 characters, and `trimmed` drops the `\r` that splitting at `\n` leaves.
          if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(18).trimmed();
        }
        // The WebSocket handshake wants the base64 SHA-1 of the client's key joined to a fixed
        // GUID. With any other value the client must refuse the upgrade.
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
  // Builds an unmasked frame, as a server has to send it. Up to 125 bytes the length fits the
  // second byte; above that, 126 marks a 16-bit length with the high byte first, so 1000 bytes
  // give 126, 0x03, 0xE8. The payload must stay under 65536 bytes. `fin` false leaves the message
  // open for a continuation frame.
  static QByteArray frame(char opcode, const QByteArray& payload, bool fin = true) {
    QByteArray frame;
    frame.append(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      frame.append(static_cast<char>(payload.size()));
    } else {
      frame.append(static_cast<char>(126));
      frame.append(static_cast<char>(payload.size() >> 8));
      frame.append(static_cast<char>(payload.size() & 0xff));
    }
    return frame + payload;
  }
  void sendFrame(char opcode, const QByteArray& payload) { socket->write(frame(opcode, payload)); }
  QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?v=1").arg(server.serverPort())); }

  struct Frame {
    int opcode;
    QByteArray payload;
    bool masked;
  };
  // Takes whole frames off the front of `in` and leaves an incomplete one for the next
  // `readyRead`, as TCP keeps no frame boundaries. A masked frame of 600 bytes has 2 header bytes,
  // 2 of length and 4 of mask, so it waits until 608 bytes are there.
  void readFrames() {
    while (in.size() >= 2) {
      const auto b1 = static_cast<quint8>(in[1]);
      qsizetype at = 2;
      qsizetype length = b1 & 0x7f;
      if (length == 126) {
        if (in.size() < 4)
          return;
        length = (static_cast<quint8>(in[2]) << 8) | static_cast<quint8>(in[3]);
        at = 4;
      }
      const bool masked = (b1 & 0x80) != 0;
      const qsizetype maskAt = at;
      at += masked ? 4 : 0;
      if (in.size() < at + length)
        return;
      QByteArray payload = in.mid(at, length);
      // The four mask bytes repeat over the payload; an unmasked frame skips the loop.
      for (qsizetype i = 0; masked && i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ in[maskAt + i % 4]);
      // The low four bits are the opcode; the top bit, which marks a final frame, is not kept.
      received.push_back({static_cast<quint8>(in[0]) & 0x0f, payload, masked});
      in.remove(0, at + length);
    }
  }

  QTcpServer server;
  QTcpSocket* socket = nullptr;
  QByteArray head;
  QByteArray in;
  std::vector<Frame> received;
  bool upgraded = false;
};

// What a socket told, in order of its signals.
struct Seen {
  // Build it before the event loop next runs, or early signals go unseen. The handlers hold
  // `this`, so the object must stay where it is.
  explicit Seen(WsSocket& socket) {
    QObject::connect(&socket, &WsSocket::opened, [this] { opened = true; });
    QObject::connect(&socket, &WsSocket::text, [this](const QString& t) { texts.append(t); });
    QObject::connect(&socket, &WsSocket::ended, [this](const QString& type) { ended = type; });
    QObject::connect(&socket, &WsSocket::connectFailed,
                     [this](bool unauthorized, const QString& type) { failed = std::make_pair(unauthorized, type); });
  }
  bool opened = false;
  QStringList texts;
  // No value means the socket has not ended, while an empty string means it ended by a proper
  // close. Code that checks only for an empty string would mix up the two.
  std::optional<QString> ended;
  std::optional<std::pair<bool, QString>> failed;
};

// The same cases for the QWebSocket one and for the plain one a ws:// server is given: both must
// behave alike to the link above them.
template <typename Socket>
class WsSockets : public ::testing::Test {
 protected:
  // Hands over the fixture's fake time, so ping timers move only when a test calls `advance`.
  // Network traffic still runs in real time, through `spinUntil`.
  std::unique_ptr<WsSocket> make(const QUrl& url, const WsHeaders& headers,
                                 qint64 limit = IoWsSocket::kMaxMessageBytes) {
    return std::make_unique<Socket>(url, headers, time, limit);
  }
  base::FakeTime time;
};
using SocketKinds = ::testing::Types<IoWsSocket, PlainWsSocket>;
// Runs each `TYPED_TEST` once per socket class. Fixture members need `this->` in those tests
// because the base class depends on the type parameter.
TYPED_TEST_SUITE(WsSockets, SocketKinds);

TYPED_TEST(WsSockets, DropsBinaryMessagesAndGivesUpOnAPeerThatStopsAnsweringPings) {
  HandPeer peer;
  auto socket = this->make(peer.url(), {{"Authorization", "Bearer t"}});
  Seen seen(*socket);
  ASSERT_TRUE(spinUntil([&] { return seen.opened; }));
  EXPECT_TRUE(peer.head.startsWith("GET /ws?v=1 HTTP/1.1\r\n")) << peer.head.constData();
  EXPECT_TRUE(peer.head.contains("Authorization: Bearer t\r\n"));

  // The binary frame goes first on purpose. TCP keeps the order, so once `hello` has arrived the
  // binary one has been dealt with, and its absence from `texts` is proof that it was dropped.
  peer.sendFrame(0x2, "\x01\x02");
  peer.sendFrame(0x1, "hello");
  ASSERT_TRUE(spinUntil([&] { return !seen.texts.isEmpty(); }));
  EXPECT_EQ(seen.texts, QStringList{"hello"});

  // The first ping goes out at 15 s; with no pong by the next one, the socket ends.
  this->time.advance(IoWsSocket::kPingMs);
  // The ping has to reach the peer before time moves on; otherwise the check that one unanswered
  // ping does not yet end the socket would prove nothing.
  ASSERT_TRUE(spinUntil([&] { return !peer.received.empty(); }));
  EXPECT_EQ(peer.received.back().opcode, 0x9);
  EXPECT_FALSE(seen.ended.has_value());
  this->time.advance(IoWsSocket::kPingMs);
  ASSERT_TRUE(spinUntil([&] { return seen.ended.has_value(); }));
  EXPECT_EQ(*seen.ended, "PingTimeout");
}

// Three full ping intervals pass, one more than the two that end a silent peer's socket.
TYPED_TEST(WsSockets, AnsweredPingsKeepTheSocketAndItsPeerIsAnswered) {
  HandPeer peer;
  auto socket = this->make(peer.url(), {});
  Seen seen(*socket);
  ASSERT_TRUE(spinUntil([&] { return seen.opened; }));
  for (int i = 0; i < 3; ++i) {
    this->time.advance(IoWsSocket::kPingMs);
    ASSERT_TRUE(spinUntil([&] { return peer.received.size() == std::size_t(i + 1); }));
    EXPECT_EQ(peer.received.back().opcode, 0x9);
    peer.sendFrame(0xA, peer.received.back().payload);
    // The arrival of a pong shows in no signal, so the loop is simply left to run for a while.
    // Without this the next `advance` could come before the socket has read the pong and end it
    // with `PingTimeout`.
    spinUntil([] { return false; }, 50);
  }
  EXPECT_FALSE(seen.ended.has_value());
  peer.sendFrame(0x9, "are you there");
  // Three pings came before, so the fourth frame is the answer. A pong must carry the payload of
  // the ping it answers.
  ASSERT_TRUE(spinUntil([&] { return peer.received.size() == 4; }));
  EXPECT_EQ(peer.received.back().opcode, 0xA);
  EXPECT_EQ(peer.received.back().payload, "are you there");
}

TYPED_TEST(WsSockets, SendsMaskedTextAndJoinsFragmentsAroundAPing) {
  HandPeer peer;
  auto socket = this->make(peer.url(), {});
  Seen seen(*socket);
  ASSERT_TRUE(spinUntil([&] { return seen.opened; }));
  // The letter takes two bytes in UTF-8, so the payload is well over the 125 bytes that a one-byte
  // length can give.
  const QString big = QString(300, QChar(0x0457));  // 600 bytes: the 16-bit length
  ASSERT_TRUE(socket->send(QStringLiteral("привіт")));
  ASSERT_TRUE(socket->send(big));
  ASSERT_TRUE(spinUntil([&] { return peer.received.size() == 2; }));
  for (const auto& f : peer.received) {
    EXPECT_EQ(f.opcode, 0x1);
    EXPECT_TRUE(f.masked) << "a client masks what it sends";
  }
  EXPECT_EQ(QString::fromUtf8(peer.received[0].payload), QStringLiteral("привіт"));
  EXPECT_EQ(QString::fromUtf8(peer.received[1].payload), big);

  const QByteArray word = QStringLiteral("слово").toUtf8();
  // The word is 10 bytes, cut after 4. The first frame is text without the final bit, and the last
  // has opcode 0, a continuation. A control frame may stand between the two, and the socket must
  // not take it for part of the message or let it reset what was gathered.
  peer.socket->write(HandPeer::frame(0x1, word.left(4), false) + HandPeer::frame(0x9, "p") +
                     HandPeer::frame(0x0, word.mid(4), true));
  ASSERT_TRUE(spinUntil([&] { return !seen.texts.isEmpty(); }));
  EXPECT_EQ(seen.texts, QStringList{QStringLiteral("слово")});
}

TYPED_TEST(WsSockets, APeersCloseEndsPlainlyAndADroppedConnectionDoesNot) {
  {
    HandPeer peer;
    auto socket = this->make(peer.url(), {});
    Seen seen(*socket);
    ASSERT_TRUE(spinUntil([&] { return seen.opened; }));
    // The payload is the close code 1000, a normal end, high byte first.
    peer.sendFrame(0x8, QByteArray("\x03\xe8", 2));
    ASSERT_TRUE(spinUntil([&] { return peer.received.size() == 1; }));
    EXPECT_EQ(peer.received[0].opcode, 0x8) << "the close is answered";
    // The peer hangs up only after its close was answered, so the socket sees a finished handshake
    // and reports an empty type.
    peer.socket->disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return seen.ended.has_value(); }));
    EXPECT_EQ(*seen.ended, QString());
    // After the end `send` returns false, which tells the caller that the text was not taken.
    EXPECT_FALSE(socket->send(QStringLiteral("late")));
  }
  {
    HandPeer peer;
    auto socket = this->make(peer.url(), {});
    Seen seen(*socket);
    ASSERT_TRUE(spinUntil([&] { return seen.opened; }));
    // Cuts the connection with no close frame, so the end must carry an error type instead of an
    // empty one.
    peer.socket->abort();
    ASSERT_TRUE(spinUntil([&] { return seen.ended.has_value(); }));
    EXPECT_EQ(*seen.ended, "RemoteHostClosedError");
  }
}

// Only 101 opens a WebSocket, so even `200 OK` is a refusal. A refusal comes through
// `connectFailed` and never as `opened`; its flag is true for 401 alone, which lets the caller
// tell rejected credentials from a server it cannot use.
TYPED_TEST(WsSockets, ARefusedUpgradeFailsTheDialAndNames401) {
  struct Case {
    QByteArray status;
    bool unauthorized;
    const char* type;
  };
  for (const Case& c :
       {Case{"401 Unauthorized", true, "WsUnauthorized"}, Case{"403 Forbidden", false, "ConnectionRefusedError"},
        Case{"200 OK", false, "ConnectionRefusedError"}}) {
    SCOPED_TRACE(c.status.constData());
    HandPeer peer(c.status);
    auto socket = this->make(peer.url(), {});
    Seen seen(*socket);
    ASSERT_TRUE(spinUntil([&] { return seen.failed.has_value(); }));
    EXPECT_FALSE(seen.opened);
    EXPECT_EQ(seen.failed->first, c.unauthorized);
    EXPECT_EQ(seen.failed->second, c.type);
  }
  // Nobody listening.
  QTcpServer closed;
  // Listening and closing again yields a port that was free a moment ago, so the dial meets a
  // refused connection and no server.
  closed.listen(QHostAddress::LocalHost, 0);
  const QUrl url(QStringLiteral("ws://127.0.0.1:%1/").arg(closed.serverPort()));
  closed.close();
  auto socket = this->make(url, {});
  Seen seen(*socket);
  ASSERT_TRUE(spinUntil([&] { return seen.failed.has_value(); }));
  EXPECT_EQ(*seen.failed, std::make_pair(false, QStringLiteral("ConnectionRefusedError")));
}

// The limit itself is still allowed: 1000 bytes arrive as text, and 1001 end the socket with
// `FrameTooLarge` and deliver nothing.
TYPED_TEST(WsSockets, AMessageOverTheSizeLimitEndsTheSocket) {
  HandPeer peer;
  auto socket = this->make(peer.url(), {}, 1000);
  Seen seen(*socket);
  ASSERT_TRUE(spinUntil([&] { return seen.opened; }));

  peer.sendFrame(0x1, QByteArray(1000, 'a'));
  ASSERT_TRUE(spinUntil([&] { return seen.texts.size() == 1; }));
  peer.sendFrame(0x1, QByteArray(1001, 'b'));
  ASSERT_TRUE(spinUntil([&] { return seen.ended.has_value(); }));
  EXPECT_EQ(*seen.ended, "FrameTooLarge");
  EXPECT_EQ(seen.texts.size(), 1);
}

// Only clients mask their frames, so a masked one from the server breaks the protocol, and its
// text must not be delivered even though it could be unmasked.
TEST(PlainWsSocket, AMaskedFrameFromTheServerEndsTheSocket) {
  HandPeer peer;
  base::FakeTime time;
  PlainWsSocket socket(peer.url(), {}, time, IoWsSocket::kMaxMessageBytes);
  Seen seen(socket);
  ASSERT_TRUE(spinUntil([&] { return seen.opened; }));

  // Its mask comes in a later write than its header, as a slow link can give it.
  const QByteArray mask("\x11\x22\x33\x44", 4);
  QByteArray payload("hello");
  // The mask starts over after four bytes, so the `o` of `hello` is combined with the first mask
  // byte again.
  for (qsizetype i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  // 0x81 is a final text frame, and 0x85 is the mask bit with a length of 5. The first write stops
  // two bytes into the mask, so the socket may have to judge the frame before it is complete.
  peer.socket->write(QByteArray("\x81\x85", 2) + mask.left(2));
  peer.socket->flush();
  peer.socket->write(mask.mid(2) + payload);
  ASSERT_TRUE(spinUntil([&] { return seen.ended.has_value(); }));
  EXPECT_EQ(*seen.ended, "ProtocolError");
  EXPECT_TRUE(seen.texts.isEmpty());
}

// The only sign of a 401 here is the wording of the error text, so the match has to be exact about
// the number. `4010` contains `401` and must still give false, which a plain substring search
// would get wrong.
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
