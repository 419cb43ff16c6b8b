#include "tests/support/livekit_server.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <unistd.h>

#include <csignal>

#include "tests/support/dev_server.h"

namespace tovrin::testing {
namespace {

QString randomHex(int bytes) {
  QByteArray raw(bytes, '\0');
  for (auto& c : raw) {
    c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  }
  return QString::fromLatin1(raw.toHex());
}

quint16 freeTcpPort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

quint16 freeUdpPort() {
  QUdpSocket probe;
  return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

}  // namespace

LiveKitServer::LiveKitServer() : key_(QStringLiteral("k") + randomHex(8)), secret_(randomHex(24).toLatin1()) {}

LiveKitServer::~LiveKitServer() {
  stop();
}

QString LiveKitServer::program() {
  const QString path = qEnvironmentVariable("TOVRIN_LIVEKIT_SERVER");
  return !path.isEmpty() && QFileInfo(path).isExecutable() ? path : QString();
}

bool LiveKitServer::mustRun() {
  return qEnvironmentVariable("CI") == QLatin1String("true");
}

QString LiveKitServer::missing() {
  if (!program().isEmpty()) {
    return QString();
  }
  return QStringLiteral("no livekit-server at \"%1\": scripts/setup installs it with Go")
      .arg(qEnvironmentVariable("TOVRIN_LIVEKIT_SERVER"));
}

QString LiveKitServer::url() const {
  return QStringLiteral("ws://127.0.0.1:%1").arg(port_);
}

QString LiveKitServer::httpUrl() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

bool LiveKitServer::writeConfig() {
  if (port_ == 0) {
    port_ = freeTcpPort();
    udpPort_ = freeUdpPort();
  }
  QFile config(dir_.filePath(QStringLiteral("livekit.yaml")));
  if (port_ == 0 || udpPort_ == 0 || !config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error_ = QStringLiteral("no free port or no config file");
    return false;
  }
  // Media on loopback only: without `ips.includes` UDP binds every interface, without the loopback
  // flag nothing binds, and a TCP port would listen on every address. With no STUN server of its
  // own the server hands out public ones, so it names its own media port, which answers no stray
  // binding request.
  const QString yaml = QStringLiteral(
                           "port: %1\n"
                           "bind_addresses: [127.0.0.1]\n"
                           "rtc:\n"
                           "  udp_port: %2\n"
                           "  tcp_port: 0\n"
                           "  node_ip: 127.0.0.1\n"
                           "  use_external_ip: false\n"
                           "  enable_loopback_candidate: true\n"
                           "  stun_servers: [127.0.0.1:%2]\n"
                           "  ips:\n"
                           "    includes: [127.0.0.1/32]\n"
                           "turn:\n"
                           "  enabled: false\n"
                           "keys:\n"
                           "  %3: %4\n"
                           "logging:\n"
                           "  level: info\n")
                           .arg(port_)
                           .arg(udpPort_)
                           .arg(key_, QString::fromLatin1(secret_));
  return config.write(yaml.toUtf8()) > 0;
}

bool LiveKitServer::start() {
  error_.clear();
  if (program().isEmpty()) {
    error_ = missing();
    return false;
  }
  if (!dir_.isValid() || !writeConfig()) {
    return false;
  }
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(process_.get(), &QProcess::readyRead, [this] { log_ += process_->readAll(); });
  process_->start(program(), {QStringLiteral("--config"), dir_.filePath(QStringLiteral("livekit.yaml"))});
  if (!process_->waitForStarted(DevServer::kDeadlineMs)) {
    error_ = QStringLiteral("livekit-server did not start: ") + process_->errorString();
    return false;
  }
  // Up once its port takes a connection.
  const bool up = spinUntil(
      [this] {
        if (process_->state() != QProcess::Running) {
          return true;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port_);
        return probe.waitForConnected(200);
      },
      DevServer::kDeadlineMs);
  if (!up || process_->state() != QProcess::Running) {
    error_ = QStringLiteral("livekit-server did not answer: ") + log();
    return false;
  }
  return true;
}

void LiveKitServer::stop() {
  if (!process_) {
    return;
  }
  if (process_->state() != QProcess::NotRunning) {
    // A frozen process takes the kill as well.
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(DevServer::kDeadlineMs);
  }
  log_ += process_->readAll();
  process_.reset();
}

void LiveKitServer::freeze() {
  if (process_ && process_->state() == QProcess::Running) {
    ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP);
  }
}

void LiveKitServer::thaw() {
  if (process_ && process_->state() == QProcess::Running) {
    ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
  }
}

bool LiveKitServer::restart() {
  stop();
  return start();
}

QString LiveKitServer::log() {
  if (process_) {
    log_ += process_->readAll();
  }
  return QString::fromUtf8(log_.right(4000));
}

}  // namespace tovrin::testing
