#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tovrin::testing {

/// Runs a real `livekit-server` for a test, on 127.0.0.1 only, from a config of its own: a fresh
/// key and secret, free ports, media on loopback. The program comes from $TOVRIN_LIVEKIT_SERVER,
/// which CMake sets. Stopped by its pid when the object goes.
class LiveKitServer {
 public:
  LiveKitServer();
  ~LiveKitServer();
  LiveKitServer(const LiveKitServer&) = delete;
  LiveKitServer& operator=(const LiveKitServer&) = delete;

  /// The program, or an empty string when it is not installed.
  static QString program();
  /// Why a LiveKit test cannot run here (no program), empty when it can. Under CI=true a missing
  /// program is a failure, not a reason to skip: the caller fails with this text.
  static QString missing();
  static bool mustRun();

  /// Starts the server and waits until it answers on its port; false (with error()) otherwise.
  bool start();
  /// Stops it and starts it again on the same ports, with the same key and secret.
  bool restart();
  void stop();
  /// Stops the process without ending it (its sockets stay open and answer nothing), and lets it
  /// go on again: a server that falls silent.
  void freeze();
  void thaw();

  QString url() const;      // ws://127.0.0.1:<port>
  QString httpUrl() const;  // http://127.0.0.1:<port>, for the server's API
  const QString& key() const { return key_; }
  const QByteArray& secret() const { return secret_; }
  quint16 port() const { return port_; }
  const QString& error() const { return error_; }
  /// What the server logged so far.
  QString log();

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
};

}  // namespace tovrin::testing
