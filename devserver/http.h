#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace tovrin::devserver {

struct HttpRequest {
  QByteArray method;
  QString path;          // percent-decoded path, without the query
  QStringList segments;  // the path's segments, each decoded on its own
  QList<QPair<QString, QString>> query;
  QHash<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  QString queryValue(const QString& key, bool* present = nullptr) const;
  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
};

/// A deliberately small HTTP/1.1 server: one request per connection (the reply closes it), so that
/// a WebSocket upgrade can be refused with 401 and replies delayed, dropped or cut on purpose.
class HttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const HttpRequest&, std::function<void(HttpResponse)> reply)>;
  /// Decides an upgrade to a WebSocket: the socket is handed over (true) or refused with 401.
  using UpgradeHandler = std::function<bool(const HttpRequest&, QTcpSocket*)>;

  static constexpr qint64 kMaxBody = 64 * 1024 * 1024;

  HttpServer(Handler handler, UpgradeHandler upgrade, QObject* parent = nullptr);
  bool listen(const QHostAddress& address, quint16 port);
  quint16 port() const { return server_.serverPort(); }

  /// Test faults for the next replies: hold them back, close without a reply, or cut the body.
  void setDelayMs(int ms) { delayMs_ = ms; }
  void dropNext(int n) { drop_ = n; }
  void truncateNext(int n) { truncate_ = n; }

 private:
  void onConnection();
  void onReadable(QTcpSocket* socket);
  void send(QTcpSocket* socket, const HttpResponse& response);

  QTcpServer server_;
  Handler handler_;
  UpgradeHandler upgrade_;
  int delayMs_ = 0;
  int drop_ = 0;
  int truncate_ = 0;
};

QByteArray reasonPhrase(int status);

}  // namespace tovrin::devserver
