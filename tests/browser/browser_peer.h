#pragma once

// LiveKit's browser client as a test's room peer: one peer.mjs process (headless Chromium on a
// page of ours), commands in and what its page reports out, one JSON object a line. CMake sets
// TOVRIN_NODE, TOVRIN_BROWSER_PEER and TOVRIN_BROWSER_MODULES for the targets that use it.

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/support/dev_server.h"

namespace tovrin::testing {

class BrowserPeer {
 public:
  static constexpr int kWaitMs = 90000;
  using Match = std::function<bool(const QJsonObject&)>;

  /// Why no browser peer can run here, empty when one can.
  static QString missing() {
    if (!QFileInfo(QString::fromUtf8(TOVRIN_NODE)).isExecutable()) {
      return QStringLiteral("Node.js is not installed (apt-get install nodejs)");
    }
    if (!QFileInfo::exists(QString::fromUtf8(TOVRIN_BROWSER_MODULES) + "/livekit-client/dist/livekit-client.umd.js") ||
        !QFileInfo::exists(QString::fromUtf8(TOVRIN_BROWSER_MODULES) + "/playwright-core/index.mjs")) {
      return QStringLiteral("LiveKit's browser client is not installed in %1 (run scripts/setup)")
          .arg(QString::fromUtf8(TOVRIN_BROWSER_MODULES));
    }
    if (!QFileInfo::exists(chromium())) {
      return QStringLiteral("Chromium is not installed at %1 (apt-get install chromium)").arg(chromium());
    }
    return {};
  }
  static QString chromium() {
    const QString set = qEnvironmentVariable("CHROMIUM");
    return set.isEmpty() ? QStringLiteral("/usr/bin/chromium") : set;
  }

  /// Starts the browser and waits until its page is loaded.
  bool start() {
    process_.setProgram(QString::fromUtf8(TOVRIN_NODE));
    process_.setArguments({QString::fromUtf8(TOVRIN_BROWSER_PEER)});
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOVRIN_BROWSER_MODULES"), QString::fromUtf8(TOVRIN_BROWSER_MODULES));
    env.insert(QStringLiteral("CHROMIUM"), chromium());
    process_.setProcessEnvironment(env);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start();
    return process_.waitForStarted(10000) && waitFor([](const QJsonObject& e) { return e["event"] == "ready"; });
  }
  ~BrowserPeer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.closeWriteChannel();
      if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }
  BrowserPeer() = default;
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  void send(const QJsonObject& command) {
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
  }
  /// True once the page reported an event the predicate takes (or had before); false when the
  /// time ran out or the browser ended.
  bool waitFor(const Match& match, int limitMs = kWaitMs) { return first(match, limitMs).has_value(); }
  /// The first such event, waiting for it as `waitFor` does.
  std::optional<QJsonObject> first(const Match& match, int limitMs = kWaitMs) {
    std::optional<QJsonObject> found;
    spinUntil(
        [&] {
          const auto it = std::find_if(events_.begin(), events_.end(), match);
          if (it != events_.end()) {
            found = *it;
          }
          return found.has_value() || process_.state() == QProcess::NotRunning;
        },
        limitMs);
    return found;
  }
  /// The latest event the predicate takes, as it stands now (for a failure's message).
  QString latest(const Match& match) const {
    const auto it = std::find_if(events_.rbegin(), events_.rend(), match);
    return it == events_.rend() ? QStringLiteral("none")
                                : QString::fromUtf8(QJsonDocument(*it).toJson(QJsonDocument::Compact));
  }
  /// Forgets what the page reported so far: a wait after it takes only what comes next.
  void forget() { events_.clear(); }

  /// The page's events except its periodic measurements, for a failure's message.
  QString dump() const {
    QString out;
    for (const QJsonObject& e : events_) {
      if (e["event"] != "level" && e["event"] != "video") {
        out += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)).left(300) + "\n";
      }
    }
    return out;
  }
  QString errors() const {
    QString out;
    for (const QJsonObject& e : events_) {
      if (e["event"] == "error") {
        out += e["message"].toString().left(300) + "\n";
      }
    }
    return out + QString::fromUtf8(process_.readAllStandardError().right(2000));
  }

 private:
  void read() {
    while (process_.canReadLine()) {
      const QJsonObject e = QJsonDocument::fromJson(process_.readLine()).object();
      if (!e.isEmpty()) {
        events_.append(e);
      }
    }
  }

  mutable QProcess process_;
  QList<QJsonObject> events_;
};

}  // namespace tovrin::testing
