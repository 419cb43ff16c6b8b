#include "tests/support/browser_peer.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <algorithm>

#include "tests/support/dev_server.h"

namespace tovrin::testing {

BrowserPeer::~BrowserPeer() {
  if (process_.state() != QProcess::NotRunning) {
    // Closing its input ends peer.mjs and its browser.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
}

QString BrowserPeer::missing() {
  const QString node = qEnvironmentVariable("TOVRIN_NODE");
  const QString page = qEnvironmentVariable("TOVRIN_BROWSER_PEER");
  const QString modules = qEnvironmentVariable("TOVRIN_BROWSER_MODULES");
  if (node.isEmpty() || !QFileInfo(node).isExecutable() || !QFileInfo::exists(page)) {
    return QStringLiteral("no Node.js or no browser peer page");
  }
  if (!QFileInfo::exists(modules + QStringLiteral("/livekit-client/dist/livekit-client.umd.js")) ||
      !QFileInfo::exists(QStringLiteral("/usr/bin/chromium"))) {
    return QStringLiteral("LiveKit's browser client or Chromium is not installed (run scripts/setup)");
  }
  return QString();
}

bool BrowserPeer::start(const QStringList& wrapper, const QStringList& env) {
  const QString node = qEnvironmentVariable("TOVRIN_NODE");
  const QString page = qEnvironmentVariable("TOVRIN_BROWSER_PEER");
  QStringList command = wrapper + QStringList{node, page};
  process_.setProgram(command.takeFirst());
  process_.setArguments(command);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& pair : env) {
    const qsizetype eq = pair.indexOf('=');
    environment.insert(pair.left(eq), pair.mid(eq + 1));
  }
  process_.setProcessEnvironment(environment);
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
  process_.start();
  return process_.waitForStarted(10000) && waitFor([](const QJsonObject& e) { return e["event"] == "ready"; });
}

void BrowserPeer::send(const QJsonObject& command) {
  process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

bool BrowserPeer::waitFor(const std::function<bool(const QJsonObject&)>& match, int limitMs) {
  return spinUntil(
             [&] {
               return std::any_of(events_.begin(), events_.end(), match) || process_.state() == QProcess::NotRunning;
             },
             limitMs) &&
         std::any_of(events_.begin(), events_.end(), match);
}

QList<QJsonObject> BrowserPeer::events(const QString& kind, bool take) {
  QList<QJsonObject> out;
  for (const QJsonObject& e : events_) {
    if (e["event"] == kind) {
      out.append(e);
    }
  }
  if (take) {
    events_.removeIf([&](const QJsonObject& e) { return e["event"] == kind; });
  }
  return out;
}

QString BrowserPeer::dump() const {
  QString out;
  for (const QJsonObject& e : events_) {
    if (e["event"] != "level" && e["event"] != "video") {
      out += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)).left(300) + "\n";
    }
  }
  return out;
}

QString BrowserPeer::errors() const {
  QString out;
  for (const QJsonObject& e : events_) {
    if (e["event"] == "error") {
      out += e["message"].toString().left(300) + "\n";
    }
  }
  return out + QString::fromUtf8(process_.readAllStandardError().right(2000));
}

void BrowserPeer::read() {
  while (process_.canReadLine()) {
    const QJsonObject e = QJsonDocument::fromJson(process_.readLine()).object();
    if (!e.isEmpty()) {
      events_.append(e);
    }
  }
}

}  // namespace tovrin::testing
