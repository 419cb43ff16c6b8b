/*
 * Reads one HTTP request from each connection, hands it to a callback and writes the reply.
 * onConnection wires up each socket, and onReadable runs again whenever bytes arrive, parsing from
 * the start until head and body are complete. Until then nothing is taken from the socket, so no
 * parsing state is kept between calls. A WebSocket upgrade leaves this path with its bytes unread;
 * other requests go to the handler, whose reply may come later and passes through send. The fault
 * counters are used up along the way: drops before the handler runs, cuts in send.
 */
#include "devserver/http.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace tovrin::devserver {

namespace {
constexpr qsizetype kMaxHead = 32 * 1024;
}

// The first of several equal keys wins. `present` tells a missing key from one with an empty
// value, as both return an empty string.
QString HttpRequest::queryValue(const QString& key, bool* present) const {
  for (const auto& [k, v] : query) {
    if (k == key) {
      if (present)
        *present = true;
      return v;
    }
  }
  if (present)
    *present = false;
  return {};
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    // Keeps the status line well formed for codes not listed: 503 goes out as "503 Status".
    default:
      return "Status";
  }
}

HttpServer::HttpServer(Handler handler, UpgradeHandler upgrade, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), upgrade_(std::move(upgrade)) {
  connect(&server_, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port) {
  return server_.listen(address, port);
}

void HttpServer::onConnection() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    // The socket is its own receiver here, so the later disconnect(this) calls leave this clean-up
    // in place.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void HttpServer::onReadable(QTcpSocket* socket) {
  // The head is only peeked: an accepted upgrade hands the socket over with its bytes unread.
  const QByteArray seen = socket->peek(kMaxHead + 4);
  // A request line starts with its method's capitals. Anything else (a TLS hello, from a client
  // that took this port for https) would wait here for a head that never comes, and the client
  // with it until its time-out: it gets its answer at once.
  const qsizetype methodEnd = seen.indexOf(' ');
  // Without a space yet, all that has arrived is tested: "GE" passes and waits for more. An empty
  // method also passes all_of, which is why a leading space is tested separately.
  const QByteArray method = methodEnd < 0 ? seen : seen.left(methodEnd);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) || methodEnd == 0) {
    socket->disconnect(this);  // whatever else it sends is not read
    send(socket, {400, "text/plain", "not an HTTP request"});
    return;
  }
  const qsizetype headEnd = seen.indexOf("\r\n\r\n");
  // An unfinished head is waited for until it passes the limit; then the connection is cut without
  // a reply.
  if (headEnd < 0) {
    if (seen.size() > kMaxHead)
      socket->abort();
    return;
  }
  HttpRequest request;
  // Splitting at "\n" leaves a "\r" on each line, which the trimming removes.
  const QList<QByteArray> lines = seen.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() != 3) {
    send(socket, {400, "text/plain", "bad request line"});
    return;
  }
  request.method = first[0];
  // Split before decoding, so an escaped "/" stays inside its segment and an escaped "+" stays "+".
  const QByteArray target = first[1];
  const qsizetype mark = target.indexOf('?');
  const QByteArray rawPath = mark < 0 ? target : target.left(mark);
  for (const QByteArray& part : rawPath.split('/')) {
    if (!part.isEmpty())
      request.segments.append(QUrl::fromPercentEncoding(part));
  }
  request.path = QUrl::fromPercentEncoding(rawPath);
  if (mark >= 0) {
    for (QByteArray pair : target.mid(mark + 1).split('&')) {
      if (pair.isEmpty())
        continue;
      pair.replace('+', ' ');
      // Only the first "=" splits: "k=a=b" gives the value "a=b", and "k" alone gives an empty
      // value.
      const qsizetype eq = pair.indexOf('=');
      const QByteArray key = eq < 0 ? pair : pair.left(eq);
      const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
      request.query.append({QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value)});
    }
  }
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray& line = lines[i];
    const qsizetype colon = line.indexOf(':');
    // Lines without a name before the colon are skipped, and a repeated header keeps its last
    // value.
    if (colon > 0)
      request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }

  if (request.header("upgrade").toLower() == "websocket") {
    // Must come before the hand-over, or this server would go on reading a socket that now belongs
    // to the WebSocket side.
    socket->disconnect(this);
    if (!upgrade_(request, socket)) {
      // After a refusal, whatever the client still sends is read and thrown away.
      connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
      send(socket, {401, "application/json", R"({"error":"unauthorized","message":"Bad or missing token."})"});
    }
    return;
  }

  bool lengthOk = true;
  const QByteArray lengthText = request.header("content-length");
  const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
  if (!lengthOk || length < 0) {
    send(socket, {400, "text/plain", "bad content-length"});
    return;
  }
  if (length > kMaxBody) {
    send(socket, {413, "application/json", R"({"error":"too_large","message":"Body too large."})"});
    return;
  }
  // The peek stops at 32772 bytes, so for larger requests bytesAvailable decides: a 200-byte head
  // with a body of 100000 needs 100204.
  if (seen.size() < headEnd + 4 + length && socket->bytesAvailable() < headEnd + 4 + length)
    return;
  socket->read(headEnd + 4);
  request.body = socket->read(length);
  // Later bytes on this connection must not be taken for a second request.
  socket->disconnect(this);

  // A dropped request never reaches the handler, so it has no effect on the server's state.
  if (drop_ > 0) {
    --drop_;
    socket->abort();
    return;
  }
  // The client may be gone before the handler replies or the delay ends; the guard is null then
  // and nothing is sent.
  QPointer<QTcpSocket> guard(socket);
  handler_(request, [this, guard](HttpResponse response) {
    auto deliver = [this, guard, response] {
      if (guard)
        send(guard, response);
    };
    if (delayMs_ > 0) {
      QTimer::singleShot(delayMs_, this, deliver);
    } else {
      deliver();
    }
  });
}

void HttpServer::send(QTcpSocket* socket, const HttpResponse& response) {
  QByteArray body = response.body;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  if (!body.isEmpty() || response.status != 204)
    head += "Content-Type: " + response.contentType + "\r\n";
  // The length is taken before the cut below, so a cut body of 10 bytes announces 10 and delivers
  // 5.
  head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Bodies of one byte or none cannot be halved and do not use up the count.
  if (truncate_ > 0 && body.size() > 1) {
    --truncate_;
    body.truncate(body.size() / 2);
  }
  socket->write(head + body);
  // Closes only after the waiting bytes are written.
  socket->disconnectFromHost();
}

}  // namespace tovrin::devserver
