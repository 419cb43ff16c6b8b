/*
 * Runs livekit-server and redis-server as child processes for tests, each from a config file
 * written into the object's own temporary directory. Both start() methods find the program, write
 * the config, launch it and then poll until the server answers or its process dies. Ports, key and
 * secret live in the object, and everything that reaches the server (URLs, admin tokens, redis-cli
 * calls) is built from them. For a cluster, Redis must be started first, since its address goes
 * into each node's config.
 */
#include "tests/support/livekit_server.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <unistd.h>

#include <csignal>

#include "tests/support/dev_server.h"

namespace tovrin::testing {
namespace {

// Gives two hex digits for each byte, so randomHex(8) is 16 characters long. The bytes come from
// the system generator and not from a seeded one.
QString randomHex(int bytes) {
  QByteArray raw(bytes, '\0');
  for (auto& c : raw) {
    c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  }
  return QString::fromLatin1(raw.toHex());
}

// Listening on port 0 makes the system choose a port. The probe closes on return, which leaves the
// number for the server to bind; 0 means that none was found, and callers test for it.
quint16 freeTcpPort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Asked separately from the TCP one because the two protocols have separate port spaces.
quint16 freeUdpPort() {
  QUdpSocket probe;
  return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

}  // namespace

LiveKitServer::LiveKitServer() : key_(QStringLiteral("k") + randomHex(8)), secret_(randomHex(24).toLatin1()) {}

// Delegates first, so a node without a peer still gets a fresh key and secret. Those of a peer are
// copied, so the peer need not outlive this node.
LiveKitServer::LiveKitServer(LiveKitCluster cluster, const LiveKitServer* peer) : LiveKitServer() {
  cluster_ = std::move(cluster);
  if (peer) {
    key_ = peer->key_;
    secret_ = peer->secret_;
  }
}

// Stops the process before the members are destroyed, so the temporary directory with its config
// goes only after the server has ended.
LiveKitServer::~LiveKitServer() {
  stop();
}

// A path that is set but not executable counts as not installed, so callers need to test only for
// an empty string.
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
  return QStringLiteral("ws://%1:%2").arg(address_).arg(port_);
}

QString LiveKitServer::httpUrl() const {
  return QStringLiteral("http://%1:%2").arg(address_).arg(port_);
}

bool LiveKitServer::writeConfig() {
  // Ports are chosen on the first start only. Later starts find port_ set and write the same
  // numbers again, so URLs handed out before a restart() stay valid.
  if (port_ == 0) {
    port_ = freeTcpPort();
    udpPort_ = freeUdpPort();
  }
  QFile config(dir_.filePath(QStringLiteral("livekit.yaml")));
  if (port_ == 0 || udpPort_ == 0 || !config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error_ = QStringLiteral("no free port or no config file");
    return false;
  }
  // Media on one address only: without `ips.includes` UDP binds every interface, on loopback
  // nothing binds without the loopback flag, and a TCP port would listen on every address. With no
  // STUN server of its own the server hands out public ones, so it names its own media port,
  // which answers no stray binding request.
  const bool loopback = QHostAddress(address_).isLoopback();
  // The two single arg() calls fill %1 and %2; the last call fills %3 to %6 in one pass, so
  // nothing inserted there is scanned for placeholders again. %5, the address, stands in several
  // places and is replaced in all of them.
  QString yaml = QStringLiteral(
                     "port: %1\n"
                     "bind_addresses: [%5]\n"
                     "rtc:\n"
                     "  udp_port: %2\n"
                     "  tcp_port: 0\n"
                     "  node_ip: %5\n"
                     "  use_external_ip: false\n"
                     "  enable_loopback_candidate: %6\n"
                     "  stun_servers: [%5:%2]\n"
                     "  ips:\n"
                     "    includes: [%5/32]\n"
                     "turn:\n"
                     "  enabled: false\n"
                     "keys:\n"
                     "  %3: %4\n"
                     "logging:\n"
                     "  level: info\n")
                     .arg(port_)
                     .arg(udpPort_)
                     .arg(key_, QString::fromLatin1(secret_), address_,
                          loopback ? QStringLiteral("true") : QStringLiteral("false"));
  // The webhook names the server's own key, so a receiver checks the events with the same secret()
  // that signs the tokens.
  if (!webhook_.isEmpty()) {
    yaml += QStringLiteral("webhook:\n  api_key: %1\n  urls: [%2]\n").arg(key_, webhook_);
  }
  QString clusterYaml;
  if (cluster_) {
    // The load limits are the selector's: a test machine busy with builds would count as full.
    clusterYaml = QStringLiteral(
                      "redis:\n"
                      "  address: %1\n"
                      "region: %2\n"
                      "node_selector:\n"
                      "  kind: regionaware\n"
                      "  sysload_limit: 1000\n"
                      "  cpu_load_limit: 1000\n"
                      "  regions:\n")
                      .arg(cluster_->redis, cluster_->region);
    // Each region becomes a list item under "regions:", the last line of the block above, so
    // nothing may be put between the two.
    for (const LiveKitCluster::Region& r : cluster_->regions) {
      clusterYaml += QStringLiteral("    - name: %1\n      lat: %2\n      lon: %3\n").arg(r.name).arg(r.lat).arg(r.lon);
    }
  }
  // The QFile closes as it leaves scope, which flushes the text before start() launches the server
  // that reads it.
  return config.write((yaml + clusterYaml).toUtf8()) > 0;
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
  // Standard output and error are merged, so log_ holds both in one sequence and nodeId() need not
  // know which one the server logs to.
  process_->setProcessChannelMode(QProcess::MergedChannels);
  // Capturing this is sound because process_ is a member: the connection goes with the QProcess,
  // no later than this object.
  QObject::connect(process_.get(), &QProcess::readyRead, [this] { log_ += process_->readAll(); });
  process_->start(program(), {QStringLiteral("--config"), dir_.filePath(QStringLiteral("livekit.yaml"))});
  if (!process_->waitForStarted(DevServer::kDeadlineMs)) {
    error_ = QStringLiteral("livekit-server did not start: ") + process_->errorString();
    return false;
  }
  // Up once its port takes a connection.
  const bool up = spinUntil(
      [this] {
        // A dead process also ends the wait, so a server that exits on a bad config fails at once
        // and not after the full deadline. The check after the loop tells the two outcomes apart.
        if (process_->state() != QProcess::Running) {
          return true;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(address_), port_);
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
  // Takes the last output before the process object goes, so log() still answers after a stop.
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

// Builds a short-lived HS256 token by hand, posts the body as JSON and runs the event loop until
// the reply is finished. Events of the calling test are therefore handled during the call.
std::optional<QJsonObject> LiveKitServer::api(const QString& method, const QJsonObject& body) {
  // JWT parts are base64url without padding; plain base64 could put '+', '/' or '=' into the
  // token.
  const auto part = [](const QJsonObject& o) {
    return QJsonDocument(o)
        .toJson(QJsonDocument::Compact)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  // The token is valid from 5 seconds ago, to allow for a small clock difference, until 600
  // seconds from now.
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // DeleteRoom wants roomCreate.
  const QJsonObject grant{
      {"roomList", true}, {"roomAdmin", true}, {"roomCreate", true}, {"room", body["room"].toString()}};
  // The signature covers exactly these bytes, header and claims joined by a dot, so the same
  // string has to be sent and not serialised a second time.
  const QByteArray signedPart =
      part({{"alg", "HS256"}, {"typ", "JWT"}}) + '.' +
      part({{"iss", key_}, {"sub", "test-admin"}, {"nbf", now - 5}, {"exp", now + 600}, {"video", grant}});
  const QByteArray token = signedPart + '.' +
                           QMessageAuthenticationCode::hash(signedPart, secret_, QCryptographicHash::Sha256)
                               .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);

  QNetworkAccessManager http;
  QNetworkRequest request(QUrl(httpUrl() + QStringLiteral("/twirp/livekit.RoomService/") + method));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + token);
  // Declared after the access manager and therefore destroyed before it; the manager, being its
  // parent, then has no reply left to delete.
  std::unique_ptr<QNetworkReply> reply(http.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
  if (!spinUntil([&] { return reply->isFinished(); }, DevServer::kDeadlineMs) ||
      reply->error() != QNetworkReply::NoError) {
    // The error keeps at most 500 bytes of the answer's body, which is where the server may say
    // why it refused.
    error_ = method + QStringLiteral(": ") + reply->errorString() + QStringLiteral(" ") +
             QString::fromUtf8(reply->readAll().left(500));
    return std::nullopt;
  }
  return QJsonDocument::fromJson(reply->readAll()).object();
}

QString LiveKitServer::nodeId() {
  // "starting LiveKit server	{..., "nodeID": "ND_...", ...}", which can come after the port opens.
  static const QRegularExpression started(QStringLiteral("starting LiveKit server.*\"nodeID\": \"([A-Za-z0-9_]+)\""));
  QRegularExpressionMatch m;
  // Runs the event loop until the line appears, the process is gone or the deadline passes. In the
  // last two cases the match stays empty and so does the result.
  spinUntil(
      [&] {
        // Called for its side effect of moving waiting output into log_. The search then covers
        // the whole of log_, not the shortened text that log() returns.
        log();
        m = started.match(QString::fromUtf8(log_));
        return m.hasMatch() || !process_ || process_->state() != QProcess::Running;
      },
      DevServer::kDeadlineMs);
  return m.hasMatch() ? m.captured(1) : QString();
}

QString LiveKitServer::log() {
  if (process_) {
    log_ += process_->readAll();
  }
  // Only the last 4000 bytes are returned, which keeps error messages readable; log_ itself is not
  // cut.
  return QString::fromUtf8(log_.right(4000));
}

RedisServer::~RedisServer() {
  stop();
}

// A variable that is set decides alone: if its path is not executable the answer is empty, with no
// fallback to the one on PATH.
QString RedisServer::program() {
  const QString set = qEnvironmentVariable("TOVRIN_REDIS_SERVER");
  if (!set.isEmpty()) {
    return QFileInfo(set).isExecutable() ? set : QString();
  }
  return QStandardPaths::findExecutable(QStringLiteral("redis-server"));
}

// redis-cli is needed as much as the server, because command() runs it and start() uses command()
// to see whether the server answers.
QString RedisServer::missing() {
  if (program().isEmpty()) {
    return QStringLiteral("no redis-server: scripts/setup installs Debian's redis-server");
  }
  if (QStandardPaths::findExecutable(QStringLiteral("redis-cli")).isEmpty()) {
    return QStringLiteral("no redis-cli: scripts/setup installs Debian's redis-server");
  }
  return QString();
}

QString RedisServer::address() const {
  return QStringLiteral("127.0.0.1:%1").arg(port_);
}

bool RedisServer::start() {
  error_ = missing();
  if (!error_.isEmpty()) {
    return false;
  }
  // A new port is chosen on every start, so address() has to be read again after a stop and start.
  port_ = freeTcpPort();
  QFile config(dir_.filePath(QStringLiteral("redis.conf")));
  if (port_ == 0 || !dir_.isValid() || !config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error_ = QStringLiteral("no free port or no config file");
    return false;
  }
  // Loopback only, no snapshots or append log: the state dies with the test.
  config.write(QStringLiteral("bind 127.0.0.1\n"
                              "port %1\n"
                              "protected-mode yes\n"
                              "save \"\"\n"
                              "appendonly no\n"
                              "daemonize no\n"
                              "dir %2\n")
                   .arg(port_)
                   .arg(dir_.path())
                   .toUtf8());
  // Closed by hand, since the file object is still alive when the server is launched below and its
  // text could otherwise still sit in the buffer.
  config.close();
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  process_->start(program(), {config.fileName()});
  if (!process_->waitForStarted(DevServer::kDeadlineMs)) {
    error_ = QStringLiteral("redis-server did not start: ") + process_->errorString();
    return false;
  }
  const bool up = spinUntil(
      [this] {
        if (process_->state() != QProcess::Running) {
          return true;
        }
        // Each round runs one redis-cli. While the server is not yet listening that fails,
        // command() gives nullopt and the loop tries again; value(0) on an empty reply is just an
        // empty string, not an error.
        const auto pong = command({QStringLiteral("PING")});
        return pong && pong->value(0) == QLatin1String("PONG");
      },
      DevServer::kDeadlineMs);
  if (!up || process_->state() != QProcess::Running) {
    // Nothing else reads this process's output, so what it has printed since the launch is still
    // here; the last 2000 bytes go into the error.
    error_ = QStringLiteral("redis-server did not answer: ") + QString::fromUtf8(process_->readAll().right(2000));
    return false;
  }
  return true;
}

void RedisServer::stop() {
  if (!process_) {
    return;
  }
  if (process_->state() != QProcess::NotRunning) {
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(DevServer::kDeadlineMs);
  }
  process_.reset();
}

// Blocks the caller without running the event loop. The arguments go to redis-cli as a list, with
// no shell between, so spaces and quotes in them need no escaping.
std::optional<QStringList> RedisServer::command(const QStringList& args) const {
  QProcess cli;
  cli.start(QStringLiteral("redis-cli"), QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                                     QStringLiteral("-p"), QString::number(port_)} +
                                             args);
  if (!cli.waitForFinished(DevServer::kDeadlineMs) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
    return std::nullopt;
  }
  // Empty lines are dropped, so a blank reply gives an empty list while a failed run gives
  // nullopt.
  return QString::fromUtf8(cli.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace tovrin::testing
