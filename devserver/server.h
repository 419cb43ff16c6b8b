#pragma once

#include <QHash>
#include <QObject>
#include <QWebSocketServer>

#include "devserver/rooms.h"

#include <functional>

#include "devserver/http.h"
#include "devserver/store.h"

class QWebSocket;

namespace tovrin::devserver {

/// The community server: the REST interface, the `/ws` hub and the test faults. Everything runs
/// on the one event loop of the process.
class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(Store& store, Rooms& rooms, QObject* parent = nullptr);
  bool listen(const QHostAddress& address, quint16 port);
  /// Serves `/dl/app/version.json` and the packages next to it from this folder (none: 404).
  void setUpdatesDir(const QString& dir) { updatesDir_ = dir; }
  quint16 port() const { return http_.port(); }

  /// Makes the demo community when the store has no users yet. Returns the lines to print on
  /// standard error (an invite code, and the password when it was generated here).
  QStringList makeDemo(const QString& passwordFromEnv);

  /// One control command from the test driver ("delay 500", "refuse-ws 1", "restart", ...).
  /// Returns false for a command it does not know.
  /// `reply` (when given) receives what the command answers, e.g. a minted room token.
  bool control(const QString& line, QString* reply = nullptr);

 private:
  struct Client {
    QWebSocket* socket;
    std::int64_t user;
  };

  void handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply);
  HttpResponse route(const HttpRequest& request);
  HttpResponse account(const HttpRequest& request, const QStringList& seg);
  HttpResponse channels(const HttpRequest& request, std::int64_t me, const QStringList& seg);
  HttpResponse feedback(const HttpRequest& request, std::int64_t me, const QStringList& seg);
  HttpResponse upload(const HttpRequest& request, std::int64_t me);
  HttpResponse profile(const HttpRequest& request, std::int64_t me);
  HttpResponse invites(const HttpRequest& request, std::int64_t me);
  HttpResponse updateFile(const QString& name) const;

  bool onUpgrade(const HttpRequest& request, QTcpSocket* socket);
  void onWsConnection();
  void onFrame(QWebSocket* socket, std::int64_t me, const QString& text);
  void onChatFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d);
  Json readyFrame(std::int64_t me);
  Json authResponse(const Json& user);
  Json newMessage(std::int64_t me, std::int64_t channelId, const Json& d, std::string* refusal);
  Json resetList() const;
  std::string mintInvite(std::int64_t by);

  void broadcast(const Json& frame);
  void sendToUser(std::int64_t user, const Json& frame);
  void sendTo(QWebSocket* socket, const Json& frame);
  void sendError(QWebSocket* socket, const std::string& code, const std::string& message);
  bool online(std::int64_t user) const;
  void closeAll();
  void changed() { store_.save(); }

  Store& store_;
  Rooms& rooms_;
  HttpServer http_;
  QWebSocketServer ws_;
  QHash<quint16, std::int64_t> pendingUpgrades_;  // peer port -> user, until the handshake ends
  QList<Client> clients_;
  std::int64_t startedMs_;
  std::optional<std::int64_t> debugLogsUntil_;
  int refuseWs_ = 0;
  int stallWs_ = 0;
  int noReady_ = 0;
  QString updatesDir_;
};

}  // namespace tovrin::devserver
