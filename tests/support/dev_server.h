#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include <memory>
#include <optional>

namespace tovrin::testing {

/// Runs `tovrin-devserver` for a test: on a free loopback port (or the port of an earlier run,
/// for a restart), with a deadline on every wait. The program comes from $TOVRIN_DEVSERVER,
/// which CMake sets to the built target.
class DevServer {
 public:
  // Generous: a sanitizer build on a loaded two-core machine starts slowly; only failures wait this long.
  static constexpr int kDeadlineMs = 30000;

  explicit DevServer(QStringList extraArgs = {}, QStringList env = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  /// Starts the server; false (with error()) when it did not print its first line in time.
  bool start(quint16 port = 0);
  /// Kills the server and waits for it to go.
  void kill();
  /// Kills it and starts it again on the same port.
  bool restart();

  /// Sends one control command and waits for its "ok" line.
  bool control(const QString& command);
  /// Sends a command that answers something ("room-token ..."): the answer, or nullopt.
  std::optional<QString> query(const QString& command);

  quint16 port() const { return port_; }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
  const QString& firstLine() const { return firstLine_; }
  /// What the server wrote on standard error so far.
  QString errorText();
  const QString& error() const { return error_; }
  bool running() const { return process_ && process_->state() == QProcess::Running; }

  static QString program();

 private:
  bool readLine(QString* line);

  QStringList args_;
  QStringList env_;
  std::unique_ptr<QProcess> process_;
  quint16 port_ = 0;
  QString firstLine_;
  QString error_;
  QByteArray stderr_;
};

/// Runs the event loop until `done()` or the deadline; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int deadlineMs = DevServer::kDeadlineMs);

}  // namespace tovrin::testing
