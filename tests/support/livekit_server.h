#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace tovrin::testing {

/// Runs Debian's `redis-server` for a test: on 127.0.0.1 and a free port, from a config of its
/// own, nothing written to disk. The program is $TOVRIN_REDIS_SERVER, else redis-server on PATH.
/// Stopped by its pid when the object goes.
class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  static QString program();
  /// Why it cannot run here, empty when it can.
  static QString missing();

  bool start();
  void stop();
  /// 127.0.0.1:<port>
  QString address() const;
  /// One command through redis-cli; its reply lines, or nullopt when redis-cli failed.
  std::optional<QStringList> command(const QStringList& args) const;
  const QString& error() const { return error_; }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  quint16 port_ = 0;
  QString error_;
};

/// A node's place in a LiveKit cluster: the Redis that all its nodes share, and its region. Every
/// node lists all regions, so a room goes to the node in the region nearest to the node that was
/// asked for it (LiveKit's "regionaware" selector).
struct LiveKitCluster {
  struct Region {
    QString name;
    double lat = 0;
    double lon = 0;
  };
  QString redis;  // host:port
  QString region;
  QList<Region> regions;
};

/// Runs a real `livekit-server` for a test, on 127.0.0.1 only, from a config of its own: a fresh
/// key and secret, free ports, media on loopback. The program comes from $TOVRIN_LIVEKIT_SERVER,
/// which CMake sets. Stopped by its pid when the object goes.
class LiveKitServer {
 public:
  LiveKitServer();
  /// A node of a cluster, signing with the key and secret of `peer` when given (nodes of one
  /// cluster take each other's tokens).
  explicit LiveKitServer(LiveKitCluster cluster, const LiveKitServer* peer = nullptr);
  ~LiveKitServer();
  LiveKitServer(const LiveKitServer&) = delete;
  LiveKitServer& operator=(const LiveKitServer&) = delete;

  /// The program, or an empty string when it is not installed.
  static QString program();
  /// Why a LiveKit test cannot run here (no program), empty when it can. Under CI=true a missing
  /// program is a failure, not a reason to skip: the caller fails with this text.
  static QString missing();
  static bool mustRun();

  /// Signalling and media on this one address instead of 127.0.0.1 (e.g. a test network
  /// namespace's own): set before start().
  void setAddress(const QString& ip) { address_ = ip; }
  /// Posts the rooms' events, signed with its key, to this address: set before start().
  void setWebhook(const QString& url) { webhook_ = url; }

  /// Starts the server and waits until it answers on its port; false (with error()) otherwise.
  bool start();
  /// Stops it and starts it again on the same ports, with the same key and secret.
  bool restart();
  void stop();
  /// Stops the process without ending it (its sockets stay open and answer nothing), and lets it
  /// go on again: a server that falls silent.
  void freeze();
  void thaw();

  QString url() const;      // ws://<address>:<port>
  QString httpUrl() const;  // http://<address>:<port>, for the server's API
  const QString& key() const { return key_; }
  const QByteArray& secret() const { return secret_; }
  quint16 port() const { return port_; }
  const QString& error() const { return error_; }
  /// What the server logged so far.
  QString log();
  /// One call of the server's RoomService API (Twirp, JSON: "ListRooms", "ListParticipants" …) with
  /// an admin token of its own for the body's "room"; the answer, or nullopt (with error()).
  std::optional<QJsonObject> api(const QString& method, const QJsonObject& body);
  /// The node id the server logs as it starts; waits for that line, empty when none came.
  QString nodeId();

 private:
  bool writeConfig();

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> process_;
  QString key_;
  QByteArray secret_;
  quint16 port_ = 0;
  quint16 udpPort_ = 0;
  QString error_;
  QByteArray log_;
  std::optional<LiveKitCluster> cluster_;
  QString address_ = QStringLiteral("127.0.0.1");
  QString webhook_;
};

}  // namespace tovrin::testing
