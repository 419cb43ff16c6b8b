/*
 * Drives a browser peer as a child process, with JSON objects crossing its standard input and
 * output one to a line. read() turns output lines into events and appends them to one record,
 * which waits and queries search in order of arrival. start() comes first and returns after the
 * page's "ready" event; commands go out through send().
 */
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
    // Up to 10 seconds for an orderly end, then a kill and up to 5 more to collect the process.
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
  // Needs a path to the file itself: QFileInfo does not search $PATH.
  if (node.isEmpty() || !QFileInfo(node).isExecutable()) {
    return QStringLiteral("Node.js is not installed (apt-get install nodejs)");
  }
  if (!QFileInfo::exists(page)) {
    return QStringLiteral("no browser peer page at %1").arg(page);
  }
  if (!QFileInfo::exists(modules + QStringLiteral("/livekit-client/dist/livekit-client.umd.js")) ||
      !QFileInfo::exists(modules + QStringLiteral("/playwright-core/index.mjs"))) {
    return QStringLiteral("LiveKit's browser client is not installed in %1 (run scripts/setup)").arg(modules);
  }
  if (!QFileInfo(chromium()).isExecutable()) {
    return QStringLiteral("Chromium is not installed at %1 (apt-get install chromium)").arg(chromium());
  }
  return QString();
}

QString BrowserPeer::chromium() {
  const QString set = qEnvironmentVariable("CHROMIUM");
  return set.isEmpty() ? QStringLiteral("/usr/bin/chromium") : set;
}

bool BrowserPeer::start(const QStringList& wrapper, const QStringList& env) {
  const QString node = qEnvironmentVariable("TOVRIN_NODE");
  const QString page = qEnvironmentVariable("TOVRIN_BROWSER_PEER");
  QStringList command = wrapper + QStringList{node, page};
  // The wrapper's first word becomes the program if there is one: {"ip", "netns", "exec",
  // "tl42-far"} runs ip with the rest, node and page as arguments. With no wrapper it is node.
  process_.setProgram(command.takeFirst());
  process_.setArguments(command);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& pair : env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; every entry needs one.
    const qsizetype eq = pair.indexOf('=');
    environment.insert(pair.left(eq), pair.mid(eq + 1));
  }
  process_.setProcessEnvironment(environment);
  // Kept apart so that text on standard error cannot break up the JSON lines.
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
  process_.start();
  return process_.waitForStarted(10000) && waitFor([](const QJsonObject& e) { return e["event"] == "ready"; });
}

void BrowserPeer::send(const QJsonObject& command) {
  // Compact JSON escapes line breaks inside strings, so the newline added here is the only one and
  // ends the command.
  process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

std::optional<QJsonObject> BrowserPeer::first(const Match& match, int limitMs) {
  std::optional<QJsonObject> found;
  spinUntil(
      [&] {
        // Each check searches from the oldest event, so one recorded before the call counts too,
        // unless forget() cleared it. The search precedes the state test, so an event already
        // recorded is found even when the process has ended.
        const auto it = std::find_if(events_.begin(), events_.end(), match);
        if (it != events_.end()) {
          found = *it;
        }
        return found.has_value() || process_.state() == QProcess::NotRunning;
      },
      limitMs);
  return found;
}

QString BrowserPeer::latest(const Match& match) const {
  const auto it = std::find_if(events_.rbegin(), events_.rend(), match);
  return it == events_.rend() ? QStringLiteral("none")
                              : QString::fromUtf8(QJsonDocument(*it).toJson(QJsonDocument::Compact));
}

QList<QJsonObject> BrowserPeer::events(const QString& kind, bool take) {
  QList<QJsonObject> out;
  for (const QJsonObject& e : events_) {
    if (e["event"] == kind) {
      out.append(e);
    }
  }
  // Removed only after copying; other kinds keep their order.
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
  // Reading empties the buffer, so a later call returns only newer standard error text, while the
  // page's errors are repeated from the record. Only the last 2000 bytes are kept.
  return out + QString::fromUtf8(process_.readAllStandardError().right(2000));
}

void BrowserPeer::read() {
  // A line that has arrived in part stays buffered until its newline comes.
  while (process_.canReadLine()) {
    const QJsonObject e = QJsonDocument::fromJson(process_.readLine()).object();
    // Anything that is not a JSON object parses to an empty one and is dropped.
    if (!e.isEmpty()) {
      events_.append(e);
    }
  }
}

}  // namespace tovrin::testing
