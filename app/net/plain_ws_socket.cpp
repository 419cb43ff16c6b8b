/*
 * Speaks the client side of the WebSocket protocol directly over a TCP socket. The constructor
 * prepares the upgrade request, which is sent on connecting; received bytes collect in in_, from
 * which first the handshake and then whole frames are taken. A failure before open_ goes through
 * fail() and a later end through endWith(), and both set done_ so that one outcome at most is
 * reported. After a close frame from the peer, closing_ stops further sends and makes the end a
 * plain one.
 */
#include "app/net/plain_ws_socket.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <utility>

#include "app/net/io_ws_socket.h"

namespace tovrin::app {

namespace {

// Opcodes with bit 0x8 set are control frames, which readFrames tells apart by that bit. The text
// and binary values also serve as messageKind_.
constexpr char kText = 0x1;
constexpr char kBinary = 0x2;
constexpr char kClose = 0x8;
constexpr char kPing = 0x9;
constexpr char kPong = 0xA;
// An upgrade answer longer than this is no WebSocket server's.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

QByteArray randomBytes(int n) {
  QByteArray out(n, Qt::Uninitialized);
  for (char& c : out) {
    c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  }
  return out;
}

// The value of a header in an HTTP head, by its name in any case; empty when absent.
QByteArray headerOf(const QList<QByteArray>& lines, const QByteArray& name) {
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return {};
}

}  // namespace

PlainWsSocket::PlainWsSocket(const QUrl& uri, const WsHeaders& headers, base::Timers& timers, qint64 maxMessageBytes)
    : pings_(timers), maxMessageBytes_(maxMessageBytes) {
  const QByteArray key = randomBytes(16).toBase64();
  // The protocol derives the server's proof from the key, so the expected answer is computed now
  // and compared in readHandshake.
  accept_ = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
  QByteArray target = uri.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) {
    target = "/";
  }
  if (uri.hasQuery()) {
    target += '?' + uri.query(QUrl::FullyEncoded).toLatin1();
  }
  QByteArray host = uri.host(QUrl::FullyEncoded).toLatin1();
  // A host containing colons is an IPv6 address and needs brackets, or its last group would read
  // as a port.
  if (host.contains(':')) {
    host = '[' + host + ']';
  }
  if (uri.port() != -1) {
    host += ':' + QByteArray::number(uri.port());
  }
  request_ = "GET " + target + " HTTP/1.1\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
             "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) {
    request_ += name + ": " + value + "\r\n";
  }
  request_ += "\r\n";
  connect(&socket_, &QTcpSocket::connected, this, &PlainWsSocket::onConnected);
  connect(&socket_, &QTcpSocket::readyRead, this, &PlainWsSocket::onReadable);
  connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    if (done_) {
      return;
    }
    // Before the upgrade an error ends the attempt. Later the first one is kept for
    // onDisconnected, unless the peer has already begun to close.
    if (!open_) {
      fail(false, IoWsSocket::errorName(error));
    } else if (errorType_.isEmpty() && !closing_) {
      errorType_ = IoWsSocket::errorName(error);
    }
  });
  connect(&socket_, &QTcpSocket::disconnected, this, &PlainWsSocket::onDisconnected);
  socket_.connectToHost(uri.host(), static_cast<quint16>(uri.port(80)));
}

PlainWsSocket::~PlainWsSocket() {
  done_ = true;
  socket_.disconnect(this);
  socket_.abort();
}

bool PlainWsSocket::send(const QString& text) {
  if (!open_ || done_ || closing_) {
    return false;
  }
  sendFrame(kText, text.toUtf8());
  // Tells only that the socket is still connected after queuing the frame, not that the peer
  // received it.
  return socket_.state() == QAbstractSocket::ConnectedState;
}

void PlainWsSocket::close() {
  pings_.cancel();
  done_ = true;
  socket_.disconnect(this);
  socket_.abort();
}

void PlainWsSocket::onConnected() {
  socket_.write(request_);
}

void PlainWsSocket::onReadable() {
  if (done_) {
    return;
  }
  // TCP keeps no frame borders, so a read may bring half a frame or several; what is not yet whole
  // stays in in_.
  in_ += socket_.readAll();
  if (!open_ && !readHandshake()) {
    return;
  }
  if (open_ && !readFrames()) {
    drop();
  }
}

bool PlainWsSocket::readHandshake() {
  const qsizetype end = in_.indexOf("\r\n\r\n");
  if (end < 0) {
    if (in_.size() > kMaxHeadBytes) {
      fail(false, IoWsSocket::errorName(QAbstractSocket::ConnectionRefusedError));
    }
    // False means either "wait for more" or "failed"; onReadable stops in both cases, and done_
    // tells them apart.
    return false;
  }
  // Splitting at '\n' leaves a '\r' on the lines, which simplified() and trimmed() remove later.
  const QList<QByteArray> lines = in_.left(end).split('\n');
  // Bytes after the head may already be the first frames, so they stay in in_ for readFrames.
  in_.remove(0, end + 4);
  const QList<QByteArray> status = lines.value(0).simplified().split(' ');
  // "HTTP/1.1 101 Switching Protocols" gives 101; a missing or non-numeric status gives 0 and is
  // refused below.
  const int code = status.value(1).toInt();
  if (code == 401) {
    fail(true, QStringLiteral("WsUnauthorized"));
    return false;
  }
  if (code != 101 || headerOf(lines, "upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
      headerOf(lines, "sec-websocket-accept") != accept_) {
    fail(false, IoWsSocket::errorName(QAbstractSocket::ConnectionRefusedError));
    return false;
  }
  open_ = true;
  pings_.start_repeating(IoWsSocket::kPingMs, [this] {
    if (!pongSeen_) {
      // The peer stopped answering: end the socket, as a dead connection would.
      errorType_ = QStringLiteral("PingTimeout");
      drop();
      return;
    }
    pongSeen_ = false;
    sendFrame(kPing, {});
  });
  emit opened();
  // A slot of opened() may have called close(), in which case no frames may be read.
  return !done_;
}

// Takes every whole frame from the input; false on a frame the protocol forbids or one past the
// size limit (the error type says which), after which the socket is dropped.
bool PlainWsSocket::readFrames() {
  while (!done_ && in_.size() >= 2) {
    const auto b0 = static_cast<quint8>(in_[0]);
    const auto b1 = static_cast<quint8>(in_[1]);
    const bool fin = (b0 & 0x80) != 0;
    const char opcode = static_cast<char>(b0 & 0x0f);
    const bool masked = (b1 & 0x80) != 0;
    qsizetype at = 2;
    quint64 length = b1 & 0x7f;
    // Values 126 and 127 announce a length in the next 2 or 8 bytes, highest byte first: 126
    // followed by 0x01 0x2C gives 1 * 256 + 44 = 300.
    if (length >= 126) {
      const int bytes = length == 126 ? 2 : 8;
      if (in_.size() < at + bytes) {
        // Nothing has been removed from in_, so the header is parsed afresh when more bytes
        // arrive.
        return true;
      }
      length = 0;
      for (int i = 0; i < bytes; ++i) {
        length = (length << 8) | static_cast<quint8>(in_[at + i]);
      }
      at += bytes;
    }
    const bool control = (opcode & 0x8) != 0;
    const bool known =
        opcode == 0 || opcode == kText || opcode == kBinary || opcode == kClose || opcode == kPing || opcode == kPong;
    // A server never masks what it sends; a masked frame is no server's.
    bool bad = (b0 & 0x70) != 0 || !known || masked;
    if (control) {
      // Control frames must be whole and short. They may come between the fragments of a message,
      // so they leave messageKind_ and message_ alone.
      bad = bad || !fin || length > 125;
    } else {
      // A continuation needs a message begun; a new message may not cut into one.
      bad = bad || (opcode == 0) != (messageKind_ != 0);
    }
    if (bad) {
      errorType_ = QStringLiteral("ProtocolError");
      return false;
    }
    // Judged by the announced length, before the payload is awaited, and summed over fragments:
    // with a 16 MiB limit, 10 MiB held and a 7 MiB continuation are refused.
    if (!control && quint64(message_.size()) + length > quint64(maxMessageBytes_)) {
      errorType_ = QStringLiteral("FrameTooLarge");
      return false;
    }
    if (quint64(in_.size() - at) < length) {
      return true;
    }
    QByteArray payload = in_.mid(at, qsizetype(length));
    // The frame leaves the input before it is handled, so the loop goes on with the next one.
    in_.remove(0, at + qsizetype(length));
    if (opcode == kPing) {
      sendFrame(kPong, payload);
    } else if (opcode == kPong) {
      pongSeen_ = true;
    } else if (opcode == kClose) {
      // The peer closes: answer with its code and end plainly once the connection is down.
      closing_ = true;
      pings_.cancel();
      sendFrame(kClose, payload.left(2));
      socket_.disconnectFromHost();
      return true;
    } else {
      // A continuation carries opcode 0 and keeps the kind set by the first fragment.
      if (opcode != 0) {
        messageKind_ = opcode;
      }
      message_ += payload;
      if (fin) {
        const bool isText = messageKind_ == kText;
        messageKind_ = 0;
        // The gathering state is reset before the signal goes out, so the next message starts
        // empty. Binary messages are gathered and then dropped without a signal.
        const QByteArray whole = std::exchange(message_, {});
        if (isText) {
          emit text(QString::fromUtf8(whole));
        }
      }
    }
  }
  return true;
}

void PlainWsSocket::sendFrame(char opcode, const QByteArray& payload) {
  QByteArray frame;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.append(static_cast<char>(0x80 | opcode));
  const auto n = static_cast<quint64>(payload.size());
  // The shortest length form that fits is used: 300 becomes 0xFE (mask bit plus 126), 0x01, 0x2C.
  if (n < 126) {
    frame.append(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    frame.append(static_cast<char>(0x80 | 126));
    frame.append(static_cast<char>(n >> 8));
    frame.append(static_cast<char>(n & 0xff));
  } else {
    frame.append(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.append(static_cast<char>((n >> shift) & 0xff));
    }
  }
  // A client masks every frame it sends.
  const QByteArray mask = randomBytes(4);
  frame += mask;
  const qsizetype start = frame.size();
  frame += payload;
  // The four mask bytes repeat over the payload, so byte 5 is combined with mask[1].
  for (qsizetype i = 0; i < payload.size(); ++i) {
    frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  }
  socket_.write(frame);
}

void PlainWsSocket::fail(bool unauthorized, const QString& errorType) {
  if (done_) {
    return;
  }
  // Everything is settled before the signal, which comes last, so a slot sees a finished socket.
  done_ = true;
  pings_.cancel();
  socket_.disconnect(this);
  socket_.abort();
  emit connectFailed(unauthorized, errorType);
}

void PlainWsSocket::drop() {
  // Signals are cut first, so abort() does not reach onDisconnected and endWith reports the end
  // here. Callers set errorType_ beforehand.
  socket_.disconnect(this);
  socket_.abort();
  endWith(errorType_);
}

void PlainWsSocket::endWith(const QString& errorType) {
  if (done_) {
    return;
  }
  done_ = true;
  pings_.cancel();
  emit ended(errorType);
}

void PlainWsSocket::onDisconnected() {
  if (done_) {
    return;
  }
  if (!open_) {
    const QAbstractSocket::SocketError error = socket_.error();
    fail(false, error != QAbstractSocket::UnknownSocketError ? IoWsSocket::errorName(error)
                                                             : QStringLiteral("ConnectionClosed"));
    return;
  }
  // Once the peer has sent a close frame the end counts as orderly, whatever error was noted.
  endWith(closing_ ? QString() : errorType_);
}

}  // namespace tovrin::app
